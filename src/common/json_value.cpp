/*
 * Four of the functions switch on the stored type first, so a value is read only through an
 * accessor that matches it. wrong_type_text takes its tail from found_text, which in turn uses
 * type_word for whatever it does not spell out. No function keeps state or changes the value.
 */
#include "common/json_value.hpp"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "common/numbers.hpp"
#include "common/text.hpp"

namespace corvane::common {

bool is_truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;  // NaN compares unequal: true, as in Python
    case Json::value_t::string:
      // Only emptiness counts, so the texts "0" and "false" are true.
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return !value.empty();
    case Json::value_t::binary:
      return !value.get_binary().empty();
    case Json::value_t::null:
    case Json::value_t::discarded:
      return false;
  }
  // The switch has no default, so a compiler can warn when a type is not handled; this return
  // covers a value outside the enumeration.
  return false;
}

std::string_view type_word(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "a number";
    case Json::value_t::string:
      return "a text";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::object:
      return "a map";
    case Json::value_t::binary:
      return "binary data";
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
  }
  return "null";
}

std::string found_text(const Json& value) {
  constexpr std::size_t kMaxText = 60;
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    // Unsigned values need their own read: 18446744073709551615 taken as a signed 64-bit integer
    // would show as -1.
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return float_repr(value.get<double>());
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      std::string shown = first_chars(text, kMaxText);
      // The sizes are in bytes and differ only when something was cut, so a text of exactly 60
      // characters gets no dots.
      if (shown.size() < text.size()) shown += "...";
      return "'" + shown + "'";
    }
    default:
      return std::string(type_word(value));
  }
}

std::string wrong_type_text(std::string_view what, std::string_view expected, const Json& found) {
  std::string text = "invalid ";
  text += what;
  text += ": expected ";
  text += expected;
  text += ", got ";
  text += found_text(found);
  return text;
}

std::optional<double> loose_number(const Json& value) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      // Beyond 2^53 not every integer has a double, so 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(value.get<uint64_t>());
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::string:
      // An overflowing text such as "1e999" gives infinity here, and an empty one nullopt.
      return parse_real(value.get_ref<const std::string&>(), /*allow_special=*/true);
    default:
      return std::nullopt;
  }
}

}  // namespace corvane::common
