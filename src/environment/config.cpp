/*
 * Reads typed values out of a JSON map and turns each failure into a ConfigError that names the
 * dotted key path. A ConfigView pairs a pointer to one map with its path; the section functions
 * step down to sub-maps and extend the path, even below a section that is absent. A typed read
 * looks the key up, settles whether it counts as absent, and only then hands the raw value to one
 * of the to_* conversions. The find_* functions are the base of the get_* ones, which add a
 * default, while the require_* functions go through require_value and throw when the key is
 * missing. Views point into the caller's map and own nothing but their path.
 */
#include "environment/config.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/json_value.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace corvane::environment {

namespace {

// Built once and kept until the program ends, so the reference that json() hands out for an absent
// section does not dangle.
const Json& empty_map() {
  static const Json value = Json::object();
  return value;
}

// The dot is added only below a named parent: "" and "cluster" give "cluster", then "cluster" and
// "slurm" give "cluster.slurm". The result serves messages only; lookups take one key at a time
// and do not split on dots.
std::string join_path(std::string_view parent, std::string_view key) {
  std::string out;
  out.reserve(parent.size() + key.size() + 1);
  if (!parent.empty()) {
    out.append(parent);
    out.push_back('.');
  }
  out.append(key);
  return out;
}

// The note ends up in brackets after the standard text, as in "... (out of range)". An empty path
// is worded as the top level, so the message still says where the value was.
std::string kind_error_message(std::string_view key_path, std::string_view expected, const Json& value,
                               std::string_view note) {
  std::string message = common::wrong_type_text(
      key_path.empty() ? std::string("configuration key (top level)") : "configuration key " + std::string(key_path),
      expected, value);
  if (!note.empty()) {
    message += " (";
    message += note;
    message += ")";
  }
  return message;
}

// Being [[noreturn]] lets the conversions below end a branch with this call and no return value;
// it must throw on every path.
[[noreturn]] void fail_kind(std::string_view key_path, std::string_view expected, const Json& value,
                            std::string_view note = {}) {
  throw ConfigError(std::string(key_path), kind_error_message(key_path, expected, value, note));
}

[[noreturn]] void fail_missing(std::string_view key_path) { throw missing_key_error(key_path); }

const Json& checked_map(const Json& value, std::string_view key_path) {
  if (!value.is_object()) fail_kind(key_path, "a map", value);
  return value;
}

}  // namespace

ConfigError::ConfigError(std::string key_path, const std::string& message)
    : std::runtime_error(message), key_path_(std::move(key_path)) {}

ConfigError missing_key_error(std::string_view key_path) {
  return ConfigError(std::string(key_path), "missing required configuration key: " + std::string(key_path));
}

// Gives code outside these readers the same wording as fail_kind, but returns the error, so the
// caller has to throw it.
ConfigError invalid_value_error(std::string_view key_path, std::string_view expected, const Json& found) {
  return ConfigError(std::string(key_path), kind_error_message(key_path, expected, found, {}));
}

// ---- ConfigView ---------------------------------------------------------------------------

ConfigView::ConfigView() noexcept : node_(nullptr) {}

// Only the address of the map is kept, never a copy. node_ stays null for a null configuration,
// which makes it read like an absent section.
ConfigView::ConfigView(const Json& config) : node_(nullptr) {
  if (config.is_null()) return;
  if (!config.is_object()) {
    throw ConfigError("", common::wrong_type_text("configuration", "a map at the top level", config));
  }
  node_ = &config;
}

// Does not check its argument: node must be null or point to a map, since find() and the size
// queries rely on that. The section functions make sure of it before they call this.
ConfigView::ConfigView(const Json* node, std::string path) noexcept : node_(node), path_(std::move(path)) {}

std::string ConfigView::key_path(std::string_view key) const { return join_path(path_, key); }

// An absent section and a present but empty map both count as empty here; present() tells them
// apart.
bool ConfigView::empty() const noexcept { return node_ == nullptr || node_->empty(); }

std::size_t ConfigView::size() const noexcept { return node_ == nullptr ? 0 : node_->size(); }

const Json& ConfigView::json() const noexcept { return node_ == nullptr ? empty_map() : *node_; }

// A linear scan in the map's own order that compares against the string_view directly, so no
// std::string is built for the key. The pointer returned leads into the caller's map. A key whose
// value is null is still found, and so counts as present.
const Json* ConfigView::find(std::string_view key) const {
  if (node_ == nullptr) return nullptr;
  for (auto it = node_->begin(); it != node_->end(); ++it) {
    if (it.key() == key) return &it.value();
  }
  return nullptr;
}

