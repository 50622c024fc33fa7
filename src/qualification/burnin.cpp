/*
 * Runs the full node test several times in a row and judges whether performance held up. The
 * requested duration sets the number of cycles, not a time limit. The lowest percentile of the
 * last cycle is divided by that of the first, and the ratio is compared with a configured
 * threshold. The verdict joins the checks of all cycles in one result.
 */
#include "qualification/burnin.hpp"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "common/numbers.hpp"
#include "environment/config.hpp"
#include "environment/duration.hpp"

namespace corvane::qualification {

namespace {

double stability_threshold(const common::Json& config) {
  const environment::ConfigView burnin =
      environment::require_section(environment::require_section(environment::ConfigView(config), "test"), "burnin");
  const double threshold = environment::require_real(burnin, "perf_stability_threshold");
  if (std::isnan(threshold)) {
    // Every comparison with NaN is false: the verdict would pass whatever happened.
    throw environment::invalid_value_error(burnin.key_path("perf_stability_threshold"), "a number",
                                           *environment::find_value(burnin, "perf_stability_threshold"));
  }
  return threshold;
}

// at() throws when the metric is absent, so such a cycle ends the burn-in instead of counting as
// zero.
double min_percentile(const NodeTestResult& cycle) { return cycle.metrics.at("min_percentile").get<double>(); }

}  // namespace

// Half the seconds, kept between 1 and 5: 0 gives 1, 7 gives 3 and 60 gives 5. At least one cycle
// is guaranteed, which run_burnin needs for front() and back().
int burnin_cycles(std::int64_t seconds) {
  const std::int64_t n = std::max<std::int64_t>(1, seconds) / 2;
  return static_cast<int>(std::max<std::int64_t>(1, std::min<std::int64_t>(5, n)));
}

NodeTestResult run_burnin(const std::string& node_id, const common::Json& config,
                          const std::filesystem::path& checkpoint_dir, const std::string& duration,
                          const BurninOptions& options) {
  const int cycles = burnin_cycles(environment::parse_duration(duration));
  // Read before the first cycle, so a bad value costs nothing rather than every cycle run.
  const double threshold = stability_threshold(config);

  NodeTestResult result;
  result.started_at = now_iso();
  const auto& progress = options.progress_callback;
  std::vector<NodeTestResult> runs;
  runs.reserve(static_cast<std::size_t>(cycles));
  for (int n = 1; n <= cycles; ++n) {
    const std::string cycle_name = "cycle_" + std::to_string(n);
    if (progress) {
      progress(node_id, std::string(kModeBurnin), n, cycles, cycle_name, std::string(kStatusStart),
               std::string(kCycleStarting));
    }
    runs.push_back(run_node_test(
        std::string(kModeFull), node_id, config, checkpoint_dir,
        NodeTestOptions{.progress_callback = progress, .registry = options.registry, .inventory = options.inventory}));
    if (progress) {
      progress(node_id, std::string(kModeBurnin), n, cycles, cycle_name, runs.back().status,
               std::string(kCycleComplete));
    }
  }

  const double first = min_percentile(runs.front());
  const double last = min_percentile(runs.back());
  // A first value of 0 gives 1.0 and avoids the division. Otherwise 80 followed by 68 gives 0.85.
  // Rounding comes before the comparison, so 0.8996 becomes 0.9 and passes a threshold of 0.9.
  const double ratio = common::round_half_even(first == 0.0 ? 1.0 : last / first, 3);

  std::vector<CheckResult> checks;
  for (auto& run : runs) {
    // The checks are moved out, so the percentiles had to be read earlier; the GPU fields used
    // below stay intact.
    for (auto& c : run.checks) checks.push_back(std::move(c));
  }
  CheckResult verdict;
  verdict.name = std::string(kBurninStabilityName);
  verdict.stage = std::string(kStageTraining);
  verdict.value = common::format_fixed(ratio, 3);
  if (ratio < threshold) {
    verdict.status = std::string(kStatusFail);
    verdict.summary = std::string(kBurninDegraded);
    verdict.percentile = std::max(1.0, last);
  } else {
    verdict.status = std::string(kStatusPass);
    verdict.summary = std::string(kBurninStable);
    verdict.percentile = std::min(99.0, last);
  }
  checks.push_back(std::move(verdict));

  result.finished_at = now_iso();
  result.node_id = node_id;
  result.mode = std::string(kModeBurnin);
  // Status and metrics are computed with the verdict included, and before the list is moved into
  // the result.
  result.status = status_from_checks(checks);
  result.metrics = metrics_from_checks(checks);
  result.checks = std::move(checks);
  result.gpu_type = runs.front().gpu_type;
  result.gpu_profile = runs.front().gpu_profile;
  result.gpu_profile_summary = runs.front().gpu_profile_summary;
  return result;
}

}  // namespace corvane::qualification
