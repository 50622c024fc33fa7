#include "checks/results/results.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "common/json_into.hpp"

namespace corvane::checks::results_test {
namespace {

TEST(CheckPriority, RanksOnlyExactUpperCaseWords) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"FAIL", 3}, {"WARN", 2}, {"PASS", 1}, {"SKIP", 0}, {"fail", 0}, {"", 0}, {"START", 0}, {"FAIL ", 0},
  };
  for (const auto& [word, rank] : cases) EXPECT_EQ(check_priority(word), rank) << '"' << word << '"';
}

TEST(CheckResult, DefaultsAndDistinctDetails) {
  CheckResult a{"gpu_visibility", "gpu", "PASS", "All GPUs visible"};
  CheckResult b{"driver_version", "gpu", "WARN", "Old driver"};
  EXPECT_EQ(a.value, "");
  EXPECT_FALSE(a.percentile.has_value());
  EXPECT_TRUE(a.details.is_object());
  EXPECT_TRUE(a.details.empty());
  a.details["metrics"] = {{"x", 1}};
  EXPECT_TRUE(b.details.empty());

  NodeTestResult r{"n1", "quick", "PASS", "t0", "t1", {a, b}, common::Json::object()};
  EXPECT_EQ(r.gpu_type, "UNKNOWN");
  EXPECT_EQ(r.gpu_profile, "generic");
  EXPECT_EQ(r.gpu_profile_summary, "");
}

TEST(CheckResult, MapFormHasSevenKeysInOrderAndCopiesDetails) {
  CheckResult c{"nic_link", "system", "FAIL", "Link down", "mlx5_0"};
  c.details["metrics"] = {{"temp_c", std::numeric_limits<double>::quiet_NaN()}};
  common::Json m = to_json(c);
  std::vector<std::string> keys;
  for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "stage", "status", "summary", "value", "percentile", "details"}));
  EXPECT_TRUE(m["percentile"].is_null());
  EXPECT_EQ(m["value"], "mlx5_0");
  // A deep copy: later changes to the record do not reach the map.
  c.details["metrics"]["temp_c"] = 1.0;
  EXPECT_TRUE(std::isnan(m["details"]["metrics"]["temp_c"].get<double>()));
  // NaN survives the JSON text form the registry stores.
  EXPECT_EQ(common::dumps(m["details"]), R"({"metrics": {"temp_c": NaN}})");

  c.percentile = 12.5;
  EXPECT_EQ(to_json(c)["percentile"], 12.5);
}

// Checks whose percentiles the fleet pass left unwritten in a shared table, with every form of
// details the writing meets: none held yet, a map of them to merge over (in place, then the new
// ones), a value that is no map, details that are no map, a metric ranked twice, no percentiles.
struct Unwritten {
  std::shared_ptr<FleetPercentileTable> table = std::make_shared<FleetPercentileTable>();
  NodeTestResult result{"gpu-07", "quick", "WARN", "2026-12-17T10:00:00+00:00", "2026-12-17T10:01:00+00:00"};

  CheckResult& add(common::Json details, std::vector<std::pair<std::uint32_t, double>> ranked) {
    CheckResult c{"check_" + std::to_string(result.checks.size()), "gpu", "PASS", "measured \xC3\xA9\x01", "3/8"};
    c.details = std::move(details);
    c.percentile = ranked.empty() ? std::nullopt : std::optional<double>(ranked.front().second);
    c.unwritten_percentiles = {.table = table,
                               .first = static_cast<std::uint32_t>(table->metric.size()),
                               .count = static_cast<std::uint32_t>(ranked.size())};
    for (const auto& [metric, percentile] : ranked) {
      table->metric.push_back(metric);
      table->percentile.push_back(percentile);
    }
    result.checks.push_back(std::move(c));
    return result.checks.back();
  }

  Unwritten() {
    table->names = {"bw", "temp_c", "lat"};
    const common::Json nan = std::numeric_limits<double>::quiet_NaN();
    add({{"metrics", {{"bw", 10}, {"temp_c", nan}}}, {"per_gpu", {1, 2}}}, {{0, 25.0}, {1, 0.0}});
    add({{"fleet_percentiles", {{"lat", 1.0}, {"old", 3.5}, {"bw", 2.0}}}, {"metrics", {{"bw", 1}, {"temp_c", 2}}}},
        {{1, 62.5}, {0, 50.0}});
    add({{"metrics", {{"lat", 4}}}, {"fleet_percentiles", "stale"}, {"after", common::Json::object()}}, {{2, 87.5}});
    add(common::Json::array({1, "x"}), {{0, 12.5}});
    add({{"metrics", {{"lat", 4}, {"bw", 3}}}}, {{2, 10.0}, {0, 20.0}, {2, 30.0}});
    add({{"metrics", {{"mode", "auto"}}}}, {});
    add(common::Json::object(), {{1, 100.0}});
    for (const auto& c : result.checks) {
      CheckResult held = c;
      held.unwritten_percentiles = {};
      result.metrics["checks"].push_back(to_json(held));
    }
    result.metrics["gpu_profile"] = "h100";
    result.metrics_miss_percentiles = true;
  }
};

