/*
 * Converts between UTC instants in microseconds, ISO text and Unix seconds, and formats the local
 * time. parse_iso takes the date from fixed positions, then runs parse_clock once for the time and
 * once more for the offset. Both move one shared index, which has to end exactly at the end of the
 * text.
 */
#include "common/timeutil.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace corvane::common {

namespace {

using namespace std::chrono;

// Reads exactly n ASCII digits, with no sign or blank allowed; `out` is written only on success.
bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    const char c = s[at + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Parses "HH[:MM[:SS[.f+]]]" (extended) or "HH[MM[SS[.f+]]]" (basic) starting at `at`;
// on success `at` is moved past it. A time must use one style throughout.
bool parse_clock(std::string_view s, size_t& at, int& h, int& m, int& sec, long& us) {
  // Needed because parse_iso passes the same variables for the offset: without the reset,
  // "10:30:15+02" would apply an offset of 02:30:15.
  m = sec = 0;
  us = 0;
  if (!digits(s, at, 2, h)) return false;
  at += 2;
  if (at == s.size()) return true;
  // The first character after the hour settles the style. In "10:3015" the minute is read, the "1"
  // is not a colon, and the caller then rejects it as an offset sign.
  const bool extended = s[at] == ':';
  auto field = [&](int& v) {
    size_t p = at + (extended ? 1 : 0);
    if (extended && (at >= s.size() || s[at] != ':')) return false;
    if (!digits(s, p, 2, v)) return false;
    at = p + 2;
    return true;
  };
  if (extended || (at < s.size() && s[at] >= '0' && s[at] <= '9')) {
    if (!field(m)) return false;
    if (at < s.size() && (extended ? s[at] == ':' : (s[at] >= '0' && s[at] <= '9'))) {
      if (!field(sec)) return false;
      if (at < s.size() && (s[at] == '.' || s[at] == ',')) {
        size_t p = at + 1;
        size_t nd = 0;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
          // Further digits are only counted, so ".1234567" keeps 123456; a shorter fraction is
          // padded below, ".5" becoming 500000.
          if (nd < 6) us = us * 10 + (s[p] - '0');
          ++nd;
          ++p;
        }
        if (nd == 0) return false;
        for (size_t k = nd; k < 6; ++k) us *= 10;
        at = p;
      }
    }
  }
  return h <= 23 && m <= 59 && sec <= 59;
}

}  // namespace

std::string iso_utc(TimePoint t) {
  // floor rounds toward the past, so `rest` is not negative before the epoch: -1 µs gives
  // 1969-12-31 and 23:59:59.999999.
  const auto day = floor<days>(t);
  const year_month_day ymd{sys_days{day.time_since_epoch()}};
  auto rest = t - day;  // microseconds within the day, 0 <= rest < 1 day
  const long long total_us = rest.count();
  const long long secs = total_us / 1000000;
  const long long frac = total_us % 1000000;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", int(ymd.year()), unsigned(ymd.month()),
                        unsigned(ymd.day()), secs / 3600, secs / 60 % 60, secs % 60);
  if (frac != 0) n += std::snprintf(buf + n, sizeof buf - n, ".%06lld", frac);
  std::snprintf(buf + n, sizeof buf - n, "+00:00");
  return buf;
}

TimePoint now_us() { return time_point_cast<microseconds>(Clock::now()); }

std::string utc_now_iso() { return iso_utc(now_us()); }

double unix_seconds() { return duration<double>(Clock::now().time_since_epoch()).count(); }

TimePoint from_unix_seconds(double seconds) {
  if (!std::isfinite(seconds)) return TimePoint{};
  // Whole seconds and a microsecond count rounded half to even, carried like CPython.
  double whole = 0;
  double frac = std::modf(seconds, &whole) * 1e6;
  frac = std::nearbyint(frac);  // default rounding mode: half to even
  // Brings frac into 0 to 999999. 1.9999997 rounds up to 1000000 µs and becomes 2 s and 0; modf
  // gives -0.25 a negative fraction, -250000 µs, which becomes -1 s and 750000.
  if (frac >= 1e6) {
    frac -= 1e6;
    whole += 1;
  } else if (frac < 0) {
    frac += 1e6;
    whole -= 1;
  }
  // Clamp far outside the representable range rather than overflow.
  constexpr double limit = 9.2e12;
  // Times 1000000 the limit is 9.2e18, just below the 64-bit maximum of about 9.22e18, which
  // leaves room for the fraction.
  if (whole > limit) whole = limit;
  if (whole < -limit) whole = -limit;
  return TimePoint{microseconds{static_cast<long long>(whole) * 1000000 + static_cast<long long>(frac)}};
}

std::optional<TimePoint> parse_iso(std::string_view s) {
  int y = 0, mo = 0, d = 0;
  size_t at = 0;
  // The length test covers the direct reads of s[4] and s[7]. Shorter text takes the other branch,
  // where digits checks the bounds.
  if (s.size() >= 10 && s[4] == '-') {
    if (!digits(s, 0, 4, y) || !digits(s, 5, 2, mo) || s[7] != '-' || !digits(s, 8, 2, d)) return std::nullopt;
    at = 10;
  } else {
    if (!digits(s, 0, 4, y) || !digits(s, 4, 2, mo) || !digits(s, 6, 2, d)) return std::nullopt;
    at = 8;
  }
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() rejects dates such as 30 February but accepts year 0, hence the separate test.
  if (y < 1 || !ymd.ok()) return std::nullopt;
  long long us_of_day = 0;
  long long offset_us = 0;
  if (at < s.size()) {
    if (s[at] != 'T' && s[at] != ' ') return std::nullopt;
    ++at;
    int h = 0, m = 0, sec = 0;
    long us = 0;
    if (!parse_clock(s, at, h, m, sec, us)) return std::nullopt;
    us_of_day = ((h * 60LL + m) * 60 + sec) * 1000000 + us;
    if (at < s.size()) {
      const char sign = s[at];
      if (sign == 'Z') {
        ++at;
      } else if (sign == '+' || sign == '-') {
        ++at;
        if (!parse_clock(s, at, h, m, sec, us)) return std::nullopt;
        offset_us = ((h * 60LL + m) * 60 + sec) * 1000000 + us;
        if (sign == '-') offset_us = -offset_us;
      } else {
        return std::nullopt;
      }
    }
    if (at != s.size()) return std::nullopt;
  }
  const auto day_start = time_point_cast<microseconds>(sys_days{ymd});
  // A local time ahead of UTC lies earlier in UTC, so the offset is subtracted: 01:00+02:00 gives
  // 23:00 on the day before.
  return TimePoint{day_start + microseconds{us_of_day - offset_us}};
}

std::string local_time_text(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[64];
  // When the text does not fit, strftime returns 0 and leaves the buffer's contents unspecified,
  // so the string is built from n and not from a terminating zero.
  const std::size_t n = std::strftime(text, sizeof text, format, &local);
  return std::string(text, n);
}

std::string local_time_of_day() { return local_time_text("%H:%M:%S"); }

}  // namespace corvane::common
