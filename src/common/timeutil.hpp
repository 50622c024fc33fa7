#pragma once
// UTC time stamps in the text form of Python's datetime.isoformat(). Stored time stamps
// are compared as text, so every module formats them here.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::common {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::microseconds>;

// "2026-12-17T11:03:10.123456+00:00"; the fraction is left out when it is 0 µs.
// Instants before the epoch work; years past 9999 print with more digits.
std::string iso_utc(TimePoint t);
// iso_utc of the current time.
std::string utc_now_iso();
TimePoint now_us();

// datetime.fromisoformat for the forms this system writes and common variants:
// "YYYY-MM-DD" or "YYYYMMDD", optionally followed by 'T' or ' ' and "HH", "HH:MM",
// "HH:MM:SS" or "HH:MM:SS.f" (1 or more fraction digits, ',' also accepted; digits past
// the sixth are dropped), then an optional offset "Z", "+HH", "+HHMM", "+HH:MM" or
// "+HH:MM:SS[.ffffff]" (or '-'), which is applied so the result is UTC; a missing offset
// is read as UTC. Years 0001-9999, real calendar dates, hours 0-23, offsets under 24 h.
// nullopt for anything else; never throws.
std::optional<TimePoint> parse_iso(std::string_view s);

// datetime.fromtimestamp(seconds, timezone.utc): the microsecond is rounded half to even,
// as Python does. Non-finite input gives the epoch.
TimePoint from_unix_seconds(double seconds);

// Seconds since the epoch as a real number (Python time.time()).
double unix_seconds();

// The current local time in a strftime format ("%H:%M:%S": the time of day shown beside
// findings); "" when the text would exceed 63 bytes.
std::string local_time_text(const char* format);
// local_time_text("%H:%M:%S").
std::string local_time_of_day();

}  // namespace corvane::common
