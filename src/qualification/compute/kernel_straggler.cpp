// Kernel straggler: the gap between the slowest and the fastest GPU's step time on one kernel.
#include <algorithm>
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

constexpr std::string_view kStragglerName = "gpu_kernel_straggler";
constexpr FixedOutcome kTooFewGpus{kStragglerName, kStageCompute, kStatusSkip,
                                   "Straggler check requires at least 2 GPUs"};
constexpr FixedOutcome kStragglerUnavailable{kStragglerName, kStageCompute, kStatusSkip,
                                             "GPU straggler benchmark unavailable"};
constexpr FixedOutcome kStragglerSkipped{kStragglerName, kStageCompute, kStatusSkip, "GPU straggler benchmark skipped"};
constexpr FixedOutcome kTooFewRows{kStragglerName, kStageCompute, kStatusSkip, "Need at least two GPU timing results"};
constexpr FixedOutcome kNoTimes{kStragglerName, kStageCompute, kStatusSkip, "GPU timing results were empty"};

}  // namespace

std::string_view kernel_straggler_payload() { return embedded::kernel_straggler_py; }

// Both limits are fractions of the fastest step time: 0.2 would mean a GPU that takes 20% longer
// than the fastest.
StragglerRatios kernel_straggler_ratios(const ConfigView& config) {
  const ConfigView perf = performance_section(config);
  return {.warn = environment::get_real(perf, "gpu_straggler_warn_ratio", kKernelStragglerWarnRatio),
          .fail = environment::get_real(perf, "gpu_straggler_fail_ratio", kKernelStragglerFailRatio)};
}

// Unusable input ends in a skip, with a different summary for no answer, a skipped probe, too few
// rows and too few usable times. Past those checks there are at least two positive times, which
// the arithmetic below relies on.
CheckResult kernel_straggler_result(const JsonAnswer& run, const StragglerRatios& ratios) {
  if (!run.answer) return kStragglerUnavailable.result(detail::last_line_or_unavailable(run.text));
  const Json& answer = *run.answer;
  if (detail::is_skip(answer)) return kStragglerSkipped.result(detail::skip_summary(answer));

  // rows and keys are filled in step, so an index into one is valid for the other. times leaves
  // entries out, so its positions cannot be used to find a row.
  std::vector<Json> rows;
  std::vector<double> keys;   // every row's step time (0.0 when absent), for naming the slowest
  std::vector<double> times;  // the usable ones
  try {
    rows = detail::result_rows(answer);
    for (const Json& row : rows) {
      keys.push_back(detail::real_or(row, "step_ms", 0.0));
      // Zero and negative times are left out, which keeps the later division by the fastest time
      // away from zero.
      if (keys.back() > 0.0) times.push_back(keys.back());
    }
  } catch (const ReplyError& e) {
    // One unreadable row turns the whole check into a skip; the remaining GPUs are not compared
    // without it.
    return kStragglerUnavailable.result(e.what());
  }
  if (rows.size() < 2) return kTooFewRows.result();
  // There may be enough rows but too few timings: three rows with 0, 0 and 12 ms leave a single
  // usable time and stop here.
  if (times.size() < 2) return kNoTimes.result();

  const double fastest = *std::min_element(times.begin(), times.end());
  const double slowest = *std::max_element(times.begin(), times.end());
  // The gap relative to the fastest GPU: 12 ms against 10 ms gives 12 / 10 - 1 = 0.2, shown as
  // 20.0%. Equal times give 0.
  const double ratio = slowest / fastest - 1.0;
  std::size_t slowest_row = 0;
  for (std::size_t i = 1; i < keys.size(); ++i) {
    // The strict comparison keeps the earliest row when several share the longest time.
    if (keys[i] > keys[slowest_row]) slowest_row = i;
  }
  const auto gpu = rows[slowest_row].find("gpu");
  // A row without a "gpu" entry gives null in the details and the word "None" in the summary.
  const Json slowest_gpu = gpu == rows[slowest_row].end() ? Json(nullptr) : *gpu;
  const std::string g = slowest_gpu.is_null() ? std::string("None") : common::text_form(slowest_gpu);

  std::string_view status = kStatusPass;
  std::string summary = "Per-GPU kernel timing is balanced";
  // The fail limit is tested first, since a gap that reaches it would normally reach the warn
  // limit too. Both limits are inclusive.
  if (ratio >= ratios.fail) {
    status = kStatusFail;
    summary = "GPU " + g + " is a synchronization straggler";
  } else if (ratio >= ratios.warn) {
    status = kStatusWarn;
    summary = "GPU " + g + " is slower than peer GPUs";
  }
  using common::format_fixed;
  std::string value = "slowest=" + format_fixed(slowest, 2) + "ms fastest=" + format_fixed(fastest, 2) +
                      "ms gap=" + format_fixed(ratio * 100.0, 1) + "%";
  Json details = Json::object();
  details["metrics"] = Json{{"gpu_kernel_straggler_pct", ratio * 100.0},
                            {"gpu_kernel_slowest_ms", slowest},
                            {"gpu_kernel_fastest_ms", fastest}};
  // The rows go in as the node sent them, including those whose time was left out of the
  // comparison.
  details["per_gpu"] = Json(rows);
  details["slowest_gpu"] = slowest_gpu;
  return detail::make_result(kStragglerName, kStageCompute, status, std::move(summary), std::move(value),
                             std::move(details));
}

// A gap needs two GPUs, so the node is not contacted when fewer are expected. The row checks in
// kernel_straggler_result are still needed, because the reply may cover fewer GPUs than expected.
CheckResult check_gpu_kernel_straggler(const std::string& node_id, const ConfigView& config, std::int64_t timeout) {
  if (detail::expected_gpu_count(config) <= 1) return kTooFewGpus.result();
  const StragglerRatios ratios = kernel_straggler_ratios(config);
  return kernel_straggler_result(
      detail::run_payload(node_id, config, kernel_straggler_payload(), timeout, kTorchCudaUnavailableOrFewGpus),
      ratios);
}

}  // namespace corvane::qualification::compute
