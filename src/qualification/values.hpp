#pragma once
// Readings of GPU and host tools as numbers, throttle-reason classification, the fleet
// percentile primitives, the IPMI event keyword test and the constants shared by the checks.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qualification/results.hpp"

namespace corvane::qualification {

// ---- Tool readings ------------------------------------------------------------------------

// The first decimal number ("-?\d+(?:\.\d+)?", ASCII digits) anywhere in the stripped text;
// nullopt for absent or blank text, "n/a", "[not supported]", "not supported" (any case) and
// text without digits. Units, separators and text around the number are ignored: "1,234.5"
// reads 1.0, "1e3" 1.0, "+7" 7.0.
std::optional<double> parse_reading(std::optional<std::string_view> raw);

// parse_reading truncated toward zero; nullopt where parse_reading has no value and for numbers
// outside the int64 range.
std::optional<std::int64_t> parse_reading_int(std::optional<std::string_view> raw);

// ---- Throttle reasons ---------------------------------------------------------------------

// Clock event reason bits: 0x8 HW slowdown, 0x20 SW thermal, 0x40 HW thermal, 0x80 HW power brake.
inline constexpr std::uint64_t kThermalThrottleMask = 0x68;
inline constexpr std::uint64_t kHarmfulThrottleMask = 0xE8;

inline constexpr std::array<std::string_view, 3> kThermalThrottleWords = {"thermal", "hw slowdown", "hw_slowdown"};
inline constexpr std::array<std::string_view, 4> kHarmfulThrottleWords = {"thermal", "hw slowdown", "hw_slowdown",
                                                                          "power brake"};
inline constexpr std::array<std::string_view, 6> kBenignThrottleWords = {"power cap",   "idle",       "app clock",
                                                                         "application", "sync boost", "display"};
inline constexpr std::array<std::string_view, 6> kQuietThrottleAnswers = {"",    "not active", "none",
                                                                          "n/a", "gpu idle",   "active"};

// A reason of the form "0x" + hexadecimal digits (after stripping and lower-casing, any
// length) as a number for mask tests; nullopt for anything else ("0x", "0x4_0", "0x40 hw").
// Only the low 64 bits are kept.
std::optional<std::uint64_t> parse_throttle_mask(std::string_view reason);

// Heat-driven slowdown: a mask sharing a bit with kThermalThrottleMask, or text holding a
// thermal word. Unreadable masks and absent or blank reasons are false.
bool is_thermal_throttle(std::optional<std::string_view> reason);

// Heat or hardware power brake, never the ordinary software power cap. In order: absent,
// blank and quiet answers false; a "0x" text is a mask (kHarmfulThrottleMask; unreadable
// false, no word test); a benign word makes it false; a harmful word true; otherwise false.
bool is_harmful_throttle(std::optional<std::string_view> reason);

// ---- Fleet percentiles --------------------------------------------------------------------

// Mid-rank percentile of `value` among `samples`: 100 * (below + equal / 2) / n rounded half
// to even to two places; 50.0 for no samples. NaN is neither below nor equal to anything.
double compute_percentile(double value, const std::vector<double>& samples);

// Raises the check's status to `next_status` and replaces its summary when the new status
// ranks strictly higher (check_priority); otherwise changes nothing.
void maybe_upgrade_status(CheckResult& check, std::string_view next_status, std::string summary);

// ---- IPMI event log -----------------------------------------------------------------------

inline constexpr std::array<std::string_view, 6> kIpmiHardwareKeywords = {"critical",     "failed", "asserted",
                                                                          "power supply", "ecc",    "thermal"};
inline constexpr std::string_view kIpmiSummaryWarn = "Recent IPMI events include hardware warnings";
inline constexpr std::string_view kIpmiSummaryPass = "Recent IPMI events look benign";

// The first hardware keyword found as a whole word (not inside a longer word: "deasserted"
// holds no "asserted") in the stripped, lower-cased log text, leaving out the lines of
// deasserted events, informational entries (boot progress, the boot, a cleared log: "System
// Firmware Progress ... | Asserted", "Log area reset/cleared", unless they name a fault) and
// "critical" after "non-"; nullopt when none (and for an empty log).
std::optional<std::string_view> ipmi_hardware_keyword(std::string_view sel_output);
// The entry (its line, trimmed) the warning is about: the first fatal one (fatal, IERR,
// non-recoverable, uncorrectable), else the first critical or failed one, else the first with
// any other hardware keyword; the same lines are left out. nullopt when none warns.
std::optional<std::string> ipmi_most_severe_entry(std::string_view sel_output);
inline bool ipmi_has_hardware_events(std::string_view sel_output) {
  return ipmi_hardware_keyword(sel_output).has_value();
}

// ---- Shared constants ---------------------------------------------------------------------

// Result word of a DCGM diagnostic entry (trimmed, lower-cased) -> check status, in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kDcgmStatusMap = {{
    {"pass", "PASS"},
    {"warn", "WARN"},
    {"warning", "WARN"},
    {"fail", "FAIL"},
    {"skip", "SKIP"},
}};

// kDcgmStatusMap lookup of an already trimmed and lower-cased word; nullopt when not listed.
std::optional<std::string_view> dcgm_status(std::string_view word);

}  // namespace corvane::qualification
