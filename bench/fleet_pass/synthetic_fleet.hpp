#pragma once
// The synthetic fleet of the fleet-pass benchmarks: `nodes` node results of 40 checks each, one
// metric per check (readings with one decimal, so plenty of ties, and about one NaN in 97),
// the same for every caller (fixed seed).
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "checks/results/results.hpp"
#include "qualification/fleet.hpp"
#include "qualification/node_run.hpp"

namespace corvane::bench {

inline constexpr int kFleetChecks = 40;

// With `node_metrics`, each result's metrics are what a node run leaves (metrics_from_checks
// and the GPU profile keys); without, they are empty.
inline std::vector<checks::NodeTestResult> synthetic_fleet(int nodes, bool node_metrics = true) {
  std::mt19937 rng(12345);
  std::normal_distribution<double> reading(100.0, 15.0);
  std::vector<checks::NodeTestResult> fleet(static_cast<std::size_t>(nodes));
  for (int n = 0; n < nodes; ++n) {
    auto& r = fleet[static_cast<std::size_t>(n)];
    r.node_id = "gpu-" + std::to_string(n);
    r.mode = "quick";
    r.status = "PASS";
    for (int c = 0; c < kFleetChecks; ++c) {
      checks::CheckResult check{"check_" + std::to_string(c), "gpu", "PASS", "measured"};
      double v = std::round(reading(rng) * 10.0) / 10.0;
      if (rng() % 97 == 0) v = std::numeric_limits<double>::quiet_NaN();
      check.details["metrics"] = {{"m" + std::to_string(c), v}};
      r.checks.push_back(std::move(check));
    }
    if (node_metrics) {
      r.metrics = qualification::metrics_from_checks(r.checks);
      r.metrics["gpu_profile"] = r.gpu_profile;
      r.metrics["gpu_profile_summary"] = "generic GPU";
    }
  }
  return fleet;
}

// Metrics for which a small value is good, as the benchmarks rank them.
inline qualification::FleetOptions synthetic_fleet_options() {
  return {.lower_is_better = qualification::MetricNames{"m3", "m17"}};
}

}  // namespace corvane::bench
