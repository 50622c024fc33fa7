/*
 * Runs run_burnin on three fake checks and compares cycle counts, progress calls, the final
 * stability verdict and the errors for bad input with values written out by hand. SetUp registers
 * the fakes with lambdas that read the fixture's fields when a check runs, so a test sets statuses
 * and percentiles before it calls burn. burn passes in the progress callback, registry and
 * inventory, and the callback appends to calls. calls and cycle_runs keep growing over burns, so
 * tests that burn in a loop reset what they compare.
 */
#include "qualification/burnin.hpp"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "checks/base/base.hpp"
#include "environment/config.hpp"
#include "environment/duration.hpp"
#include "qualification/node_exec.hpp"

namespace corvane::qualification::burnin_test {
namespace {

using common::Json;
using Call = std::tuple<std::string, int, int, std::string, std::string, std::string>;  // no node id

struct Burnin : testing::Test {
  checks::CheckRegistry registry;
  std::vector<Call> calls;
  int cycle_runs = 0;
  // Percentile the first check of cycle n reports (absent: none); statuses of each cycle's checks.
  std::vector<std::optional<double>> percentiles;
  std::vector<std::string> statuses = {"PASS", "PASS", "PASS"};

  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      // The priority equals the index, which fixes the order probe0, probe1, probe2 that the
      // progress and order tests expect.
      checks::check(registry, "probe" + std::to_string(i), {.stage = "gpu", .runlevels = {"full"}, .priority = i},
                    [this, i](const checks::CheckContext&) {
                      // Only probe0 counts, so three checks in a cycle add one. It counts before
                      // the percentile lookup below, which is why cycle 1 reads index 0.
                      if (i == 0) ++cycle_runs;
                      CheckResult r{"probe" + std::to_string(i), "gpu", statuses[i], "s"};
                      if (i == 0 && cycle_runs <= static_cast<int>(percentiles.size())) {
                        r.percentile = percentiles[cycle_runs - 1];
                      }
                      return checks::CheckOutcome{r};
                    });
    }
    // Registered for the quick level only. A burn-in cycle that chose it would hit the throw and
    // upset the expected counts of three checks per cycle.
    checks::check(registry, "quick_only", {.stage = "gpu", .runlevels = {"quick"}},
                  [](const checks::CheckContext&) -> checks::CheckOutcome { throw std::logic_error("not in full"); });
  }

  // The threshold is taken as Json, not double, so that tests can also put text, null or an array
  // in its place.
  static Json config(Json threshold) {
    return {{"cluster", Json::object()}, {"test", {{"burnin", {{"perf_stability_threshold", threshold}}}}}};
  }

  NodeTestResult burn(const std::string& duration, const Json& cfg = config(1.0)) {
    return run_burnin(
        "localhost", cfg, "/ckpt", duration,
        {.progress_callback =
             [this](const std::string&, const std::string& mode, int i, int n, const std::string& name,
                    const std::string& status,
                    const std::string& summary) { calls.emplace_back(mode, i, n, name, status, summary); },
         .registry = registry,
         .inventory = [](const std::string&, const environment::ConfigView&) { return NodeInventory{}; }});
  }
};

TEST_F(Burnin, CycleCountFollowsDuration) {
  struct Case {
    std::string duration;
    int cycles;
  };
  // The rows fit half the seconds rounded down and held between 1 and 5: 3s gives 1, 9s gives 4,
  // and 1h stops at 5.
  for (const auto& c : std::vector<Case>{{"0s", 1}, {"3s", 1}, {"4s", 2}, {"9s", 4}, {"10s", 5}, {"1h", 5}}) {
    calls.clear();
    cycle_runs = 0;
    auto r = burn(c.duration);
    EXPECT_EQ(cycle_runs, c.cycles) << c.duration;
    // Three results per cycle plus one verdict, so 4s with two cycles gives 7.
    EXPECT_EQ(r.checks.size(), static_cast<size_t>(3 * c.cycles + 1)) << c.duration;
    // A cycle makes two calls of its own and two for each of its three checks, 8 in all. The
    // verdict adds no call.
    EXPECT_EQ(calls.size(), static_cast<size_t>(c.cycles * (2 + 6))) << c.duration;
  }
  EXPECT_EQ(burnin_cycles(-5), 1);
}

TEST_F(Burnin, ProgressInterleavesCyclesAndChecks) {
  // One WARN among passing checks must show up as the status of the whole cycle.
  statuses = {"PASS", "WARN", "PASS"};
  burn("5s");  // two cycles
  std::vector<Call> expected;
  for (int n = 1; n <= 2; ++n) {
    const std::string cycle = "cycle_" + std::to_string(n);
    expected.emplace_back("burnin", n, 2, cycle, "START", "starting full qualification cycle");
    for (int i = 1; i <= 3; ++i) {
      const std::string name = "probe" + std::to_string(i - 1);
      expected.emplace_back("full", i, 3, name, "START", "");
      expected.emplace_back("full", i, 3, name, statuses[i - 1], "s");
    }
    expected.emplace_back("burnin", n, 2, cycle, "WARN", "full qualification cycle complete");
  }
  EXPECT_EQ(calls, expected);
}

