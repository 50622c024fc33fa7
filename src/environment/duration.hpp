#pragma once
// Duration texts ("30s", "5m", "2h", "500ms", "90") to whole seconds.
#include <cstdint>
#include <stdexcept>
#include <string_view>

namespace corvane::environment {

// A text that is no duration; the message quotes the text.
struct DurationError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Trimmed and lower-cased first. "<n>ms" gives max(trunc(n / 1000), 1); "<n>s", "<n>m",
// "<n>h" give trunc(n * 1, 60, 3600); a bare number gives trunc(n). n is a decimal real
// number (sign, fraction, exponent, blanks around it allowed). Throws DurationError for an
// empty text, a number part that does not read, infinity or NaN, and a result outside int64.
std::int64_t parse_duration(std::string_view value);

}  // namespace corvane::environment
