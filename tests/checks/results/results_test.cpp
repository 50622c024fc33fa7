#include "checks/results/results.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <limits>

#include "common/json.hpp"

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
