#pragma once
// Burn-in: one to five full qualification runs of a node back to back, each reported to the
// progress listener, and a verdict on whether performance held from the first to the last.
#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "qualification/node_run.hpp"
#include "qualification/results.hpp"

namespace corvane::qualification {

inline constexpr std::string_view kBurninStabilityName = "burnin_stability";
inline constexpr std::string_view kBurninDegraded = "Performance degraded across burn-in cycles";
inline constexpr std::string_view kBurninStable = "Performance remained stable across burn-in cycles";
inline constexpr std::string_view kCycleStarting = "starting full qualification cycle";
inline constexpr std::string_view kCycleComplete = "full qualification cycle complete";

// Cycles for a duration of `seconds`: max(1, min(5, max(1, seconds) / 2)).
int burnin_cycles(std::int64_t seconds);

struct BurninOptions {
  ProgressCallback progress_callback{};
  // Passed to every cycle's run: where the checks come from (required) and the inventory.
  const checks::CheckRegistry& registry;
  InventoryFunction inventory{};
};

// Parses `duration` (environment::parse_duration; DurationError for a bad text) and reads
// test.burnin.perf_stability_threshold (required, a number; ConfigError otherwise), both
// before the first cycle. Then runs the cycles with mode "full", calling the listener with
// (node, "burnin", n, cycles, "cycle_<n>", "START", "starting full qualification cycle")
// before and (..., cycle status, "full qualification cycle complete") after each. The verdict
// compares the last cycle's min_percentile with the first's (ratio 1.0 when the first is 0),
// rounded to 3 places: below the threshold FAILs. The result (mode "burnin") holds every
// cycle's checks in order and the "burnin_stability" record last.
NodeTestResult run_burnin(const std::string& node_id, const common::Json& config,
                          const std::filesystem::path& checkpoint_dir, const std::string& duration,
                          const BurninOptions& options);

}  // namespace corvane::qualification
