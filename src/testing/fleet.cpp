#include "testing/fleet.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <nlohmann/json.hpp>

#include "checks/base/base.hpp"
#include "common/numbers.hpp"
#include "testing/node_run.hpp"
#include "testing/values.hpp"

namespace corvane::qualification {

namespace {

// A metric value that takes part in the ranking: integers, reals and booleans.
std::optional<double> numeric(const common::Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  if (value.is_number()) return value.get<double>();
  return std::nullopt;
}

const common::Json* metrics_of(const CheckResult& check) {
  if (!check.details.is_object()) return nullptr;
  auto it = check.details.find("metrics");
  if (it == check.details.end() || !it->is_object()) return nullptr;
  return &*it;
}

// One metric's pool: its size and its non-NaN values in ascending order. The rank of a value is
// what compute_percentile gives over the unsorted pool, found by two binary searches.
struct Pool {
  std::vector<double> values;  // filled in pass 1, sorted (NaN removed) before pass 2
  std::size_t size = 0;

  void seal() {
    size = values.size();
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return std::isnan(v); }),
                 values.end());
    std::sort(values.begin(), values.end());
  }

  double percentile(double value) const {
    if (size == 0) return 50.0;
    std::size_t below = 0;
    std::size_t equal = 0;
    if (!std::isnan(value)) {
      const auto lo = std::lower_bound(values.begin(), values.end(), value);
      const auto hi = std::upper_bound(lo, values.end(), value);
      below = static_cast<std::size_t>(lo - values.begin());
      equal = static_cast<std::size_t>(hi - lo);
    }
    const double rank =
        (static_cast<double>(below) + 0.5 * static_cast<double>(equal)) / static_cast<double>(size) * 100.0;
    return common::round_half_even(rank, 2);
  }
};

}  // namespace

MetricNames lower_is_better_metrics(const checks::CheckRegistry& registry) {
  MetricNames names;
  for (const auto& spec : registry.specs()) {
    for (const auto& metric : spec.options.emits_metrics) {
      if (!metric.higher_is_better) names.insert(metric.name);
    }
  }
  return names;
}

void compute_fleet_percentiles(std::vector<NodeTestResult>& results, const FleetOptions& options) {
  const MetricNames& lower_better = options.lower_is_better;

  std::unordered_map<std::string, Pool> pools;
  for (const auto& result : results) {
    for (const auto& check : result.checks) {
      const common::Json* metrics = metrics_of(check);
      if (metrics == nullptr) continue;
      for (const auto& [name, value] : metrics->items()) {
        if (auto v = numeric(value)) pools[name].values.push_back(*v);
      }
    }
  }
  for (auto& [name, pool] : pools) pool.seal();

  const Pool empty_pool;
  for (auto& result : results) {
    for (auto& check : result.checks) {
      const common::Json* metrics = metrics_of(check);
      if (metrics == nullptr) continue;
      common::Json ranks = common::Json::object();
      std::optional<double> lowest;
      for (const auto& [name, value] : metrics->items()) {
        auto v = numeric(value);
        if (!v) continue;
        auto it = pools.find(name);
        const double p = (it == pools.end() ? empty_pool : it->second).percentile(*v);
        ranks[name] = p;
        const double standing =
            lower_better.count(std::string_view(name)) ? common::round_half_even(100.0 - p, 2) : p;
        lowest = lowest ? std::min(*lowest, standing) : standing;
      }
      if (!lowest) continue;
      common::Json& fleet = check.details["fleet_percentiles"];
      if (!fleet.is_object()) fleet = common::Json::object();
      for (auto& [name, p] : ranks.items()) fleet[name] = p;
      check.percentile = *lowest;
      const std::string summary = check.summary + " | fleet p" + common::format_fixed(*lowest, 1);
      if (*lowest < 5.0) {
        maybe_upgrade_status(check, kStatusFail, summary);
      } else if (*lowest < 10.0) {
        maybe_upgrade_status(check, kStatusWarn, summary);
      }
    }
    result.status = status_from_checks(result.checks);
    result.metrics = metrics_from_checks(result.checks);
  }
}

}  // namespace corvane::qualification
