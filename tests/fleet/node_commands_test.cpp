// `corvane nodes`, `node`, `status --job`, `exclude-list` and `local-drain` over a real trust
// registry, and the advice lines other parts of the product print, run literally through the
// built program.
#include "fleet/cli/node_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/frontend.hpp"
#include "common/text.hpp"
#include "display/cost.hpp"
#include "display/views.hpp"
#include "fleet/cli/commands.hpp"
#include "history.hpp"
#include "registry/local_drain.hpp"
#include "reports_fixture.hpp"
#include "support/frontend_run.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::fleet::node_commands_test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

using Outcome = testing_support::CliOutcome;

// gpu-01 healthy (0.95 after a WARN event), gpu-02 suspect at 0.5, gpu-03 quarantined by a CRITICAL event,
// gpu-04 rma-pending, gpu-05 suspect at 0.75 (out of quarantine after a full PASS), and a job.
struct NodeCommands : testing::Test {
  RealRegistry r;

  NodeCommands() {
    r.reg.record_test_run(test_run("gpu-01", "PASS", "2026-12-17T10:00:00+00:00"));
    for (const char* t : {"2026-12-17T10:00:00+00:00", "2026-12-17T11:00:00+00:00"}) {
      r.reg.record_test_run(test_run("gpu-02", "FAIL", t));
    }
    r.reg.start_job("train-482991", "python train.py", Json{{"owner", "ops"}});
    r.reg.record_event({.node_id = "gpu-03",
                        .job_id = "train-482991",
                        .event_type = "xid",
                        .severity = "CRITICAL",
                        .summary = "Xid 79 on GPU 3"});
    r.reg.record_event({.node_id = "gpu-01",
                        .job_id = "train-482991",
                        .event_type = "thermal_warning",
                        .severity = "WARN",
                        .summary = "GPU 5 at 86C"});
    r.reg.finish_job("train-482991", "failed", {"gpu-01", "gpu-03"});
    r.reg.set_node_status("gpu-04", "rma-pending", 0.2, "third quarantine");
    r.reg.set_node_status("gpu-05", "suspect", 0.75, "back from quarantine");
  }

  Outcome run(std::vector<std::string> args) const {
    cli::FrontEnd fe;
    add_commands(fe);
    if (args.empty() || args.front() != "--registry") args.insert(args.begin(), {"--registry", r.file.string()});
    return testing_support::run_frontend(fe, std::move(args));
  }

  // The node ids of a plain table, in order.
  static std::vector<std::string> table_ids(const std::string& table) {
    std::vector<std::string> ids;
    const auto lines = lines_of(table);
    for (std::size_t i = 2; i < lines.size(); ++i) {
      if (!lines[i].empty()) ids.push_back(lines[i].substr(0, lines[i].find(' ')));
    }
    return ids;
  }

  // `nodes <option> --json` prints the maps of the nodes `nodes <option>` lists, in its order;
  // `min_rows`: the table lists more nodes than that.
  void expect_json_in_table_order(const std::vector<std::string>& option, const std::map<std::string, Json>& maps,
                                  std::size_t min_rows = 0) {
    SCOPED_TRACE(common::join(option, " "));
    std::vector<std::string> args = {"nodes"};
    args.insert(args.end(), option.begin(), option.end());
    const std::vector<std::string> ids = table_ids(run(args).out);
    ASSERT_GT(ids.size(), min_rows);
    args.push_back("--json");
    const Outcome o = run(args);
    ASSERT_EQ(o.code, 0) << o.err;
    Json expected = Json::array();
    for (const auto& id : ids) expected.push_back(maps.at(id));
    EXPECT_EQ(o.out, common::dumps(expected, {.indent = 2}) + "\n");
  }
};

