/*
 * Reduces the loosely typed JSON of the GPU tools to plain values, shapes and lists that the
 * parsers can rely on. Unreadable input comes back as nullptr, an empty optional, an IntFailure or
 * the unreadable form, so each caller decides whether to skip the value, fall back or throw. The
 * JSON pointers handed out point into the caller's document, which must outlive them and stay
 * unchanged.
 */
#include "environment/gpu_values.hpp"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "common/json_value.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace corvane::environment::detail {

using common::Json;

bool is_set(const Json* value) { return value != nullptr && common::is_truthy(*value); }

// A member that is present but holds 0 or "" is passed over like a missing one: {"gpu": 0,
// "gpu_id": 3} with keys gpu, gpu_id gives the 3.
const Json* first_set(const Json& object, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    const Json* value = member(object, key);
    if (is_set(value)) return value;
  }
  return nullptr;
}

std::string as_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return common::float_repr(value.get<double>());
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "";
    default:
      return common::dumps(value, {.compact = true});
  }
}

std::optional<std::int64_t> truncate_to_int(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  double t = std::trunc(x);
  // [-2^63, 2^63) is exactly the range of int64.
  if (t < -9223372036854775808.0 || t >= 9223372036854775808.0) return std::nullopt;
  // Casting a double outside the int64 range is undefined behaviour, so both checks must come
  // first. -1.9 becomes -1.
  return static_cast<std::int64_t>(t);
}

IntConversion to_int(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return {value.get<bool>() ? 1 : 0};
    case Json::value_t::number_integer:
      return {value.get<std::int64_t>()};
    case Json::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      // Without this check a value such as 9223372036854775808 would wrap to a negative number in
      // the cast below.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return {std::nullopt, IntFailure::malformed};
      return {static_cast<std::int64_t>(u)};
    }
    case Json::value_t::number_float: {
      auto v = truncate_to_int(value.get<double>());
      if (!v) return {std::nullopt, IntFailure::malformed};
      return {v};
    }
    case Json::value_t::string: {
      auto v = common::parse_int(value.get_ref<const std::string&>());
      if (!v) return {std::nullopt, IntFailure::malformed};
      return {v};
    }
    default:
      return {std::nullopt, IntFailure::wrong_kind};
  }
}

const Json* amd_smi_gpu_list(const Json& report) {
  if (report.is_array()) return &report;
  const Json* wrapped = member(report, "gpu_data");
  return wrapped != nullptr && wrapped->is_array() ? wrapped : nullptr;
}

AmdSmiForm amd_smi_form(const Json& report) {
  if (const Json* list = amd_smi_gpu_list(report)) {
    // An empty list is a valid answer of no GPUs, so telemetry returns no AMD records and does not
    // go on to rocm-smi.
    if (list->empty()) return AmdSmiForm::list;
    for (const Json& element : *list) {
      if (element.is_object()) return AmdSmiForm::list;
    }
    return AmdSmiForm::unreadable;
  }
  // Only an absent "gpu_data" makes an entry; {"gpu_data": null} has the member and is unreadable.
  if (report.is_object() && member(report, "gpu_data") == nullptr) return AmdSmiForm::entry;
  return AmdSmiForm::unreadable;
}

std::vector<CardMember> card_members(const Json& report) {
  std::vector<CardMember> cards;
  if (!report.is_object()) return cards;
  std::vector<std::pair<const std::string*, const Json*>> members;
  members.reserve(report.size());
  for (auto it = report.begin(); it != report.end(); ++it) members.emplace_back(&it.key(), &it.value());
  // std::string compares bytes as unsigned, which for UTF-8 is code point order.
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
  for (const auto& [key, value] : members) {
    if (!value->is_object()) continue;
    if (common::to_lower_ascii(std::string_view(*key).substr(0, 4)) != "card") continue;
    // "card12" leaves "12" and gives index 12. Indexes may repeat, since "card1" and "cardcard1"
    // both give 1 and both are kept.
    auto index = common::parse_int(common::replace_all(*key, "card", ""));
    if (index) cards.push_back({*index, value});
  }
  return cards;
}

}  // namespace corvane::environment::detail
