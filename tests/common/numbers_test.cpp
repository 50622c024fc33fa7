/*
 * Checks the reading, rounding and printing of numbers against Python's results, with a few
 * departures such as the int64 range and an infinity where Python's round raises. Most tests are
 * tables of an input and its expected result. Doubles that come out of parsing or rounding are
 * compared as float_repr text, so a fault in float_repr also shows up in those tables; look at the
 * FloatRepr test first when several fail together. Rounding is checked a second time, bit by bit,
 * against digits printed by the C library.
 */
#include "common/numbers.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace corvane::common::numbers_test {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Exact text of an optional result ("None" when absent); repr round-trips, so equal texts
// mean equal doubles, signed zeros included.
std::string show(std::optional<double> v) { return v ? float_repr(*v) : "None"; }

// An absent result means the text was rejected, which differs from a parsed 0: "00" wants 0, ""
// wants nothing. Numbers outside int64 are rejected too, not clamped to the nearest limit.
TEST(ParseInt, FollowsPythonIntRules) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  // Two rows depend on how their literal is spelled. The text with a NUL needs its explicit
  // length, or the string would end at "1" and be accepted. "\0345" is octal because an octal
  // escape stops after three digits, while a hex escape would swallow the 5.
  const std::vector<Case> cases = {
      {"90", 90},
      {" 90 ", 90},
      {"+90", 90},
      {"-90", -90},
      {"\t\v\f\r\n 5 ", 5},
      {"\u00a05\u3000", 5},  // non-ASCII white space (UTF-8) is stripped like Python
      {"007", 7},
      {"00", 0},
      {"1_000", 1000},
      {"1_2_3", 123},
      {"0_0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      // rejected
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"90.0", std::nullopt},
      {"0x10", std::nullopt},
      {"0b1", std::nullopt},
      {"9e1", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"1__0", std::nullopt},
      {"+_1", std::nullopt},
      {"+-1", std::nullopt},
      {"- 1", std::nullopt},
      {"1 2", std::nullopt},
      {"12a", std::nullopt},
      {std::string("1\0", 2), std::nullopt},
      {"\0345", std::nullopt},         // \x1c: str.isspace() but not stripped by int()
      {"\u0661\u0662", std::nullopt},  // Arabic-Indic digits: only ASCII digits count
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"99999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_int(c.text), c.want) << "text: \"" << c.text << '"';
}

