/*
 * Checks the money estimates attached to check results and monitoring findings. A CostConfig read
 * from the cluster section feeds the estimators, which price one check or finding or return
 * nothing; the summaries then combine those estimates over nodes or findings. Restart costs scale
 * with the hours of a typical run, while straggler costs are a fraction of one 24-hour day. A
 * missing setting reads as 0.0 and makes the estimates that depend on it disappear, whereas a
 * malformed one throws.
 */
#include "display/cost.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace corvane::display::cost_test {
namespace {

using checks::CheckResult;
using checks::NodeTestResult;
using common::Json;

// Rate, GPU count and run hours, in that order. A full run costs 2.5 * 64 * 24 = 3840, and the
// daily amounts below are fractions of the same figure because the run also lasts 24 hours.
const CostConfig kCosts{2.5, 64.0, 24.0};

// The group and summary are fixed, since the expected costs vary with name and status alone.
CheckResult check(const std::string& name, const std::string& status) { return CheckResult{name, "gpu", status, "s"}; }

TEST(CostConfig, ReadsTheClusterSection) {
  struct Case {
    const char* what;
    Json config;
    CostConfig expected;
  };
  // Numbers, numeric text with surrounding spaces or an exponent, and booleans all convert to
  // double. Null, false, empty text and empty containers read as 0.0, the same as an absent key,
  // so none of them is an error.
  const std::vector<Case> cases = {
      {"absent configuration", nullptr, {}},
      {"empty configuration", Json::object(), {}},
      {"no cluster section", {{"slurm", {{"partition", "gpu"}}}}, {}},
      {"null cluster section", {{"cluster", nullptr}}, {}},
      {"numbers are widened",
       {{"cluster", {{"gpu_hourly_rate", 2.5}, {"total_gpu_count", 64}, {"typical_run_hours", 24}}}},
       {2.5, 64.0, 24.0}},
      {"numeric text counts as the number",
       {{"cluster", {{"gpu_hourly_rate", "2.5"}, {"total_gpu_count", " 64 "}, {"typical_run_hours", "1e1"}}}},
       {2.5, 64.0, 10.0}},
      {"false-like values are 0.0",
       {{"cluster", {{"gpu_hourly_rate", 0}, {"total_gpu_count", false}, {"typical_run_hours", ""}}}},
       {}},
      {"null and empty containers are 0.0",
       {{"cluster",
         {{"gpu_hourly_rate", nullptr}, {"total_gpu_count", Json::array()}, {"typical_run_hours", Json::object()}}}},
       {}},
      {"true is 1.0", {{"cluster", {{"typical_run_hours", true}}}}, {0.0, 0.0, 1.0}},
  };
  for (const auto& c : cases) {
    const CostConfig got = cost_config(c.config);
    EXPECT_EQ(got.gpu_hourly_rate, c.expected.gpu_hourly_rate) << c.what;
    EXPECT_EQ(got.total_gpu_count, c.expected.total_gpu_count) << c.what;
    EXPECT_EQ(got.typical_run_hours, c.expected.typical_run_hours) << c.what;
  }
}

TEST(CostConfig, RejectsValuesThatAreNotNumbers) {
  // Only empty containers pass as zero: a list holding 1 is refused. The text "nan" is refused
  // too, which keeps a NaN from spreading through the estimates. Json::array is spelled out
  // because plain braces can be read as an object or a single value.
  const std::vector<Json> bad = {
      {{"cluster", "cheap"}},
      {{"cluster", Json::array({1})}},
      {{"cluster", {{"gpu_hourly_rate", "two"}}}},
      {{"cluster", {{"total_gpu_count", "nan"}}}},
      {{"cluster", {{"typical_run_hours", Json::array({1})}}}},
      Json("not a map"),
  };
  for (const auto& config : bad) EXPECT_THROW(cost_config(config), CostConfigError) << config.dump();
  // The configuration layer's wording, as every reader of the section gives it.
  const std::vector<std::pair<Json, std::string>> texts = {
      {{{"cluster", 5}}, "invalid configuration key cluster: expected a map, got 5"},
      {{{"cluster", {{"gpu_hourly_rate", "two"}}}},
       "invalid configuration key cluster.gpu_hourly_rate: expected a number, got 'two'"},
      {{{"cluster", {{"typical_run_hours", Json::array({1})}}}},
       "invalid configuration key cluster.typical_run_hours: expected a number, got a list"},
  };
  for (const auto& [config, text] : texts) {
    try {
      cost_config(config);
      ADD_FAILURE() << config.dump();
    } catch (const CostConfigError& e) {
      EXPECT_EQ(e.what(), text);
    }
  }
}

TEST(PlainCost, RoundsHalfToEvenAndGroupsDigits) {
  const double inf = std::numeric_limits<double>::infinity();
  // Ties go to the even neighbour: 2.5 gives 2 and 3.5 gives 4, while the next double above 0.5
  // rounds up to 1. Rounding comes before grouping, so 999.5 becomes 1,000. The minus sign follows
  // the dollar sign and survives rounding to zero, as in $-0. Infinities and NaN are printed as
  // words without grouping.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "$0"},
      {2.5, "$2"},
      {3.5, "$4"},
      {999.5, "$1,000"},
      {-1234.5, "$-1,234"},
      {1234567.89, "$1,234,568"},
      {3840.0, "$3,840"},
      {576.0, "$576"},
      {100.0, "$100"},
      {1000.0, "$1,000"},
      {123456.0, "$123,456"},
      {-0.4, "$-0"},
      {0.5000000000000001, "$1"},
      {std::nan(""), "$nan"},
      {inf, "$inf"},
      {-inf, "$-inf"},
  };
  for (const auto& [amount, text] : cases) EXPECT_EQ(plain_cost(amount), text) << amount;
}

