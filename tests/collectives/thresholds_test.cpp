/*
 * Pins down the bandwidth limits per GPU type and scope, the environment variable that overrides
 * them, and the verdict derived from both. threshold_for finds a pair of limits, classify compares
 * a bandwidth with it, and finalize_status applies both to a whole report, taking errors and wrong
 * results into account. The variable is shared by all lookups and read anew each time, so a test
 * must set it before the call it is meant to affect.
 */
#include "collectives/thresholds.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/env.hpp"

namespace corvane::collectives::thresholds_test {
namespace {

using testing_support::ScopedEnv;

struct Thresholds : testing::Test {
  ScopedEnv env;
  // An override left in the calling environment would replace the table figures that most tests
  // here expect.
  void SetUp() override { env.unset(kThresholdOverridesVariable); }
  // Takes raw text rather than a JSON value, so malformed input can be tested as well.
  void overrides(const std::string& json) { env.set(kThresholdOverridesVariable, json); }
};

TEST_F(Thresholds, TableFiguresAndBoundaries) {
  struct Case {
    const char* gpu_type;
    const char* scope;
    double busbw;
    std::optional<Threshold> thr;
    const char* verdict;
  };
  // Both limits are inclusive: 320.0 passes and 319.9 warns, 250.0 still warns and 249.9 fails.
  const Case cases[] = {
      {"H100_SXM", "intra", 320.0, Threshold{320.0, 250.0}, "pass"},
      {"H100_SXM", "intra", 319.9, Threshold{320.0, 250.0}, "warn"},
      {"H100_SXM", "intra", 250.0, Threshold{320.0, 250.0}, "warn"},
      {"H100_SXM", "intra", 249.9, Threshold{320.0, 250.0}, "fail"},
      {"H100_SXM", "multi", 150.0, Threshold{150.0, 80.0}, "pass"},
      {"B200", "intra", 699.0, Threshold{700.0, 550.0}, "warn"},
      {"A100_SXM", "multi", 49.0, Threshold{90.0, 50.0}, "fail"},
      {"MI300X", "intra", 350.0, Threshold{350.0, 270.0}, "pass"},
      // No multi-host figures for these types.
      {"H100_PCIE", "multi", 500.0, std::nullopt, "unknown"},
      {"GH200", "multi", 500.0, std::nullopt, "unknown"},
      {"A100_PCIE", "multi", 500.0, std::nullopt, "unknown"},
      {"MI300X", "multi", 500.0, std::nullopt, "unknown"},
      // Tokens and scopes match exactly.
      {"h100_sxm", "intra", 500.0, std::nullopt, "unknown"},
      {"H100", "intra", 500.0, std::nullopt, "unknown"},
      {"", "intra", 500.0, std::nullopt, "unknown"},
      {"H100_SXM", "Intra", 500.0, std::nullopt, "unknown"},
      {"H100_SXM", "cluster", 500.0, std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    const auto thr = threshold_for(c.gpu_type, c.scope);
    EXPECT_EQ(thr, c.thr) << c.gpu_type << ":" << c.scope;
    // Classifies with the pair just looked up, not the expected one, so lookup and verdict are
    // tested as a chain.
    EXPECT_EQ(classify(c.busbw, thr), c.verdict) << c.gpu_type << ":" << c.scope << " " << c.busbw;
  }
  // A missing bandwidth or a missing threshold is enough for "unknown"; neither is treated as
  // zero.
  EXPECT_EQ(classify(std::nullopt, Threshold{1, 1}), "unknown");
  EXPECT_EQ(classify(5.0, std::nullopt), "unknown");
}

TEST_F(Thresholds, OverridesAreReadAtEveryLookup) {
  overrides(
      R"({"H100_SXM:intra": {"pass_min_gbps": 400, "warn_min_gbps": 300}, "L40S:intra": {"pass_min_gbps": "80", "warn_min_gbps": true}, "H100_SXM:Intra": {"pass_min_gbps": 1, "warn_min_gbps": 0.5}})");
  EXPECT_EQ(threshold_for("H100_SXM", "intra"), (Threshold{400.0, 300.0}));
  // An override key names one type and one scope, so the multi figures keep their table values.
  EXPECT_EQ(threshold_for("H100_SXM", "multi"), (Threshold{150.0, 80.0}));
  // Types and scopes without a table entry; text and booleans convert.
  EXPECT_EQ(threshold_for("L40S", "intra"), (Threshold{80.0, 1.0}));
  EXPECT_EQ(threshold_for("H100_SXM", "Intra"), (Threshold{1.0, 0.5}));

  // A change of the variable takes effect at the next lookup.
  overrides(R"({"H100_SXM:intra": {"pass_min_gbps": 500, "warn_min_gbps": 450}})");
  EXPECT_EQ(threshold_for("H100_SXM", "intra"), (Threshold{500.0, 450.0}));
  env.unset(kThresholdOverridesVariable);
  EXPECT_EQ(threshold_for("H100_SXM", "intra"), (Threshold{320.0, 250.0}));
}

TEST_F(Thresholds, UnusableOverridesAreIgnored) {
  // An entry lacking one figure is dropped whole: a pass figure of 400 on its own gives 320/250,
  // not a mix of 400/250. Broken JSON is ignored without an exception.
  for (const char* text : {"", "   \n", "[1, 2]", "42", "null", "not json",
                           "{\"H100_SXM:intra\": ", R"({"H100_SXM:intra": {"pass_min_gbps": 400}})",
                           R"({"H100_SXM:intra": [400, 300]})", R"({"H100_SXM:intra": "400/300"})"}) {
    overrides(text);
    EXPECT_EQ(threshold_for("H100_SXM", "intra"), (Threshold{320.0, 250.0})) << text;
  }
}

TEST_F(Thresholds, OverrideFigureThatIsNoNumberIsAnError) {
  // The second text is faulty only for B200:multi, yet looking up H100_SXM:intra throws. Entries
  // other than the requested one are converted too. A figure that is present but not numeric is an
  // error, whereas a missing one is ignored.
  for (const char* text : {R"({"H100_SXM:intra": {"pass_min_gbps": "fast", "warn_min_gbps": 300}})",
                           R"({"B200:multi": {"pass_min_gbps": 1, "warn_min_gbps": null}})"}) {
    overrides(text);
    EXPECT_THROW(threshold_for("H100_SXM", "intra"), ThresholdOverrideError) << text;
  }
  // finalize_status leaves the report as it was.
  NcclReport report{.gpu_type = "H100_SXM", .results = {{"all_reduce", 8, 400.0, 1, 1, 0}}};
  // The lookup throws before any field is assigned, so the caller does not see a half-updated
  // report.
  EXPECT_THROW(finalize_status(report), ThresholdOverrideError);
  EXPECT_EQ(report.status, "unknown");
  EXPECT_EQ(report.threshold, std::nullopt);
}

TEST_F(Thresholds, WarnFigureAbovePassFigure) {
  // The pass limit is tested first. 100.0 reaches it and passes although it is below the warn
  // figure of 200, and 99.9 misses both. With limits in this order "warn" cannot occur.
  overrides(R"({"X:intra": {"pass_min_gbps": 100, "warn_min_gbps": 200}})");
  const auto thr = threshold_for("X", "intra");
  EXPECT_EQ(classify(100.0, thr), "pass");
  EXPECT_EQ(classify(250.0, thr), "pass");
  EXPECT_EQ(classify(99.9, thr), "fail");
}

TEST_F(Thresholds, FinalizeStatus) {
  const NcclResult fast{"all_reduce", 134217728, 400.0, 220.0, 600.0, 0};
  const NcclResult gather{"all_gather", 134217728, 500.0, 60.0, 600.0, 0};

  // An error and no rows: "error", no lookup.
  NcclReport failed{.gpu_type = "H100_SXM", .error = "nccl-tests binary not found: broadcast_perf"};
  finalize_status(failed);
  EXPECT_EQ(failed.status, "error");
  EXPECT_EQ(failed.threshold, std::nullopt);

  // An error with rows: judged from the rows; the error stays.
  NcclReport partial{.gpu_type = "H100_SXM", .results = {fast}, .error = "all_gather_perf exited 1: x"};
  // The failed all_gather does not hide the all_reduce verdict: 400.0 against 320 passes, and the
  // error text stays beside it.
  finalize_status(partial);
  EXPECT_EQ(partial.status, "pass");
  EXPECT_EQ(partial.threshold, (Threshold{320.0, 250.0}));
  EXPECT_EQ(partial.error, "all_gather_perf exited 1: x");

  // Any wrong result fails, whatever the bandwidth; the threshold is still filled in.
  NcclReport wrong{.gpu_type = "H100_SXM", .results = {fast, {"all_gather", 8, 1, 1, 1, 1}}};
  // The wrong count sits in the all_gather row while all_reduce is clean and fast, so every row is
  // examined, not just those behind the headline.
  finalize_status(wrong);
  EXPECT_EQ(wrong.status, "fail");
  EXPECT_EQ(wrong.threshold, (Threshold{320.0, 250.0}));

  // No all_reduce row: no headline, "unknown", threshold filled in.
  NcclReport no_headline{.gpu_type = "H100_SXM", .results = {gather}};
  // 500.0 would pass if all_gather could stand in for the headline.
  finalize_status(no_headline);
  EXPECT_EQ(no_headline.status, "unknown");
  EXPECT_EQ(no_headline.threshold, (Threshold{320.0, 250.0}));

  // An empty error text is no error: no rows then gives "unknown".
  NcclReport empty{.gpu_type = "H100_SXM", .error = ""};
  finalize_status(empty);
  EXPECT_EQ(empty.status, "unknown");

  // Multi-host scope picks the multi-host table.
  NcclReport multi{.gpu_type = "H100_SXM", .scope = "multi", .results = {{"all_reduce", 8, 100.0, 1, 1, 0}}};
  // 100.0 lies between 80 and 150 and warns; the intra figures would have made it a failure.
  finalize_status(multi);
  EXPECT_EQ(multi.status, "warn");
  EXPECT_EQ(multi.threshold, (Threshold{150.0, 80.0}));
}

}  // namespace
}  // namespace corvane::collectives::thresholds_test
