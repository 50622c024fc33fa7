#include "testing/values.hpp"

#include <algorithm>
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

std::optional<std::uint64_t> parse_throttle_mask(std::string_view text) {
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

std::optional<std::string_view> ipmi_hardware_keyword(std::string_view sel_output) {
  const std::string text = lowered(sel_output);
  if (text.empty()) return std::nullopt;
  // Whole words only: every ordinary elist line ends in "Asserted" or "Deasserted". A
  // deasserted event has cleared, whatever it names ("Upper Non-critical going high |
  // Deasserted" is the commonest harmless line), and "non-critical" is no "critical".
  const auto word_char = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; };
  const auto has_word = [&](std::string_view line, std::string_view keyword) {
    for (std::size_t at = line.find(keyword); at != std::string_view::npos; at = line.find(keyword, at + 1)) {
      const std::size_t end = at + keyword.size();
      if ((at != 0 && word_char(line[at - 1])) || (end != line.size() && word_char(line[end]))) continue;
      if (keyword == "critical" && at >= 4) {
        const std::string_view before = line.substr(at - 4, 4);
        if (before == "non-" || before == "non " || before == "non_") continue;
      }
      return true;
    }
    return false;
  };
  std::vector<std::string_view> lines;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line = std::string_view(text).substr(start, end - start);
    if (!has_word(line, "deasserted")) lines.push_back(line);
    start = end + 1;
  }
  for (std::string_view keyword : kIpmiHardwareKeywords) {
    for (std::string_view line : lines) {
      if (has_word(line, keyword)) return keyword;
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
