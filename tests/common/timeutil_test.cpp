/*
 * Checks the conversions between TimePoint, ISO 8601 text and Unix seconds against Python's
 * datetime. Parsed and converted times are mostly compared as iso_utc text, so a fault in iso_utc
 * also fails those tests; look at its own test first. Only the last test reads the real clock, and
 * it therefore checks bounds and shape instead of fixed values.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/regex.hpp"
#include "common/timeutil.hpp"

namespace corvane::common::timeutil_test {
namespace {

// Takes whole microseconds since the Unix epoch, negative before 1970, so no floating-point
// rounding enters the expected values.
TimePoint at_us(long long us) { return TimePoint{std::chrono::microseconds{us}}; }

TEST(TimeUtil, IsoUtcMatchesPythonIsoformat) {
  struct Case {
    long long us;
    std::string want;
  };
  // The fraction is left out when it is zero and otherwise has six digits. Times before the epoch
  // round down to the second: -1 is 23:59:59 plus 999999 microseconds. The last two rows are the
  // ends of Python's datetime range, years 1 and 9999.
  const Case cases[] = {
      {0, "1970-01-01T00:00:00+00:00"},
      {1, "1970-01-01T00:00:00.000001+00:00"},
      {-1, "1969-12-31T23:59:59.999999+00:00"},
      {1797505390123456, "2026-12-17T11:03:10.123456+00:00"},
      {1797505390000000, "2026-12-17T11:03:10+00:00"},
      {1709251199500000, "2024-02-29T23:59:59.500000+00:00"},  // trailing zeros kept
      {946684800000000, "2000-01-01T00:00:00+00:00"},
      {-62135596800000000, "0001-01-01T00:00:00+00:00"},
      {253402300799999999, "9999-12-31T23:59:59.999999+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso_utc(at_us(c.us)), c.want) << c.us;
}

TEST(TimeUtil, ParseIsoAcceptsFromisoformatForms) {
  struct Case {
    std::string in, want;  // want is iso_utc of the result
  };
  // Text without an offset is taken as UTC; an offset is subtracted, so 11:03:10-05:30 becomes
  // 16:33:10. A short fraction is padded (.5 is 500000 microseconds) and digits past the sixth are
  // cut, not rounded: .1234567 gives 123456.
  const Case cases[] = {
      {"2026-12-17", "2026-12-17T00:00:00+00:00"},
      {"20261217", "2026-12-17T00:00:00+00:00"},
      {"2026-12-17T11", "2026-12-17T11:00:00+00:00"},
      {"2026-12-17T11:03", "2026-12-17T11:03:00+00:00"},
      {"2026-12-17 11:03:10", "2026-12-17T11:03:10+00:00"},
      {"2026-12-17T110310", "2026-12-17T11:03:10+00:00"},
      {"2026-12-17T11:03:10.5", "2026-12-17T11:03:10.500000+00:00"},
      {"2026-12-17T11:03:10,25", "2026-12-17T11:03:10.250000+00:00"},
      {"2026-12-17T11:03:10.1234567", "2026-12-17T11:03:10.123456+00:00"},
      {"2026-12-17T11:03:10Z", "2026-12-17T11:03:10+00:00"},
      {"2026-12-17T11:03:10.123456+00:00", "2026-12-17T11:03:10.123456+00:00"},
      {"2026-12-17T11:03:10-05:30", "2026-12-17T16:33:10+00:00"},
      {"2026-12-17T11:03:10+0530", "2026-12-17T05:33:10+00:00"},
      {"2026-12-17T11:03:10+05", "2026-12-17T06:03:10+00:00"},
      {"2026-12-17T11:03:10.000001+01:00:30.5", "2026-12-17T10:02:39.500001+00:00"},
      {"2026-12-17T11:03:10+23:59", "2026-12-16T11:04:10+00:00"},
      {"2026-12-17T01:00:00+02:00", "2026-12-16T23:00:00+00:00"},  // day rolls back
      {"2026-12-31T23:30:00-01:00", "2027-01-01T00:30:00+00:00"},  // year rolls over
      {"2024-02-29T00:00:00", "2024-02-29T00:00:00+00:00"},
      {"0001-01-01T00:00:00", "0001-01-01T00:00:00+00:00"},
      {"9999-12-31T23:59:59.999999", "9999-12-31T23:59:59.999999+00:00"},
  };
  for (const auto& c : cases) {
    const auto t = parse_iso(c.in);
    // ASSERT ends the test here because the next line dereferences the optional, which is
    // undefined when it is empty.
    ASSERT_TRUE(t.has_value()) << c.in;
    EXPECT_EQ(iso_utc(*t), c.want) << c.in;
  }
}

TEST(TimeUtil, ParseIsoRejectsMalformedText) {
  // Besides values out of range, this covers mixed forms such as "1200:00", text after a complete
  // time, and digits that are not ASCII. The row with an explicit length keeps its trailing NUL,
  // which must be refused and not taken for the end of the text.
  const std::string bad[] = {
      "",
      "2026",
      "2026-12",
      "2026-1-01",
      "2026/01/01",
      "abcd-ef-gh",
      "2026-13-01",
      "2026-00-10",
      "2026-01-00",
      "2026-02-29",
      "2024-02-30",
      "0000-01-01",
      "2026-01-01T",
      "2026-01-01T24:00",
      "2026-01-01T12:60",
      "2026-01-01T12:00:60",
      "2026-01-01T12:0",
      "2026-01-01T12:00:00.",
      "2026-01-01T1200:00",
      "2026-01-01T-1:00",
      "2026-01-01T12:00+24:00",
      "2026-01-01T12:00:00+",
      "2026-01-01T12:00:00+1",
      "2026-01-01T12:00:00Zjunk",
      "2026-01-01T12:00:00Z+01:00",
      "2026-01-01T12:00 ",
      " 2026-01-01",
      "2026-01-01x12:00",
      std::string("2026-01-01\0", 11),
      "2026-01-01T12:00:00.\xff",
      "\xef\xbc\x92\xef\xbc\x90\xef\xbc\x92\xef\xbc\x96-01-01",
      "99999-01-01",
  };
  for (const auto& s : bad) EXPECT_FALSE(parse_iso(s).has_value()) << s;
}

TEST(TimeUtil, FormatAndParseRoundTrip) {
  // Includes both ends of the year range, a time before the epoch and, last, the leap day of 2000.
  for (long long us : {0LL, 1LL, -1LL, 1797505390123456LL, 1797505390000000LL, -62135596800000000LL,
                       253402300799999999LL, 951782400000001LL}) {
    const auto back = parse_iso(iso_utc(at_us(us)));
    ASSERT_TRUE(back.has_value()) << us;
    EXPECT_EQ(back->time_since_epoch().count(), us);
  }
}

TEST(TimeUtil, FromUnixSecondsRoundsLikePython) {
  struct Case {
    double seconds;
    std::string want;
  };
  // Rounds to the nearest microsecond with ties to even: 1.5e-06 and 2.5e-06 both give 2. Rounding
  // may reach a full second, as 0.9999999 does, and must then carry instead of printing a
  // seven-digit fraction.
  const Case cases[] = {
      {0.0, "1970-01-01T00:00:00+00:00"},
      {1.5, "1970-01-01T00:00:01.500000+00:00"},
      {-0.5, "1969-12-31T23:59:59.500000+00:00"},
      {-1.25, "1969-12-31T23:59:58.750000+00:00"},
      {1797505390.123456, "2026-12-17T11:03:10.123456+00:00"},
      {1.0000005, "1970-01-01T00:00:01.000001+00:00"},
      {5e-07, "1970-01-01T00:00:00+00:00"},  // half to even
      {1.5e-06, "1970-01-01T00:00:00.000002+00:00"},
      {2.5e-06, "1970-01-01T00:00:00.000002+00:00"},
      {-5e-07, "1970-01-01T00:00:00+00:00"},
      {0.9999999, "1970-01-01T00:00:01+00:00"},  // carries into the seconds
      {1700000000.9999995, "2023-11-14T22:13:21+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(iso_utc(from_unix_seconds(c.seconds)), c.want) << c.seconds;
}

TEST(TimeUtil, ClockReadingsAgree) {
  const double before = unix_seconds();
  const TimePoint now = now_us();
  const std::string text = utc_now_iso();
  const double after = unix_seconds();
  const double mid = static_cast<double>(now.time_since_epoch().count()) / 1e6;
  // The microsecond of slack covers now_us() holding whole microseconds while unix_seconds() is a
  // double.
  EXPECT_LE(before - 1e-6, mid);
  EXPECT_LE(mid, after + 1e-6);
  // The fraction is optional because a reading on an exact second has none.
  EXPECT_TRUE(Regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)").fullmatch(text)) << text;
  const auto parsed = parse_iso(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_LE(*parsed - now, std::chrono::seconds(5));
  // The text was read after now, so it cannot be earlier unless the system clock is set back in
  // between.
  EXPECT_GE(*parsed - now, std::chrono::seconds(0));
}

}  // namespace
}  // namespace corvane::common::timeutil_test
