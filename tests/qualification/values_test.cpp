// Tool readings, throttle reasons, fleet percentiles, status upgrades, IPMI keywords and the
// shared constants.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "qualification/values.hpp"

namespace values_test {

namespace t = corvane::qualification;

namespace {

// Runs tables of inputs through the shared value helpers, mostly one table per test, with each
// row's input put in the failure trace. The helpers are called directly on texts and numbers, so
// no tool or file is involved and the tests share nothing but this constant. It stands for a
// reading that is missing altogether, as opposed to an empty text, and the parsers and throttle
// checks must accept both. Many rows sit on a boundary, such as a sign, a tie or a word edge, so
// changing a helper's rule usually shows up as one named row.
const std::optional<std::string_view> kAbsent = std::nullopt;

// The number has to begin with a digit, and a minus counts only directly before it: "- 3" gives 3,
// "--4" gives -4 and ".5" gives 5. Reading stops at the first character that does not fit, so
// "1,234.5" gives 1 and "1e3" gives 1, not 1000.
TEST(ParseFloat, ReadsTheFirstDecimalNumber) {
  struct Case {
    std::optional<std::string_view> raw;
    std::optional<double> want;
  };
  const std::vector<Case> cases = {
      {"300.00 W", 300.0},
      {"  -12.5C  ", -12.5},
      {"1980 MHz", 1980.0},
      {"0", 0.0},
      {"-0", -0.0},
      {"N/A", std::nullopt},
      {" n/a ", std::nullopt},
      {"[N/A]", std::nullopt},  // no digit
      {"[Not Supported]", std::nullopt},
      {"NOT SUPPORTED", std::nullopt},
      {"", std::nullopt},
      {" \t\n", std::nullopt},
      {kAbsent, std::nullopt},
      {"1,234.5", 1.0},
      {"+7", 7.0},
      {"1e3", 1.0},
      {"12.5.6", 12.5},
      {"1.", 1.0},
      {".5", 5.0},
      {"- 3", 3.0},
      {"--4", -4.0},
      {"GPU 3 at 41.5 C", 3.0},
      {"no digits here", std::nullopt},
      {"0x1F", 0.0},
      {"007.250", 7.25},
      {"\xd9\xa3", std::nullopt},  // Arabic-Indic three: tool output only uses 0-9
  };
  for (const auto& c : cases) {
    // The quotes make blanks visible in a failure message, and the word absent tells a missing
    // reading from an empty one.
    SCOPED_TRACE(c.raw ? "'" + std::string(*c.raw) + "'" : "absent");
    const auto got = t::parse_reading(c.raw);
    // This has to be an ASSERT: if a value came back where none is wanted, the lines below would
    // dereference an empty optional.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
      // -0.0 and 0.0 compare equal, so only the sign bit shows that "-0" kept its minus.
      EXPECT_EQ(std::signbit(*got), std::signbit(*c.want));
    }
  }
  // Very long digit runs read like Python's float(): an infinity, not a crash.
  EXPECT_EQ(t::parse_reading(std::string(400, '9')), std::numeric_limits<double>::infinity());
}

// The number is found as in parse_reading and its fraction is then dropped: -3.7 gives -3, not -4,
// and -0.5 gives 0. A value that does not fit in 64 bits gives no result instead of being clamped
// to the nearest limit.
TEST(ParseInt, TruncatesTheFirstNumberTowardZero) {
  struct Case {
    std::optional<std::string_view> raw;
    std::optional<std::int64_t> want;
  };
  // The two ends of the range differ because the text passes through a double. The largest int64
  // rounds up to 2^63 and no longer fits, whereas -2^63 is exact and does. 2^62 is a power of two,
  // so it also comes through unchanged.
  const std::vector<Case> cases = {
      {"42", 42},
      {"7 MiB", 7},
      {"12.9", 12},
      {"-3.7", -3},
      {"-0.5", 0},
      {"1.5e3", 1},
      {"1,234", 1},
      {"N/A", std::nullopt},
      {"[not supported]", std::nullopt},
      {"[NOT SUPPORTED]", std::nullopt},
      {"", std::nullopt},
      {"none", std::nullopt},
      {kAbsent, std::nullopt},
      {"9223372036854775807", std::nullopt},  // reads as 2^63 in double precision: out of range
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"4611686018427387904", std::int64_t{4611686018427387904}},
      {std::string_view("99999999999999999999999"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw ? "'" + std::string(*c.raw) + "'" : "absent");
    EXPECT_EQ(t::parse_reading_int(c.raw), c.want);
  }
  // 400 nines read as an infinity, which no integer can hold. The range check has to catch it
  // before the conversion, because casting such a value is undefined behaviour in C++.
  EXPECT_EQ(t::parse_reading_int(std::string(400, '9')), std::nullopt);
}

// A reason is read either as a bit mask or as words. A text that starts like a mask but is
// malformed does not fall back to the words, so "0x40 thermal" is neither thermal nor harmful.
TEST(Throttle, ThermalAndHarmfulClassification) {
  struct Case {
    std::optional<std::string_view> reason;
    bool thermal;
    bool harmful;
  };
  // One matching bit is enough: 0x44 is 0x40 plus the benign 0x4 and counts as both, while 0x5 is
  // made of benign bits only. With words the two answers are independent, and "thermal idle" is
  // thermal without being harmful, so callers should not infer one from the other.
  const std::vector<Case> cases = {
      // Bit masks.
      {"0x40", true, true},
      {"0x8", true, true},
      {"0x20", true, true},
      {"0X20", true, true},
      {"0x80", false, true},  // power brake
      {"0X80", false, true},
      {"0x4", false, false},  // software power cap
      {"0x1", false, false},
      {"0x5", false, false},
      {"0x44", true, true},
      {"0xE4", true, true},
      {"0x0000000000000004", false, false},
      {"0x0000000000000080", false, true},
      {"0x00000000000000000000000000000040", true, true},  // longer than 64 bits
      {"0x100", false, false},
      {"  0x40  ", true, true},
      {"0x", false, false},
      {"0xzz", false, false},
      {"0x4g", false, false},
      {"0x_40", false, false},  // an underscore makes the mask unreadable
      {"0x4_0", false, false},
      {"0x40 thermal", false, false},  // a mask followed by words reads as neither
      {"0x-40", false, false},
      // Words.
      {"SW Thermal Slowdown", true, true},
      {"HW Thermal Slowdown", true, true},
      {"HW_SLOWDOWN", true, true},
      {"reasons: hw_slowdown", true, true},
      {"HW Slowdown", true, true},
      {"HW Power Brake Slowdown", false, true},
      {"SW Power Cap", false, false},
      {"SW Power Cap, HW Slowdown", true, false},  // a benign word outweighs a harmful one
      {"Applications Clocks Setting", false, false},
      {"Display Clock Setting", false, false},
      {"Sync Boost", false, false},
      {"Idle", false, false},
      {"Not Active", false, false},
      {"  ACTIVE  ", false, false},
      {"None", false, false},
      {"N/A", false, false},
      {"GPU Idle", false, false},
      {"[N/A]", false, false},
      {"thermal idle", true, false},
      {"", false, false},
      {"   ", false, false},
      {kAbsent, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason ? "'" + std::string(*c.reason) + "'" : "absent");
    EXPECT_EQ(t::is_thermal_throttle(c.reason), c.thermal);
    EXPECT_EQ(t::is_harmful_throttle(c.reason), c.harmful);
  }
  // 104 is 0x40 + 0x20 + 0x08, and 232 is the same plus 0x80 for the power brake. For masks, then,
  // whatever is thermal is also harmful.
  EXPECT_EQ(t::kThermalThrottleMask, 104u);
  EXPECT_EQ(t::kHarmfulThrottleMask, 232u);
}

// The mask alone, as its callers may hand it over: white space around it and either case.
TEST(Throttle, MaskIsReadStrippedInEitherCase) {
  // An unreadable mask is nullopt and not 0, since 0 would be a valid mask with no bit set. The
  // prefix is required: "40" has valid digits and still gives nothing.
  const std::vector<std::pair<std::string_view, std::optional<std::uint64_t>>> cases = {
      {"0x40", 0x40},
      {"0X40", 0x40},
      {" 0x00000000000000E8\n", 0xE8},
      {"\t0XFFFFFFFFFFFFFFFF ", 0xFFFFFFFFFFFFFFFFu},
      {"0x100000000000000040", 0x40},  // only the low 64 bits
      {"0x", std::nullopt},
      {" 0x ", std::nullopt},
      {"0x40 hw", std::nullopt},
      {"40", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, mask] : cases) EXPECT_EQ(t::parse_throttle_mask(text), mask) << "'" << text << "'";
}

// The rank is the number of samples below the value plus half of those equal to it, over the
// sample count, times 100. For 5 among 1, 2, 5 and 9 that is (2 + 0.5) / 4, or 62.5.
TEST(ComputePercentile, MidRankRoundedHalfToEven) {
  // Thirty-two samples make the shares exact in binary. 1.5 has one sample below it, so its share
  // is exactly 3.125, a true tie at two decimals that no representation error can tip.
  std::vector<double> distinct32;
  for (int i = 0; i < 32; ++i) distinct32.push_back(i + 1.0);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value;
    std::vector<double> samples;
    double want;
  };
  // With no samples the answer is the middle, 50, even for a NaN value. Otherwise a NaN is neither
  // below nor equal to anything, so a NaN value ranks at 0. Infinities compare as usual: inf among
  // 1 and inf gives (1 + 0.5) / 2, or 75.
  const std::vector<Case> cases = {
      {5.0, {1.0, 2.0, 5.0, 9.0}, 62.5},
      {0.0, {1.0, 2.0, 5.0, 9.0}, 0.0},
      {10.0, {1.0, 2.0, 5.0, 9.0}, 100.0},
      {3.0, {3.0, 3.0, 3.0}, 50.0},
      {3.0, {}, 50.0},
      {nan, {}, 50.0},
      {1.0, {1.0, 2.0, 3.0}, 16.67},
      {2.0, {1.0, 2.0, 3.0}, 50.0},
      {3.0, {1.0, 2.0, 3.0}, 83.33},
      {1.0, distinct32, 1.56},  // 1.5625 -> even
      {1.5, distinct32, 3.12},  // 3.125 -> even
      {7.0, {7.0}, 50.0},
      {nan, {1.0, nan, 3.0}, 0.0},
      {2.0, {1.0, nan, 3.0}, 33.33},  // NaN counts in n only
      {inf, {1.0, inf}, 75.0},
      {-inf, {1.0, 2.0}, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " among " + std::to_string(c.samples.size()));
    // Exact equality is meant here: the result must be the very double that the two-decimal
    // literal denotes.
    EXPECT_EQ(t::compute_percentile(c.value, c.samples), c.want);
  }
}

