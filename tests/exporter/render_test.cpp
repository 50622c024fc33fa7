// The whole exposition: fixed fleet lines, node and check families, configuration labels,
// recovery and monitoring families, and what fails a render.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "exporter_fixture.hpp"

namespace corvane::exporter::render_test {
namespace {

// Checks the text render_prometheus returns, either whole or by the lines that samples_of,
// lines_of and has_family pick out of it. Input comes by two routes: RegistryFile records runs,
// recoveries and events in a real registry, while FakeSource is handed node rows and a summary as
// JSON, which lets a test feed odd value kinds and count the calls made. Each test builds its own
// source, so tests share nothing but the constant below. That constant is six families of three
// lines (HELP, TYPE, sample), all zero, and has no adverse-rate family, since that one needs a
// node total.
const char* const kFleetLines =
    "# HELP corvane_fleet_total_nodes Total nodes in the registry.\n"
    "# TYPE corvane_fleet_total_nodes gauge\n"
    "corvane_fleet_total_nodes 0\n"
    "# HELP corvane_fleet_ok_nodes Nodes currently in 'ok' status.\n"
    "# TYPE corvane_fleet_ok_nodes gauge\n"
    "corvane_fleet_ok_nodes 0\n"
    "# HELP corvane_fleet_suspect_nodes Nodes currently in 'suspect' status.\n"
    "# TYPE corvane_fleet_suspect_nodes gauge\n"
    "corvane_fleet_suspect_nodes 0\n"
    "# HELP corvane_fleet_quarantine_nodes Nodes currently in 'quarantine' status.\n"
    "# TYPE corvane_fleet_quarantine_nodes gauge\n"
    "corvane_fleet_quarantine_nodes 0\n"
    "# HELP corvane_fleet_rma_nodes Nodes pending RMA replacement.\n"
    "# TYPE corvane_fleet_rma_nodes gauge\n"
    "corvane_fleet_rma_nodes 0\n"
    "# HELP corvane_fleet_average_trust_score Mean trust score across all nodes.\n"
    "# TYPE corvane_fleet_average_trust_score gauge\n"
    "corvane_fleet_average_trust_score 0\n";

// With no nodes, no recoveries and no events, the families for them must leave out even their HELP
// and TYPE lines. Comparing the full text catches a stray header that a search for samples would
// miss.
TEST(RenderPrometheus, FreshRegistryGivesExactlyTheEighteenFleetLines) {
  RegistryFile r;
  // A null configuration and an empty map both mean that nothing is configured, so both must give
  // the same text. Other kinds that are not maps are refused, as a later test checks.
  EXPECT_EQ(render_prometheus(r.reg, Json()), kFleetLines);
  EXPECT_EQ(render_prometheus(r.reg, Json::object()), kFleetLines);
}

// A node whose latest qualification failed is out of jobs (exclude-list); the endpoint shows it
// in the same status the listings do, and back to "ok" once a later run passes.
TEST(RenderPrometheus, AFailedQualificationShowsAsSuspectUntilALaterPass) {
  RegistryFile r;
  // Records one run whose single check has the same status as the run itself. Start and finish
  // share one timestamp, so the time passed in decides which run is the later one.
  const auto run = [&](const char* status, const char* at) {
    r.reg.record_test_run(
        {.node_id = "gpu-1",
         .mode = "quick",
         .status = status,
         .started_at = at,
         .finished_at = at,
         .metrics = Json{{"checks", Json::array({{{"name", "idle_temperature"}, {"status", status}}})}}});
  };
  // The failure has to be recorded first and carry the earlier time: the PASS an hour later is
  // what clears it.
  run("FAIL", "2026-12-18T08:00:00+00:00");
  std::string text = render_prometheus(r.reg, Json::object());
  // The whole vector is compared, so this also proves that the node has a single status sample. A
  // leftover status="ok" line beside the suspect one would fail here.
  EXPECT_EQ(samples_of(text, "corvane_node_status"),
            std::vector<std::string>{"corvane_node_status{node_id=\"gpu-1\",status=\"suspect\"} 1"});
  EXPECT_EQ(samples_of(text, "corvane_fleet_suspect_nodes"), std::vector<std::string>{"corvane_fleet_suspect_nodes 1"});
  // The registry's own list of failed nodes must agree with the rendered status. If the two
  // drifted apart, a node could be kept out of jobs while the endpoint showed it as ok.
  EXPECT_EQ(r.reg.nodes_failed_since_pass(), std::vector<std::string>{"gpu-1"});
  run("PASS", "2026-12-18T09:00:00+00:00");
  text = render_prometheus(r.reg, Json::object());
  EXPECT_EQ(samples_of(text, "corvane_node_status"),
            std::vector<std::string>{"corvane_node_status{node_id=\"gpu-1\",status=\"ok\"} 1"});
  EXPECT_TRUE(r.reg.nodes_failed_since_pass().empty());
}

// The row holds node_id and nothing else, so what follows is the fallback for each missing field:
// gpu_type becomes UNKNOWN, provider, scheduler and cluster become empty labels, status becomes ok
// and the numbers become 0.
TEST(RenderPrometheus, NodeWithOnlyAnIdTakesEveryFallback) {
  FakeSource source;
  source.nodes = Json::array({Json{{"node_id", "gpu-7"}}});
  // Full text again, which fixes the order of families and of labels: the five node families come
  // first, then the fleet lines. Renaming, reordering or adding a label changes the identity of a
  // Prometheus series, so such an edit should fail here.
  const std::string expected =
      "# HELP corvane_node_trust_score Per-node trust score (0.0 = no trust, 1.0 = full trust).\n"
      "# TYPE corvane_node_trust_score gauge\n"
      "corvane_node_trust_score{node_id=\"gpu-7\",gpu_type=\"UNKNOWN\",provider=\"\",scheduler=\"\",cluster=\"\","
      "status=\"ok\"} 0\n"
      "# HELP corvane_node_faults_total Cumulative faults attributed to the node.\n"
      "# TYPE corvane_node_faults_total counter\n"
      "corvane_node_faults_total{node_id=\"gpu-7\",gpu_type=\"UNKNOWN\",provider=\"\",scheduler=\"\",cluster=\"\"} 0\n"
      "# HELP corvane_node_test_runs_total Total qualification test runs recorded for the node.\n"
      "# TYPE corvane_node_test_runs_total counter\n"
      "corvane_node_test_runs_total{node_id=\"gpu-7\"} 0\n"
      "# HELP corvane_node_job_runs_total Total monitored training job runs that touched the node.\n"
      "# TYPE corvane_node_job_runs_total counter\n"
      "corvane_node_job_runs_total{node_id=\"gpu-7\"} 0\n"
      "# HELP corvane_node_status Node lifecycle state encoded as a label; value is always 1.\n"
      "# TYPE corvane_node_status gauge\n"
      "corvane_node_status{node_id=\"gpu-7\",status=\"ok\"} 1\n" +
      std::string(kFleetLines);
  // The summary is left as FakeSource starts it, and the fleet lines still come out as zeros. The
  // fleet numbers are taken from the summary and not counted from the rows: one node is listed,
  // yet total_nodes reads 0.
  EXPECT_EQ(render_prometheus(source, Json()), expected);
  // Each registry read happens once per render, the aggregates' connections once each.
  EXPECT_EQ(source.list_calls, 1);
  EXPECT_EQ(source.summary_calls, 1);
  EXPECT_EQ(source.connect_calls, 2);
}

// The scheduler and cluster labels come from the configuration and not from the node row, so they
// are the same for each node. The families without them keep the smaller label set.
TEST(RenderPrometheus, ClusterLabelsGoOnTrustAndFaultFamiliesOnly) {
  FakeSource source;
  // The values mix kinds on purpose: the text " 0.65 " is stripped and read as 0.65, true counts
  // as 1 and 2.0 is written as 2. A null provider becomes an empty label, whereas a null gpu_type
  // or status fails the render.
  source.nodes = Json::array({Json{{"node_id", "a"},
                                   {"gpu_type", "H100"},
                                   {"provider", nullptr},
                                   {"status", "suspect"},
                                   {"trust_score", " 0.65 "},
                                   {"total_faults", true},
                                   {"total_test_runs", 4},
                                   {"total_job_runs", 2.0}}});
  // The configuration key "name" ends up in the label called "cluster".
  const Json config = {{"cluster", {{"scheduler", "slurm"}, {"name", "train-a"}}}};
  const std::string text = render_prometheus(source, config);
  EXPECT_EQ(samples_of(text, "corvane_node_trust_score"),
            std::vector<std::string>{"corvane_node_trust_score{node_id=\"a\",gpu_type=\"H100\",provider=\"\","
                                     "scheduler=\"slurm\",cluster=\"train-a\",status=\"suspect\"} 0.65"});
  EXPECT_EQ(samples_of(text, "corvane_node_faults_total"),
            std::vector<std::string>{"corvane_node_faults_total{node_id=\"a\",gpu_type=\"H100\",provider=\"\","
                                     "scheduler=\"slurm\",cluster=\"train-a\"} 1"});
  EXPECT_EQ(samples_of(text, "corvane_node_test_runs_total"),
            std::vector<std::string>{"corvane_node_test_runs_total{node_id=\"a\"} 4"});
  EXPECT_EQ(samples_of(text, "corvane_node_job_runs_total"),
            std::vector<std::string>{"corvane_node_job_runs_total{node_id=\"a\"} 2"});
  EXPECT_EQ(samples_of(text, "corvane_node_status"),
            std::vector<std::string>{"corvane_node_status{node_id=\"a\",status=\"suspect\"} 1"});
  // There is one node, so exactly two lines may carry the label: its trust sample and its faults
  // sample. Counting over the whole text catches the label leaking into any other family.
  size_t with_scheduler = 0;
  for (const auto& line : lines_of(text)) with_scheduler += line.find("scheduler=") != std::string::npos;
  EXPECT_EQ(with_scheduler, 2u);

  // Empty configuration values are written as empty labels; a cluster section without them too.
  const std::string plain = render_prometheus(source, Json{{"cluster", {{"scheduler", ""}, {"name", nullptr}}}});
  // Only the trust family puts status right after cluster, so this text can match nothing but the
  // trust sample.
  EXPECT_NE(plain.find("scheduler=\"\",cluster=\"\",status"), std::string::npos);
}

// Statuses are matched without regard to case: pass gives 1, warn 0.5 and fail 0. Anything else
// gives -1, here skip, START, an empty status and a missing one.
TEST(RenderPrometheus, CheckStatusesNamesAndStagesFromARealRegistry) {
  RegistryFile r;
  // A null name and a missing name differ: null is written as "None", missing as "unknown". A
  // stage that is missing or empty becomes "unknown" either way.
  r.run(
      "node-a", "WARN",
      Json::array(
          {Json{{"name", "gpu_visibility"}, {"stage", "gpu"}, {"status", "pass"}},
           Json{{"name", "ecc_health"}, {"stage", "gpu"}, {"status", "Warn"}},
           Json{{"name", "xid_events"}, {"status", "fail"}},
           Json{{"name", nullptr}, {"stage", "system"}, {"status", "skip"}}, Json{{"stage", ""}, {"status", "START"}},
           Json{{"name", "disk"}, {"stage", "system"}, {"status", ""}}, Json{{"name", "clock"}, {"stage", "system"}}}));
  r.run("node-b", "PASS",
        Json::array({Json{{"name", "first"}, {"stage", "gpu"}, {"status", "PASS"}},
                     Json{{"name", "second"}, {"stage", "gpu"}, {"status", "PASS"}}}));
  const std::string text = render_prometheus(r.reg, Json());
  // The samples follow the stored order of the checks, not the alphabet: gpu_visibility stays
  // ahead of ecc_health.
  const std::vector<std::string> expected = {
      R"(corvane_check_status{node_id="node-a",check="gpu_visibility",stage="gpu"} 1)",
      R"(corvane_check_status{node_id="node-a",check="ecc_health",stage="gpu"} 0.5)",
      R"(corvane_check_status{node_id="node-a",check="xid_events",stage="unknown"} 0)",
      R"(corvane_check_status{node_id="node-a",check="None",stage="system"} -1)",
      R"(corvane_check_status{node_id="node-a",check="unknown",stage="unknown"} -1)",
      R"(corvane_check_status{node_id="node-a",check="disk",stage="system"} -1)",
      R"(corvane_check_status{node_id="node-a",check="clock",stage="system"} -1)",
      R"(corvane_check_status{node_id="node-b",check="first",stage="gpu"} 1)",
      R"(corvane_check_status{node_id="node-b",check="second",stage="gpu"} 1)",
  };
  EXPECT_EQ(samples_of(text, "corvane_check_status"), expected);
  // None of these checks has details, so the metric family must be absent altogether, header lines
  // included.
  EXPECT_FALSE(has_family(text, "corvane_check_metric"));
  // The registry's own node rows: gpu type, status and counts as stored.
  EXPECT_EQ(samples_of(text, "corvane_node_test_runs_total"),
            (std::vector<std::string>{R"(corvane_node_test_runs_total{node_id="node-a"} 1)",
                                      R"(corvane_node_test_runs_total{node_id="node-b"} 1)"}));
  // The run as a whole was a WARN. That lowers the trust score to 0.95 but leaves the node's
  // status at ok.
  EXPECT_EQ(samples_of(text, "corvane_node_trust_score").at(0),
            R"(corvane_node_trust_score{node_id="node-a",gpu_type="H100",provider="",scheduler="",cluster="",)"
            R"(status="ok"} 0.95)");
}

// Check metrics are read more strictly than node fields. A numeric text or a boolean is accepted
// as a node's score or count, but here "12.5" and true are dropped without an error. The number
// under temperature_c is dropped because of its name.
TEST(RenderPrometheus, OnlyAllowedNumericCheckMetricsAreExported) {
  RegistryFile r;
  Json metrics = Json::object();
  metrics["matmul_tflops_min"] = 120;
  metrics["temperature_c"] = 40;
  metrics["disk_read_mb_s"] = true;
  metrics["bandwidth_gb_s"] = "12.5";
  metrics["p2p_bandwidth_gb_s"] = std::nan("");
  // Details may be plain text, a map without metrics, or a map whose metrics are a list; each of
  // these is passed over and does not fail the render. In the last check, Disk_read_mb_s is left
  // out because metric names are matched with regard to case.
  r.run("n1", "PASS",
        Json::array(
            {Json{{"name", "matmul"}, {"stage", "compute"}, {"status", "PASS"}, {"details", {{"metrics", metrics}}}},
             Json{{"name", "as_text"}, {"status", "PASS"}, {"details", "12.5 GB/s"}},
             Json{{"name", "no_metrics"}, {"status", "PASS"}, {"details", {{"per_gpu", Json::array()}}}},
             Json{{"name", "metric_list"},
                  {"status", "PASS"},
                  {"details", {{"metrics", Json::array({Json{{"bandwidth_gb_s", 3}}})}}}},
             Json{{"name", "disk"},
                  {"status", "PASS"},
                  {"details", {{"metrics", {{"disk_write_mb_s", 1500.25}, {"Disk_read_mb_s", 1}}}}}}}));
  const std::string text = render_prometheus(r.reg, Json());
  EXPECT_EQ(samples_of(text, "corvane_check_metric"),
            (std::vector<std::string>{
                R"(corvane_check_metric{node_id="n1",check="matmul",metric="matmul_tflops_min"} 120)",
                // A NaN reading is stored as null (the registry keeps strict JSON): not a sample.
                R"(corvane_check_metric{node_id="n1",check="disk",metric="disk_write_mb_s"} 1500.25)"}));
  // Losing its metrics does not cost a check its status: all five checks still have a sample.
  EXPECT_EQ(samples_of(text, "corvane_check_status").size(), 5u);
}

TEST(RenderPrometheus, AdverseRateNeedsANodeTotal) {
  FakeSource source;
  // One suspect and one quarantined node out of four give (1 + 1) / 4 = 0.5.
  source.summary = {{"total_nodes", 4},
                    {"ok_nodes", 2},
                    {"suspect_nodes", 1},
                    {"quarantine_nodes", 1},
                    {"average_trust_score", 0.7125}};
  std::string text = render_prometheus(source, Json());
  EXPECT_EQ(samples_of(text, "corvane_fleet_adverse_node_rate"),
            std::vector<std::string>{"corvane_fleet_adverse_node_rate 0.5"});
  EXPECT_EQ(samples_of(text, "corvane_fleet_average_trust_score"),
            std::vector<std::string>{"corvane_fleet_average_trust_score 0.7125"});
  // The rate is the last fleet family.
  const auto lines = lines_of(text);
  // This source brings no recoveries or events, so the last fleet line is also the last line of
  // the text.
  EXPECT_EQ(lines.back(), "corvane_fleet_adverse_node_rate 0.5");

  // Totals that cannot be divided by: zero, missing, NaN, and no summary at all. Three suspect
  // nodes over a total of 0 must give no rate, rather than an infinite one.
  for (const Json& summary : {Json{{"total_nodes", 0}, {"suspect_nodes", 3}}, Json{{"suspect_nodes", 3}},
                              Json{{"total_nodes", std::nan("")}}, Json()}) {
    source.summary = summary;
    text = render_prometheus(source, Json());
    EXPECT_FALSE(has_family(text, "corvane_fleet_adverse_node_rate")) << summary.dump();
    // 18 is the six fixed families of three lines each; a rate family would make it 21.
    EXPECT_EQ(lines_of(text).size(), 18u) << summary.dump();
  }
}

TEST(RenderPrometheus, RecoveryAndMonitoringFamiliesFromTheHistory) {
  RegistryFile r;
  r.recovery("completed", 100.0);
  r.recovery("completed", 20.5);
  // A recovery without a downtime still counts as an event. It adds nothing to the sum, 100 + 20.5
  // = 120.5, but is one of the 3 in the downtime count.
  r.recovery("completed", std::nullopt);
  r.reg.record_event({.node_id = "n1", .event_type = "xid", .severity = "WARN", .summary = "xid 79"});
  r.reg.record_event({.node_id = "n1", .event_type = "xid", .severity = "WARN", .summary = "xid 79 again"});
  r.reg.record_event({.node_id = "n1", .event_type = "thermal", .severity = "INFO", .summary = "hot"});
  const std::string text = render_prometheus(r.reg, Json());
  EXPECT_EQ(samples_of(text, "corvane_recovery_events_total"),
            std::vector<std::string>{R"(corvane_recovery_events_total{status="completed"} 3)"});
  EXPECT_EQ(samples_of(text, "corvane_recovery_downtime_seconds_sum"),
            std::vector<std::string>{"corvane_recovery_downtime_seconds_sum 120.5"});
  EXPECT_EQ(samples_of(text, "corvane_recovery_downtime_seconds_count"),
            std::vector<std::string>{"corvane_recovery_downtime_seconds_count 3"});
  // Events are grouped by node, type and severity, so the two xid events become one sample of 2
  // although their summaries differ. The thermal event was recorded last but is written first: the
  // order does not follow insertion.
  EXPECT_EQ(samples_of(text, "corvane_monitoring_events_total"),
            (std::vector<std::string>{
                R"(corvane_monitoring_events_total{node_id="n1",event_type="thermal",severity="INFO"} 1)",
                R"(corvane_monitoring_events_total{node_id="n1",event_type="xid",severity="WARN"} 2)"}));
  // Family order: fleet, recovery, then monitoring last; one line feed at the end.
  EXPECT_LT(text.find("corvane_fleet_average_trust_score"), text.find("corvane_recovery_events_total"));
  EXPECT_LT(text.find("corvane_recovery_downtime_seconds_count"), text.find("corvane_monitoring_events_total"));
  // The last sample is the xid one with value 2. Checking the final three characters fails both
  // when the closing line feed is missing and when there is a second one.
  EXPECT_EQ(text.substr(text.size() - 3), " 2\n");
}

// One bad value fails the whole render, so a scrape gets an error and not a text with a node
// quietly missing. The message has to name the key, which is how an operator finds the bad value.
TEST(RenderPrometheus, WrongKindsFailTheWholeRenderNamingTheKey) {
  struct Case {
    const char* name;
    Json nodes;
    Json summary;
    Json config;
    const char* key;
  };
  const Json ok_node = {{"node_id", "n"}};
  // Rows are numbered from 1 in the message: the good row comes first, so the bad one is "node row
  // 2". Several cases have a harmless twin in the test of empty values: provider 7 fails but 0
  // does not, and latest_metrics [1] fails but [] does not.
  const Case cases[] = {
      {"row not a map", Json::array({ok_node, "n2"}), Json(), Json(), "node row 2"},
      {"null gpu_type", Json::array({Json{{"node_id", "n"}, {"gpu_type", nullptr}}}), Json(), Json(), "gpu_type"},
      {"null status", Json::array({Json{{"node_id", "n"}, {"status", nullptr}}}), Json(), Json(), "status"},
      {"numeric node id", Json::array({Json{{"node_id", 5}}}), Json(), Json(), "node_id"},
      {"provider a number", Json::array({Json{{"node_id", "n"}, {"provider", 7}}}), Json(), Json(), "provider"},
      {"unreadable score", Json::array({Json{{"node_id", "n"}, {"trust_score", "high"}}}), Json(), Json(),
       "trust_score"},
      {"latest metrics a list", Json::array({Json{{"node_id", "n"}, {"latest_metrics", Json::array({1})}}}), Json(),
       Json(), "latest_metrics"},
      {"checks a map", Json::array({Json{{"node_id", "n"}, {"latest_metrics", {{"checks", {{"a", 1}}}}}}}), Json(),
       Json(), "checks"},
      {"check not a map",
       Json::array({Json{{"node_id", "n"}, {"latest_metrics", {{"checks", Json::array({"gpu_visibility"})}}}}}), Json(),
       Json(), "check"},
      {"summary value a list", Json::array(), Json{{"ok_nodes", Json::array({1})}}, Json(), "ok_nodes"},
      {"cluster a list", Json::array(), Json(), Json{{"cluster", Json::array({"slurm"})}}, "cluster"},
  };
  for (const Case& c : cases) {
    FakeSource source;
    source.nodes = c.nodes;
    source.summary = c.summary;
    try {
      const std::string text = render_prometheus(source, c.config);
      ADD_FAILURE() << c.name << ": rendered\n" << text;
    } catch (const RenderError& e) {
      // Only RenderError is caught, so an exception of another type, such as one from the JSON
      // library, ends the test as a failure.
      EXPECT_NE(std::string(e.what()).find(c.key), std::string::npos) << c.name << ": " << e.what();
    }
  }

  // A configuration that is not a map is refused before the registry is asked for anything.
  for (const Json& config : {Json::array(), Json("cluster"), Json(3)}) {
    FakeSource source;
    EXPECT_THROW(render_prometheus(source, config), RenderError);
    // The sum is zero only if none of the three kinds of call was made, which proves that the
    // configuration is checked first.
    EXPECT_EQ(source.list_calls + source.summary_calls + source.connect_calls, 0);
  }
  // A cluster section of the wrong type reads as it does for every other reader of it.
  FakeSource source;
  try {
    render_prometheus(source, Json{{"cluster", 5}});
    ADD_FAILURE() << "cluster: 5 rendered";
  } catch (const RenderError& e) {
    // The full message is compared here, not just the key, because its wording is meant to match
    // that of the other readers.
    EXPECT_STREQ(e.what(), "invalid configuration key cluster: expected a map, got 5");
  }
}

TEST(RenderPrometheus, EmptyValuesTakeFallbacksRatherThanFailing) {
  FakeSource source;
  // Empty values of the wrong kind count as absent: provider 0 becomes an empty label, while ""
  // and false become 0 for the counts. An empty list for latest_metrics, or null for checks, means
  // the node has no checks. An empty node_id is still text and is written as it stands.
  source.nodes = Json::array({Json{{"node_id", ""},
                                   {"provider", 0},
                                   {"trust_score", nullptr},
                                   {"total_faults", ""},
                                   {"latest_metrics", Json::array()},
                                   {"total_job_runs", false}},
                              Json{{"node_id", "b"}, {"latest_metrics", {{"checks", nullptr}}}}});
  // The text "2" is read as the number 2, and a null total is accepted like a missing one.
  source.summary = Json{{"total_nodes", nullptr}, {"ok_nodes", "2"}};
  // A scheduler of 0 is empty and gives an empty label, while the number 12 is written out as
  // "12". Configuration labels are thus looser than a node's provider, where a nonzero number is
  // refused.
  const std::string text = render_prometheus(source, Json{{"cluster", {{"scheduler", 0}, {"name", 12}}}});
  EXPECT_EQ(samples_of(text, "corvane_node_faults_total").at(0),
            R"(corvane_node_faults_total{node_id="",gpu_type="UNKNOWN",provider="",scheduler="",cluster="12"} 0)");
  EXPECT_EQ(samples_of(text, "corvane_fleet_ok_nodes"), std::vector<std::string>{"corvane_fleet_ok_nodes 2"});
  EXPECT_FALSE(has_family(text, "corvane_check_status"));
}

}  // namespace
}  // namespace corvane::exporter::render_test
