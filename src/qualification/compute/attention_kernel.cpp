// Attention-kernel smoke test: repeated attention outputs must agree, and every GPU should
// reach a similar attention throughput.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/numbers.hpp"
#include "embedded/corvane_qualification_compute.hpp"
#include "qualification/compute/compute_checks.hpp"
#include "qualification/compute/support.hpp"

namespace corvane::qualification::compute {

namespace {

using common::Json;

constexpr std::string_view kAttentionName = "attention_kernel_smoke";
// The four skips mark the points where a run can end without a measurement: no GPUs expected, so
// nothing is sent; no usable answer, or rows that break the contract; a payload that reports its
// own skip; and a readable answer with zero rows.
constexpr FixedOutcome kAttentionNoGpus{kAttentionName, kStageCompute, kStatusSkip,
                                        "No GPUs detected for attention-kernel probe"};
constexpr FixedOutcome kAttentionUnavailable{kAttentionName, kStageCompute, kStatusSkip,
                                             "Attention-kernel probe unavailable"};
constexpr FixedOutcome kAttentionSkipped{kAttentionName, kStageCompute, kStatusSkip, "Attention-kernel probe skipped"};
constexpr FixedOutcome kAttentionNoResults{kAttentionName, kStageCompute, kStatusSkip,
                                           "Attention-kernel probe produced no GPU results"};
constexpr std::string_view kDrift = "Attention kernel repeated output drifted";
constexpr std::string_view kSevere = "Attention workload exposes a severe GPU straggler";
constexpr std::string_view kSlower = "Attention workload exposes a slower GPU";
constexpr std::string_view kAttentionBalanced = "Transformer attention kernel is deterministic and balanced";

}  // namespace

std::string_view attention_kernel_payload() { return embedded::attention_kernel_py; }

// The lookup with Empty::as_absent comes first, so an absent or empty "performance" gives a
// default ConfigView and section() is asked only for one that holds something. Callers then fall
// back to their defaults key by key.
ConfigView performance_section(const ConfigView& config) {
  const ConfigView test = environment::section(config, "test");
  if (!environment::find_value(test, "performance", environment::Empty::as_absent)) return ConfigView();
  return environment::section(test, "performance");
}

// Each key falls back by itself: setting only the warn ratio to 0.3 leaves fail at 0.4. Both are
// fractions of the slowest GPU's rate, not percentages.
StragglerRatios attention_ratios(const ConfigView& config) {
  const ConfigView perf = performance_section(config);
  return {.warn = environment::get_real(perf, "attention_straggler_warn_ratio", kAttentionStragglerWarnRatio),
          .fail = environment::get_real(perf, "attention_straggler_fail_ratio", kAttentionStragglerFailRatio)};
}

// Judges an answer that has already been fetched and does not contact the node, so a hand-built
// JsonAnswer is enough to exercise it. The early returns run from least to most information: no
// answer, a reported skip, malformed rows, no rows. Only after these are the measurements weighed.
CheckResult attention_kernel_result(const JsonAnswer& run, const StragglerRatios& ratios) {
  if (!run.answer) return kAttentionUnavailable.result(detail::last_line_or_unavailable(run.text));
  const Json& answer = *run.answer;
  if (detail::is_skip(answer)) return kAttentionSkipped.result(detail::skip_summary(answer));

  std::vector<Json> rows;
  std::vector<double> throughputs;
  double largest_delta = 0.0;
  // Lets the first row's delta replace the initial 0.0 whatever its sign, so the reported figure
  // always comes from a row.
  bool first_delta = true;
  try {
    rows = detail::result_rows(answer);
    for (const Json& row : rows) {
      const double tokens = detail::real_or(row, "tokens_sec", 0.0);
      // A missing, zero or negative rate stays out of the minimum and maximum, but its row still
      // counts for the delta and appears in per_gpu.
      if (tokens > 0.0) throughputs.push_back(tokens);
      // NaN sticks once stored: comparing any later number with it is false, so no following row
      // can replace it.
      const double delta = detail::real_or(row, "max_abs_delta", 0.0);
      // A delta that is not a number means the outputs themselves were not numbers: it wins.
      if (first_delta || delta > largest_delta || std::isnan(delta)) largest_delta = delta;
      first_delta = false;
    }
  } catch (const ReplyError& e) {
    // One malformed row turns the whole answer into a skip; rows already read before it are not
    // judged.
    return kAttentionUnavailable.result(e.what());
  }
  if (rows.empty()) return kAttentionNoResults.result();

  double lowest = 0.0;
  double highest = 0.0;
  if (!throughputs.empty()) {
    lowest = *std::min_element(throughputs.begin(), throughputs.end());
    highest = *std::max_element(throughputs.begin(), throughputs.end());
  }
  // Rates of 800 and 1000 give 1000 / 800 - 1 = 0.25, a WARN with the default ratios; 600 and 900
  // give 0.5, a FAIL. Fewer than two positive rates leave nothing to compare and give 0, which
  // also avoids dividing by zero.
  const double ratio = (lowest > 0.0 && throughputs.size() >= 2) ? highest / lowest - 1.0 : 0.0;

  std::string_view status = kStatusPass;
  std::string_view summary = kAttentionBalanced;
  // Written as a negated <= because every comparison with NaN is false: a NaN delta fails here,
  // while a plain > would let it through. A delta of exactly 0.01 is accepted. Drift is tested
  // before the gap, so wrong output is reported even when a GPU is also slow.
  if (!(largest_delta <= kAttentionDriftLimit)) {
    status = kStatusFail;
    summary = kDrift;
  } else if (ratio >= ratios.fail) {
    status = kStatusFail;
    summary = kSevere;
  } else if (ratio >= ratios.warn) {
    status = kStatusWarn;
    summary = kSlower;
  }
  using common::format_fixed;
  std::string value = "min=" + format_fixed(lowest, 0) + " tok/s max=" + format_fixed(highest, 0) +
                      " tok/s gap=" + format_fixed(ratio * 100.0, 1) +
                      "% delta=" + common::format_exponent(largest_delta, 2);
  Json details = Json::object();
  // Keeps the unrounded figures behind the text in `value`. The gap is stored as a percentage, so
  // a ratio of 0.25 appears as 25.
  details["metrics"] = Json{{"attention_tokens_sec_min", lowest},
                            {"attention_tokens_sec_max", highest},
                            {"attention_straggler_pct", ratio * 100.0},
                            {"attention_max_abs_delta", largest_delta}};
  details["per_gpu"] = Json(rows);
  return detail::make_result(kAttentionName, kStageCompute, status, std::string(summary), std::move(value),
                             std::move(details));
}

CheckResult check_attention_kernel_smoke(const std::string& node_id, const ConfigView& config, std::int64_t timeout) {
  if (detail::expected_gpu_count(config) <= 0) return kAttentionNoGpus.result();
  // Read before the payload is sent, so a configuration that cannot be read throws before any GPU
  // is put under load.
  const StragglerRatios ratios = attention_ratios(config);
  return attention_kernel_result(
      detail::run_payload(node_id, config, attention_kernel_payload(), timeout, kTorchCudaUnavailable), ratios);
}

}  // namespace corvane::qualification::compute