// The order is SKIP, PASS, WARN, FAIL, and only a strictly higher status replaces the current one,
// so applying the same upgrade twice changes nothing the second time.
TEST(MaybeUpgradeStatus, RaisesOnlyAndReplacesTheSummaryWhenItDoes) {
  struct Case {
    std::string current;
    std::string next;
    bool raised;
  };
  // Unknown words are treated differently on each side. As the current status they give way to a
  // known one, so "odd" becomes PASS; as the new status they never raise anything. Case counts
  // too, which is why "fail" does not lift a PASS.
  const std::vector<Case> cases = {
      {"PASS", "WARN", true},  {"WARN", "WARN", false},  {"FAIL", "WARN", false}, {"SKIP", "FAIL", true},
      {"PASS", "FAIL", true},  {"WARN", "FAIL", true},   {"FAIL", "FAIL", false}, {"WARN", "PASS", false},
      {"PASS", "fail", false}, {"PASS", "ERROR", false}, {"SKIP", "PASS", true},  {"odd", "PASS", true},
      {"odd", "WARN", true},   {"", "FAIL", true},       {"SKIP", "SKIP", false}, {"SKIP", "odd", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current + " -> " + c.next);
    t::CheckResult check{.name = "nccl", .stage = "interconnect", .status = c.current, .summary = "busbw 180.0"};
    t::maybe_upgrade_status(check, c.next, "busbw 180.0 | fleet p3.1");
    // Status and summary must move together. A summary replaced without a raise would describe a
    // finding that the status does not reflect.
    EXPECT_EQ(check.status, c.raised ? c.next : c.current);
    EXPECT_EQ(check.summary, c.raised ? "busbw 180.0 | fleet p3.1" : "busbw 180.0");
    EXPECT_EQ(check.name, "nccl");
    EXPECT_EQ(check.stage, "interconnect");
  }
}

