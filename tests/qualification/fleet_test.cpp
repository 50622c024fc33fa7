#include "qualification/fleet.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "checks/base/base.hpp"
#include "common/json.hpp"
#include "common/numbers.hpp"
#include "qualification/node_run.hpp"
#include "qualification/values.hpp"

namespace corvane::qualification::fleet_test {
namespace {

using common::Json;

// One node per value, each with one check reporting `metric`.
std::vector<NodeTestResult> fleet(const std::string& metric, const std::vector<Json>& values,
                                  const std::string& status = "PASS") {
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

std::vector<Json> distinct(int n) {
  std::vector<Json> v;
  for (int i = 0; i < n; ++i) v.push_back(100 + i);  // node 0 holds the lowest value
  return v;
}

const FleetOptions kNoDirections{.lower_is_better = MetricNames{}};

TEST(FleetPercentiles, LowestValueByFleetSize) {
  struct Case {
    int n;
    double lowest;
    std::string from_pass, from_warn, from_skip;  // status the lowest check ends with
  };
  const std::vector<Case> cases = {
      {1, 50.0, "PASS", "WARN", "SKIP"}, {2, 25.0, "PASS", "WARN", "SKIP"}, {5, 10.0, "PASS", "WARN", "SKIP"},
      {6, 8.33, "WARN", "WARN", "WARN"}, {10, 5.0, "WARN", "WARN", "WARN"}, {11, 4.55, "FAIL", "FAIL", "FAIL"},
      {20, 2.5, "FAIL", "FAIL", "FAIL"},
  };
  for (const auto& c : cases) {
    for (const auto& [start, expected] : std::vector<std::pair<std::string, std::string>>{
             {"PASS", c.from_pass}, {"WARN", c.from_warn}, {"SKIP", c.from_skip}, {"FAIL", "FAIL"}}) {
      auto results = fleet("busbw_gbps", distinct(c.n), start);
      compute_fleet_percentiles(results, kNoDirections);
      const auto& low = results[0].checks[0];
      SCOPED_TRACE("n=" + std::to_string(c.n) + " from " + start);
      EXPECT_EQ(low.percentile, c.lowest);
      EXPECT_EQ(to_json(low)["details"]["fleet_percentiles"]["busbw_gbps"], c.lowest);
      EXPECT_EQ(low.status, expected);
      const std::string suffix = " | fleet p" + common::format_fixed(c.lowest, 1);
      EXPECT_EQ(low.summary, expected == start ? "measured" : "measured" + suffix);
      EXPECT_EQ(results[0].status, status_from_checks(results[0].checks));
      EXPECT_EQ(results[0].metrics["min_percentile"], c.lowest);
      EXPECT_FALSE(results[0].metrics.contains("gpu_profile"));
      EXPECT_FALSE(results[0].metrics.contains("gpu_profile_summary"));
    }
  }
  // Twenty nodes: the second lowest (7.5) warns, the third (12.5) stays as it was.
  auto results = fleet("busbw_gbps", distinct(20));
  compute_fleet_percentiles(results, kNoDirections);
  EXPECT_EQ(results[0].checks[0].summary, "measured | fleet p2.5");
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
  const MetricNames lower = lower_is_better_metrics(registry);
  EXPECT_EQ(lower, (MetricNames{"temperature_c"}));

  auto results = fleet("temperature_c", distinct(11));  // node 0 coolest, node 10 hottest
  compute_fleet_percentiles(results, {.lower_is_better = lower});
  const auto& coolest = results[0].checks[0];
  const auto& hottest = results[10].checks[0];
  // The recorded fleet percentiles stay the plain ranks...
  EXPECT_EQ(to_json(coolest)["details"]["fleet_percentiles"]["temperature_c"], 4.55);
  EXPECT_EQ(to_json(hottest)["details"]["fleet_percentiles"]["temperature_c"], 95.45);
  // ...while the standing and the verdict follow the direction.
  EXPECT_EQ(coolest.percentile, 95.45);
  EXPECT_EQ(coolest.status, "PASS");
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
    c.details["metrics"] = {{"a", i == 0 ? 10 : 20}, {"b", i == 0}, {"mode", "auto"}};
    c.details["fleet_percentiles"] = {{"older", 12.0}};
    CheckResult text{"thp", "host", "PASS", "t"};
    text.details["metrics"] = {{"thp_effective", "always"}};
    results[i].checks = {c, text};
  }
  compute_fleet_percentiles(results, kNoDirections);
  const auto& first = results[0].checks[0];
  EXPECT_EQ(to_json(first)["details"]["fleet_percentiles"], (Json{{"older", 12.0}, {"a", 25.0}, {"b", 75.0}}));
  EXPECT_EQ(first.percentile, 25.0);
  EXPECT_EQ(to_json(results[1].checks[0])["details"]["fleet_percentiles"]["b"], 25.0);  // false counts as 0
  EXPECT_FALSE(results[0].checks[1].percentile.has_value());
  EXPECT_FALSE(to_json(results[0].checks[1])["details"].contains("fleet_percentiles"));
  EXPECT_EQ(results[0].metrics["min_percentile"], 25.0);

  // All equal values: 50 each. An empty list: nothing happens.
  auto same = fleet("x", {7, 7.0, 7});
  compute_fleet_percentiles(same, kNoDirections);
  for (const auto& r : same) EXPECT_EQ(r.checks[0].percentile, 50.0);
  std::vector<NodeTestResult> none;
  compute_fleet_percentiles(none, kNoDirections);
  EXPECT_TRUE(none.empty());
}

// The whole pass as its definition reads: every value ranked against its whole pool with
// compute_percentile, the map of percentiles merged into "fleet_percentiles", the lowest
// standing kept, the status raised with the summary written out, the result's status and
// metrics computed afresh.
void direct_pass(std::vector<NodeTestResult>& results, const MetricNames& lower_better) {
  const auto numeric = [](const Json& v) -> std::optional<double> {
    if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
    if (v.is_number()) return v.get<double>();
    return std::nullopt;
  };
  const auto metrics_of = [](const CheckResult& c) -> const Json* {
    if (!c.details.is_object() || !c.details.contains("metrics") || !c.details["metrics"].is_object()) return nullptr;
    return &c.details["metrics"];
  };
  std::map<std::string, std::vector<double>> pools;
  for (const auto& r : results) {
    for (const auto& c : r.checks) {
      if (const Json* m = metrics_of(c)) {
        for (const auto& [name, v] : m->items()) {
          if (auto x = numeric(v)) pools[name].push_back(*x);
        }
      }
    }
  }
  for (auto& r : results) {
    for (auto& c : r.checks) {
      const Json* m = metrics_of(c);
      if (m == nullptr) continue;
      Json ranks = Json::object();
      std::optional<double> lowest;
      for (const auto& [name, v] : m->items()) {
        auto x = numeric(v);
        if (!x) continue;
        const double p = compute_percentile(*x, pools[name]);
        ranks[name] = p;
        const double standing = lower_better.contains(name) ? common::round_half_even(100.0 - p, 2) : p;
        lowest = lowest ? std::min(*lowest, standing) : standing;
      }
      if (!lowest) continue;
      Json& fleet = c.details["fleet_percentiles"];
      if (!fleet.is_object()) fleet = Json::object();
      for (const auto& [name, p] : ranks.items()) fleet[name] = p;
      c.percentile = *lowest;
      const std::string summary = c.summary + " | fleet p" + common::format_fixed(*lowest, 1);
      if (*lowest < 5.0) {
        maybe_upgrade_status(c, kStatusFail, summary);
      } else if (*lowest < 10.0) {
        maybe_upgrade_status(c, kStatusWarn, summary);
      }
    }
    r.status = status_from_checks(r.checks);
    r.metrics = metrics_from_checks(r.checks);
  }
}

// Random fleets that give every rule of the pass something to do: several metrics per check
// (numbers, reals with ties, NaN, infinities, signed zeros, booleans, texts), names short and
// long, lower-is-better ones, earlier fleet entries (maps and other values), checks without
// metrics, every starting status. Their metrics are as a node run leaves them, empty, of
// another length, or stale: taken before the check changed in a way plain JSON equality
// misses (1 against 1.0, 0.0 against -0.0) or does not (a summary).
std::vector<NodeTestResult> random_fleet(std::mt19937& rng) {
  const std::vector<std::string> names = {"a", "b", "temperature_c", "a_metric_name_longer_than_short_strings"};
  const std::vector<std::string> statuses = {"PASS", "WARN", "FAIL", "SKIP", "pass"};
  const auto pick = [&](const auto& from) { return from[rng() % from.size()]; };
  const auto reading = [&]() -> Json {
    switch (rng() % 10) {
      case 0:
        return std::numeric_limits<double>::quiet_NaN();
      case 1:
        return rng() % 2 ? std::numeric_limits<double>::infinity() : -std::numeric_limits<double>::infinity();
      case 2:
        return rng() % 2 ? 0.0 : -0.0;
      case 3:
        return static_cast<int>(rng() % 5);  // integers equal to some reals
      case 4:
        return rng() % 2 == 0;
      case 5:
        return "text";
      default:
        return static_cast<double>(rng() % 8) / 2.0;  // many ties
    }
  };
  std::vector<NodeTestResult> results(1 + rng() % 40);
  for (std::size_t n = 0; n < results.size(); ++n) {
    auto& r = results[n];
    r.node_id = "node-" + std::to_string(n);
    r.status = "PASS";
    const int checks = static_cast<int>(rng() % 5);
    for (int i = 0; i < checks; ++i) {
      CheckResult c{"check_" + std::to_string(i), "gpu", pick(statuses), "measured " + std::to_string(i)};
      switch (rng() % 8) {
        case 0:
          break;  // no metrics
        case 1:
          c.details["metrics"] = "not a map";
          break;
        case 2:
          c.details = Json::array({1, 2});
          break;  // details that are no map
        default: {
          Json m = Json::object();
          for (int k = static_cast<int>(rng() % 4); k >= 0; --k) m[pick(names)] = reading();
          c.details["metrics"] = std::move(m);
        }
      }
      if (c.details.is_object() && rng() % 4 == 0) {
        c.details["fleet_percentiles"] = rng() % 2 ? Json{{"older", 1.5}, {"a", 99.0}} : Json(7);
      }
      if (c.details.is_object() && rng() % 3 == 0) c.details["per_gpu"] = Json::array({{{"gpu", 0}, {"c", 41.5}}});
      if (rng() % 5 == 0) c.percentile = 42.0;
      r.checks.push_back(std::move(c));
    }
    switch (rng() % 6) {
      case 0:
        r.metrics = Json::object();
        break;
      case 1:
        r.metrics = Json(nullptr);
        break;
      case 2:
        r.metrics = metrics_from_checks(r.checks);
        r.metrics["checks"].push_back(Json::object());  // one map form too many
        break;
      case 3: {
        r.metrics = metrics_from_checks(r.checks);
        if (r.checks.empty()) break;
        auto& c = r.checks[rng() % r.checks.size()];
        switch (c.details.is_object() ? rng() % 3 : 0) {
          case 0:
            c.summary += " (changed)";
            break;
          case 1:
            c.details["extra"] = 1;
            r.metrics = metrics_from_checks(r.checks);
            c.details["extra"] = 1.0;
            break;
          default:
            c.details["extra"] = 0.0;
            r.metrics = metrics_from_checks(r.checks);
            c.details["extra"] = -0.0;
        }
        break;
      }
      default:  // as a node run leaves them
        r.metrics = metrics_from_checks(r.checks);
        r.metrics["gpu_profile"] = "generic";
        r.metrics["gpu_profile_summary"] = "generic GPU";
    }
  }
  return results;
}

TEST(FleetPercentiles, WholePassMatchesTheDirectDefinition) {
  std::mt19937 rng(23);
  const MetricNames lower = {"temperature_c", "b"};
  int raised = 0;
  for (int round = 0; round < 300; ++round) {
    const auto fresh = random_fleet(rng);
    auto expected = fresh;
    direct_pass(expected, lower);
    auto got = fresh;
    compute_fleet_percentiles(got, {.lower_is_better = lower});
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // dumps tells 1 from 1.0 and 0.0 from -0.0, and keeps the key order.
      ASSERT_EQ(common::dumps(to_json(got[i])), common::dumps(to_json(expected[i])))
          << "round " << round << ", node " << i << " from " << common::dumps(to_json(fresh[i]));
      for (std::size_t k = 0; k < got[i].checks.size(); ++k)
        raised += got[i].checks[k].status != fresh[i].checks[k].status;
    }
  }
  EXPECT_GT(raised, 100);  // the fleets do raise checks
}

// The percentiles a pass leaves unwritten come out the same wherever the results go: shown from
// copies that outlive the ranked fleet, written in place into the checks and their map forms
// (after which the results are plain data), as the metrics recorded, and under a second pass,
// which merges over the first one's as the definition applied twice does.
TEST(FleetPercentiles, UnwrittenPercentilesComeOutAsTheDefinitionWritesThem) {
  std::mt19937 rng(31);
  const MetricNames lower = {"temperature_c"};
  for (int round = 0; round < 100; ++round) {
    const auto fresh = random_fleet(rng);
    auto expected = fresh;
    direct_pass(expected, lower);
    std::vector<NodeTestResult> kept;
    {
      auto ranked = fresh;
      compute_fleet_percentiles(ranked, {.lower_is_better = lower});
      kept = ranked;
    }
    auto twice = kept;
    auto written = kept;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + ", node " + std::to_string(i));
      const std::string want = common::dumps(to_json(expected[i]));
      ASSERT_EQ(common::dumps(to_json(kept[i])), want);
      ASSERT_EQ(common::dumps(recorded_metrics(kept[i])), common::dumps(expected[i].metrics));
      write_fleet_percentiles(written[i]);
      EXPECT_EQ(common::dumps(written[i].metrics), common::dumps(expected[i].metrics));
      for (std::size_t k = 0; k < written[i].checks.size(); ++k) {
        EXPECT_TRUE(written[i].checks[k].unwritten_percentiles.empty());
        EXPECT_EQ(common::dumps(written[i].checks[k].details), common::dumps(expected[i].checks[k].details));
      }
      EXPECT_EQ(common::dumps(to_json(written[i])), want);
    }
    direct_pass(expected, lower);
    compute_fleet_percentiles(twice, {.lower_is_better = lower});
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      ASSERT_EQ(common::dumps(to_json(twice[i])), common::dumps(to_json(expected[i])))
          << "second pass, round " << round << ", node " << i;
    }
  }
}

