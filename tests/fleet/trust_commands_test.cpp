// The node commands run as the built program over one trust registry: why a node is out of jobs,
// an operator's override against a failed qualification, status overrides of operators working
// at once, the fleet summary on a terminal, a node row with an odd count, and a registry written
// by the schema version before this one, one whose runs were stored out of their finish order, and
// fleets of that version whose runs lie node by node, round by round or at random, and the
// writer that brings one up to date.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "registry/registry.hpp"
#include "reports_fixture.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/pty.hpp"
#include "support/sql.hpp"
#include "support/tempdir.hpp"

namespace corvane::fleet::trust_commands_test {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::Not;
using testing_support::exec_sql;
using testing_support::RunResult;

struct Fleet {
  testing_support::TempDir dir{"corvane-trust-commands"};
  fs::path file = dir.path() / "trust.db";
  fs::path config = dir.path() / "corvane.yaml";

  Fleet() { testing_support::write_file(config, "cluster:\n  name: test\n"); }

  std::vector<std::string> argv(const std::vector<std::string>& args) const {
    std::vector<std::string> out = {testing_support::corvane_program(), "--config", config.string(), "--registry",
                                    file.string()};
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  RunResult run(const std::vector<std::string>& args) const {
    return testing_support::run_capture(argv(args), {.env = {{"HOME", dir.path().string()}}});
  }
  std::string out(const std::vector<std::string>& args) const {
    const RunResult r = run(args);
    EXPECT_EQ(r.exit_code, 0) << testing::PrintToString(args) << "\n" << r.err;
    return r.out;
  }
  // The "Excluded from jobs" line of `node NODE`, or "" when there is none.
  std::string exclusion_line(const std::string& node) const {
    const std::string text = out({"node", node});
    const auto at = text.find("Excluded from jobs: ");
    if (at == std::string::npos) return "";
    return text.substr(at, text.find('\n', at) - at);
  }
};

// A failed qualification keeps a node out of jobs until a later run passes or an operator sets
// its status; the node's next FAIL keeps it out again; `node X` says why at every step.
TEST(TrustCommands, AnOverrideLiftsAFailedQualificationUntilTheNextOne) {
  Fleet f;
  {
    registry::TrustRegistry reg(f.file);
    reg.record_test_run(test_run("gpu-01", "PASS", "2026-12-18T07:00:00+00:00"));
    reg.record_test_run(test_run("gpu-01", "FAIL", "2026-12-18T08:00:00+00:00"));  // suspect, 0.75
    reg.record_test_run(test_run("gpu-02", "PASS", "2026-12-18T08:00:00+00:00"));
  }
  const std::string failed_since =
      "its latest qualification failed (quick run finished 2026-12-18T08:00:00+00:00), until a later run passes or "
      "an operator sets its status";
  EXPECT_EQ(f.out({"exclude-list"}), "gpu-01\n");
  EXPECT_EQ(f.exclusion_line("gpu-01"), "Excluded from jobs: " + failed_since);
  EXPECT_EQ(f.exclusion_line("gpu-02"), "");
  // The line follows the node's own lines, before its history.
  EXPECT_THAT(f.out({"node", "gpu-01", "--history"}),
              HasSubstr("Last fault: never\nExcluded from jobs: " + failed_since + "\n\nRecent tests:"));

  RunResult o = f.run({"node", "gpu-01", "--set-status", "ok", "--reason", "fan replaced, checked by hand"});
  ASSERT_EQ(o.exit_code, 0) << o.err;
  EXPECT_EQ(o.out,
            "Node gpu-01: suspect -> ok (trust score 0.75); its failed qualification (test run 2) no longer keeps it "
            "out of jobs until its next qualification, recorded with the reason.\n");
  EXPECT_EQ(f.out({"exclude-list"}), "");
  EXPECT_EQ(f.out({"exclude-list", "--format", "json"}), "[]\n");
  EXPECT_EQ(f.exclusion_line("gpu-01"), "");
  EXPECT_THAT(f.out({"nodes", "--status", "ok"}), HasSubstr("gpu-01"));
  EXPECT_THAT(f.out({"node", "gpu-01", "--history"}), HasSubstr("suspect -> ok | operator "));

  struct Step {
    const char* run;  // the next run of gpu-01, finished at `at`
    const char* at;
    std::string excluded;  // the exclusion line after it ("" when it may run jobs)
  };
  const std::vector<Step> steps = {
      // A WARN run is no verdict: the override still holds (0.7, "ok").
      {"WARN", "2026-12-18T09:00:00+00:00", ""},
      // The next FAIL is the latest word again (0.45, "suspect").
      {"FAIL", "2026-12-18T10:00:00+00:00",
       "Excluded from jobs: suspect with a trust score of 0.45, below 0.7 (exclude-list's default --threshold); its "
       "latest qualification failed (quick run finished 2026-12-18T10:00:00+00:00), until a later run passes or an "
       "operator sets its status"},
      // Passed, and held out by its score alone (0.5).
      {"PASS", "2026-12-18T11:00:00+00:00",
       "Excluded from jobs: suspect with a trust score of 0.5, below 0.7 (exclude-list's default --threshold)"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::string(step.run) + " at " + step.at);
    registry::TrustRegistry(f.file).record_test_run(test_run("gpu-01", step.run, step.at));
    EXPECT_EQ(f.exclusion_line("gpu-01"), step.excluded);
    EXPECT_EQ(f.out({"exclude-list"}), step.excluded.empty() ? "" : "gpu-01\n");
  }
  EXPECT_EQ(f.out({"exclude-list", "--threshold", "0.4"}), "");

  ASSERT_EQ(f.run({"node", "gpu-02", "--set-status", "quarantine", "--reason", "smells of smoke"}).exit_code, 0);
  const auto change = registry::TrustRegistry(f.file).list_status_changes("gpu-02", {.limit = 1}).at(0);
  EXPECT_EQ(f.exclusion_line("gpu-02"), "Excluded from jobs: status quarantine since " + change.created_at);
  EXPECT_EQ(f.out({"exclude-list"}), "gpu-01\ngpu-02\n");
}

// An override that leaves the status as it is records something only where it lifts a failed
// run's hold on a node that may otherwise run jobs.
TEST(TrustCommands, AnOverrideToTheSameStatusRecordsOnlyWhatItLifts) {
  Fleet f;
  {
    registry::TrustRegistry reg(f.file);
    for (const char* node : {"held-ok", "held-quarantine", "plain", "to-quarantine"}) {
      reg.record_test_run(test_run(node, "FAIL", "2026-12-18T08:00:00+00:00"));
    }
    reg.set_node_status("plain", "ok", std::nullopt, "checked");
    reg.record_event({.node_id = "held-quarantine", .event_type = "xid", .severity = "CRITICAL", .summary = "Xid 79"});
  }
  // A history from before failed runs moved a node's status: "ok" with its latest run FAILed.
  exec_sql(f.file, "UPDATE nodes SET status = 'ok' WHERE node_id = 'held-ok'");
  EXPECT_EQ(f.out({"exclude-list"}), "held-ok\nheld-quarantine\nto-quarantine\n");
  struct Case {
    const char* node;
    const char* status;
    std::string said;
    const char* recorded_from;  // the status change recorded, from this status (nullptr: none)
  };
  const std::vector<Case> cases = {
      {"held-ok", "ok",
       "Node held-ok stays ok (trust score 0.75); its failed qualification (test run 1) no longer keeps it out of "
       "jobs until its next qualification, recorded with the reason.\n",
       "ok"},
      {"held-ok", "ok", "Node held-ok is already ok; nothing recorded.\n", nullptr},
      {"held-quarantine", "quarantine", "Node held-quarantine is already quarantine; nothing recorded.\n", nullptr},
      {"plain", "ok", "Node plain is already ok; nothing recorded.\n", nullptr},
      // Put in quarantine, the node stays out of jobs: nothing is said of its failed run.
      {"to-quarantine", "quarantine",
       "Node to-quarantine: suspect -> quarantine (trust score 0.75), recorded with the "
       "reason.\n",
       "suspect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.node) + " " + c.status);
    const std::size_t before = registry::TrustRegistry(f.file).list_status_changes(c.node).size();
    const RunResult o = f.run({"node", c.node, "--set-status", c.status, "--reason", "looked at it"});
    EXPECT_EQ(o.exit_code, 0) << o.err;
    EXPECT_EQ(o.out, c.said);
    const auto changes = registry::TrustRegistry(f.file).list_status_changes(c.node);
    ASSERT_EQ(changes.size(), before + (c.recorded_from != nullptr ? 1 : 0));
    if (c.recorded_from != nullptr) {
      EXPECT_EQ(changes[0].previous_status, c.recorded_from);
      EXPECT_EQ(changes[0].new_status, c.status);
      EXPECT_THAT(changes[0].reason, testing::EndsWith(": looked at it"));
    }
  }
  EXPECT_EQ(f.out({"exclude-list"}), "held-quarantine\nto-quarantine\n");
}

// Operators setting one node's status at the same moment, each through the built program: every
// "recorded with the reason" has its own status change with that reason and the statuses it
// names, and every "already" none. Each round: three operators alternating ok and suspect.
TEST(TrustCommands, OverridesAtTheSameTimeSayWhatTheyRecorded) {
  Fleet f;
  registry::TrustRegistry(f.file).ensure_node("gpu-01");
  constexpr int kOperators = 3;
  constexpr int kEach = 40;
  std::string script;
  for (int op = 0; op < kOperators; ++op) {
    script += "(for i in $(seq 1 " + std::to_string(kEach) + "); do if [ $(( (i + " + std::to_string(op) +
              ") % 2 )) = 0 ]; then s=ok; else s=suspect; fi; r=op" + std::to_string(op) +
              "-$i; printf '%s\\t%s\\n' \"$r\" \"$(\"$@\" node gpu-01 --set-status $s --reason $r 2>&1)\"; done) > " +
              (f.dir.path() / ("op" + std::to_string(op))).string() + " &\n";
  }
  script += "wait\n";
  std::vector<std::string> program = f.argv({});
  std::vector<std::string> argv = {"/bin/bash", "-c", script, "operators"};
  argv.insert(argv.end(), program.begin(), program.end());
  const RunResult all = testing_support::run_capture(
      argv, {.env = {{"HOME", f.dir.path().string()}}, .timeout = std::chrono::seconds(240)});
  ASSERT_EQ(all.exit_code, 0) << all.err;

  // What each invocation said, by its reason.
  std::map<std::string, std::string> said;
  for (int op = 0; op < kOperators; ++op) {
    std::ifstream in(f.dir.path() / ("op" + std::to_string(op)));
    for (std::string line; std::getline(in, line);) {
      const auto tab = line.find('\t');
      ASSERT_NE(tab, std::string::npos) << line;
      said[line.substr(0, tab)] = line.substr(tab + 1);
    }
  }
  ASSERT_EQ(said.size(), static_cast<std::size_t>(kOperators * kEach));
  // What was recorded, by its reason.
  std::map<std::string, registry::StatusChangeEntry> recorded;
  for (const auto& change : registry::TrustRegistry(f.file).list_status_changes("gpu-01", {.limit = std::nullopt})) {
    const std::string reason = change.reason.substr(change.reason.rfind(": ") + 2);
    EXPECT_TRUE(recorded.emplace(reason, change).second) << "recorded twice: " << reason;
  }
  const std::regex changed(R"(Node gpu-01: (\S+) -> (\S+) \(trust score 1\.0\), recorded with the reason\.)");
  const std::regex already(R"(Node gpu-01 is already (\S+); nothing recorded\.)");
  int claims = 0;
  for (const auto& [reason, text] : said) {
    SCOPED_TRACE(reason + ": " + text);
    std::smatch m;
    const auto row = recorded.find(reason);
    if (std::regex_match(text, m, changed)) {
      ++claims;
      ASSERT_NE(row, recorded.end()) << "claimed, not recorded";
      EXPECT_EQ(row->second.previous_status, m[1].str());
      EXPECT_EQ(row->second.new_status, m[2].str());
    } else {
      ASSERT_TRUE(std::regex_match(text, already)) << "neither a change nor \"already\"";
      EXPECT_EQ(row, recorded.end()) << "recorded, said nothing was";
    }
  }
  EXPECT_EQ(static_cast<std::size_t>(claims), recorded.size());
  EXPECT_GT(claims, 0);
}

// On a terminal `nodes` ends with the fleet summary: one node is "1 node", and the quarantine
// savings are priced only when a GPU rate is set.
TEST(TrustCommands, TheFleetSummaryOnATerminal) {
  Fleet f;
  {
    registry::TrustRegistry reg(f.file);
    reg.ensure_node("gpu-01");
  }
  const auto terminal = [&](const std::string& config) {
    testing_support::write_file(f.config, config);
    const auto r = testing_support::run_in_pty(f.argv({"nodes"}), {.env = {"HOME=" + f.dir.path().string()}});
    EXPECT_EQ(r.status, 0) << r.out;
    return r.out;
  };
  std::string out = terminal("cluster:\n  name: test\n");
  EXPECT_THAT(out, HasSubstr("Fleet: 1 node "));
  EXPECT_THAT(out, Not(HasSubstr("Quarantine savings")));
  EXPECT_THAT(out, Not(HasSubstr("$")));
  EXPECT_THAT(out, HasSubstr("1.00"));

  registry::TrustRegistry(f.file).set_node_status("gpu-02", "quarantine", std::nullopt, "bad fan");
  out = terminal("cluster:\n  gpu_hourly_rate: 2.5\n  total_gpu_count: 8\n  typical_run_hours: 10\n");
  EXPECT_THAT(out, HasSubstr("Fleet: 2 nodes "));
  EXPECT_THAT(out, HasSubstr("Quarantine savings: $200 "));
}

// A count stored as a fraction is read as its whole part by every reader of node rows, the
// intelligence report among them; an infinite one cannot be read, and every reader leaves that
// row out with the same warning.
TEST(TrustCommands, EveryFleetCommandReadsAFractionalCountAndNamesAnUnreadableOne) {
  Fleet f;
  {
    registry::TrustRegistry reg(f.file);
    for (const char* node : {"gpu-01", "gpu-02", "gpu-03"}) reg.ensure_node(node);
  }
  exec_sql(f.file,
           "UPDATE nodes SET total_test_runs = 2.5 WHERE node_id = 'gpu-02';"
           "UPDATE nodes SET total_faults = 9e999 WHERE node_id = 'gpu-03'");
  const std::string warning =
      "Warning: node gpu-03 cannot be read from the trust registry (column total_faults is not a finite number); ";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {{"nodes"}, {"gpu-01", "gpu-02 "}, "left out of this list"},
      {{"report"}, {"Total nodes: 2", "gpu-02"}, "left out of the report"},
      {{"intelligence", "--json"}, {"\"nodes\": 2,"}, "left out of the report"},
      {{"intelligence"}, {"Fleet intelligence over"}, "left out of the report"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const RunResult r = f.run(c.args);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, warning + c.outcome + "\n");
    for (const std::string& s : c.shown) EXPECT_THAT(r.out, HasSubstr(s));
    EXPECT_THAT(r.out, Not(HasSubstr("gpu-03")));
  }
  // The row with the fraction counts 2 test runs where it is shown.
  EXPECT_THAT(f.out({"nodes", "--json"}), HasSubstr("\"total_test_runs\": 2,"));
}

// Makes a registry of this version one of the version before: no failed run kept with the node.
constexpr const char* kToTheVersionBefore =
    "DROP INDEX nodes_failed_run; ALTER TABLE nodes DROP COLUMN failed_run_id; "
    "UPDATE schema_version SET version = 1;";

// The node ids `sql` selects from `file`, a line each.
std::string node_lines(const fs::path& file, const std::string& sql) {
  std::string out;
  for (const auto& row :
       registry::TrustRegistry(file, registry::RegistryAccess::read_only).connect().execute(sql).fetchall()) {
    out += *row.text("node_id") + "\n";
  }
  return out;
}

// The failed runs the exclusion list reads, from the stored runs, as the schema version before
// kept them (no failed run with the node).
std::string failed_by_the_runs(const fs::path& file) {
  return node_lines(file,
                    "SELECT node_id FROM test_runs WHERE id IN (SELECT max(id) FROM test_runs WHERE status IN "
                    "('PASS', 'FAIL') GROUP BY node_id) AND status = 'FAIL' ORDER BY node_id");
}

// A registry written by the schema version before (the failed run not kept with the node) is read
// as it is by the reading commands, which then list what that version listed, and a writer
// brings it up to date with the same list. Its old overrides lift nothing: what the version
// before listed stays listed until an operator says otherwise.
TEST(TrustCommands, ARegistryOfTheVersionBeforeGivesTheSameList) {
  Fleet f;
  {
    registry::TrustRegistry reg(f.file);
    reg.record_test_run(test_run("gpu-01", "FAIL", "2026-12-18T08:00:00+00:00"));
    reg.record_test_run(test_run("gpu-01", "PASS", "2026-12-18T09:00:00+00:00"));
    reg.record_test_run(test_run("gpu-02", "PASS", "2026-12-18T08:00:00+00:00"));
    reg.record_test_run(test_run("gpu-02", "FAIL", "2026-12-18T09:00:00+00:00"));
    reg.record_test_run(test_run("gpu-02", "WARN", "2026-12-18T10:00:00+00:00"));
    reg.record_test_run(test_run("gpu-03", "FAIL", "2026-12-18T08:00:00+00:00"));
    reg.record_test_run(test_run("gpu-04", "SKIP", "2026-12-18T08:00:00+00:00"));
    reg.record_test_run(test_run("gpu-05", "FAIL", "2026-12-18T08:00:00+00:00"));
  }
  // That version: no failed run kept with the node, its overrides after a FAIL no lift.
  exec_sql(f.file, std::string(kToTheVersionBefore) +
                       "UPDATE nodes SET status = 'ok' WHERE node_id = 'gpu-03';"
                       "INSERT INTO status_changes (node_id, previous_status, new_status, reason, created_at) VALUES "
                       "('gpu-03', 'suspect', 'ok', 'operator root: checked', '2026-12-18T09:00:00+00:00')");
  const std::string before = failed_by_the_runs(f.file);
  ASSERT_EQ(before, "gpu-02\ngpu-03\ngpu-05\n");
  const auto version = [&] {
    return *registry::TrustRegistry(f.file, registry::RegistryAccess::read_only)
                .connect()
                .execute("SELECT version FROM schema_version")
                .fetchall()
                .at(0)
                .integer("version");
  };
  // Read as it is: the list of that version, the reason on `node`, and nothing written.
  EXPECT_EQ(f.out({"exclude-list"}), before);
  EXPECT_THAT(f.exclusion_line("gpu-03"), HasSubstr("its latest qualification failed (quick run finished "
                                                    "2026-12-18T08:00:00+00:00)"));
  EXPECT_EQ(f.exclusion_line("gpu-01"), "");
  EXPECT_EQ(version(), 1);

  // A writer brings it up to date: the same list, now kept with the nodes.
  registry::TrustRegistry(f.file).ensure_node("gpu-06");
  EXPECT_EQ(version(), registry::TrustRegistry::schema_version());
  EXPECT_EQ(f.out({"exclude-list"}), before);
  EXPECT_EQ(f.out({"exclude-list", "--format", "slurm"}), "gpu-[02-03,05]\n");
  EXPECT_EQ(registry::TrustRegistry(f.file).nodes_failed_since_pass(),
            (std::vector<std::string>{"gpu-02", "gpu-03", "gpu-05"}));
  // And the operator's word now counts.
  EXPECT_EQ(f.run({"node", "gpu-03", "--set-status", "ok", "--reason", "checked again"}).exit_code, 0);
  EXPECT_EQ(f.out({"exclude-list"}), "gpu-02\ngpu-05\n");
}

// The list of a registry of the version before follows each node's latest PASS or FAIL run in
// the order the runs were recorded, not their finish times: runs of many nodes stored in random
// order with random verdicts and times give the list of that version's query, the same list in
// every format after a writer brings the file up to date, and the same before and after.
TEST(TrustCommands, ARegistryOfTheVersionBeforeListsByTheOrderRecorded) {
  Fleet f;
  std::mt19937 random(20261225);
  const std::vector<std::string> verdicts = {"PASS", "FAIL", "WARN", "SKIP"};
  std::vector<std::pair<std::string, std::string>> runs;  // node, verdict, in the order stored
  for (int n = 0; n < 60; ++n) {
    const int count = 1 + static_cast<int>(random() % 6);
    for (int r = 0; r < count; ++r) {
      runs.emplace_back("gpu-" + std::to_string(100 + n), verdicts[random() % verdicts.size()]);
    }
  }
  std::shuffle(runs.begin(), runs.end(), random);
  {
    registry::TrustRegistry reg(f.file);
    // Finish times at random: a run stored later may have finished earlier.
    for (const auto& [node, verdict] : runs) {
      char at[40];
      std::snprintf(at, sizeof at, "2026-12-18T%02d:%02d:00+00:00", static_cast<int>(random() % 24),
                    static_cast<int>(random() % 60));
      reg.record_test_run(test_run(node, verdict, at));
    }
    // The cases a finish-time order gets wrong: a PASS stored after a FAIL that finished later,
    // a FAIL stored after a PASS that finished later, and two of the same finish time.
    reg.record_test_run(test_run("gpu-01", "FAIL", "2026-12-18T09:00:00+00:00"));
    reg.record_test_run(test_run("gpu-01", "PASS", "2026-12-18T08:00:00+00:00"));
    reg.record_test_run(test_run("gpu-02", "PASS", "2026-12-18T09:00:00+00:00"));
    reg.record_test_run(test_run("gpu-02", "FAIL", "2026-12-18T08:00:00+00:00"));
    reg.record_test_run(test_run("gpu-02", "SKIP", "2026-12-18T10:00:00+00:00"));
    reg.record_test_run(test_run("gpu-03", "PASS", "2026-12-18T08:00:00+00:00"));
    reg.record_test_run(test_run("gpu-03", "FAIL", "2026-12-18T08:00:00+00:00"));
    reg.record_test_run(test_run("gpu-04", "FAIL", "2026-12-18T08:00:00+00:00"));
    reg.record_test_run(test_run("gpu-04", "PASS", "2026-12-18T08:00:00+00:00"));
  }
  exec_sql(f.file, kToTheVersionBefore);
  const std::string before = failed_by_the_runs(f.file);
  EXPECT_THAT(before, HasSubstr("gpu-02\ngpu-03\n"));
  EXPECT_THAT(before, Not(HasSubstr("gpu-01\n")));
  EXPECT_THAT(before, Not(HasSubstr("gpu-04\n")));
  std::string listed;
  for (const std::string& node :
       registry::TrustRegistry(f.file, registry::RegistryAccess::read_only).nodes_failed_since_pass()) {
    listed += node + "\n";
  }
  EXPECT_EQ(listed, before);
  const std::vector<std::vector<std::string>> formats = {
      {"exclude-list"}, {"exclude-list", "--format", "json"}, {"exclude-list", "--format", "slurm"}};
  std::vector<std::string> old_lists;
  for (const auto& args : formats) old_lists.push_back(f.out(args));
  registry::TrustRegistry(f.file).ensure_node("gpu-05");
  ASSERT_EQ(failed_by_the_runs(f.file), before);
  for (std::size_t i = 0; i < formats.size(); ++i) {
    EXPECT_EQ(f.out(formats[i]), old_lists[i]) << testing::PrintToString(formats[i]);
  }
}

// The nodes whose latest PASS or FAIL run (by run id) is a FAIL, as the migration finds them from
// a file of the version before.
std::string failed_as_migrated(const fs::path& file) {
  return node_lines(file,
                    "SELECT n.node_id FROM nodes AS n WHERE (SELECT CASE WHEN t.status = 'FAIL' THEN t.id END FROM "
                    "test_runs AS t WHERE t.node_id = n.node_id AND t.status IN ('PASS', 'FAIL') ORDER BY t.id DESC "
                    "LIMIT 1) IS NOT NULL ORDER BY n.node_id");
}

// A fleet's history in a file of the version before, stored node by node, round by round or in
// random order, with finish times at random: every node is listed by its latest PASS or FAIL run
// in the order recorded, whichever way the runs lie. Among them the nodes whose verdict lies far
// below the newest runs: a FAIL stored first with only SKIP, ERROR and running runs since (some
// of them among the newest), a FAIL then a PASS stored first with only WARN since, a node never
// tested, one with no PASS or FAIL at all, and one whose newest FAIL names it by a blob of its
// id's bytes, which is not its id (the migration passes it over, and so must the list). Every node's status lets it
// run jobs, so the list is exactly the failed ones; it stays the same once a writer has brought
// the file up to date.
TEST(TrustCommands, ARegistryOfTheVersionBeforeListsEveryNodeByItsLatestVerdict) {
  enum class Layout { by_node, by_round, shuffled };
  for (const Layout layout : {Layout::by_node, Layout::by_round, Layout::shuffled}) {
    SCOPED_TRACE(static_cast<int>(layout));
    Fleet f;
    { registry::TrustRegistry reg(f.file); }
    std::mt19937 random(20261225 + static_cast<unsigned>(layout));
    const std::vector<std::string> verdicts = {"PASS", "FAIL", "FAIL", "WARN", "SKIP", "ERROR", "running"};
    struct Run {
      std::string node;  // an SQL literal
      std::string verdict;
    };
    std::vector<std::vector<Run>> rounds(80);
    std::vector<std::string> fleet;
    for (int n = 0; n < 60; ++n) fleet.push_back("'gpu-" + std::to_string(100 + n) + "'");
    for (auto& round : rounds) {
      for (const std::string& node : fleet) {
        if (random() % 4 != 0) round.push_back({node, verdicts[random() % verdicts.size()]});
      }
    }
    // Far below the newest runs: the first runs stored are their verdicts, later ones no verdict.
    const std::vector<Run> first = {{"'gpu-01'", "FAIL"}, {"'gpu-02'", "FAIL"}, {"'gpu-02'", "PASS"}};
    for (std::size_t r = 2; r < rounds.size(); r += 3) {
      rounds[r].push_back({"'gpu-01'", r % 2 == 0 ? "SKIP" : "ERROR"});
      rounds[r].push_back({"'gpu-02'", "WARN"});
      rounds[r].push_back({"'gpu-04'", r % 2 == 0 ? "SKIP" : "running"});
    }
    rounds.back().push_back({"'gpu-01'", "running"});
    rounds[5].push_back({"'gpu-x'", "PASS"});
    rounds[30].push_back({"X'6770752d78'", "FAIL"});  // the bytes of gpu-x, as a blob
    rounds[20].push_back({"'gpu-gone'", "FAIL"});     // no node row
    std::vector<Run> stored = first;
    if (layout == Layout::by_node) {
      std::vector<std::string> nodes = {"'gpu-01'", "'gpu-02'", "'gpu-04'", "'gpu-x'", "X'6770752d78'", "'gpu-gone'"};
      nodes.insert(nodes.end(), fleet.begin(), fleet.end());
      for (const std::string& node : nodes) {
        for (const auto& round : rounds) {
          for (const Run& run : round) {
            if (run.node == node) stored.push_back(run);
          }
        }
      }
    } else {
      for (const auto& round : rounds) stored.insert(stored.end(), round.begin(), round.end());
      if (layout == Layout::shuffled)
        std::shuffle(stored.begin() + static_cast<std::ptrdiff_t>(first.size()), stored.end(), random);
    }
    std::string sql = std::string(kToTheVersionBefore) + " BEGIN;";
    std::vector<std::string> node_rows = {"'gpu-01'", "'gpu-02'", "'gpu-03'", "'gpu-04'", "'gpu-09'", "'gpu-x'"};
    node_rows.insert(node_rows.end(), fleet.begin(), fleet.end());
    for (const std::string& node : node_rows) {
      sql += "INSERT INTO nodes (node_id, created_at, updated_at) VALUES (" + node +
             ", '2026-12-01T00:00:00+00:00', '2026-12-01T00:00:00+00:00');";
    }
    for (const Run& run : stored) {
      char at[40];
      std::snprintf(at, sizeof at, "2026-12-%02dT%02d:%02d:00+00:00", 1 + static_cast<int>(random() % 28),
                    static_cast<int>(random() % 24), static_cast<int>(random() % 60));
      sql += "INSERT INTO test_runs (node_id, mode, status, started_at, finished_at, created_at) VALUES (" + run.node +
             ", 'quick', '" + run.verdict + "', '" + at + "', '" + at + "', '" + at + "');";
    }
    exec_sql(f.file, sql + "COMMIT;");
    const std::string expected = failed_as_migrated(f.file);
    EXPECT_THAT(expected, HasSubstr("gpu-01\n"));
    for (const char* node : {"gpu-02\n", "gpu-03\n", "gpu-04\n", "gpu-09\n", "gpu-x\n"}) {
      EXPECT_THAT(expected, Not(HasSubstr(node)));
    }
    EXPECT_EQ(f.out({"exclude-list"}), expected);
    const std::vector<std::vector<std::string>> formats = {
        {"exclude-list"}, {"exclude-list", "--format", "json"}, {"exclude-list", "--format", "slurm"}};
    std::vector<std::string> old_lists;
    for (const auto& args : formats) old_lists.push_back(f.out(args));
    registry::TrustRegistry(f.file).ensure_node("gpu-09");
    for (std::size_t i = 0; i < formats.size(); ++i) {
      EXPECT_EQ(f.out(formats[i]), old_lists[i]) << testing::PrintToString(formats[i]);
    }
  }
}

// The first writer on a registry of the version before says on standard error that it brings the
// file up to date, once; what it writes on standard output is what it writes on a file of this
// version with the same history.
TEST(TrustCommands, AWriterSaysOnceThatItUpgradesARegistryOfTheVersionBefore) {
  Fleet old_version;
  Fleet current;
  {
    registry::TrustRegistry reg(current.file);
    reg.record_test_run(test_run("gpu-01", "PASS", "2026-12-18T08:00:00+00:00"));
    reg.record_test_run(test_run("gpu-02", "FAIL", "2026-12-18T08:00:00+00:00"));
  }
  fs::copy_file(current.file, old_version.file);
  exec_sql(old_version.file, kToTheVersionBefore);
  const std::vector<std::string> writer = {"node", "gpu-02", "--set-status", "ok", "--reason", "checked"};
  const RunResult upgraded = old_version.run(writer);
  const RunResult as_is = current.run(writer);
  ASSERT_EQ(upgraded.exit_code, 0) << upgraded.err;
  ASSERT_EQ(as_is.exit_code, 0) << as_is.err;
  EXPECT_EQ(upgraded.err, "[corvane] upgrading the trust registry " + old_version.file.string() +
                              " to schema version " + std::to_string(registry::TrustRegistry::schema_version()) +
                              " (once; a long history takes a while)\n");
  EXPECT_EQ(as_is.err, "");
  EXPECT_EQ(upgraded.out, as_is.out);
  // Once is enough.
  const std::vector<std::string> next = {"node", "gpu-01", "--set-status", "quarantine", "--reason", "checking"};
  const RunResult again = old_version.run(next);
  EXPECT_EQ(again.exit_code, 0);
  EXPECT_EQ(again.err, "");
  EXPECT_EQ(again.out, current.out(next));
  EXPECT_EQ(old_version.out({"exclude-list", "--format", "json"}), current.out({"exclude-list", "--format", "json"}));
}

}  // namespace
}  // namespace corvane::fleet::trust_commands_test