// Each log line is judged by itself, so a deasserted entry drops out without hiding an asserted
// one on the next line. The keyword is returned in lower case, whatever the case in the log.
TEST(IpmiKeywords, WholeWordsOfTheLoweredLog) {
  struct Case {
    std::string log;
    std::optional<std::string_view> keyword;
  };
  // An underscore belongs to a word and a slash or full stop ends one, so "ECC_error" does not
  // match while "ECC/other" does. Ruling out "Non-critical" removes only that word: the same line
  // still reports "asserted" if it was asserted.
  const std::vector<Case> cases = {
      {"1 | 01/02/2026 | 10:00:00 | Temperature #0x30 | Upper Critical going high | Asserted", "critical"},
      {"2 | Processor #0x01 | IERR | Deasserted", std::nullopt},  // a deassertion
      {"2 | Processor #0x01 | IERR | Asserted", "asserted"},
      {"3 | Power Supply #0x51 | Presence detected", "power supply"},
      {"3 | POWER SUPPLY #0x51 | Presence detected", "power supply"},
      {"3 | PowerSupply #0x51 | Presence detected", std::nullopt},
      {"4 | Memory | Correctable ECC | DIMM A1", "ecc"},
      {"5 | Memory | Seccession of events", std::nullopt},  // inside a longer word
      {"5 | Memory | ECC_error logged", std::nullopt},
      {"5 | Memory | Uncorrectable ECC/other", "ecc"},
      {"thermal", "thermal"},
      {"6 | Fan #0x40 | Failed.", "failed"},
      {"6 | Fan #0x40 | Thermal trip", "thermal"},
      {"7 | Drive Slot | Drive Fault | Failed", "failed"},
      {"8 | System Event | Timestamp Clock Sync\n9 | OEM record | Log area reset/cleared", std::nullopt},
      {"power\nsupply", std::nullopt},  // never across a line break
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"Failed and critical", "critical"},  // list order decides which is named
      // A cleared event is no warning, whatever it names; "Non-critical" is no "critical".
      {"1 | Temperature #0x30 | Upper Non-critical going high | Deasserted", std::nullopt},
      {"1 | Temperature #0x30 | Upper Critical going high | Deasserted", std::nullopt},
      {"1 | Voltage #0x31 | Lower Non-critical going low", std::nullopt},
      {"1 | Voltage #0x31 | Lower Non Critical going low", std::nullopt},
      {"1 | Temperature #0x30 | Upper Non-critical going high | Deasserted\n"
       "2 | Temperature #0x30 | Upper Critical going high | Asserted",
       "critical"},
      {"1 | Temperature #0x30 | Upper Non-critical going high | Asserted", "asserted"},
      // Boot progress, the boot and a cleared log are informational, unless they name a fault.
      {"1 | System Firmware Progress #0x02 | Motherboard initialization | Asserted", std::nullopt},
      {"1 | System Boot Initiated #0xa1 | Initiated by power up | Asserted", std::nullopt},
      {"1 | Event Logging Disabled #0x72 | Log area reset/cleared | Asserted", std::nullopt},
      {"1 | System Firmware Progress #0x02 | System Firmware Hang | Asserted", "asserted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    EXPECT_EQ(t::ipmi_hardware_keyword(c.log), c.keyword);
    // The three functions have to agree on every log: an event is reported, and an entry is
    // available to show, exactly when a keyword is found.
    EXPECT_EQ(t::ipmi_has_hardware_events(c.log), c.keyword.has_value());
    EXPECT_EQ(t::ipmi_most_severe_entry(c.log).has_value(), c.keyword.has_value());
  }
  // The entry shown: fatal before critical before the rest, whatever their order in the log.
  EXPECT_EQ(t::ipmi_most_severe_entry("1 | Fan | Asserted\n2 | Temp | Upper Critical going high | Asserted\n"
                                      "3 | Critical Interrupt | Bus Fatal Error | Asserted\n"),
            "3 | Critical Interrupt | Bus Fatal Error | Asserted");
  // With no fatal entry, the critical one wins although the fan entry comes first. The whole line
  // is returned, its number included but without the line break.
  EXPECT_EQ(t::ipmi_most_severe_entry("1 | Fan | Asserted\n2 | Temp | Upper Critical going high | Asserted\n"),
            "2 | Temp | Upper Critical going high | Asserted");
  // "Non-fatal" must not rank as fatal. If it did, the second line would be chosen over the
  // asserted bus error.
  EXPECT_EQ(t::ipmi_most_severe_entry("1 | PCI | Bus Uncorrectable error | Asserted\n2 | PCI | Non-fatal error\n"),
            "1 | PCI | Bus Uncorrectable error | Asserted");
}

// The lookup takes the lower-case words as they stand. "Pass" finds nothing, so a caller has to
// lower the text first and handle the empty result for words outside the table.
TEST(SharedConstants, DcgmWords) {
  std::vector<std::string> keys;
  for (const auto& [key, status] : t::kDcgmStatusMap) keys.emplace_back(key);
  // Comparing vectors checks the order of the keys as well as the set, so adding or moving an
  // entry in the table means updating this list.
  EXPECT_EQ(keys, (std::vector<std::string>{"pass", "warn", "warning", "fail", "skip"}));
  EXPECT_EQ(t::dcgm_status("warning"), "WARN");
  EXPECT_EQ(t::dcgm_status("skip"), "SKIP");
  EXPECT_EQ(t::dcgm_status("Pass"), std::nullopt);
  EXPECT_EQ(t::dcgm_status(""), std::nullopt);
}

}  // namespace

}  // namespace values_test