// A fleet large enough that the pass reserves its memory ahead on the heap, taken whole and in
// parts on threads of their own (more parts than some fleets have results): same results.
TEST(FleetPercentiles, LargeFleetMatchesTheDirectDefinition) {
  std::mt19937 rng(41);
  const MetricNames lower = {"temperature_c"};
  std::vector<NodeTestResult> fresh;
  std::size_t checks = 0;
  while (checks < 6000) {
    for (auto& r : random_fleet(rng)) {
      checks += r.checks.size();
      fresh.push_back(std::move(r));
    }
  }
  auto expected = fresh;
  direct_pass(expected, lower);
  std::vector<std::string> want;  // each result's map form, as the definition leaves it
  for (const auto& r : expected) want.push_back(common::dumps(to_json(r)));
  for (const std::size_t parts : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE("parts " + std::to_string(parts));
    auto got = fresh;
    compute_fleet_percentiles(got, {.lower_is_better = lower, .parts = parts});
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(common::dumps(to_json(got[i])), want[i]) << "node " << i;
    }
  }
  // More parts than the fleet has results (each result a part on a thread of its own), and a
  // fleet of one result and none, in parts. In parts that small no part's memory is reserved
  // ahead even in this fleet, so its first hundred results stand for it (rather than a thread
  // for each of its thousands of results).
  {
    std::vector<NodeTestResult> some(fresh.begin(), fresh.begin() + 100);
    auto want = some;
    direct_pass(want, lower);
    compute_fleet_percentiles(some, {.lower_is_better = lower, .parts = some.size() + 2});
    ASSERT_EQ(some.size(), want.size());
    for (std::size_t i = 0; i < some.size(); ++i)
      ASSERT_EQ(common::dumps(to_json(some[i])), common::dumps(to_json(want[i]))) << "node " << i;
  }
  for (std::size_t size : {0, 1}) {
    std::vector<NodeTestResult> few(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(size));
    auto want = few;
    direct_pass(want, lower);
    compute_fleet_percentiles(few, {.lower_is_better = lower, .parts = 3});
    ASSERT_EQ(few.size(), want.size());
    for (std::size_t i = 0; i < few.size(); ++i)
      EXPECT_EQ(common::dumps(to_json(few[i])), common::dumps(to_json(want[i])));
  }
}

