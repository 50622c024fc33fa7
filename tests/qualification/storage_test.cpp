/*
 * Stores node test results in a registry kept in a temporary directory and reads them back, both
 * as raw rows of test_runs and as the node records that the registry derives from them. A result
 * is built by hand or from its checks, in some tests ranked against a fleet, and then passed to
 * store_test_results. The expected values come from the result as it stood at that call, so any
 * change to a result has to come before it. The cases also cover a run without checks, an
 * unreachable node and a result that the registry rejects.
 */
#include "qualification/storage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "qualification/fleet.hpp"
#include "qualification/node_run.hpp"
#include "registry/registry.hpp"
#include "support/tempdir.hpp"

namespace corvane::qualification::storage_test {
namespace {

using common::Json;

// Members are built in declaration order and destroyed in reverse, so dir has to stay above reg,
// whose database path is taken from it.
struct StorageTest : testing::Test {
  testing_support::TempDir dir{"corvane-storage"};
  registry::TrustRegistry reg{dir.path() / "trust.db"};

  // Reads the run back through a connection of its own. The row count is an EXPECT because gtest's
  // ASSERT macros cannot be used in a function that returns a value.
  registry::Row only_run() {
    auto rows = reg.connect().execute("SELECT * FROM test_runs").fetchall();
    EXPECT_EQ(rows.size(), 1u);
    return rows.at(0);
  }
};

TEST_F(StorageTest, RecordsOneRunWithSummaryAndMetricsAsHeld) {
  CheckResult c{"gpu_visibility", "gpu", "PASS", "All 8 GPUs visible"};
  NodeTestResult r{"gpu-01", "QUICK", "PASS", "2026-12-17T10:00:00.000001+00:00", "2026-12-17T10:01:00+00:00", {c}, {}};
  r.metrics = {{"min_percentile", 50.0},
               {"avg_percentile", 50.0},
               {"checks", Json::array({to_json(c)})},
               {"gpu_profile", "h100"},
               {"gpu_profile_summary", "H100 80GB"}};
  r.gpu_type = "NVIDIA H100 80GB HBM3";
  r.gpu_profile = "h100";
  // The fleet pass rewrote the status after the run.
  r.status = "WARN";
  // Only the live check changes here. The copy made by to_json(c) inside r.metrics still says
  // PASS, and the stored metrics are expected to keep it that way.
  r.checks[0].status = "WARN";
  store_test_results(reg, r);

  auto row = only_run();
  EXPECT_EQ(row.text("node_id"), "gpu-01");
  EXPECT_EQ(row.text("mode"), "QUICK");  // passed as held, not normalised
  EXPECT_EQ(row.text("status"), "WARN");
  EXPECT_EQ(row.text("started_at"), "2026-12-17T10:00:00.000001+00:00");
  EXPECT_EQ(row.text("finished_at"), "2026-12-17T10:01:00+00:00");
  EXPECT_EQ(row.text("gpu_type"), "NVIDIA H100 80GB HBM3");
  EXPECT_EQ(
      common::parse_json(*row.text("summary_json")),
      (Json{
          {"node_id", "gpu-01"}, {"status", "WARN"}, {"mode", "QUICK"}, {"check_count", 1}, {"gpu_profile", "h100"}}));
  EXPECT_EQ(common::parse_json(*row.text("metrics_json")), r.metrics);

  // No node was registered beforehand, so storing the run is also what makes gpu-01 appear in the
  // list.
  auto node = reg.list_nodes().at(0);
  EXPECT_EQ(node.latest_metrics, r.metrics);
  EXPECT_EQ(node.gpu_type, "NVIDIA H100 80GB HBM3");
  EXPECT_EQ(node.total_test_runs, 1);
}

// The stored metrics of a ranked node hold each check's fleet percentiles in its map form, as the
// check's details hold them.
TEST_F(StorageTest, RankedRunIsRecordedWithItsFleetPercentiles) {
  std::vector<NodeTestResult> fleet;
  for (int bw : {10, 20}) {
    NodeTestResult r{"gpu-" + std::to_string(bw), "quick", "PASS", "2026-12-17T10:00:00+00:00",
                     "2026-12-17T10:01:00+00:00"};
    CheckResult c{"bandwidth", "gpu", "PASS", "measured"};
    c.details = {{"metrics", {{"bw", bw}, {"mode", "auto"}}}, {"per_gpu", Json::array({bw})}};
    r.checks = {c};
    // The metrics are built before the fleet is ranked, so the percentiles expected in the stored
    // text can only get there through the two calls after the loop.
    r.metrics = metrics_from_checks(r.checks);
    fleet.push_back(std::move(r));
  }
  compute_fleet_percentiles(fleet);
  // Storing just the first node, the one with bw 10, keeps only_run valid.
  store_test_results(reg, fleet[0]);
  const Json stored = common::parse_json(*only_run().text("metrics_json"));
  // With values 10 and 20, the lower one is expected at 25.0, which fits a mid-rank: none below
  // plus half of itself, out of two. The text metric "mode" gets no percentile, so bw alone sets
  // both the minimum and the average.
  const Json check = {{"name", "bandwidth"},
                      {"stage", "gpu"},
                      {"status", "PASS"},
                      {"summary", "measured"},
                      {"value", ""},
                      {"percentile", 25.0},
                      {"details",
                       {{"metrics", {{"bw", 10}, {"mode", "auto"}}},
                        {"per_gpu", Json::array({10})},
                        {"fleet_percentiles", {{"bw", 25.0}}}}}};
  // Comparing the written texts is stricter than comparing values, since a different key order
  // fails too.
  EXPECT_EQ(common::dumps(stored),
            common::dumps(Json{{"min_percentile", 25.0}, {"avg_percentile", 25.0}, {"checks", Json::array({check})}}));
}

// The metrics text is written from the result as it holds them: the row and the node's latest
// metrics hold exactly the text of recorded_metrics, and a run that only says that its node could
// not be reached is still told apart (it moves neither the run count nor the latest metrics).
TEST_F(StorageTest, StoredMetricsAreTheTextOfTheRecordedMetrics) {
  std::vector<NodeTestResult> fleet;
  for (int bw : {10, 20, 30}) {
    NodeTestResult r{"gpu-" + std::to_string(bw), "quick", "PASS", "2026-12-17T10:00:00+00:00",
                     "2026-12-17T10:01:00+00:00"};
    CheckResult a{"bandwidth", "gpu", "PASS", "measured"};
    // The NaN puts a value that cannot be ranked normally next to a usable one. It is also a
    // reason to compare texts below, as a NaN never equals itself.
    a.details = {{"metrics", {{"bw", bw}, {"lat", std::numeric_limits<double>::quiet_NaN()}}}};
    CheckResult b{"temperature", "gpu", "PASS", "measured"};
    // The temperatures run 90, 80, 70 while bw rises, so the two checks order the nodes in
    // opposite ways. This check also starts out with a fleet_percentiles entry, before any ranking
    // has taken place.
    b.details = {{"metrics", {{"temp_c", 100 - bw}}}, {"fleet_percentiles", {{"temp_c", 1.0}}}};
    r.checks = {a, b};
    r.metrics = metrics_from_checks(r.checks);
    fleet.push_back(std::move(r));
  }
  compute_fleet_percentiles(fleet);
  NodeTestResult unreachable{"gpu-99", "quick", "SKIP", "2026-12-17T10:00:00+00:00", "2026-12-17T10:01:00+00:00"};
  unreachable.checks = {CheckResult{"node_access", "system", "SKIP", "gpu-99 could not be reached"}};
  unreachable.metrics = metrics_from_checks(unreachable.checks);
  // Added after the ranking, so this node has no influence on the percentiles of the other three.
  fleet.push_back(unreachable);
  for (const auto& r : fleet) store_test_results(reg, r);

  // Ordering by id returns the rows in the order they were stored, which lets row i be matched
  // with fleet[i]. The unreachable node has a row here as well, although its run count stays at 0.
  const auto rows = reg.connect().execute("SELECT node_id, metrics_json FROM test_runs ORDER BY id").fetchall();
  ASSERT_EQ(rows.size(), fleet.size());
  for (std::size_t i = 0; i < fleet.size(); ++i) {
    const std::string want = common::dumps(recorded_metrics(fleet[i]), registry::kStoredJsonLayout);
    EXPECT_EQ(*rows[i].text("metrics_json"), want) << fleet[i].node_id;
    EXPECT_EQ(stored_metrics_text(fleet[i]), want) << fleet[i].node_id;
  }
  for (const auto& node : reg.list_nodes()) {
    if (node.node_id == "gpu-99") {
      EXPECT_EQ(node.total_test_runs, 0);
      continue;
    }
    EXPECT_EQ(node.total_test_runs, 1) << node.node_id;
    // Nodes are matched by id, so the order of list_nodes does not matter. Dereferencing the
    // result of find_if relies on every listed node having been stored from fleet.
    const auto& held =
        *std::find_if(fleet.begin(), fleet.end(), [&](const auto& r) { return r.node_id == node.node_id; });
    EXPECT_EQ(common::dumps(node.latest_metrics, registry::kStoredJsonLayout),
              common::dumps(recorded_metrics(held), registry::kStoredJsonLayout));
  }
}

TEST_F(StorageTest, RunWithoutChecksHasCheckCountZero) {
  NodeTestResult r{"gpu-02",
                   "full",
                   "PASS",
                   "2026-12-17T10:00:00+00:00",
                   "2026-12-17T10:00:01+00:00",
                   {},
                   {{"min_percentile", 50.0}, {"avg_percentile", 50.0}, {"checks", Json::array()}}};
  store_test_results(reg, r);
  auto summary = common::parse_json(*only_run().text("summary_json"));
  EXPECT_EQ(summary["check_count"], 0);
  // Neither the result nor its metrics names a profile here, and the summary then says "generic".
  EXPECT_EQ(summary["gpu_profile"], "generic");
}

TEST_F(StorageTest, RegistryErrorsReachTheCaller) {
  NodeTestResult r{"", "full", "PASS", "2026-12-17T10:00:00+00:00", "2026-12-17T10:00:01+00:00", {}, {}};
  EXPECT_THROW(store_test_results(reg, r), registry::ValidationError);
  // The rejected run must leave no row behind, so an error is not followed by a partial record.
  EXPECT_TRUE(reg.connect().execute("SELECT * FROM test_runs").fetchall().empty());
}

}  // namespace
}  // namespace corvane::qualification::storage_test
