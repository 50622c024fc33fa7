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
std::string iso_utc(TimePoint t);
// iso_utc of the current time.
std::string utc_now_iso();
TimePoint now_us();

// datetime.fromisoformat for the forms this system writes and common variants:
// "YYYY-MM-DD", "YYYY-MM-DDTHH:MM[:SS[.ffffff]]" with an optional "+HH:MM"/"-HH:MM"/"Z"
// offset (a missing offset is read as UTC). nullopt when the text is not such a time.
std::optional<TimePoint> parse_iso(std::string_view s);

// Seconds since the epoch as a real number (Python time.time()).
double unix_seconds();

}  // namespace corvane::common