TEST_F(Burnin, StabilityVerdict) {
  struct Case {
    std::string label;
    std::string duration;
    std::vector<std::optional<double>> percentiles;  // of each cycle's first check
    double threshold;
    std::string status;
    std::string value;
    double percentile;
  };
  // The value is the last reported percentile divided by the first: 25 / 50 gives 0.500. With
  // nothing reported, or a first value of 0, the ratio is 1.000. The verdict's own percentile is
  // the last one held between 1 and 99, but the ratio uses the raw number: 0.5 / 50 gives 0.010,
  // not 0.020. In the last row 29.99 / 30 is 0.99967, which passes a threshold of 1.0 only because
  // it is rounded to 1.000 first.
  const std::vector<Case> cases = {
      {"one cycle, threshold 1.0", "1s", {}, 1.0, "PASS", "1.000", 50.0},
      {"one cycle, threshold 1.05", "1s", {}, 1.05, "FAIL", "1.000", 50.0},
      {"halved", "4s", {50.0, 25.0}, 0.9, "FAIL", "0.500", 25.0},
      {"first zero", "4s", {0.0, 30.0}, 0.9, "PASS", "1.000", 30.0},
      {"fail clamps to 1", "4s", {50.0, 0.5}, 0.9, "FAIL", "0.010", 1.0},
      {"pass clamps to 99", "4s", {100.0, 100.0}, 1.0, "PASS", "1.000", 99.0},
      {"rounded ratio", "6s", {30.0, std::nullopt, 29.99}, 1.0, "PASS", "1.000", 29.99},
  };
  for (const auto& c : cases) {
    percentiles = c.percentiles;
    // probe0 indexes percentiles by this counter, so without the reset later cases would read past
    // their own values.
    cycle_runs = 0;
    auto r = burn(c.duration, config(c.threshold));
    const auto& v = r.checks.back();
    SCOPED_TRACE(c.label);
    EXPECT_EQ(v.name, "burnin_stability");
    EXPECT_EQ(v.stage, "training");
    EXPECT_EQ(v.status, c.status);
    EXPECT_EQ(v.summary, c.status == "FAIL" ? kBurninDegraded : kBurninStable);
    EXPECT_EQ(v.value, c.value);
    EXPECT_EQ(v.percentile, c.percentile);
    EXPECT_EQ(v.details, Json::object());
    // All three probes pass here, so the verdict alone decides the status of the run.
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.mode, "burnin");
    EXPECT_EQ(r.node_id, "localhost");
    EXPECT_EQ(r.gpu_profile, "generic");
    EXPECT_FALSE(r.metrics.contains("gpu_profile"));
    EXPECT_EQ(r.metrics["checks"].size(), r.checks.size());
    EXPECT_LE(r.started_at, r.finished_at);
  }
}

TEST_F(Burnin, CheckOrderAndFailedCycle) {
  statuses = {"PASS", "FAIL", "PASS"};
  auto r = burn("6s");  // three cycles of three checks
  ASSERT_EQ(r.checks.size(), 10u);
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(r.checks[i].name, "probe" + std::to_string(i % 3));
  // The verdict judges percentiles and not statuses, so it still passes although probe1 failed in
  // each cycle.
  EXPECT_EQ(r.checks.back().status, "PASS");
  EXPECT_EQ(r.status, "FAIL");  // a failed check of any cycle fails the burn-in
}

TEST_F(Burnin, BadInputStopsBeforeTheFirstCycle) {
  // The three objects stop one level deeper each time: no test section, no burnin section, no
  // threshold key.
  Json no_test = {{"cluster", Json::object()}};
  Json no_burnin = {{"cluster", Json::object()}, {"test", {{"quick", Json::object()}}}};
  Json no_key = {{"cluster", Json::object()}, {"test", {{"burnin", Json::object()}}}};
  for (const Json& cfg :
       {no_test, no_burnin, no_key, config("abc"), config(nullptr), config("nan"), config(Json::array())}) {
    EXPECT_THROW(burn("1h", cfg), environment::ConfigError) << cfg.dump();
  }
  EXPECT_THROW(burn("soon"), environment::DurationError);
  EXPECT_THROW(burn(""), environment::DurationError);
  // Checked after all the bad inputs together: a single cycle started by one of them would leave a
  // count or a progress call behind.
  EXPECT_EQ(cycle_runs, 0);
  EXPECT_TRUE(calls.empty());
  // Numeric text is accepted.
  EXPECT_EQ(burn("1s", config("0.95")).checks.back().status, "PASS");
}

}  // namespace
}  // namespace corvane::qualification::burnin_test