// Writing a result straight from what it holds gives the text of its map form and of its recorded
// metrics, byte for byte, in every layout and at any level.
TEST(DumpInto, WritesTheTextOfTheMapFormsWithTheUnwrittenPercentiles) {
  std::vector<std::pair<std::string, NodeTestResult>> cases;
  cases.emplace_back("as ranked", Unwritten().result);
  {
    NodeTestResult written = Unwritten().result;
    write_fleet_percentiles(written);
    cases.emplace_back("percentiles written", std::move(written));
  }
  {
    NodeTestResult odd = Unwritten().result;
    odd.metrics["checks"].erase(0);  // forms that no longer match the checks are kept as they are
    cases.emplace_back("forms of other checks", std::move(odd));
  }
  {
    NodeTestResult odd = Unwritten().result;
    odd.metrics["checks"][2] = "no map";
    odd.metrics["checks"][4].erase("details");
    cases.emplace_back("forms without details", std::move(odd));
  }
  {
    NodeTestResult odd = Unwritten().result;
    odd.metrics = common::Json::array({1});
    cases.emplace_back("metrics no map", std::move(odd));
  }
  {
    NodeTestResult held = Unwritten().result;
    held.metrics_miss_percentiles = false;  // the forms are left as they stand
    cases.emplace_back("forms written", std::move(held));
  }
  cases.emplace_back("no checks", NodeTestResult{"gpu-08", "full", "PASS", "t0", "t1"});
  const std::vector<common::DumpOptions> layouts = {
      {}, common::kOutputLayout, {.indent = 0, .ensure_ascii = false}, {.compact = true}, {.sort_keys = true}};
  for (const auto& [name, result] : cases) {
    for (const auto& layout : layouts) {
      for (int level : {0, 2}) {
        std::string want = "<";
        common::dump_into(want, to_json(result), layout, level);
        std::string out = "<";
        dump_into(out, result, layout, level);
        EXPECT_EQ(out, want) << name << ", indent " << layout.indent << ", level " << level;
        want = "<";
        common::dump_into(want, recorded_metrics(result), layout, level);
        out = "<";
        dump_recorded_metrics_into(out, result, layout, level);
        EXPECT_EQ(out, want) << name << ", indent " << layout.indent << ", level " << level;
      }
    }
  }
  // What the percentiles were written as, for one check: merged in place, the new ones after.
  const common::Json merged = to_json(Unwritten().result.checks[1])["details"]["fleet_percentiles"];
  EXPECT_EQ(common::dumps(merged), R"({"lat": 1.0, "old": 3.5, "bw": 50.0, "temp_c": 62.5})");

  // Enough results for a text of several megabytes, which is written a piece at a time.
  std::vector<NodeTestResult> results;
  for (int copy = 0; copy < 200; ++copy) {
    for (auto& [name, result] : cases) results.push_back(result);
  }
  for (std::size_t n : {std::size_t{0}, std::size_t{1}, cases.size(), results.size()}) {
    common::Json list = common::Json::array();
    for (std::size_t i = 0; i < n; ++i) list.push_back(to_json(results[i]));
    std::ostringstream out;
    write_output_json(out, {results.begin(), results.begin() + static_cast<std::ptrdiff_t>(n)});
    ASSERT_EQ(out.str(), common::output_json(list)) << n << " results";
  }
}

TEST(NowIso, UtcWithMicrosecondsOrWholeSeconds) {
  for (int i = 0; i < 50; ++i) {
    std::string t = now_iso();
    ASSERT_GE(t.size(), 25u) << t;
    EXPECT_EQ(t.substr(t.size() - 6), "+00:00") << t;
    EXPECT_EQ(t[10], 'T') << t;
    std::string clock = t.substr(11, t.size() - 11 - 6);
    if (clock.size() == 8) continue;  // exact second: no fraction
    ASSERT_EQ(clock.size(), 15u) << t;
    EXPECT_EQ(clock[8], '.') << t;
    for (char ch : clock.substr(9)) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(ch))) << t;
  }
}

}  // namespace
}  // namespace corvane::checks::results_test