// Fleets whose shape meets each way the pass is laid out: values gathered part by part (ties and
// a metric first reported in a later part straddling the parts), the details grown by the new
// entry (more entries than the metrics, long keys, more percentiles than the details had
// entries, earlier entries), NaN and infinities, checks without metrics, metric names that move
// between the places of the nodes' values (an empty one among them), one node. Each taken
// whole and in parts, with its metrics as a node run leaves them and without: same results as
// the definition.
TEST(FleetPercentiles, FleetShapesMatchTheDirectDefinition) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each node: the details of its checks.
  struct Shape {
    std::string name;
    std::vector<std::vector<Json>> nodes;
  };
  const auto metrics = [](Json m) { return Json{{"metrics", std::move(m)}}; };
  const std::vector<Shape> shapes = {
      {"ties straddling the parts",
       {{metrics({{"a", 1}})},
        {metrics({{"a", 1.0}})},
        {metrics({{"a", 1}})},
        {metrics({{"a", 2}})},
        {metrics({{"a", 2.0}})},
        {metrics({{"a", true}})}}},
      {"a metric first reported in a later part",
       {{metrics({{"a", 3}})},
        {metrics({{"b", 1}, {"a", 1}})},
        {metrics({{"c", 5}, {"b", 2}})},
        {metrics({{"c", 1}})}}},
      {"NaN, infinities and signed zeros",
       {{metrics({{"a", nan}})},
        {metrics({{"a", inf}})},
        {metrics({{"a", -inf}})},
        {metrics({{"a", 0.0}})},
        {metrics({{"a", -0.0}})},
        {metrics({{"a", nan}})}}},
      {"details with more than the metrics",
       {{Json{{"per_gpu", Json::array({1, 2})},
              {"metrics", {{"temperature_c", 60}}},
              {"a_detail_key_longer_than_short_strings", "x"}}},
        {Json{{"metrics", {{"temperature_c", 70}}}, {"note", "hot"}}},
        {metrics({{"temperature_c", 65}})}}},
      {"more percentiles than the details had entries",
       {{metrics({{"a", 1}, {"b", 2}, {"c", false}, {"d", "text"}, {"e", 3}})},
        {metrics({{"a", 2}, {"b", 1}, {"c", true}, {"d", 4}, {"e", 3}})}}},
      {"earlier entries and checks without metrics",
       {{Json{{"metrics", {{"a", 1}}}, {"fleet_percentiles", {{"older", 1.5}, {"a", 99.0}}}}, Json::object(),
         metrics("not a map")},
        {Json{{"metrics", {{"a", 2}}}, {"fleet_percentiles", 7}}, Json::array({1})},
        {metrics({{"a", 3}})}}},
      {"names in other places from node to node, and an empty name",
       {{metrics({{"a", 1}, {"b", 2}}), metrics({{"", 4}})},
        {metrics({{"b", 3}, {"a", 2}}), metrics({{"", 1}})},
        {metrics({{"", 2}}), metrics({{"a", 0}, {"b", 1}})},
        {metrics({{"a", 5}, {"b", 0}}), metrics({{"", 3}})}}},
      {"one node", {{metrics({{"a", 1}, {"temperature_c", 50}})}}},
  };
  const MetricNames lower = {"temperature_c", "b"};
  for (const auto& shape : shapes) {
    for (const bool as_node_run_leaves : {true, false}) {
      std::vector<NodeTestResult> fresh;
      for (std::size_t n = 0; n < shape.nodes.size(); ++n) {
        NodeTestResult r;
        r.node_id = "node-" + std::to_string(n);
        r.status = "PASS";
        for (std::size_t i = 0; i < shape.nodes[n].size(); ++i) {
          CheckResult c{"check_" + std::to_string(i), "gpu", "PASS", "measured"};
          c.details = shape.nodes[n][i];
          r.checks.push_back(std::move(c));
        }
        if (as_node_run_leaves) {
          r.metrics = metrics_from_checks(r.checks);
          r.metrics["gpu_profile"] = "generic";
        }
        fresh.push_back(std::move(r));
      }
      auto expected = fresh;
      direct_pass(expected, lower);
      for (const std::size_t parts : {std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
        SCOPED_TRACE(shape.name + (as_node_run_leaves ? ", node-run metrics" : ", no metrics") + ", parts " +
                     std::to_string(parts));
        auto got = fresh;
        compute_fleet_percentiles(got, {.lower_is_better = lower, .parts = parts});
        ASSERT_EQ(got.size(), expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
          EXPECT_EQ(common::dumps(to_json(got[i])), common::dumps(to_json(expected[i]))) << "node " << i;
        }
      }
    }
  }
}

TEST(FleetPercentiles, SortedPoolMatchesTheDirectDefinition) {
  std::mt19937 rng(7);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (int round = 0; round < 20; ++round) {
    std::vector<Json> values;
    std::vector<double> pool;
    const int n = 1 + static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) {
      double v;
      switch (rng() % 8) {
        case 0:
          v = nan;
          break;
        case 1:
          v = inf;
          break;
        case 2:
          v = -0.0;
          break;
        case 3:
          v = 0.0;
          break;
        default:
          v = static_cast<double>(rng() % 10) / 4.0;  // many ties
      }
      values.push_back(v);
      pool.push_back(v);
    }
    auto results = fleet("m", values);
    compute_fleet_percentiles(results, kNoDirections);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(to_json(results[i].checks[0])["details"]["fleet_percentiles"]["m"].get<double>(),
                compute_percentile(pool[i], pool))
          << "value " << pool[i] << " in round " << round;
    }
  }
}

}  // namespace
}  // namespace corvane::qualification::fleet_test