TEST(EstimateCheckCost, WorkedExample) {
  EXPECT_EQ(full_run_cost(kCosts), 3840.0);
  struct Case {
    CheckResult check;
    std::optional<CostAnnotation> expected;
  };
  // Check names match with exact case, but statuses in any case, and " FAIL" is not trimmed. Names
  // starting with nccl_ are treated alike, so "nccl_anything_else" is priced too. Daily waste is a
  // share of the 3840 fleet day: 0.15 gives 576 for nvlink_bandwidth, and 0.08 gives 307.2, shown
  // as $307, for host_mem_bw. A status without a price for that check, such as ecc_health with
  // WARN, yields nothing.
  const std::vector<Case> cases = {
      {check("ecc_health", "FAIL"),
       CostAnnotation{"full_run_restart", 3840.0, "Estimated impact: full run restart - $3,840"}},
      {check("nvlink_bandwidth", "WARN"),
       CostAnnotation{"straggler_daily", 576.0, "Estimated impact: straggler waste - ~$576/day across fleet"}},
      {check("nccl_all_reduce", "FAIL"),
       CostAnnotation{"full_run_restart", 3840.0, "Estimated impact: full run restart - $3,840"}},
      {check("nccl_all_reduce", "WARN"),
       CostAnnotation{"straggler_daily", 576.0, "Estimated impact: straggler waste - ~$576/day across fleet"}},
      {check("nccl_anything_else", "fail"),
       CostAnnotation{"full_run_restart", 3840.0, "Estimated impact: full run restart - $3,840"}},
      {check("host_mem_bw", "Warn"), CostAnnotation{"straggler_daily", 2.5 * 64 * 0.08 * 24,
                                                    "Estimated impact: straggler waste - ~$307/day across fleet"}},
      {check("gpu_visibility", "FAIL"),
       CostAnnotation{"full_run_restart", 3840.0, "Estimated impact: full run restart - $3,840"}},
      {check("ECC_HEALTH", "FAIL"), std::nullopt},
      {check("driver_version", "FAIL"), std::nullopt},
      {check("driver_version", "WARN"), std::nullopt},
      {check("ecc_health", "WARN"), std::nullopt},
      {check("ecc_health", "PASS"), std::nullopt},
      {check("nvlink_bandwidth", "SKIP"), std::nullopt},
      {check("ecc_health", " FAIL"), std::nullopt},
      {check("", ""), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = estimate_check_cost(c.check, kCosts);
    // Fatal on a mismatch, so past the next line both optionals hold a value and can be
    // dereferenced.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.check.name << " " << c.check.status;
    if (!got) continue;
    EXPECT_EQ(got->kind, c.expected->kind) << c.check.name;
    // Compared with tolerance because factors such as 0.08 have no exact binary form.
    EXPECT_DOUBLE_EQ(got->amount, c.expected->amount) << c.check.name;
    EXPECT_EQ(got->label, c.expected->label) << c.check.name;
  }
}

TEST(EstimateCost, UnconfiguredOrPartlyConfiguredSettings) {
  const CostConfig none{};
  const CostConfig no_hours{2.5, 64.0, 0.0};
  const CostConfig no_count{2.5, 0.0, 24.0};
  EXPECT_FALSE(estimate_check_cost(check("ecc_health", "FAIL"), none));
  // The GPU count multiplies every amount, so a zero count leaves nothing to report even though
  // rate and hours are set.
  EXPECT_FALSE(estimate_check_cost(check("nvlink_bandwidth", "WARN"), no_count));
  EXPECT_FALSE(estimate_finding_cost({"thermal_warning", "WARN", "s"}, none));
  // Without run hours a restart costs nothing, but a day of degradation still does.
  EXPECT_FALSE(estimate_check_cost(check("ecc_health", "FAIL"), no_hours));
  EXPECT_FALSE(estimate_finding_cost({"xid_critical", "CRITICAL", "s"}, no_hours));
  ASSERT_TRUE(estimate_check_cost(check("nvlink_bandwidth", "WARN"), no_hours));
  // Still 2.5 * 64 * 24 * 0.15 = 576 with zero run hours: the 24 here is the length of a day, not
  // typical_run_hours.
  EXPECT_EQ(estimate_check_cost(check("nvlink_bandwidth", "WARN"), no_hours)->amount, 576.0);
  ASSERT_TRUE(estimate_finding_cost({"thermal_warning", "warn", "s"}, no_hours));
  EXPECT_EQ(estimate_finding_cost({"thermal_warning", "warn", "s"}, no_hours)->amount, 384.0);
  // A negative daily amount has no lower bound; a negative restart is dropped.
  const CostConfig negative{-1.0, 10.0, 24.0};
  EXPECT_FALSE(estimate_check_cost(check("ecc_health", "FAIL"), negative));
  // Works out to -12, and is kept although the restart estimate from the same settings is dropped.
  EXPECT_EQ(estimate_check_cost(check("pcie_link", "WARN"), negative)->amount, -1.0 * 10 * 0.05 * 24);
}

TEST(EstimateFindingCost, SeverityDecides) {
  struct Case {
    FindingView finding;
    std::optional<CostAnnotation> expected;
  };
  // CRITICAL is priced as a restart whatever the event type. WARN needs a known event type in
  // exact case: thermal_warning costs 0.10 of the fleet day, 384, and rank_straggler 0.15, 576. A
  // check name such as ecc_health is not an event type, and FAIL is not priced as a finding
  // severity.
  const std::vector<Case> cases = {
      {{"xid_critical", "CRITICAL", "s"},
       CostAnnotation{"critical_restart", 3840.0, "Without monitoring, could have cost $3,840"}},
      {{"anything", "critical", "s"},
       CostAnnotation{"critical_restart", 3840.0, "Without monitoring, could have cost $3,840"}},
      {{"thermal_warning", "WARN", "s"}, CostAnnotation{"warn_daily", 384.0, "Estimated straggler cost - ~$384/day"}},
      {{"rank_straggler", "WARN", "s"}, CostAnnotation{"warn_daily", 576.0, "Estimated straggler cost - ~$576/day"}},
      {{"thermal_warning", "INFO", "s"}, std::nullopt},
      {{"ecc_health", "WARN", "s"}, std::nullopt},
      {{"Thermal_warning", "WARN", "s"}, std::nullopt},
      {{"ecc_dbe", "FAIL", "s"}, std::nullopt},
      {{"", "", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = estimate_finding_cost(c.finding, kCosts);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.finding.event_type << " " << c.finding.severity;
    if (!got) continue;
    EXPECT_EQ(got->kind, c.expected->kind);
    EXPECT_DOUBLE_EQ(got->amount, c.expected->amount);
    EXPECT_EQ(got->label, c.expected->label);
  }
}

TEST(Summaries, RestartCountsOnceWarningsAddUp) {
  NodeTestResult a;
  a.checks = {check("ecc_health", "FAIL"), check("nvlink_bandwidth", "WARN"), check("gpu_visibility", "PASS")};
  NodeTestResult b;
  b.checks = {check("nccl_all_reduce", "FAIL"), check("driver_version", "FAIL")};
  NodeTestResult empty;
  CostSummary s = summarize_test_costs({a, b, empty}, kCosts);
  // The three priced results are the ecc_health and nccl_all_reduce failures and the
  // nvlink_bandwidth warning. A failed driver_version has no price, so it is not counted as an
  // issue either.
  EXPECT_EQ(s.issues, 3);
  // Two nodes each have a restart failure, yet 3840 enters once, plus 576 for the warning. Adding
  // both restarts would give 8256.
  EXPECT_DOUBLE_EQ(s.avoided_cost, 4416.0);

  NodeTestResult warns;
  warns.checks = {check("nvlink_bandwidth", "WARN"), check("pcie_link", "WARN")};
  s = summarize_test_costs({warns}, kCosts);
  EXPECT_EQ(s.issues, 2);
  // Warnings add up even on one node: 0.15 and 0.05 of 3840.
  EXPECT_DOUBLE_EQ(s.avoided_cost, 576.0 + 192.0);

  s = summarize_test_costs({a, b}, CostConfig{});
  // Issues count estimates, not failures, so unconfigured costs give zero although both nodes have
  // failed checks.
  EXPECT_EQ(s.issues, 0);
  EXPECT_EQ(s.avoided_cost, 0.0);
  s = summarize_test_costs({}, kCosts);
  EXPECT_EQ(s.issues, 0);

  const std::vector<FindingView> findings = {
      {"xid_critical", "CRITICAL", ""}, {"ecc_dbe", "critical", ""}, {"thermal_warning", "WARN", ""},
      {"clock_throttle", "WARN", ""},   {"job_started", "INFO", ""},
  };
  s = summarize_finding_costs(findings, kCosts);
  // Both criticals and both warnings count; job_started with INFO does not.
  EXPECT_EQ(s.issues, 4);
  // The two criticals share one restart of 3840 and each warning adds 384, for 4608 in total.
  EXPECT_DOUBLE_EQ(s.avoided_cost, 3840.0 + 384.0 + 384.0);
  s = summarize_finding_costs({{"xid_critical", "CRITICAL", ""}, {"ecc_dbe", "CRITICAL", ""}}, kCosts);
  EXPECT_EQ(s.issues, 2);
  EXPECT_DOUBLE_EQ(s.avoided_cost, 3840.0);
  s = summarize_finding_costs({}, kCosts);
  EXPECT_EQ(s.issues, 0);
  EXPECT_EQ(s.avoided_cost, 0.0);
}

}  // namespace
}  // namespace corvane::display::cost_test
