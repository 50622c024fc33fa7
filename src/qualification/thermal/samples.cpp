// Reading the thermal payloads' answers: the shared gates, sample fields and the GPU order.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/json_value.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "qualification/thermal/thermal_checks.hpp"

namespace corvane::qualification::thermal::detail {

namespace {

using common::Json;

// Raises the MalformedAnswer that the two checks' result builders catch and turn into their
// "unavailable" outcome. The message names the value's JSON type, not its content. Since it never
// returns, functions such as sample_gpu_key can end with a call to it and need no dummy return
// value.
[[noreturn]] void malformed(std::string_view what, const Json& value) {
  throw MalformedAnswer("unexpected payload answer: " + std::string(what) + " is " +
                        std::string(common::type_word(value)));
}

// The rank text of a GPU key: its digits without leading zeros, or "0" for any other key.
std::string_view rank_digits(std::string_view key) {
  // The empty key needs its own test, because all_of is true for an empty range.
  const bool digits = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return "0";
  const std::size_t first = key.find_first_not_of('0');
  // "007" gives "7", while "000" has no non-zero digit and gives "0". The result is a view into
  // the key's own storage, so the key must outlive it.
  return first == std::string_view::npos ? std::string_view("0") : key.substr(first);
}

}  // namespace

// Returns a finished result when the run can't be judged, and nullopt when the caller may go on.
// After nullopt, run.answer is known to hold an object, which is why callers dereference it
// without another test.
std::optional<CheckResult> gate_answer(const JsonAnswer& run, const FixedOutcome& unavailable,
                                       const FixedOutcome& skipped) {
  if (!run.answer || !run.answer->is_object()) {
    const std::vector<std::string> lines = common::splitlines(run.text);
    // The last line of the output is the one passed on, since a Python traceback ends with the
    // error itself.
    return unavailable.result(lines.empty() ? std::string("unavailable") : lines.back());
  }
  const Json& answer = *run.answer;
  const auto status = answer.find("status");
  if (status != answer.end() && status->is_string() && status->get<std::string>() == "skip") {
    const auto summary = answer.find("summary");
    return skipped.result(summary == answer.end() ? std::string("skip") : common::text_form(*summary));
  }
  return std::nullopt;
}

const Json& answer_samples(const Json& answer) {
  // Static, so that the reference returned for an answer without samples stays valid. Otherwise
  // the result refers into the answer, which must outlive it.
  static const Json kNoSamples = Json::array();
  const auto found = answer.find("samples");
  if (found == answer.end() || found->is_null()) return kNoSamples;
  if (!found->is_array()) malformed("\"samples\"", *found);
  // Checked up front because find on a JSON value that is not an object just returns end(), so a
  // stray number would pass for a sample without fields.
  for (std::size_t i = 0; i < found->size(); ++i) {
    if (!(*found)[i].is_object()) malformed("sample " + std::to_string(i), (*found)[i]);
  }
  return *found;
}

double answer_t_stop_burn(const Json& answer) {
  const auto found = answer.find("t_stop_burn");
  // An absent time reads as 0, which the structure check treats as no telemetry; a null one is
  // malformed.
  if (found == answer.end()) return 0.0;
  if (found->is_number()) return found->get<double>();
  if (found->is_string()) {
    if (const auto x = common::parse_real(found->get<std::string>(), true)) return *x;
  }
  malformed("\"t_stop_burn\"", *found);
}

std::string sample_gpu_key(const Json& sample) {
  const auto found = sample.find("gpu");
  // Samples without a GPU share the key "?", which ranks like "0" in gpu_key_before.
  if (found == sample.end() || found->is_null()) return "?";
  if (found->is_string() || found->is_number()) return common::text_form(*found);
  malformed("a sample's \"gpu\"", *found);
}

bool reading_missing(const Json* value) {
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  const std::string& text = value->get_ref<const std::string&>();
  return text.empty() || text == "[N/A]";
}

std::optional<double> reading_value(const Json& value, std::string_view field) {
  std::optional<double> x;
  if (value.is_number()) {
    x = value.get<double>();
  } else if (value.is_string()) {
    x = common::parse_real(value.get_ref<const std::string&>(), true);
  } else {
    malformed("a sample's \"" + std::string(field) + "\"", value);
  }
  // NaN and infinity are dropped like unreadable text, because one of them would spoil the sums
  // and the time order built on these values.
  if (!x || !std::isfinite(*x)) return std::nullopt;
  return x;
}

std::optional<double> sample_time(const Json& sample) {
  const auto found = sample.find("t");
  if (found == sample.end()) return std::nullopt;
  if (found->is_null()) malformed("a sample's \"t\"", *found);
  return reading_value(*found, "t");
}

bool gpu_key_before(std::string_view a, std::string_view b) {
  const std::string_view ra = rank_digits(a);
  const std::string_view rb = rank_digits(b);
  // Without leading zeros, a longer number is a larger one, so nothing is converted and no key can
  // overflow. "9" comes before "10", where plain text order would reverse them.
  if (ra.size() != rb.size()) return ra.size() < rb.size();
  return ra < rb;
}

void sort_gpu_keys(std::vector<std::string>& keys) {
  std::stable_sort(keys.begin(), keys.end(),
                   [](const std::string& a, const std::string& b) { return gpu_key_before(a, b); });
}

double sample_interval(double requested) {
  // Needs its own test: std::max would return a NaN or positive infinity given as its first
  // argument.
  if (!std::isfinite(requested)) return kMinSampleInterval;
  return std::max(requested, kMinSampleInterval);
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Compares by subtraction, as computing a + b first could overflow, which is undefined for
  // signed integers.
  if (b > 0 && a > kMax - b) return kMax;
  return a + b;
}

std::optional<CoolingRun> run_cooling_payload(const std::string& node_id, const ConfigView& config,
                                              std::int64_t timeout, std::int64_t burn_s, std::int64_t cooldown_s,
                                              double sample_every_s, CoolingPayload payload) {
  const std::int64_t expected =
      environment::get_int(environment::require_section(config, "cluster"), "expected_gpu_count", 0);
  if (expected <= 0) return std::nullopt;
  // The raised durations are kept in the run, so the payload, the timeout and the reported result
  // all use the same numbers.
  CoolingRun run{.burn_s = std::max(kMinBurnSeconds, burn_s), .cooldown_s = std::max(kMinCooldownSeconds, cooldown_s)};
  const double interval = sample_interval(sample_every_s);
  const std::int64_t host_timeout =
      std::max(timeout, saturating_add(saturating_add(run.burn_s, run.cooldown_s), kCooldownTimeoutMargin));
  run.answer = run_python_json_with_base_fallback(
      node_id, config, payload(interval, run.burn_s, run.cooldown_s), host_timeout,
      {.retry_skip_summaries = std::set<std::string>{std::string(kTorchCudaUnavailable)}});
  return run;
}

std::string fixed(double x, int places) { return common::format_fixed(x, places); }

}  // namespace corvane::qualification::thermal::detail
