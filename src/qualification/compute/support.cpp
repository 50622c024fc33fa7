/*
 * Turns the loosely typed JSON a node payload answers with into C++ values, and builds check
 * results from parts. The payload run yields an answer; the skip helpers read its status and
 * summary, the row reader copies out its result maps, and the number readers convert single
 * fields. Values that cannot be converted end in a ReplyError that quotes them in shortened form.
 * The functions share no state.
 */
#include "qualification/compute/support.hpp"

#include <cmath>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json_value.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "environment/config.hpp"

namespace corvane::qualification::compute::detail {

namespace {

// Keeps error messages short: a dump over 60 bytes is cut to 57 characters plus "...", while one
// of exactly 60 stays whole.
std::string shown(const Json& value) {
  const std::string text = common::dumps(value);
  return text.size() > 60 ? common::first_chars(text, 57) + "..." : text;
}

}  // namespace

std::string last_line_or_unavailable(std::string_view text) {
  const std::vector<std::string> lines = common::splitlines(text);
  return lines.empty() ? std::string("unavailable") : lines.back();
}

bool is_skip(const Json& answer) {
  // On an answer that is not a map, find gives end(), so the result is false rather than an
  // exception.
  const auto it = answer.find("status");
  return it != answer.end() && it->is_string() && it->get_ref<const std::string&>() == "skip";
}

std::string skip_summary(const Json& answer) {
  const auto it = answer.find("summary");
  return it == answer.end() ? std::string("skip") : common::text_form(*it);
}

double real_of(const Json& value, std::string_view what) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    if (auto parsed = common::parse_real(value.get_ref<const std::string&>(), true)) return *parsed;
  }
  // Texts that do not parse end here too, along with null, lists and maps.
  throw ReplyError(std::string(what) + " is not a number: " + shown(value));
}

// Only a missing key gives the fallback; a key present with null still throws, with the key named
// in the message.
double real_or(const Json& object, std::string_view key, double fallback) {
  const auto it = object.find(std::string(key));
  return it == object.end() ? fallback : real_of(*it, key);
}

std::int64_t integer_of(const Json& value, std::string_view what) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) {
    const double x = value.get<double>();
    // The bound lies just under 2^63 (about 9.223e18), so the cast cannot overflow; -2.7 becomes
    // -2, while NaN, infinities and larger reals fall through to the throw.
    if (std::isfinite(x) && std::fabs(x) < 9.2e18) return static_cast<std::int64_t>(std::trunc(x));
  }
  if (value.is_string()) {
    if (auto parsed = common::parse_int(value.get_ref<const std::string&>())) return *parsed;
  }
  throw ReplyError(std::string(what) + " is not a whole number: " + shown(value));
}

std::vector<Json> result_rows(const Json& answer) {
  const auto it = answer.find("results");
  // Tested before the type, so a null counts as no rows instead of throwing.
  if (it == answer.end() || !common::is_truthy(*it)) return {};
  if (!it->is_array()) throw ReplyError("results is not a list: " + shown(*it));
  std::vector<Json> rows;
  rows.reserve(it->size());
  for (const Json& row : *it) {
    if (!row.is_object()) throw ReplyError("a result row is not a map: " + shown(row));
    rows.push_back(row);
  }
  return rows;
}

std::int64_t expected_gpu_count(const ConfigView& config) {
  return environment::get_int(environment::require_section(config, "cluster"), "expected_gpu_count", 0);
}

JsonAnswer run_payload(const std::string& node_id, const ConfigView& config, std::string_view script,
                       std::int64_t timeout, std::string_view retry_summary) {
  return run_python_json_with_base_fallback(
      node_id, config, script, timeout, {.retry_skip_summaries = std::set<std::string>{std::string(retry_summary)}});
}

CheckResult make_result(std::string_view name, std::string_view stage, std::string_view status, std::string summary,
                        std::string value, Json details) {
  CheckResult r;
  r.name = std::string(name);
  r.stage = std::string(stage);
  r.status = std::string(status);
  r.summary = std::move(summary);
  r.value = std::move(value);
  r.details = std::move(details);
  return r;
}

}  // namespace corvane::qualification::compute::detail