// The result is compared as text because NaN is unequal to itself and -0.0 == 0.0, so comparing
// doubles would fail the first and miss a lost sign in the second.
TEST(ParseReal, FollowsPythonFloatRules) {
  struct Case {
    std::string text;
    bool allow_special;
    std::string want;  // repr of the result, or "None"
  };
  // Underflow and overflow are treated differently: "1e-400" is accepted as 0.0 even without
  // allow_special, while "1e400" is then rejected. The flag admits infinities and NaN but no other
  // syntax, so "0x1p3" stays rejected with it.
  const std::vector<Case> cases = {
      {"1.5", false, "1.5"},
      {"  -0 ", false, "-0.0"},
      {"1.", false, "1.0"},
      {"  .5 ", false, "0.5"},
      {"-.5e-3", false, "-0.0005"},
      {"1e5", false, "100000.0"},
      {"1E-5", false, "1e-05"},
      {"00012.50", false, "12.5"},
      {"1_0.5", false, "10.5"},
      {"1e1_0", false, "10000000000.0"},
      {"\u00a05\u3000", false, "5.0"},
      {"0.1", false, "0.1"},
      {"4.9e-324", false, "5e-324"},
      // correctly rounded at the halfway point below the smallest subnormal
      {"2.4703282292062328e-324", false, "5e-324"},
      {"2.4703282292062327e-324", false, "0.0"},
      {"1e-400", false, "0.0"},
      {"-1e-400", false, "-0.0"},
      {"0e99999999999999999999", false, "0.0"},
      {"1.7976931348623157e308", false, "1.7976931348623157e+308"},
      // overflow is an infinity, which only callers allowing specials accept
      {"1e400", false, "None"},
      {"1.7976931348623159e308", false, "None"},
      {"1e400", true, "inf"},
      {"-1e400", true, "-inf"},
      // special words
      {"inf", false, "None"},
      {"nan", false, "None"},
      {"inf", true, "inf"},
      {"+inf", true, "inf"},
      {"-Infinity", true, "-inf"},
      {"iNfInItY", true, "inf"},
      {"nan", true, "nan"},
      {"-NaN", true, "nan"},
      {"infinit", true, "None"},
      // rejected
      {"", true, "None"},
      {".", false, "None"},
      {"+", false, "None"},
      {"e5", false, "None"},
      {"1e", false, "None"},
      {"1e+", false, "None"},
      {"1.5.", false, "None"},
      {"1._5", false, "None"},
      {"1_.5", false, "None"},
      {"1__0.0", false, "None"},
      {"1_e5", false, "None"},
      {"1e_1", false, "None"},
      {"1e5_", false, "None"},
      {"0x1p3", true, "None"},
      {"0x10", false, "None"},
      {"3.14 x", false, "None"},
      {"1\x1f", false, "None"},
      {"\u0661\u066b\u0665", false, "None"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(show(parse_real(c.text, c.allow_special)), c.want)
        << "text: \"" << c.text << "\" allow_special=" << c.allow_special;
}

// Negative places round to tens, hundreds and so on: 1250 at -2 is 12.5 hundreds, a tie that goes
// to the even 12, hence 1200, while 1250.0001 is past the tie and gives 1300. A zero result keeps
// the sign of x. At 323 places 5e-324 becomes 0.0 because its exact value, about 4.94e-324, is
// below half of 1e-323.
TEST(RoundHalfEven, RoundsTheExactBinaryValue) {
  struct Case {
    double x;
    int places;
    std::string want;
  };
  // Expectations are Python's repr(round(x, places)).
  const std::vector<Case> cases = {
      {0.125, 2, "0.12"},  // exact tie: to even
      {0.375, 2, "0.38"},  // exact tie: to even
      {2.675, 2, "2.67"},  // really 2.67499999...
      {9.995, 2, "9.99"},
      {1.005, 2, "1.0"},
      {0.285, 2, "0.28"},
      {4.35, 1, "4.3"},
      {2.345e-10, 12, "2.35e-10"},
      {0.30000000000000004, 16, "0.3"},
      {1.0000000000000002, 15, "1.0"},
      {7.0, 5, "7.0"},
      {2.5, 0, "2.0"},
      {3.5, 0, "4.0"},
      {-2.5, 0, "-2.0"},
      {0.5, 0, "0.0"},
      {-0.5, 0, "-0.0"},
      {-0.001, 2, "-0.0"},
      // negative places: ties only when the dropped part is exactly half
      {1250.0, -2, "1200.0"},
      {1350.0, -2, "1400.0"},
      {-1250.0, -2, "-1200.0"},
      {1250.0001, -2, "1300.0"},
      {1249.9999, -2, "1200.0"},
      {50.0, -2, "0.0"},
      {5.0, -1, "0.0"},
      {15.0, -1, "20.0"},
      {123456.789, -3, "123000.0"},
      {1e22, -21, "1e+22"},
      // extremes
      {5e-324, 323, "0.0"},
      {5e-324, 324, "5e-324"},
      {12345.6789, 400, "12345.6789"},
      {12345.6789, -400, "0.0"},
      {-12345.6789, -400, "-0.0"},
      {1.7976931348623157e308, -308, "inf"},  // Python raises OverflowError here
      {kInf, 2, "inf"},
      {-kInf, -2, "-inf"},
      {kNaN, 2, "nan"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(float_repr(round_half_even(c.x, c.places)), c.want)
        << "round(" << float_repr(c.x) << ", " << c.places << ")";
}

// round(x, places) as printing the exact binary value with printf ("%.*f" rounds it to the
// nearest, ties to even) and reading the digits back.
double printed_round(double x, int places) {
  // Must hold the whole text: on truncation snprintf returns the length it wanted to write, and
  // text + n would point past the buffer. The values below need at most about 50 characters.
  char text[512];
  const int n = std::snprintf(text, sizeof text, "%.*f", places, x);
  // The sign is set aside and put back at the end, so a negative value that rounds to zero stays
  // negative: -0.001 at 2 places prints "-0.00", reads as 0.0 and returns -0.0.
  const bool neg = text[0] == '-';
  double v = 0.0;
  std::from_chars(text + (neg ? 1 : 0), text + n, v);
  return neg ? -v : v;
}

TEST(RoundHalfEven, AgreesWithThePrintedDigits) {
  // The fixed seed makes a failure repeat on the next run of the same build.
  std::mt19937_64 rng(2026);
  // Comparing bits tells 0.0 from -0.0, which == would not.
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  const auto expect_same = [&](double x, int places) {
    // A failed ASSERT leaves only this lambda, so the loops below go on with the next value.
    ASSERT_EQ(bits(round_half_even(x, places)), bits(printed_round(x, places)))
        << float_repr(x) << " to " << places << " places";
  };
  for (int i = 0; i < 100000; ++i) {
    // Keep this at zero or above: printf takes a negative precision as if none were given and
    // prints six digits.
    const int places = static_cast<int>(rng() % 24);
    // Exact ties: an odd multiple of 2^-(places + 1) is k + 1/2 at `places` digits. Their
    // neighbours one ulp away must leave the tie on the right side.
    const double tie = static_cast<double>(2 * (rng() % (1ULL << 40)) + 1) * std::ldexp(1.0, -(places + 1));
    // Any double from 1e-30 to 1e22, positive or negative.
    const double any = std::ldexp(static_cast<double>(rng() >> 11), -53 + static_cast<int>(rng() % 173) - 100) *
                       (rng() % 2 ? 1.0 : -1.0);
    // Percentile ranks: (below + equal / 2) / n * 100.
    const double n = static_cast<double>(1 + rng() % 20000);
    // For example 3 below, 1 equal and n = 8 give 3.5 / 8 * 100 = 43.75, a tie at one place. The
    // count below is not limited by n, so ranks above 100 occur and 100.0 - rank can be negative.
    const double rank = (static_cast<double>(rng() % 20000) + 0.5 * static_cast<double>(rng() % 3)) / n * 100.0;
    for (double x : {tie, std::nextafter(tie, 0.0), std::nextafter(tie, kInf), -tie, any, rank, 100.0 - rank}) {
      expect_same(x, places);
    }
  }
  // 4503599627370495.5 is 2^52 - 0.5, the largest double with a fraction; at zero places it is a
  // tie that goes up to the even 2^52.
  for (double x : {0.0, -0.0, 0x1p-900, -0x1p-901, 5e-324, 0x1p51, 0x1p51 - 0.5, 1e22, 4503599627370495.5}) {
    for (int places = 0; places <= 24; ++places) expect_same(x, places);
  }
}

TEST(RoundToInt, TiesGoToEven) {
  struct Case {
    double x;
    int64_t want;
  };
  // Several rows defeat the shortcut of adding 0.5 and rounding down: 0.49999999999999994 + 0.5 is
  // already 1.0 as a double, and 4503599627370497 + 0.5 becomes 4503599627370498. The last two
  // rows are the largest double below 2^63 and -2^63 itself, which still fits.
  const std::vector<Case> cases = {
      {2.5, 2},
      {3.5, 4},
      {-2.5, -2},
      {-3.5, -4},
      {0.5, 0},
      {1.5, 2},
      {-0.5, 0},
      {2.4999999999999996, 2},
      {0.49999999999999994, 0},
      {1000000000000000.5, 1000000000000000},
      {4503599627370497.0, 4503599627370497},
      {-7.7, -8},
      {9.223372036854775e18, 9223372036854774784},
      {-9.223372036854776e18, INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(round_to_int(c.x), c.want) << float_repr(c.x);

  // NaN and the infinities have no integer at all and throw domain_error; finite values that are
  // too large throw out_of_range.
  EXPECT_THROW(round_to_int(kNaN), std::domain_error);
  EXPECT_THROW(round_to_int(kInf), std::domain_error);
  EXPECT_THROW(round_to_int(-kInf), std::domain_error);
  // This double is exactly 2^63, one more than INT64_MAX.
  EXPECT_THROW(round_to_int(9.223372036854776e18), std::out_of_range);
  EXPECT_THROW(round_to_int(-1e300), std::out_of_range);
}

// The text is the shortest that reads back as the same double: 0.30000000000000004 needs all its
// digits because "0.3" is another double. Whole numbers keep ".0", and NaN loses its sign while
// zero keeps it.
TEST(FloatRepr, MatchesPythonRepr) {
  struct Case {
    double x;
    std::string want;
  };
  const std::vector<Case> cases = {
      {50.0, "50.0"},
      {100.0, "100.0"},
      {0.1, "0.1"},
      {0.3, "0.3"},
      {0.30000000000000004, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {0.0001, "0.0001"},  // last positional form below one
      {0.000125, "0.000125"},
      {0.00015000000000000001, "0.00015000000000000001"},
      {1e-05, "1e-05"},  // first scientific form below one
      {-2.5e-07, "-2.5e-07"},
      {1000000000000000.0, "1000000000000000.0"},  // last positional form above one
      {9999999999999998.0, "9999999999999998.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {1e16, "1e+16"},  // first scientific form above one
      {1.2345678901234568e17, "1.2345678901234568e+17"},
      {1.5e300, "1.5e+300"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {kNaN, "nan"},
      {-kNaN, "nan"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(float_repr(c.x), c.want);

  // The existing text must survive, since the function appends to it.
  std::string out = "x=";
  append_float_repr(out, 1e-05);
  EXPECT_EQ(out, "x=1e-05");
}

TEST(SecondsText, WholeSecondsAsIntegersElseTheirRepr) {
  // 1e20 is whole too, yet it is expected in its repr form and not as a row of digits.
  const std::pair<double, const char*> cases[] = {
      {10.0, "10"},          {0.0, "0"},       {-3.0, "-3"},    {2.5, "2.5"},
      {0.001, "0.001"},      {1e-07, "1e-07"}, {1e20, "1e+20"}, {std::numeric_limits<double>::infinity(), "inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(seconds_text(seconds), text) << seconds;
}

TEST(FormatFixed, MatchesPythonFixedFormat) {
  struct Case {
    double x;
    int places;
    std::string want;
  };
  // Digits come from the exact binary value, not from the repr: 0.1 at 20 places ends in 555. The
  // largest double prints 309 digits, so the output length cannot be assumed small.
  const std::vector<Case> cases = {
      {0.125, 2, "0.12"},
      {0.375, 2, "0.38"},
      {2.675, 2, "2.67"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {-1.5, 0, "-2"},
      {123.456, 0, "123"},
      {-0.0, 1, "-0.0"},
      {-0.001, 2, "-0.00"},
      {1e-07, 3, "0.000"},
      {5e-324, 3, "0.000"},
      {1e16, 2, "10000000000000000.00"},
      {0.1, 20, "0.10000000000000000555"},
      {1.0 / 3, 25, "0.3333333333333333148296163"},
      {1.7976931348623157e308, 0,
       "179769313486231570814527423731704356798070567525844996598917476803157260780028538760589558632766878171540458"
       "953514382464234321326889464182768467546703537516986049910576551282076245490090389328944075868508455133942304"
       "583236903222948165808559332123348274797826204144723168738177180919299881250404026184124858368"},
      {kNaN, 2, "nan"},
      {-kNaN, 2, "nan"},
      {kInf, 2, "inf"},
      {-kInf, 0, "-inf"},
      {2.5, -1, "2"},  // negative places count as none
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_fixed(c.x, c.places), c.want) << float_repr(c.x) << " places " << c.places;
}

TEST(FormatExponent, MatchesPythonsExponentFormat) {
  struct Case {
    double x;
    int places;
    std::string want;
  };
  // Rounding can carry into the exponent: the double for 1e-320 is really about 9.9999e-321, which
  // becomes "1.0e-320" at one place. 0.000125 gives 1.3 and not the even 1.2 because its double
  // lies just above the tie, whereas 2.5 is an exact tie and gives "2e+00".
  const std::vector<Case> cases = {
      {3.2e-06, 2, "3.20e-06"},   {0.0, 2, "0.00e+00"},       {-0.0, 2, "-0.00e+00"}, {0.01, 2, "1.00e-02"},
      {1.5e300, 3, "1.500e+300"}, {12345.678, 2, "1.23e+04"}, {9.995, 2, "9.99e+00"}, {1e-320, 1, "1.0e-320"},
      {0.000125, 1, "1.3e-04"},   {2.5, -1, "2e+00"},         {kNaN, 2, "nan"},       {-kNaN, 2, "nan"},
      {kInf, 2, "inf"},           {-kInf, 2, "-inf"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_exponent(c.x, c.places), c.want) << float_repr(c.x) << " places " << c.places;
}

}  // namespace
}  // namespace corvane::common::numbers_test