// ---- Sections -----------------------------------------------------------------------------

ConfigView section(const ConfigView& parent, std::string_view key) {
  std::string path = parent.key_path(key);
  const Json* value = parent.find(key);
  // The empty view keeps its path, so reading "performance" below an absent "test" still reports
  // "test.performance".
  if (value == nullptr) return ConfigView(nullptr, std::move(path));
  // A section written with no value is null, not absent, and throws here, although a null
  // top-level configuration is accepted.
  checked_map(*value, path);
  return ConfigView(value, std::move(path));
}

ConfigView require_section(const ConfigView& parent, std::string_view key) {
  std::string path = parent.key_path(key);
  const Json* value = parent.find(key);
  if (value == nullptr) fail_missing(path);
  checked_map(*value, path);
  return ConfigView(value, std::move(path));
}

ConfigView section_if_map(const ConfigView& parent, std::string_view key) {
  std::string path = parent.key_path(key);
  const Json* value = parent.find(key);
  // Unlike section(), a list, a text or a null gives the same empty view as a missing key, so
  // present() is false for it too.
  if (value == nullptr || !value->is_object()) return ConfigView(nullptr, std::move(path));
  return ConfigView(value, std::move(path));
}

// ---- Raw values ---------------------------------------------------------------------------

const Json* find_value(const ConfigView& view, std::string_view key, Empty empty) {
  const Json* value = view.find(key);
  // The truthiness test runs on the raw value, before any conversion: the number 0 is dropped, but
  // the text "0" is not empty and stays.
  if (value != nullptr && empty == Empty::as_absent && !common::is_truthy(*value)) return nullptr;
  return value;
}

// Only a missing key fails. A null, zero or empty value is returned, and the conversion that
// follows decides whether it is acceptable.
const Json& require_value(const ConfigView& view, std::string_view key) {
  const Json* value = view.find(key);
  if (value == nullptr) fail_missing(view.key_path(key));
  return *value;
}

// ---- Conversions --------------------------------------------------------------------------

int64_t to_int(const Json& value, std::string_view key_path) {
  constexpr const char* kExpected = "an integer";
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? 1 : 0;
    case Json::value_t::number_integer:
      return value.get<int64_t>();
    case Json::value_t::number_unsigned: {
      const uint64_t u = value.get<uint64_t>();
      // Checked before the cast, because a larger value would come out negative:
      // 9223372036854775808 would turn into INT64_MIN.
      if (u > static_cast<uint64_t>(INT64_MAX)) fail_kind(key_path, kExpected, value, "out of range");
      return static_cast<int64_t>(u);
    }
    case Json::value_t::number_float: {
      // Truncating first makes 9.5 give 9 and -9.5 give -9. nan and infinity pass through trunc
      // and are stopped by the next line. Both tests must come before the cast, since converting a
      // double that int64_t cannot hold is undefined behaviour.
      const double d = std::trunc(value.get<double>());
      if (!std::isfinite(d)) fail_kind(key_path, kExpected, value);
      // [-2^63, 2^63) is exactly representable at both ends.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) {
        fail_kind(key_path, kExpected, value, "out of range");
      }
      return static_cast<int64_t>(d);
    }
    case Json::value_t::string: {
      if (auto parsed = common::parse_int(value.get_ref<const std::string&>())) return *parsed;
      fail_kind(key_path, kExpected, value);
    }
    default:
      fail_kind(key_path, kExpected, value);
  }
}

double to_real(const Json& value, std::string_view key_path) {
  if (const std::optional<double> x = common::loose_number(value)) return *x;
  fail_kind(key_path, "a number", value);
}

// An unquoted scalar still reads as text: 42 gives "42" and true gives "True" with a capital,
// which matters to callers that compare the result.
std::string to_text(const Json& value, std::string_view key_path) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case Json::value_t::number_float:
      return common::float_repr(value.get<double>());
    case Json::value_t::string:
      return value.get<std::string>();
    default:
      fail_kind(key_path, "a text", value);
  }
}

bool to_bool(const Json& value, std::string_view key_path) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Numbers do not fail here, so 2 reads as true, while the text "2" is none of the words
      // below and throws.
      return common::is_truthy(value);
    case Json::value_t::string: {
      // Blanks and case are removed before the comparison, so " Yes " matches "yes", and a text of
      // blanks only becomes empty and reads as false.
      const std::string word = common::to_lower_ascii(common::strip(value.get_ref<const std::string&>()));
      if (word == "true" || word == "yes" || word == "on" || word == "1") return true;
      if (word.empty() || word == "false" || word == "no" || word == "off" || word == "0") return false;
      fail_kind(key_path, "a boolean", value);
    }
    default:
      fail_kind(key_path, "a boolean", value);
  }
}

