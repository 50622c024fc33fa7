/*
 * Turns duration texts into whole seconds, for direct callers and for configuration keys.
 * parse_duration picks the unit from the end of the text, read_number reads what stands before it,
 * and to_whole cuts the scaled result to an integer and checks its range. The configuration
 * functions go through the same parser but replace its error with one that names the key.
 */
#include "environment/duration.hpp"

#include <cmath>
#include <string>

#include "common/numbers.hpp"
#include "common/text.hpp"

namespace corvane::environment {
namespace {

[[noreturn]] void fail(std::string_view value, std::string_view why) {
  throw DurationError("invalid duration '" + std::string(value) + "': " + std::string(why));
}

[[noreturn]] void not_a_duration(std::string_view value) { fail(value, "expected " + std::string(kDurationForms)); }

double read_number(std::string_view value, std::string_view number) {
  // "inf" and "nan" may be accepted here because to_whole refuses them afterwards with the same
  // message.
  auto x = common::parse_real(number, /*allow_special=*/true);
  if (!x) not_a_duration(value);
  return *x;
}

// Truncation toward zero into int64; infinities, NaN and out-of-range values fail.
std::int64_t to_whole(std::string_view value, double x) {
  // This also catches overflow from scaling: "1e308h" becomes infinite once multiplied by 3600.
  if (std::isnan(x) || std::isinf(x)) not_a_duration(value);
  double t = std::trunc(x);
  // [-2^63, 2^63) is exactly the range of doubles that fit.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) fail(value, "too long to count in seconds");
  return static_cast<std::int64_t>(t);
}

}  // namespace

std::int64_t parse_duration(std::string_view value) {
  const std::string text = common::to_lower_ascii(common::strip(value));
  const std::string_view v = text;

  // "ms" must be tested before the single letters: "500ms" also ends in "s", which would leave
  // "500m" as the number.
  if (v.size() >= 2 && v.substr(v.size() - 2) == "ms") {
    std::int64_t whole = to_whole(value, read_number(value, v.substr(0, v.size() - 2)) / 1000.0);
    // "1500ms" gives 1; "500ms" truncates to 0 and is raised to 1, as are zero and negative
    // millisecond values. The other units have no such floor, so "0.5s" gives 0.
    return whole < 1 ? 1 : whole;
  }
  // back() below needs at least one character.
  if (v.empty()) not_a_duration(value);

  double factor = 0;
  switch (v.back()) {
    case 's':
      factor = 1;
      break;
    case 'm':
      factor = 60;
      break;
    case 'h':
      factor = 3600;
      break;
    default:
      break;
  }
  // Scaling comes before truncation, so "1.5m" gives 90 and not 60.
  if (factor != 0) return to_whole(value, read_number(value, v.substr(0, v.size() - 1)) * factor);
  return to_whole(value, read_number(value, v));
}

namespace {

std::int64_t config_duration(const ConfigView& view, std::string_view key, const Json& value) {
  const std::string path = view.key_path(key);
  // Outside the try block, so an error from to_text passes on unchanged.
  const std::string text = to_text(value, path);
  try {
    return parse_duration(text);
  } catch (const DurationError&) {
    throw invalid_value_error(path, "a duration", value);
  }
}

}  // namespace

std::int64_t require_duration(const ConfigView& view, std::string_view key) {
  return config_duration(view, key, require_value(view, key));
}

std::int64_t get_duration(const ConfigView& view, std::string_view key, std::int64_t fallback) {
  const Json* value = find_value(view, key);
  // The fallback is returned as it is, without parsing or a range check.
  return value ? config_duration(view, key, *value) : fallback;
}

}  // namespace corvane::environment
