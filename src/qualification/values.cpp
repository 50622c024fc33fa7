#include "qualification/values.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string_view>
#include <vector>

#include "common/numbers.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"

namespace corvane::qualification {

namespace {

const common::Regex& number_pattern() {
  static const common::Regex re(R"(-?\d+(?:\.\d+)?)");
  return re;
}

// Stripped and lower-cased. ASCII case mapping suffices: every word compared against is ASCII,
// and no non-ASCII letter lower-cases onto one of their letters in a way that could complete a
// match (the Kelvin sign's "k" and the dotted capital I's "i" + combining dot aside, neither of
// which can form one of the listed words).
std::string lowered(std::string_view text) { return common::to_lower_ascii(common::strip(text)); }

template <typename Words>
bool holds_any(std::string_view text, const Words& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return common::contains(text, w); });
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::optional<double> parse_reading(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  const std::string text = common::strip(*raw);
  if (text.empty()) return std::nullopt;
  const std::string low = common::to_lower_ascii(text);
  if (low == "n/a" || low == "[not supported]" || low == "not supported") return std::nullopt;
  const auto match = number_pattern().search(text);
  if (!match) return std::nullopt;
  // Only digits, a sign and a point can be here; allowing specials lets a digit run too long
  // for a double read as an infinity, as float() does.
  return common::parse_real(match->str(), /*allow_special=*/true);
}

std::optional<std::int64_t> parse_reading_int(std::optional<std::string_view> raw) {
  const auto value = parse_reading(raw);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  const double truncated = std::trunc(*value);
  // Doubles at or beyond 2^63 do not fit; -2^63 itself does.
  if (truncated >= 9223372036854775808.0 || truncated < -9223372036854775808.0) return std::nullopt;
  return static_cast<std::int64_t>(truncated);
}

std::optional<std::uint64_t> parse_throttle_mask(std::string_view reason) {
  const std::string text = lowered(reason);
  if (text.size() < 3 || text.substr(0, 2) != "0x") return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text.substr(2)) {
    if (!is_hex_digit(c)) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return value;
}

bool is_thermal_throttle(std::optional<std::string_view> reason) {
  if (!reason || reason->empty()) return false;
  const std::string text = lowered(*reason);
  if (text.starts_with("0x")) {
    const auto mask = parse_throttle_mask(text);
    return mask && (*mask & kThermalThrottleMask) != 0;
  }
  return holds_any(text, kThermalThrottleWords);
}

bool is_harmful_throttle(std::optional<std::string_view> reason) {
  if (!reason || reason->empty()) return false;
  const std::string text = lowered(*reason);
  if (std::find(kQuietThrottleAnswers.begin(), kQuietThrottleAnswers.end(), text) != kQuietThrottleAnswers.end()) {
    return false;
  }
  if (text.starts_with("0x")) {
    const auto mask = parse_throttle_mask(text);
    return mask && (*mask & kHarmfulThrottleMask) != 0;
  }
  if (holds_any(text, kBenignThrottleWords)) return false;
  return holds_any(text, kHarmfulThrottleWords);
}

double compute_percentile(double value, const std::vector<double>& samples) {
  if (samples.empty()) return 50.0;
  std::size_t below = 0;
  std::size_t equal = 0;
  for (double s : samples) {
    if (s < value)
      ++below;
    else if (s == value)
      ++equal;
  }
  const double rank =
      (static_cast<double>(below) + 0.5 * static_cast<double>(equal)) / static_cast<double>(samples.size()) * 100.0;
  return common::round_half_even(rank, 2);
}

void maybe_upgrade_status(CheckResult& check, std::string_view next_status, std::string summary) {
  if (check_priority(next_status) > check_priority(check.status)) {
    check.status = std::string(next_status);
    check.summary = std::move(summary);
  }
}

namespace {

bool ipmi_word_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }

// Whether lower-cased `line` holds `keyword` as a whole word ("critical" after "non-" is none).
bool ipmi_has_word(std::string_view line, std::string_view keyword) {
  for (std::size_t at = line.find(keyword); at != std::string_view::npos; at = line.find(keyword, at + 1)) {
    const std::size_t end = at + keyword.size();
    if ((at != 0 && ipmi_word_char(line[at - 1])) || (end != line.size() && ipmi_word_char(line[end]))) continue;
    if ((keyword == "critical" || keyword == "fatal") && at >= 4) {
      const std::string_view before = line.substr(at - 4, 4);
      if (before == "non-" || before == "non " || before == "non_") continue;
    }
    if (keyword == "fatal" && at >= 3 && line.substr(at - 3, 3) == "non") continue;
    return true;
  }
  return false;
}

// Entries that report what a healthy machine does: boot progress (OpenPOWER logs a dozen per
// boot), the boot itself, and a log that was cleared; unless they name a fault.
bool ipmi_informational(std::string_view line) {
  constexpr std::array<std::string_view, 5> kInformational = {"system firmware progress", "system boot initiated",
                                                              "os boot", "log area reset/cleared", "log area reset"};
  constexpr std::array<std::string_view, 7> kFaultWords = {"fatal",  "error",   "hang",    "fail",
                                                           "failed", "failure", "critical"};
  bool informational = false;
  for (std::string_view phrase : kInformational) informational = informational || common::contains(line, phrase);
  if (!informational) return false;
  for (std::string_view word : kFaultWords) {
    if (ipmi_has_word(line, word)) return false;
  }
  return true;
}

// The lower-cased lines of an event log that may warn: no deasserted (cleared) event and no
// informational entry; each with its line as printed.
std::vector<std::pair<std::string, std::string>> ipmi_warning_lines(std::string_view sel_output) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (const std::string& raw : common::splitlines(common::strip(sel_output))) {
    std::string line = lowered(raw);
    if (line.empty() || ipmi_has_word(line, "deasserted") || ipmi_informational(line)) continue;
    lines.emplace_back(std::move(line), common::strip(raw));
  }
  return lines;
}

}  // namespace

std::optional<std::string_view> ipmi_hardware_keyword(std::string_view sel_output) {
  const auto lines = ipmi_warning_lines(sel_output);
  for (std::string_view keyword : kIpmiHardwareKeywords) {
    for (const auto& [line, raw] : lines) {
      if (ipmi_has_word(line, keyword)) return keyword;
    }
  }
  return std::nullopt;
}

std::optional<std::string> ipmi_most_severe_entry(std::string_view sel_output) {
  // Fatal first, then critical and failures, then any other hardware keyword.
  constexpr std::array<std::string_view, 4> kFatal = {"fatal", "ierr", "non-recoverable", "uncorrectable"};
  constexpr std::array<std::string_view, 4> kCritical = {"critical", "failed", "failure", "fault"};
  const auto lines = ipmi_warning_lines(sel_output);
  for (const auto* tier : {&kFatal, &kCritical}) {
    for (const auto& [line, raw] : lines) {
      for (std::string_view word : *tier) {
        if (ipmi_has_word(line, word)) return raw;
      }
    }
  }
  for (std::string_view keyword : kIpmiHardwareKeywords) {
    for (const auto& [line, raw] : lines) {
      if (ipmi_has_word(line, keyword)) return raw;
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> dcgm_status(std::string_view word) {
  for (const auto& [key, status] : kDcgmStatusMap) {
    if (key == word) return status;
  }
  return std::nullopt;
}

}  // namespace corvane::qualification
