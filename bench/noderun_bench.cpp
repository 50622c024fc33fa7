// The fleet percentile pass over synthetic fleets of 100, 1,000 and 5,000 node results with 40
// checks each (one metric per check, ties and a few NaN values included), beside the direct
// definition that ranks every value against the whole pool (O(n^2) per metric). Before the
// first timed run each size checks that both give the same percentiles.
#include <benchmark/benchmark.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fleet.hpp"
#include "testing/node_run.hpp"
#include "testing/results.hpp"
#include "testing/values.hpp"

namespace {

using corvane::common::Json;
using corvane::qualification::CheckResult;
using corvane::qualification::NodeTestResult;

constexpr int kChecks = 40;
const corvane::qualification::FleetOptions kOptions{.lower_is_better = corvane::qualification::MetricNames{"m3", "m17"}};

std::vector<NodeTestResult> synthetic_fleet(int nodes) {
  std::mt19937 rng(12345);
  std::normal_distribution<double> reading(100.0, 15.0);
  std::vector<NodeTestResult> fleet(static_cast<std::size_t>(nodes));
  for (int n = 0; n < nodes; ++n) {
    auto& r = fleet[static_cast<std::size_t>(n)];
    r.node_id = "gpu-" + std::to_string(n);
    r.mode = "quick";
    r.status = "PASS";
    for (int c = 0; c < kChecks; ++c) {
      CheckResult check{"check_" + std::to_string(c), "gpu", "PASS", "measured"};
      double v = std::round(reading(rng) * 10.0) / 10.0;  // one decimal: plenty of ties
      if (rng() % 97 == 0) v = std::numeric_limits<double>::quiet_NaN();
      check.details["metrics"] = {{"m" + std::to_string(c), v}};
      r.checks.push_back(std::move(check));
    }
  }
  return fleet;
}

// Every value ranked against the whole pool with compute_percentile, as the definition reads.
std::vector<double> direct_percentiles(const std::vector<NodeTestResult>& fleet) {
  std::unordered_map<std::string, std::vector<double>> pools;
  for (const auto& r : fleet) {
    for (const auto& c : r.checks) {
      for (const auto& [k, v] : c.details["metrics"].items()) pools[k].push_back(v.get<double>());
    }
  }
  std::vector<double> out;
  for (const auto& r : fleet) {
    for (const auto& c : r.checks) {
      for (const auto& [k, v] : c.details["metrics"].items()) {
        out.push_back(corvane::qualification::compute_percentile(v.get<double>(), pools[k]));
      }
    }
  }
  return out;
}

std::vector<double> pass_percentiles(const std::vector<NodeTestResult>& fleet) {
  std::vector<double> out;
  for (const auto& r : fleet) {
    for (const auto& c : r.checks) {
      for (const auto& [k, v] : c.details["fleet_percentiles"].items()) out.push_back(v.get<double>());
    }
  }
  return out;
}

void BM_FleetPass(benchmark::State& state) {
  auto fleet = synthetic_fleet(static_cast<int>(state.range(0)));
  {
    auto check = fleet;
    corvane::qualification::compute_fleet_percentiles(check, kOptions);
    if (pass_percentiles(check) != direct_percentiles(fleet)) {
      state.SkipWithError("fleet pass differs from the direct definition");
      return;
    }
  }
  for (auto _ : state) {
    corvane::qualification::compute_fleet_percentiles(fleet, kOptions);
    benchmark::DoNotOptimize(fleet.data());
  }
  state.counters["checks"] = static_cast<double>(state.range(0) * kChecks);
}
BENCHMARK(BM_FleetPass)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

void BM_DirectDefinition(benchmark::State& state) {
  const auto fleet = synthetic_fleet(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(direct_percentiles(fleet));
}
BENCHMARK(BM_DirectDefinition)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