std::vector<std::string> to_text_list(const Json& value, std::string_view key_path, SingleText single) {
  // The text is not split: "a,b" becomes one element. An empty text becomes a list holding one
  // empty text, unless the caller has already dropped it with Empty::as_absent.
  if (value.is_string() && single == SingleText::as_list) return {value.get<std::string>()};
  if (!value.is_array()) fail_kind(key_path, "a list of texts", value);
  std::vector<std::string> out;
  out.reserve(value.size());
  std::size_t index = 0;
  for (const Json& item : value) {
    // The index goes into the path, so a null in second place under notify.events is reported as
    // "notify.events[1]". One bad element throws and the whole list is lost; no partial result is
    // returned.
    out.push_back(to_text(item, std::string(key_path) + "[" + std::to_string(index) + "]"));
    ++index;
  }
  return out;
}

// ---- Typed reads --------------------------------------------------------------------------

std::optional<int64_t> find_int(const ConfigView& view, std::string_view key, Empty empty) {
  const Json* value = find_value(view, key, empty);
  // Absence is settled before the conversion. A null therefore gives nullopt with
  // Empty::as_absent, but reaches to_int and throws with Empty::keep.
  if (value == nullptr) return std::nullopt;
  return to_int(*value, view.key_path(key));
}

std::optional<double> find_real(const ConfigView& view, std::string_view key, Empty empty) {
  const Json* value = find_value(view, key, empty);
  if (value == nullptr) return std::nullopt;
  return to_real(*value, view.key_path(key));
}

std::optional<std::string> find_text(const ConfigView& view, std::string_view key, Empty empty) {
  const Json* value = find_value(view, key, empty);
  if (value == nullptr) return std::nullopt;
  return to_text(*value, view.key_path(key));
}

std::optional<bool> find_bool(const ConfigView& view, std::string_view key, Empty empty) {
  const Json* value = find_value(view, key, empty);
  if (value == nullptr) return std::nullopt;
  return to_bool(*value, view.key_path(key));
}

std::optional<std::vector<std::string>> find_text_list(const ConfigView& view, std::string_view key, Empty empty,
                                                       SingleText single) {
  const Json* value = find_value(view, key, empty);
  if (value == nullptr) return std::nullopt;
  return to_text_list(*value, view.key_path(key), single);
}

// The fallback covers absence only; a value of the wrong kind throws and is not replaced. With a
// fallback of 22, a missing key gives 22, "abc" throws, and 0 stays 0 unless Empty::as_absent is
// passed.
int64_t get_int(const ConfigView& view, std::string_view key, int64_t fallback, Empty empty) {
  return find_int(view, key, empty).value_or(fallback);
}

double get_real(const ConfigView& view, std::string_view key, double fallback, Empty empty) {
  return find_real(view, key, empty).value_or(fallback);
}

std::string get_text(const ConfigView& view, std::string_view key, std::string_view fallback, Empty empty) {
  if (auto text = find_text(view, key, empty)) return std::move(*text);
  return std::string(fallback);
}

// With Empty::as_absent a configured false counts as absent, so a fallback of true wins over it.
// Use Empty::keep where an explicit false has to hold.
bool get_bool(const ConfigView& view, std::string_view key, bool fallback, Empty empty) {
  return find_bool(view, key, empty).value_or(fallback);
}

std::vector<std::string> get_text_list(const ConfigView& view, std::string_view key,
                                       const std::vector<std::string>& fallback, Empty empty, SingleText single) {
  // With Empty::keep a configured [] is returned as an empty list, and the fallback is used only
  // when the key is missing.
  if (auto list = find_text_list(view, key, empty, single)) return std::move(*list);
  return fallback;
}

int64_t require_int(const ConfigView& view, std::string_view key) {
  return to_int(require_value(view, key), view.key_path(key));
}

double require_real(const ConfigView& view, std::string_view key) {
  return to_real(require_value(view, key), view.key_path(key));
}

std::string require_text(const ConfigView& view, std::string_view key) {
  return to_text(require_value(view, key), view.key_path(key));
}

// A key present with a null value passes require_value and reads as false, whereas the other
// require_* readers throw for it.
bool require_bool(const ConfigView& view, std::string_view key) {
  return to_bool(require_value(view, key), view.key_path(key));
}

std::vector<std::string> require_text_list(const ConfigView& view, std::string_view key, SingleText single) {
  return to_text_list(require_value(view, key), view.key_path(key), single);
}

}  // namespace corvane::environment
