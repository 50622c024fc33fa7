#pragma once
// Duration texts ("30s", "5m", "2h", "500ms", "90") to whole seconds.
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "environment/config.hpp"

namespace corvane::environment {

// What a duration text may be, for messages: "seconds, or a number with ms, s, m or h (90, 30s,
// 5m, 2h)".
inline constexpr std::string_view kDurationForms = "seconds, or a number with ms, s, m or h (90, 30s, 5m, 2h)";

// A text that is no duration; the message quotes the text and says what a duration is:
// "invalid duration '10min': expected seconds, or a number with ms, s, m or h (90, 30s, 5m, 2h)".
struct DurationError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Trimmed and lower-cased first. "<n>ms" gives max(trunc(n / 1000), 1); "<n>s", "<n>m",
// "<n>h" give trunc(n * 1, 60, 3600); a bare number gives trunc(n). n is a decimal real
// number (sign, fraction, exponent, blanks around it allowed). Throws DurationError for an
// empty text, a number part that does not read, infinity or NaN, and a result outside int64.
std::int64_t parse_duration(std::string_view value);

// Durations in the configuration (monitor.poll_interval and friends): the value as text
// (to_text: 30 -> "30", 30.0 -> "30.0", "5m" as is) through parse_duration. A missing key (for
// require_duration), a value with no text form, or a text the parser rejects throws ConfigError
// naming the key: "invalid configuration key monitor.poll_interval: expected a duration, got '10min'".
std::int64_t require_duration(const ConfigView& view, std::string_view key);
// The fallback when the key is absent; a present value must parse.
std::int64_t get_duration(const ConfigView& view, std::string_view key, std::int64_t fallback);

}  // namespace corvane::environment
