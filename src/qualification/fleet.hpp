#pragma once
// Fleet percentile ranking: after several nodes were qualified, every numeric metric a check
// reported is ranked against the same metric of all checks of all nodes, the checks in the
// lowest percentiles are raised to WARN or FAIL, and each node's status and metrics are
// recomputed.
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "qualification/results.hpp"

namespace corvane::checks {
class CheckRegistry;
}

namespace corvane::qualification {

using MetricNames = std::set<std::string, std::less<>>;

// Names of the metrics that some check of the registry declares lower-is-better
// (MetricSpec::higher_is_better false), e.g. "temperature_c".
MetricNames lower_is_better_metrics(const checks::CheckRegistry& registry);

struct FleetOptions {
  // Metrics for which a small value is good: lower_is_better_metrics() of the registry the
  // nodes were qualified with.
  MetricNames lower_is_better{};
  // Parts the pass is split into, each on a thread of its own but the first; 0: by the fleet's
  // size (one part below 80,000 checks, at most four, and no more than the cores the process
  // may run on).
  std::size_t parts = 0;
};

// Ranks in place. Per metric name the pool holds every numeric value (numbers and booleans,
// as reals) of every check of every result; each check gets details["fleet_percentiles"]
// (metric -> percentile of its value in that pool, merged over earlier entries; held flat in
// CheckResult::unwritten_percentiles until to_json, recorded_metrics or write_fleet_percentiles
// writes it, and in its map form in the metrics likewise) and `percentile`, the lowest of them, where a lower-is-better
// metric counts as 100 minus its percentile, so that the worst node is the one flagged whichever way the metric points.
// Below 5 raises the check to FAIL, below 10 to WARN, the summary gaining " | fleet pX.X".
// Checks without numeric metrics are left alone. Finally each result's status is recomputed
// and its metrics replaced by metrics_from_checks (min/avg percentile and the check maps).
// Each pool is sorted once, so a metric reported by n checks costs O(n log n); NaN values
// take part in the pool size only and rank 0.0 themselves. Where a result's metrics already
// hold the map form of a check exactly as metrics_from_checks would write it (as a node run
// leaves them), that form gets the check's changes instead of being copied again; the
// metrics come out the same either way. Percentiles an earlier pass left unwritten are written
// before this one merges over them. A large fleet is split into parts (FleetOptions::parts)
// that record their results at the same time, each result on one thread; the parts' values are
// gathered by whichever thread is free, and the ranking between the two runs on one thread for
// the whole fleet.
void compute_fleet_percentiles(std::vector<NodeTestResult>& results, const FleetOptions& options = {});

}  // namespace corvane::qualification