TEST_F(NodeCommands, NodesSortsFiltersAndPrintsMaps) {
  Outcome o = run({"nodes", "--sort", "score", "--asc"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(lines_of(o.out)[0], StartsWith("node_id  score  status"));
  EXPECT_THAT(table_ids(o.out), ElementsAre("gpu-04", "gpu-02", "gpu-03", "gpu-05", "gpu-01"));
  EXPECT_THAT(o.out, HasSubstr("gpu-04   0.2    rma-pending"));

  EXPECT_THAT(table_ids(run({"nodes", "--sort", "score", "--desc"}).out),
              ElementsAre("gpu-01", "gpu-05", "gpu-03", "gpu-02", "gpu-04"));
  EXPECT_THAT(table_ids(run({"nodes"}).out), ElementsAre("gpu-01", "gpu-02", "gpu-03", "gpu-04", "gpu-05"));
  EXPECT_EQ(table_ids(run({"nodes", "--sort", "faults", "--desc"}).out)[0], "gpu-03");
  EXPECT_THAT(table_ids(run({"nodes", "--status", "suspect", "--status", "rma-pending"}).out),
              ElementsAre("gpu-02", "gpu-04", "gpu-05"));

  o = run({"nodes", "--status", "quarantine", "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  const Json maps = common::parse_json(o.out);
  ASSERT_EQ(maps.size(), 1u);
  EXPECT_EQ(maps[0]["node_id"], "gpu-03");
  EXPECT_EQ(maps[0]["total_faults"], 1);
  EXPECT_TRUE(maps[0].contains("latest_metrics"));

  EXPECT_EQ(run({"nodes", "--status", "healthy"}).code, 2);
  o = run({"nodes", "--asc", "--desc"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "");
}

// `nodes --json` prints exactly the registry's node maps in the table's order as one JSON list
// (each node decoded and written in turn), an empty list as "[]".
TEST_F(NodeCommands, NodesJsonIsTheListOfMapsInTheTablesOrder) {
  r.reg.ensure_node("gpu-02", {.metadata = Json{{"rack", "r\u00e9\n1"}, {"slots", Json::array({1, 2.5, nullptr})}}});
  std::map<std::string, Json> maps;
  for (const auto& node : r.reg.list_nodes()) maps[node.node_id] = node.to_json();
  const std::vector<std::vector<std::string>> options = {{},
                                                         {"--sort", "score", "--desc"},
                                                         {"--sort", "last-test"},
                                                         {"--status", "suspect", "--sort", "faults", "--desc"},
                                                         {"--desc"},
                                                         {"--status", "rma-pending", "--status", "ok"}};
  for (const auto& option : options) expect_json_in_table_order(option, maps);
  testing_support::TempDir empty{"corvane-nodes"};
  { registry::TrustRegistry none(empty.path() / "trust.db"); }
  const Outcome o = run({"--registry", (empty.path() / "trust.db").string(), "nodes", "--json"});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "[]\n");
}

// The stored maps are printed as decoding them gives them, whatever form another writer left
// them in: repeated keys, numbers and escapes in other spellings, text that is no JSON at all.
TEST_F(NodeCommands, NodesJsonPrintsStoredMapsAsDecodingThemGives) {
  const std::vector<std::pair<std::string, std::string>> stored = {
      {"gpu-01", R"({"a": 1, "b": [1.50, 1E5, -0, 0.00001], "a": {"k": "\u0041\u00e9\/"}})"},
      {"gpu-02", "{\"rack\":\"r\xC3\xA9\",\"n\":18446744073709551616,\"t\":[true,null,NaN]}"},
      {"gpu-03", "{oops"},
      {"gpu-04", ""},
      {"gpu-05", "[1, {\"x\": []}]"},
  };
  for (const auto& [id, text] : stored) {
    std::string quoted;
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    exec_sql(r.file, "UPDATE nodes SET metadata_json = '" + quoted + "', latest_metrics_json = '" + quoted +
                         "' WHERE node_id = '" + id + "'");
  }
  Json expected = Json::array();
  for (const auto& node : r.reg.list_nodes()) expected.push_back(node.to_json());
  const Outcome o = run({"nodes", "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  // A stored NaN is written as null: the output is JSON every reader takes.
  EXPECT_EQ(o.out, common::output_json(expected) + "\n");
  EXPECT_EQ(o.out.find("NaN"), std::string::npos);
  EXPECT_EQ(run({"nodes", "--json", "--sort", "score"}).out.size(), o.out.size());
}

// A list longer than the batches its elements are laid out in (on threads of their own) is the
// list of maps too, in the table's order: stored texts short and long, unreadable, with
// repeated keys and escapes.
TEST_F(NodeCommands, ALongNodesJsonIsTheListOfMapsInTheTablesOrder) {
  const std::vector<std::string> stored = {"{}",
                                           "[1]",
                                           "",
                                           "{oops",
                                           R"({"a": 1, "a": [2.50]})",
                                           "{\"k\": \"" + std::string(300, 'x') + "\"}",
                                           R"({"r": "\u00e9"})"};
  std::string sql = "BEGIN;";
  for (std::size_t n = 0; n < 300; ++n) {
    char id[16];
    std::snprintf(id, sizeof id, "bulk-%03zu", n);
    sql += std::string("INSERT INTO nodes (node_id, status, trust_score, metadata_json, latest_metrics_json, ") +
           "total_faults, created_at, updated_at) VALUES ('" + id + "', '" + (n % 3 ? "ok" : "suspect") + "', " +
           std::to_string(static_cast<double>(n * 37 % 100) / 100.0) + ", '" + stored[(n + 3) % stored.size()] +
           "', '" + stored[n % stored.size()] + "', " + std::to_string(n % 4) + ", 't', 't');";
  }
  exec_sql(r.file, sql + "COMMIT;");
  std::map<std::string, Json> maps;
  for (const auto& node : r.reg.list_nodes()) maps[node.node_id] = node.to_json();
  for (const std::vector<std::string>& option : std::vector<std::vector<std::string>>{
           {}, {"--sort", "score", "--desc"}, {"--status", "suspect", "--sort", "faults"}}) {
    expect_json_in_table_order(option, maps, 64);
  }
}

// A row whose counts cannot be read is left out of `nodes` (table or JSON) and named on standard
// error, the other rows shown; a count stored as a finite real is read as the node reader reads it.
TEST_F(NodeCommands, AnUnreadableRowIsLeftOutAndNamed) {
  struct Case {
    std::string value;
    bool readable;
  };
  for (const Case& c : std::vector<Case>{{"'many'", false}, {"X'00'", false}, {"9e999", false}, {"2.5", true}}) {
    SCOPED_TRACE(c.value);
    exec_sql(r.file, "UPDATE nodes SET total_faults = " + c.value + " WHERE node_id = 'gpu-04'");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"nodes", "--json"}, {"nodes", "--json", "--desc"}, {"nodes"}}) {
      const Outcome o = run(args);
      EXPECT_EQ(o.code, 0) << o.err;
      if (c.readable) {
        EXPECT_EQ(o.err, "");
        EXPECT_THAT(o.out, HasSubstr("gpu-04"));
        continue;
      }
      EXPECT_THAT(o.err,
                  StartsWith("Warning: node gpu-04 cannot be read from the trust registry (column total_faults "));
      EXPECT_THAT(o.err, testing::EndsWith("); left out of this list\n"));
      EXPECT_THAT(o.out, testing::Not(HasSubstr("gpu-04")));
      EXPECT_THAT(o.out, HasSubstr("gpu-01"));
    }
  }
  Json expected = Json::array();
  for (const auto& node : r.reg.list_nodes()) expected.push_back(node.to_json());
  EXPECT_EQ(run({"nodes", "--json"}).out, common::dumps(expected, {.indent = 2}) + "\n");
}

// The plain table is display_fleet_table's plain layout of the registry's rows, cell for cell,
// for node ids that hold line breaks, wide and invalid UTF-8 and terminal controls.
TEST_F(NodeCommands, NodesTableIsTheFleetTableOfTheRegistryRows) {
  for (const char* id : {"gpu-\n06", "gpu-\xE6\xBC\xA2\xE5\xAD\x97", "gpu-\x1B[31m", "gpu-\xFF", "gpu-\xE2\x80\xA8"}) {
    r.reg.record_test_run(test_run(id, "WARN", "2026-12-16T09:00:00+00:00"));
  }
  exec_sql(r.file, "UPDATE nodes SET last_test = '' WHERE node_id = 'gpu-05'");
  std::vector<Json> rows;
  for (const auto& node : r.reg.list_nodes()) {
    const auto shown = [](const std::optional<std::string>& t) { return t && !t->empty() ? *t : std::string("never"); };
    rows.push_back(Json{{"node_id", node.node_id},
                        {"score", node.trust_score},
                        {"status", node.status},
                        {"last_test", shown(node.last_test)},
                        {"last_fault", shown(node.last_fault)},
                        {"tests", node.total_test_runs},
                        {"faults", node.total_faults},
                        {"jobs", node.total_job_runs}});
  }
  for (bool descending : {false, true}) {
    if (descending) std::reverse(rows.begin(), rows.end());
    std::ostringstream expected;
    display::display_fleet_table(rows, display::cost_config(Json::object()), display::plain_target(expected));
    const Outcome o = run(descending ? std::vector<std::string>{"nodes", "--desc"} : std::vector<std::string>{"nodes"});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out, expected.str());
  }
}

TEST_F(NodeCommands, NodeShowsTheNodeReportWithLimitedHistory) {
  for (int hour = 12; hour < 18; ++hour) {
    r.reg.record_test_run(test_run("gpu-02", "PASS", "2026-12-17T" + std::to_string(hour) + ":00:00+00:00"));
  }
  Outcome o = run({"node", "gpu-02"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, node_report(r.reg, "gpu-02") + "\n");

  o = run({"node", "gpu-02", "--history", "--limit", "3"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out.substr(0, o.out.find("\n\nStatus changes:")) + "\n",
            node_report(r.reg, "gpu-02", {.include_history = true, .history_limit = 3}) + "\n");
  EXPECT_THAT(o.out, HasSubstr("Recent tests:\n- 2026-12-17T17:00:00+00:00 | quick | PASS\n"
                               "- 2026-12-17T16:00:00+00:00 | quick | PASS\n"
                               "- 2026-12-17T15:00:00+00:00 | quick | PASS\n\nRecent events:\n\nStatus changes:\n"));
  EXPECT_THAT(o.out, HasSubstr(" | suspect -> ok | test run "));  // newest change first

  o = run({"node", "gpu-02", "--history"});
  EXPECT_THAT(o.out, HasSubstr("- 2026-12-17T10:00:00+00:00 | quick | FAIL\n"));  // 8 runs, default 10

  o = run({"node", "gpu-03", "--json", "--limit", "1"});
  ASSERT_EQ(o.code, 0) << o.err;
  const Json node = common::parse_json(o.out);
  EXPECT_EQ(node["status"], "quarantine");
  EXPECT_EQ(node["events"].size(), 1u);
  ASSERT_EQ(node["status_changes"].size(), 1u);
  EXPECT_EQ(node["status_changes"][0]["new_status"], "quarantine");

  o = run({"node", "gpu-99", "--history"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "Node gpu-99 not found.\n");
  EXPECT_EQ(run({"node", "gpu-99", "--json"}).code, 1);
  EXPECT_EQ(run({"node", "gpu-02", "--history", "--limit", "0"}).code, 2);
  EXPECT_EQ(run({"node", "gpu-02", "--limit", "3"}).code, 2);
}

TEST_F(NodeCommands, StatusOfAJob) {
  Outcome o = run({"status", "--job", "train-482991"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("Job: train-482991\nStatus: failed\nCommand: python train.py\nStarted: 20"));
  EXPECT_THAT(o.out, HasSubstr("\nNodes: gpu-01, gpu-03\nFindings: 2\n- "));
  EXPECT_THAT(o.out, HasSubstr(" | gpu-03 | CRITICAL | xid | Xid 79 on GPU 3\n"));
  EXPECT_THAT(o.out, HasSubstr(" | gpu-01 | WARN | thermal_warning | GPU 5 at 86C\n"));

  o = run({"status", "--job", "train-482991", "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  const Json job = common::parse_json(o.out);
  EXPECT_EQ(job["status"], "failed");
  EXPECT_EQ(job["node_ids"], Json::array({"gpu-01", "gpu-03"}));
  EXPECT_EQ(job["metadata"]["owner"], "ops");
  EXPECT_EQ(job["findings"].size(), 2u);
  EXPECT_FALSE(job["finished_at"].is_null());

  o = run({"status", "--job", "train-1"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_THAT(o.err, StartsWith("Error: no job train-1 in the trust registry"));
  EXPECT_EQ(run({"status"}).code, 2);
}

TEST_F(NodeCommands, ExcludeListInEachFormat) {
  EXPECT_EQ(run({"exclude-list"}).out, "gpu-02\ngpu-03\ngpu-04\n");
  EXPECT_EQ(run({"exclude-list", "--format", "lines"}).out, "gpu-02\ngpu-03\ngpu-04\n");
  EXPECT_EQ(run({"exclude-list", "--format", "slurm"}).out, "gpu-[02-04]\n");
  // A higher threshold takes the 0.75 suspect as well; healthy nodes never.
  EXPECT_EQ(run({"exclude-list", "--format", "slurm", "--threshold", "0.8"}).out, "gpu-[02-05]\n");
  // gpu-02's latest qualification failed: it stays out whatever the threshold.
  EXPECT_EQ(run({"exclude-list", "--format", "lines", "--threshold", "0.5"}).out, "gpu-02\ngpu-03\ngpu-04\n");
  const Outcome o = run({"exclude-list", "--format", "json"});
  ASSERT_EQ(o.code, 0) << o.err;
  const Json list = common::parse_json(o.out);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1], (Json{{"node_id", "gpu-03"}, {"status", "quarantine"}, {"trust_score", 0.65}}));
  EXPECT_EQ(run({"exclude-list", "--threshold", "1.5"}).code, 2);
}

// A node FAILing idle_temperature keeps a score of 0.75, above the threshold: it is excluded
// (and listed suspect) until a later run of it passes; WARN and SKIP runs do not lift that.
TEST_F(NodeCommands, AFailedQualificationExcludesTheNodeUntilALaterPass) {
  struct Step {
    const char* run;  // status of the run recorded, finished at `at`
    const char* at;
    bool excluded;
    const char* status;
  };
  const Step steps[] = {
      {"FAIL", "2026-12-18T08:00:00+00:00", true, "suspect"},  // 0.75
      {"WARN", "2026-12-18T09:00:00+00:00", true, "suspect"},  // 0.7
      {"SKIP", "2026-12-18T10:00:00+00:00", true, "suspect"},
      {"PASS", "2026-12-18T11:00:00+00:00", false, "ok"},  // 0.75
      {"FAIL", "2026-12-18T12:00:00+00:00", true, "suspect"},
      {"PASS", "2026-12-18T13:00:00+00:00", true, "suspect"},  // passed, but at 0.55 below the threshold
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.run) + " at " + step.at);
    r.reg.record_test_run(test_run("gpu-09", step.run, step.at));
    const std::string lines = run({"exclude-list"}).out;
    EXPECT_EQ(lines.find("gpu-09\n") != std::string::npos, step.excluded) << lines;
    const Outcome slurm = run({"exclude-list", "--format", "slurm"});
    EXPECT_EQ(slurm.code, 0) << slurm.err;
    EXPECT_EQ(slurm.out, step.excluded ? "gpu-[02-04,09]\n" : "gpu-[02-04]\n");
    const Json listed = common::parse_json(run({"exclude-list", "--format", "json"}).out);
    EXPECT_EQ(std::any_of(listed.begin(), listed.end(), [](const Json& n) { return n["node_id"] == "gpu-09"; }),
              step.excluded);
    // The fleet table says the same as the exclusion list.
    EXPECT_EQ(r.reg.get_node("gpu-09")->node.status, step.status);
    EXPECT_THAT(run({"nodes", "--status", step.status}).out, HasSubstr("gpu-09"));
  }
  EXPECT_DOUBLE_EQ(r.reg.get_node("gpu-09")->node.trust_score, 0.55);
}

// One id a Slurm host list cannot carry must not empty the list scripts hand to sbatch: every
// other id is printed, that one is named on standard error, and the exit status says so.
TEST_F(NodeCommands, ExcludeListForSlurmPrintsEveryIdItCanWrite) {
  for (const char* id : {"a,b", "n[1-3]", "node 9"}) r.reg.set_node_status(id, "quarantine", 0.1, "drained");
  const Outcome o = run({"exclude-list", "--format", "slurm"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "gpu-[02-04]\n");
  for (const char* id : {"a,b", "n[1-3]", "node 9"}) {
    EXPECT_THAT(o.err, HasSubstr("node id \"" + std::string(id) + "\" cannot be written in a Slurm host list"));
  }
  EXPECT_EQ(common::split(o.err, "Error: ").size(), 4u) << o.err;  // three messages, nothing else
  // The other formats carry every id as it is.
  EXPECT_EQ(run({"exclude-list"}).out, "a,b\ngpu-02\ngpu-03\ngpu-04\nn[1-3]\nnode 9\n");
  EXPECT_EQ(run({"exclude-list", "--format", "json"}).code, 0);
  // With nothing it can write, nothing is printed and the exit status still says so.
  RealRegistry alone;
  alone.reg.set_node_status("node 9", "quarantine", 0.1, "drained");
  const Outcome only = run({"--registry", alone.file.string(), "exclude-list", "--format", "slurm"});
  EXPECT_EQ(only.code, 1);
  EXPECT_EQ(only.out, "");
  EXPECT_THAT(only.err, HasSubstr("\"node 9\""));
}

TEST(ExcludeList, EmptyFleetPrintsNothingAndAMissingRegistryIsNotCreated) {
  RealRegistry r;
  cli::FrontEnd fe;
  add_commands(fe);
  std::istringstream in;
  for (const char* format : {"slurm", "lines"}) {
    std::ostringstream out, err;
    EXPECT_EQ(
        fe.run({"corvane", "--registry", r.file.string(), "exclude-list", "--format", format}, in, out, err).code(), 0);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
  }
  const auto missing = r.dir.path() / "nowhere" / "trust.db";
  for (const char* command : {"exclude-list", "nodes", "node", "status"}) {
    std::vector<std::string> args = {"corvane", "--registry", missing.string(), command};
    if (std::string(command) == "node") args.push_back("gpu-01");
    if (std::string(command) == "status") args.insert(args.end(), {"--job", "j"});
    std::ostringstream out, err;
    EXPECT_EQ(fe.run(args, in, out, err).code(), 1) << command;
    EXPECT_THAT(err.str(), StartsWith("Error: no trust registry at " + missing.string())) << command;
  }
  EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));
}

TEST_F(NodeCommands, LocalDrainIsListedAndRecordedOnce) {
  Outcome o = run({"local-drain", "gpu-01", "--reason", "fan noise"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("Node gpu-01 drained: ok -> quarantine (fan noise)."));
  EXPECT_EQ(run({"exclude-list", "--format", "slurm"}).out, "gpu-[01-04]\n");
  const auto changes = r.reg.list_status_changes("gpu-01");
  ASSERT_FALSE(changes.empty());
  EXPECT_THAT(changes[0].reason, StartsWith("local-drain by "));
  EXPECT_THAT(changes[0].reason, testing::EndsWith(": fan noise"));
  EXPECT_TRUE(registry::is_locally_drained(r.reg, "gpu-01"));
  EXPECT_FALSE(registry::is_locally_drained(r.reg, "gpu-03"));  // quarantined by an event

  // Already drained, or rma-pending: nothing more recorded.
  for (const char* node : {"gpu-01", "gpu-04"}) {
    const auto before = r.reg.list_status_changes(node).size();
    o = run({"local-drain", node});
    EXPECT_EQ(o.code, 0) << o.err;
    EXPECT_THAT(o.out, HasSubstr("nothing recorded"));
    EXPECT_EQ(r.reg.list_status_changes(node).size(), before);
  }
  EXPECT_EQ(r.reg.get_node("gpu-04")->node.status, "rma-pending");

  // A node the registry has not seen yet is drained too (the recovery plan's generic drain).
  o = run({"local-drain", "gpu-77"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(r.reg.get_node("gpu-77")->node.status, "quarantine");
  EXPECT_THAT(r.reg.list_status_changes("gpu-77")[0].reason, testing::EndsWith(": drained by operator"));
}

TEST_F(NodeCommands, NodeIdsAndReasonsAreCheckedBeforeAnyWrite) {
  const auto nodes_before = r.reg.list_nodes().size();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{"local-drain", "--", "-oProxyCommand=touch x"}, "node id"},
      {{"local-drain", "gpu 01"}, "node id"},
      {{"local-drain", "gpu-01", "--reason", "two\nlines"}, "--reason must be one line"},
      {{"local-drain", "gpu-01", "--reason", "carriage\rreturn"}, "--reason must be one line"},
      {{"local-drain", "gpu-01", "--reason", ""}, "--reason must not be empty"},
      {{"node", "gpu\t01", "--set-status", "ok", "--reason", "x"}, "node id"},
      {{"node", "gpu-04", "--set-status", "ok"}, "--set-status needs --reason"},
      {{"node", "gpu-04", "--set-status", "ok", "--reason", "a\nb"}, "--reason must be one line"},
      {{"node", "gpu-04", "--set-status", "ok", "--reason", "x", "--history"}, "does not go with"},
      {{"node", "gpu-04", "--reason", "x"}, "--reason goes with --set-status"},
  };
  for (const Case& c : cases) {
    const Outcome o = run(c.args);
    EXPECT_EQ(o.code, 2) << c.args[1] << ": " << o.err;
    EXPECT_THAT(o.err, StartsWith("Error: ")) << c.args[1];
    EXPECT_THAT(o.err, HasSubstr(c.error)) << c.args[1];
    EXPECT_EQ(o.out, "");
  }
  EXPECT_EQ(r.reg.list_nodes().size(), nodes_before);
  EXPECT_EQ(r.reg.get_node("gpu-01")->node.status, "ok");
  EXPECT_EQ(r.reg.get_node("gpu-04")->node.status, "rma-pending");
}

TEST_F(NodeCommands, SetStatusLiftsRmaPendingWithTheReasonRecorded) {
  Outcome o = run({"node", "gpu-04", "--set-status", "ok", "--reason", "RMA done: board replaced"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, StartsWith("Node gpu-04: rma-pending -> ok"));
  EXPECT_EQ(r.reg.get_node("gpu-04")->node.status, "ok");
  const auto changes = r.reg.list_status_changes("gpu-04");
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].previous_status, "rma-pending");
  EXPECT_EQ(changes[0].new_status, "ok");
  EXPECT_THAT(changes[0].reason, StartsWith("operator "));
  EXPECT_THAT(changes[0].reason, testing::EndsWith(": RMA done: board replaced"));
  EXPECT_FALSE(changes[0].created_at.empty());
  EXPECT_EQ(run({"exclude-list"}).out, "gpu-02\ngpu-03\n");

  o = run({"node", "gpu-04", "--set-status", "ok", "--reason", "again"});
  EXPECT_EQ(o.code, 0);
  EXPECT_THAT(o.out, HasSubstr("already ok; nothing recorded"));
  EXPECT_EQ(r.reg.list_status_changes("gpu-04").size(), 2u);

  o = run({"node", "gpu-99", "--set-status", "ok", "--reason", "x"});
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.err, StartsWith("Error: no node gpu-99 in the trust registry"));
  EXPECT_FALSE(r.reg.get_node("gpu-99").has_value());
  EXPECT_EQ(run({"node", "gpu-01", "--set-status", "broken", "--reason", "x"}).code, 2);
}

}  // namespace
}  // namespace corvane::fleet::node_commands_test
