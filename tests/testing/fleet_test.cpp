/*
 * Builds small synthetic fleets and checks how ranking each node's metrics against the other nodes
 * changes percentiles, check verdicts, summaries and node status. fleet() makes the node results,
 * compute_fleet_percentiles() updates them in place, and the tests then read the same objects. The
 * expected numbers follow the mid-rank rule: the share of values below, plus half the share of
 * equal ones. A last test compares the results with compute_percentile() on random pools.
 */
#include "testing/fleet.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "checks/base/base.hpp"
#include "common/numbers.hpp"
#include "testing/node_run.hpp"
#include "testing/values.hpp"

namespace corvane::qualification {
namespace {

using common::Json;

// One node per value, each with one check reporting `metric`.
std::vector<NodeTestResult> fleet(const std::string& metric, const std::vector<Json>& values,
                                  const std::string& status = "PASS") {
  // The node status and the check status start out the same, so a later difference comes from the
  // ranking.
  std::vector<NodeTestResult> out;
  for (size_t i = 0; i < values.size(); ++i) {
    NodeTestResult r;
    r.node_id = "n" + std::to_string(i);
    r.status = status;
    r.metrics = {{"gpu_profile", "generic"}, {"gpu_profile_summary", "x"}};
    CheckResult c{"probe", "gpu", status, "measured"};
    c.details["metrics"] = {{metric, values[i]}};
    r.checks.push_back(c);
    out.push_back(std::move(r));
  }
  return out;
}

// Distinct ascending values give node i the mid-rank 100 * (i + 0.5) / n.
std::vector<Json> distinct(int n) {
  std::vector<Json> v;
  for (int i = 0; i < n; ++i) v.push_back(100 + i);  // node 0 holds the lowest value
  return v;
}

// With no metric named as lower-is-better, the lowest value gets the lowest standing.
const FleetOptions kNoDirections{.lower_is_better = MetricNames{}};

TEST(FleetPercentiles, LowestValueByFleetSize) {
  struct Case {
    int n;
    double lowest;
    std::string from_pass, from_warn, from_skip;  // status the lowest check ends with
  };
  // The lowest of n distinct values ranks at 50 / n, rounded to two decimals: 50 / 6 gives 8.33
  // and 50 / 11 gives 4.55. Sizes 5 and 10 sit on the edges: exactly 10.0 leaves the status alone,
  // and exactly 5.0 warns but does not fail yet.
  const std::vector<Case> cases = {
      {1, 50.0, "PASS", "WARN", "SKIP"},  {2, 25.0, "PASS", "WARN", "SKIP"},  {5, 10.0, "PASS", "WARN", "SKIP"},
      {6, 8.33, "WARN", "WARN", "WARN"},  {10, 5.0, "WARN", "WARN", "WARN"},  {11, 4.55, "FAIL", "FAIL", "FAIL"},
      {20, 2.5, "FAIL", "FAIL", "FAIL"},
  };
  for (const auto& c : cases) {
    // Ranking may only make a verdict worse, so a check that starts at FAIL stays there for every
    // size. SKIP is replaced like PASS once the standing is low enough.
    for (const auto& [start, expected] : std::vector<std::pair<std::string, std::string>>{
             {"PASS", c.from_pass}, {"WARN", c.from_warn}, {"SKIP", c.from_skip}, {"FAIL", "FAIL"}}) {
      auto results = fleet("busbw_gbps", distinct(c.n), start);
      compute_fleet_percentiles(results, kNoDirections);
      const auto& low = results[0].checks[0];
      SCOPED_TRACE("n=" + std::to_string(c.n) + " from " + start);
      EXPECT_EQ(low.percentile, c.lowest);
      EXPECT_EQ(low.details["fleet_percentiles"]["busbw_gbps"], c.lowest);
      EXPECT_EQ(low.status, expected);
      const std::string suffix = " | fleet p" + common::format_fixed(c.lowest, 1);
      // The suffix appears only when the ranking changed the status. With six nodes, a check that
      // was already WARN keeps the plain "measured", while one from PASS gets " | fleet p8.3".
      EXPECT_EQ(low.summary, expected == start ? "measured" : "measured" + suffix);
      // The node status has to be derived again after the checks have changed.
      EXPECT_EQ(results[0].status, status_from_checks(results[0].checks));
      EXPECT_EQ(results[0].metrics["min_percentile"], c.lowest);
      // fleet() put both profile entries into the node metrics, and the ranking has to take them
      // out.
      EXPECT_FALSE(results[0].metrics.contains("gpu_profile"));
      EXPECT_FALSE(results[0].metrics.contains("gpu_profile_summary"));
    }
  }
  // Twenty nodes: the second lowest (7.5) warns, the third (12.5) stays as it was.
  auto results = fleet("busbw_gbps", distinct(20));
  compute_fleet_percentiles(results, kNoDirections);
  EXPECT_EQ(results[0].checks[0].summary, "measured | fleet p2.5");
  // One value below and half of its own: 100 * 1.5 / 20 = 7.5.
  EXPECT_EQ(results[1].checks[0].percentile, 7.5);
  EXPECT_EQ(results[1].checks[0].status, "WARN");
  EXPECT_EQ(results[1].checks[0].summary, "measured | fleet p7.5");
  EXPECT_EQ(results[1].status, "WARN");
  EXPECT_EQ(results[2].checks[0].percentile, 12.5);
  EXPECT_EQ(results[2].checks[0].status, "PASS");
  EXPECT_EQ(results[0].status, "FAIL");
}

TEST(FleetPercentiles, LowerIsBetterMetricsFlagTheHighestValue) {
  checks::CheckRegistry registry;
  checks::check(registry, "idle_temperature",
                {.stage = "gpu", .runlevels = {"quick"}, .emits_metrics = {{"temperature_c", "C", false}}},
                [](const checks::CheckContext&) { return checks::CheckOutcome{}; });
  checks::check(registry, "bandwidth",
                {.stage = "gpu", .runlevels = {"quick"}, .emits_metrics = {{"busbw_gbps", "GB/s", true}}},
                [](const checks::CheckContext&) { return checks::CheckOutcome{}; });
  // The set comes from the declared metrics: the false in temperature_c's declaration puts it in,
  // the true for busbw_gbps keeps it out.
  const MetricNames lower = lower_is_better_metrics(registry);
  EXPECT_EQ(lower, (MetricNames{"temperature_c"}));

  auto results = fleet("temperature_c", distinct(11));  // node 0 coolest, node 10 hottest
  compute_fleet_percentiles(results, {.lower_is_better = lower});
  const auto& coolest = results[0].checks[0];
  const auto& hottest = results[10].checks[0];
  // The recorded fleet percentiles stay the plain ranks...
  EXPECT_EQ(coolest.details["fleet_percentiles"]["temperature_c"], 4.55);
  // Ten values below and half of its own: 100 * 10.5 / 11 = 95.45.
  EXPECT_EQ(hottest.details["fleet_percentiles"]["temperature_c"], 95.45);
  // ...while the standing and the verdict follow the direction.
  EXPECT_EQ(coolest.percentile, 95.45);
  EXPECT_EQ(coolest.status, "PASS");
  // For a lower-is-better metric the standing mirrors the rank, 100 - 95.45 = 4.55, which is below
  // 5 and fails.
  EXPECT_EQ(hottest.percentile, 4.55);
  EXPECT_EQ(hottest.status, "FAIL");
  EXPECT_EQ(hottest.summary, "measured | fleet p4.5");  // 4.55 is 4.54999... as a double
  EXPECT_EQ(results[10].status, "FAIL");
  EXPECT_EQ(results[0].status, "PASS");
}

TEST(FleetPercentiles, PoolAndMergeRules) {
  // Two metrics on one check (the lowest standing counts), text metrics ignored, booleans as
  // numbers, earlier fleet entries kept, a check without numeric metrics untouched.
  std::vector<NodeTestResult> results(2);
  for (int i = 0; i < 2; ++i) {
    CheckResult c{"probe", "gpu", "PASS", "s"};
    // In a pool of two the lower value ranks at 25 and the higher at 75. Node 0 is lower in "a"
    // and higher in "b", where true counts as 1, so its standing is 25.
    c.details["metrics"] = {{"a", i == 0 ? 10 : 20}, {"b", i == 0 ? true : false}, {"mode", "auto"}};
    c.details["fleet_percentiles"] = {{"older", 12.0}};
    CheckResult text{"thp", "host", "PASS", "t"};
    text.details["metrics"] = {{"thp_effective", "always"}};
    results[i].checks = {c, text};
  }
  compute_fleet_percentiles(results, kNoDirections);
  const auto& first = results[0].checks[0];
  EXPECT_EQ(first.details["fleet_percentiles"], (Json{{"older", 12.0}, {"a", 25.0}, {"b", 75.0}}));
  EXPECT_EQ(first.percentile, 25.0);
  EXPECT_EQ(results[1].checks[0].details["fleet_percentiles"]["b"], 25.0);  // false counts as 0
  EXPECT_FALSE(results[0].checks[1].percentile.has_value());
  EXPECT_FALSE(results[0].checks[1].details.contains("fleet_percentiles"));
  EXPECT_EQ(results[0].metrics["min_percentile"], 25.0);

  // All equal values: 50 each. An empty list: nothing happens.
  auto same = fleet("x", {7, 7.0, 7});
  compute_fleet_percentiles(same, kNoDirections);
  // None below and half of three equal values: 100 * 1.5 / 3 = 50. The integer 7 and the floating
  // 7.0 count as equal.
  for (const auto& r : same) EXPECT_EQ(r.checks[0].percentile, 50.0);
  std::vector<NodeTestResult> none;
  compute_fleet_percentiles(none, kNoDirections);
  EXPECT_TRUE(none.empty());
}

TEST(FleetPercentiles, SortedPoolMatchesTheDirectDefinition) {
  // The fixed seed gives the same pools on every run, so a failing round can be repeated.
  std::mt19937 rng(7);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (int round = 0; round < 20; ++round) {
    std::vector<Json> values;
    std::vector<double> pool;
    const int n = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) {
      double v;
      // Half of the draws are special values: NaN, infinity and the two zeros, which compare
      // equal. The rest fall on ten steps from 0 to 2.25, so pools of up to 60 values hold many
      // equal ones.
      switch (rng() % 8) {
        case 0: v = nan; break;
        case 1: v = inf; break;
        case 2: v = -0.0; break;
        case 3: v = 0.0; break;
        default: v = static_cast<double>(rng() % 10) / 4.0;  // many ties
      }
      values.push_back(v);
      pool.push_back(v);
    }
    auto results = fleet("m", values);
    compute_fleet_percentiles(results, kNoDirections);
    for (int i = 0; i < n; ++i) {
      // NaN never equals itself, so this exact comparison also demands a real number as the
      // percentile of a NaN value.
      EXPECT_EQ(results[i].checks[0].details["fleet_percentiles"]["m"].get<double>(),
                compute_percentile(pool[i], pool))
          << "value " << pool[i] << " in round " << round;
    }
  }
}

}  // namespace
}  // namespace corvane::qualification
