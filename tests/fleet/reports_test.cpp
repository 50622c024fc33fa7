// Fleet rows, the markdown and JSON fleet reports, the node report, the node comparison and
// report files, over a real trust registry and over maps the registry would never give.
#include "fleet/reports.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "display/formatting.hpp"
#include "history.hpp"
#include "registry/registry.hpp"
#include "reports_fixture.hpp"
#include "support/tempdir.hpp"

namespace corvane::fleet::reports_test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// ---------------------------------------------------------------- fleet rows and markdown

TEST(MarkdownFleetReport, EmptyRegistryIsThreeLinesAndStillAsksForTheSummary) {
  RealRegistry r;
  CountingSource source(r.reg);
  // Asks the registry directly, not `source`, so it adds nothing to the calls checked below.
  EXPECT_TRUE(fleet_rows(r.reg).empty());
  EXPECT_EQ(markdown_fleet_report(source), "# Corvane Fleet Report\n\nNo nodes recorded yet.");
  // The summary is requested before the empty fleet is noticed; its values are not used in the
  // three lines.
  EXPECT_THAT(source.calls, ElementsAre("list_nodes", "fleet_summary"));
}

TEST(MarkdownFleetReport, OneNodeIsThirteenLinesByteForByte) {
  RealRegistry r;
  r.reg.record_test_run(test_run("gpu-01", "PASS", "2026-12-17T10:00:00+00:00"));
  // The mode word "simulated" does not by itself mark the event as simulated: the expected line
  // says 1 with no count in brackets.
  r.reg.record_recovery_event({.node_id = "gpu-01", .mode = "simulated", .status = "completed", .summary = "drill"});
  // Thirteen lines are the title, a blank, five counts, a blank, the opening fence, header, rule,
  // one row and the closing fence. Cells are padded to the column width even in the last column,
  // hence the spaces after the final 0.
  EXPECT_EQ(markdown_fleet_report(r.reg),
            "# Corvane Fleet Report\n"
            "\n"
            "- Total nodes: 1\n"
            "- Quarantined: 0\n"
            "- Suspect: 0\n"
            "- Recovery events: 1\n"
            "- Optimizer runs: 0\n"
            "\n"
            "```text\n"
            "node_id  trust_score  status  last_test                  last_fault  tests  faults  jobs\n"
            "-------  -----------  ------  -------------------------  ----------  -----  ------  ----\n"
            "gpu-01   1.0          ok      2026-12-17T10:00:00+00:00  never       1      0       0   \n"
            "```");
}

// A simulated recovery (nothing drained or restarted) is told apart from the live ones.
TEST(MarkdownFleetReport, SimulatedRecoveriesAreToldApart) {
  RealRegistry r;
  r.reg.record_test_run(test_run("gpu-01", "PASS", "2026-12-17T10:00:00+00:00"));
  r.reg.record_recovery_event({.node_id = "gpu-01",
                               .mode = "auto",
                               .status = "completed",
                               .summary = "Recovered job-1 by isolating gpu-01",
                               .details = Json{{"simulate", false}, {"action_log", {"drain exit=0"}}},
                               .downtime_seconds = 13.2});
  // The mode is "auto" and the "simulate" detail false in both events, so neither can tell them
  // apart. What marks this one lies in its summary or its action log.
  r.reg.record_recovery_event(
      {.node_id = "gpu-01",
       .mode = "auto",
       .status = "completed",
       .summary = "Simulated: recovered job-2 by isolating gpu-01",
       .details = Json{{"simulate", false}, {"action_log", {"recovery executed in simulated mode"}}},
       .downtime_seconds = 3.2});
  EXPECT_THAT(markdown_fleet_report(r.reg), HasSubstr("\n- Recovery events: 2 (1 simulated)\n"));
}

// The registry's rows read one at a time give the reports that its node maps give, byte for
// byte: odd node ids, empty and missing times, counts stored as reals.
TEST(MarkdownFleetReport, RowsReadInTurnGiveWhatTheMapsGive) {
  RealRegistry r;
  // The ids cover a line break, a multi-byte character, a terminal escape sequence and a byte that
  // is not valid UTF-8, each of which has to be treated alike on both paths.
  for (const char* id : {"gpu-\n1", "gpu-\xE6\xBC\xA2", "gpu-\x1B[0m", "gpu-\xFF", "gpu-ok"}) {
    r.reg.record_test_run(test_run(id, "FAIL", "2026-12-17T10:00:00+00:00"));
  }
  r.reg.record_event({.node_id = "gpu-ok", .event_type = "xid", .severity = "CRITICAL", .summary = "Xid 79"});
  // A node without a run or an event, for the missing times.
  r.reg.ensure_node("gpu-new");
  // Written into the database file with plain SQL to get an empty time and a fractional count into
  // the row, here on the node whose id is not valid UTF-8.
  exec_sql(r.file, "UPDATE nodes SET last_test = '', total_job_runs = 2.75 WHERE node_id = 'gpu-\xFF'");
  r.reg.start_job("job-1", "train", Json{{"owner", "ops"}});
  r.reg.record_optimizer_run("train.sh", "script", "1 suggestion", Json::array({"bf16"}));
  // Wrapping the registry forces the reports through the node maps, while passing r.reg itself
  // takes the row-by-row path. The comparisons below hold the two together, so a change to one
  // path has to be made in the other.
  CountingSource maps(r.reg);
  EXPECT_EQ(markdown_fleet_report(r.reg), markdown_fleet_report(maps));
  EXPECT_EQ(json_report(r.reg), json_report(maps));
  EXPECT_EQ(fleet_rows(r.reg), fleet_rows(maps));
  // Parsing the report and printing it again must give the same text, so the row-by-row writer has
  // to match the layout, escapes and key order of as_pretty_json.
  EXPECT_EQ(json_report(r.reg), display::as_pretty_json(common::parse_json(json_report(maps))));
}

TEST(MarkdownFleetReport, RealRegistryGivesEveryKeyTheRowsRead) {
  RealRegistry r;
  // 0.85 after three WARN runs; a CRITICAL event quarantines another node; a job run counts.
  for (const char* t : {"2026-12-17T10:00:00+00:00", "2026-12-17T11:00:00+00:00", "2026-12-17T12:00:00+00:00"}) {
    r.reg.record_test_run(test_run("gpu-b", "WARN", t));
  }
  r.reg.record_event({.node_id = "gpu-a", .event_type = "xid", .severity = "CRITICAL", .summary = "xid 79"});
  r.reg.start_job("job-1", "train.py", Json::object());
  // The job run is counted for the nodes named here, which gives gpu-b its one job.
  r.reg.finish_job("job-1", "completed", {"gpu-b"});

  const std::vector<Json> rows = fleet_rows(r.reg);
  ASSERT_EQ(rows.size(), 2u);  // the registry's order (by node id)
  EXPECT_EQ(rows[0]["node_id"], "gpu-a");
  EXPECT_EQ(rows[0]["status"], "quarantine");
  EXPECT_EQ(rows[0]["last_test"], "never");
  // The event is recorded without a time of its own, so the test can check that a time is there
  // but not which one.
  EXPECT_NE(rows[0]["last_fault"], "never");
  EXPECT_EQ(rows[0]["faults"], 1);
  EXPECT_EQ(rows[1]["trust_score"], 0.85);
  EXPECT_EQ(rows[1]["last_test"], "2026-12-17T12:00:00+00:00");
  EXPECT_EQ(rows[1]["tests"], 3);
  EXPECT_EQ(rows[1]["jobs"], 1);
  std::vector<std::string> keys;
  for (auto it = rows[1].begin(); it != rows[1].end(); ++it) keys.push_back(it.key());
  // Compares the order too, not just the set: iterating over a row must give the keys as
  // fleet_columns lists them.
  EXPECT_EQ(keys, fleet_columns());

  const std::string report = markdown_fleet_report(r.reg);
  EXPECT_THAT(report, HasSubstr("- Quarantined: 1\n- Suspect: 0\n"));
  // The name is padded to the seven characters of "node_id" and followed by the two-space gap, so
  // four spaces come before the score.
  EXPECT_THAT(report, HasSubstr("\ngpu-b    0.85 "));
}

TEST(MarkdownFleetReport, CountsExactStatusWordsAndKeepsTheRegistryOrder) {
  // The ids are neither ascending nor descending, so sorting in the report would show. Of the four
  // states, "Quarantine" with a capital and "rma-pending" count in neither total.
  MapSource source;
  source.nodes = Json::array({node_map("n3", 0.3, "quarantine"), node_map("n1", 0.5, "rma-pending"),
                              node_map("n2", 0.6, "Quarantine"), node_map("n0", 0.65, "suspect")});
  // Values the registry would not give: the report prints them as they are, without rounding or
  // rejecting them.
  source.summary = Json{{"recovery_events", 2.5}, {"optimizer_runs", "many"}};
  const std::vector<std::string> lines = lines_of(markdown_fleet_report(source));
  // Twelve lines surround the rows, so four nodes make sixteen. The rows are at 11 to 14, and 15
  // is the closing fence.
  ASSERT_EQ(lines.size(), 16u);
  EXPECT_EQ(lines[2], "- Total nodes: 4");
  EXPECT_EQ(lines[3], "- Quarantined: 1");
  EXPECT_EQ(lines[4], "- Suspect: 1");
  EXPECT_EQ(lines[5], "- Recovery events: 2.5");
  EXPECT_EQ(lines[6], "- Optimizer runs: many");
  EXPECT_EQ(lines[11].substr(0, 2), "n3");
  EXPECT_EQ(lines[12].substr(0, 2), "n1");
  EXPECT_EQ(lines[13].substr(0, 2), "n2");
  EXPECT_EQ(lines[14].substr(0, 2), "n0");
}

TEST(FleetRows, TimesWithoutAValueBecomeNever) {
  struct Case {
    Json value;
    Json shown;
  };
  // Null, an empty text, zero in either number type and false count as "no time". Other values
  // pass through with their type kept, so 7 stays a number and true stays a boolean.
  const std::vector<Case> cases = {
      {nullptr, "never"},           {"", "never"}, {0, "never"}, {0.0, "never"}, {false, "never"},
      {"2026-01-01", "2026-01-01"}, {7, 7},        {true, true},
  };
  for (const Case& c : cases) {
    MapSource source;
    source.nodes = Json::array({node_map("n1", 1.0, "ok", c.value, c.value)});
    const std::vector<Json> rows = fleet_rows(source);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["last_test"], c.shown) << c.value.dump();
    EXPECT_EQ(rows[0]["last_fault"], c.shown) << c.value.dump();
  }
}

TEST(FleetRows, AMissingKeyFailsBothFleetFunctionsNamingIt) {
  for (const std::string key : {"node_id", "trust_score", "status", "last_test", "last_fault", "total_test_runs",
                                "total_faults", "total_job_runs"}) {
    MapSource source;
    Json broken = node_map("n2");
    broken.erase(key);
    // The broken node comes second, so the failure has to arise after a good row has already been
    // handled.
    source.nodes = Json::array({node_map("n1"), broken});
    for (int which = 0; which < 3; ++which) {
      try {
        // One function per turn. A call that returns normally runs on into ADD_FAILURE, and an
        // exception of another type is not caught here and fails the test.
        if (which == 0) fleet_rows(source);
        if (which == 1) markdown_fleet_report(source);
        if (which == 2) json_report(source);
        ADD_FAILURE() << "no error for a node map without " << key;
      } catch (const MissingKeyError& e) {
        EXPECT_EQ(e.key(), key);
        EXPECT_THAT(e.what(), HasSubstr("\"" + key + "\""));
      }
    }
  }
}

TEST(MarkdownFleetReport, SummaryKeysAreReadOnlyForANonEmptyFleet) {
  MapSource source;
  // An empty summary does no harm while there are no nodes, which shows that its keys are not
  // looked up in that case.
  source.summary = Json::object();
  EXPECT_EQ(markdown_fleet_report(source), "# Corvane Fleet Report\n\nNo nodes recorded yet.");
  source.nodes = Json::array({node_map("n1")});
  EXPECT_THROW(markdown_fleet_report(source), MissingKeyError);
  // With recovery_events present the lookup gets as far as optimizer_runs, so the error must name
  // that second key.
  source.summary = Json{{"recovery_events", 0}};
  try {
    markdown_fleet_report(source);
    ADD_FAILURE() << "no error without optimizer_runs";
  } catch (const MissingKeyError& e) {
    EXPECT_EQ(e.key(), "optimizer_runs");
  }
}

// ---------------------------------------------------------------- JSON report

TEST(JsonReport, EmptyRegistryHasAllFiveMembersAndMakesAllFiveCalls) {
  RealRegistry r;
  CountingSource source(r.reg);
  const std::string text = json_report(source);
  // The order of the requests differs from the order of the members in the document, which is
  // alphabetical.
  EXPECT_THAT(source.calls,
              ElementsAre("fleet_summary", "list_nodes", "latest_job", "list_recovery_events", "list_optimizer_runs"));
  const Json doc = common::parse_json(text);
  std::vector<std::string> members;
  for (auto it = doc.begin(); it != doc.end(); ++it) members.push_back(it.key());
  EXPECT_THAT(members, ElementsAre("latest_job", "nodes", "optimizer_runs", "recoveries", "summary"));
  EXPECT_TRUE(doc["latest_job"].is_null());
  EXPECT_EQ(doc["nodes"], Json::array());
  // Both sides are read into nlohmann::json, which sorts object keys, so the comparison covers the
  // values and not the key order.
  EXPECT_EQ(nlohmann::json::parse(doc["summary"].dump()),
            nlohmann::json::parse(r.reg.fleet_summary().to_json().dump()));
  // The first 23 characters are the brace, the newline, two spaces of indent, the 12-character
  // key, colon, space, null and comma. This fixes the indent and the first member.
  EXPECT_EQ(text.substr(0, 23), "{\n  \"latest_job\": null,");
  // The report ends at the closing brace; the command that prints it adds the newline.
  EXPECT_NE(text.back(), '\n');
}

TEST(JsonReport, EmbedsTheRegistryRecordsUnchangedWithSortedRowKeys) {
  RealRegistry r;
  r.reg.record_test_run(test_run("gpu-é1", "PASS", "2026-12-17T10:00:00+00:00"));
  r.reg.start_job("job-7", "python train.py", Json{{"owner", "ops"}});
  r.reg.record_recovery_event(
      {.job_id = "job-7", .node_id = "gpu-é1", .mode = "auto", .status = "planned", .summary = "replace"});
  r.reg.record_optimizer_run("train.sh", "script", "2 suggestions", Json::array({"use bf16"}));

  const std::string text = json_report(r.reg);
  const Json doc = common::parse_json(text);
  EXPECT_EQ(nlohmann::json::parse(doc["latest_job"].dump()),
            nlohmann::json::parse(r.reg.latest_job()->to_json().dump()));
  ASSERT_EQ(doc["recoveries"].size(), 1u);
  EXPECT_EQ(doc["recoveries"][0]["summary"], "replace");
  EXPECT_EQ(doc["recoveries"][0]["job_id"], "job-7");
  ASSERT_EQ(doc["optimizer_runs"].size(), 1u);
  EXPECT_EQ(doc["optimizer_runs"][0]["suggestions"], Json::array({"use bf16"}));
  EXPECT_EQ(doc["summary"]["recovery_events"], 1);
  EXPECT_EQ(doc["summary"]["optimizer_runs"], 1);
  ASSERT_EQ(doc["nodes"].size(), 1u);
  std::vector<std::string> keys;
  for (auto it = doc["nodes"][0].begin(); it != doc["nodes"][0].end(); ++it) keys.push_back(it.key());
  // Sorted by name here, whereas fleet_rows gives the same keys in column order.
  EXPECT_THAT(keys,
              ElementsAre("faults", "jobs", "last_fault", "last_test", "node_id", "status", "tests", "trust_score"));
  EXPECT_EQ(doc["nodes"][0]["trust_score"], 1.0);
  EXPECT_EQ(doc["nodes"][0]["last_fault"], "never");
  // Characters outside ASCII are escaped; the trust score stays a number.
  EXPECT_THAT(text, HasSubstr("\"node_id\": \"gpu-\\u00e91\""));
  // trust_score is last in the sorted row, so a newline follows it directly with no comma. The
  // ".0" shows that the value was not turned into an integer.
  EXPECT_THAT(text, HasSubstr("\"trust_score\": 1.0\n"));
}

// ---------------------------------------------------------------- report files

TEST(WriteReport, CreatesParentsReplacesAndKeepsTheBytes) {
  testing_support::TempDir dir("corvane-reports");
  const auto target = dir.path() / "a" / "b" / "fleet.md";
  write_report(target, "first report, much longer than the second one");
  // Shorter than the first text, so a write that did not drop the old contents would leave its
  // tail behind. The non-ASCII letters show that bytes are written unchanged.
  write_report(target, "zweiter Bericht: Größe ✓");
  EXPECT_EQ(testing_support::read_file(target), "zweiter Bericht: Größe ✓");
  // An empty report still replaces the file, leaving it with no bytes.
  write_report(target, "");
  EXPECT_EQ(testing_support::read_file(target), "");
}

TEST(WriteReport, APathWithoutADirectoryGoesToTheWorkingDirectory) {
  testing_support::TempDir dir("corvane-reports");
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  write_report("plain.json", "{}");
  // The working directory belongs to the whole process, so it is put back before the result is
  // read by its full path.
  std::filesystem::current_path(before);
  EXPECT_EQ(testing_support::read_file(dir.path() / "plain.json"), "{}");
}

TEST(WriteReport, FailsClearlyWhereNoFileCanBeWritten) {
  testing_support::TempDir dir("corvane-reports");
  std::filesystem::create_directories(dir.path() / "taken");
  testing_support::write_file(dir.path() / "plain", "x");
  struct Case {
    std::filesystem::path target;
    std::errc code;
  };
  // The target is an existing directory in the first case. In the others a regular file stands
  // where a directory is needed, once above a level that would have to be created and once as the
  // direct parent.
  const std::vector<Case> cases = {
      {dir.path() / "taken", std::errc::is_a_directory},
      {dir.path() / "plain" / "sub" / "r.md", std::errc::not_a_directory},
      {dir.path() / "plain" / "r.md", std::errc::not_a_directory},
  };
  for (const Case& c : cases) {
    try {
      write_report(c.target, "report");
      ADD_FAILURE() << "no error for " << c.target;
    } catch (const std::filesystem::filesystem_error& e) {
      // Two error codes are equal when value and category both match, so write_report must report
      // these errors in the generic category and not just with the right number.
      EXPECT_EQ(e.code(), std::make_error_code(c.code)) << c.target << ": " << e.what();
      EXPECT_THAT(e.what(), HasSubstr(dir.path().string())) << c.target;
    }
  }
  // The file that stood in the way must keep its contents after the failed attempts.
  EXPECT_EQ(testing_support::read_file(dir.path() / "plain"), "x");
}

// ---------------------------------------------------------------- node report

TEST(NodeReport, UnknownNodeIsOneLineWithOrWithoutHistory) {
  MapSource source;
  EXPECT_EQ(node_report(source, "gpu-07"), "Node gpu-07 not found.");
  // The source knows no node, so the missing node is noticed before any history key is looked up.
  EXPECT_EQ(node_report(source, "gpu-07", {.include_history = true}), "Node gpu-07 not found.");
  RealRegistry r;
  EXPECT_EQ(node_report(r.reg, "gpu-07", {.include_history = true}), "Node gpu-07 not found.");
}

TEST(NodeReport, AnEmptyMapIsAMissingNodeIdNotAnUnknownNode) {
  MapSource source;
  // A node that is there but has no keys is a broken record for the node report, whereas
  // compare_nodes leaves such a node out.
  source.by_id["gpu-07"] = Json::object();
  try {
    node_report(source, "gpu-07");
    ADD_FAILURE() << "an empty map reported";
  } catch (const MissingKeyError& e) {
    EXPECT_EQ(e.key(), "node_id");
  }
}

TEST(NodeReport, SixHeaderLinesWithScoresUnroundedAndNeverForUnsetTimes) {
  struct Case {
    Json score, last_test, last_fault;
    std::string score_text, test_text, fault_text;
  };
  // The score text follows the stored number: the integer 1 prints "1", the real 1.0 prints "1.0",
  // and long or very small values are not rounded. Null, an empty text, zero and false become
  // "never" for the times, as in the fleet rows.
  const std::vector<Case> cases = {
      {0.9, nullptr, "", "0.9", "never", "never"},
      {1, 0, false, "1", "never", "never"},
      {1.0, "2026-12-17T10:00:00+00:00", nullptr, "1.0", "2026-12-17T10:00:00+00:00", "never"},
      {0.123456789012, "t", "f", "0.123456789012", "t", "f"},
      {5e-05, nullptr, nullptr, "5e-05", "never", "never"},
  };
  for (const Case& c : cases) {
    MapSource source;
    Json node = node_map("gpu-07", c.score, "suspect", c.last_test, c.last_fault);
    node.erase("tests");
    source.by_id["gpu-07"] = node;
    EXPECT_EQ(node_report(source, "gpu-07"), "Node: gpu-07\nStatus: suspect\nTrust score: " + c.score_text +
                                                 "\nGPU type: H100\nLast test: " + c.test_text +
                                                 "\nLast fault: " + c.fault_text)
        << c.score.dump();
  }
}

TEST(NodeReport, HistoryListsTenOfEachInTheRegistryOrder) {
  MapSource source;
  Json node = node_map("gpu-07", 0.9, "ok", "t13");
  node["tests"] = Json::array();
  // Fourteen runs, t13 down to t0. The source returns them in full whatever limit it is given, so
  // the report itself has to stop after ten, at t4.
  for (int i = 13; i >= 0; --i) {
    node["tests"].push_back(Json{{"finished_at", "t" + std::to_string(i)}, {"mode", "quick"}, {"status", "PASS"}});
  }
  node["events"] = Json::array();
  source.by_id["gpu-07"] = node;
  const std::vector<std::string> lines = lines_of(node_report(source, "gpu-07", {.include_history = true}));
  // Six header lines, a blank and a heading, ten runs, and a blank and a heading for the events.
  // With no events the heading still stands, as the last line.
  ASSERT_EQ(lines.size(), 6u + 2u + 10u + 2u);
  EXPECT_EQ(lines[6], "");
  EXPECT_EQ(lines[7], "Recent tests:");
  EXPECT_EQ(lines[8], "- t13 | quick | PASS");
  EXPECT_EQ(lines[17], "- t4 | quick | PASS");
  EXPECT_EQ(lines[18], "");
  EXPECT_EQ(lines.back(), "Recent events:");
}

// A stored line break (or other control character) stays inside its value: it cannot start a
// line of the report that looks like one the report wrote.
TEST(NodeReport, HistoryValuesStayOnTheirLines) {
  MapSource source;
  Json node = node_map("gpu-07");
  // An unset time in a history entry prints as None; "never" is used in the header lines alone.
  node["tests"] = Json::array({Json{{"finished_at", nullptr}, {"mode", "full"}, {"status", "FAIL"}}});
  node["events"] = Json::array({
      Json{{"created_at", "t2"}, {"severity", "WARN"}, {"event_type", "thermal"}, {"summary", "a | b"}},
      Json{{"created_at", "t1"}, {"severity", "CRITICAL"}, {"event_type", "xid"}, {"summary", "line1\nline2"}},
  });
  source.by_id["gpu-07"] = node;
  const std::string report = node_report(source, "gpu-07", {.include_history = true});
  // The stored newline appears as a backslash and the letter n, so both halves of "line1\nline2"
  // stay on the entry's line.
  EXPECT_THAT(report, HasSubstr("\nRecent tests:\n- None | full | FAIL\n\nRecent events:\n"
                                "- t2 | WARN | thermal | a | b\n- t1 | CRITICAL | xid | line1\\nline2"));
  // The last character is the 2 of "line2", so no newline follows the final entry.
  EXPECT_EQ(report.back(), '2');
}

TEST(NodeReport, HistoryKeysAreRequiredOnlyWithHistory) {
  MapSource source;
  Json node = node_map("gpu-07");
  node["events"] = Json::array();
  source.by_id["gpu-07"] = node;  // no "tests"
  // "tests" is absent, but without history the key is not looked up.
  EXPECT_NO_THROW(node_report(source, "gpu-07"));
  EXPECT_THROW(node_report(source, "gpu-07", {.include_history = true}), MissingKeyError);

  // The key is present but holds no list. That is reported as an invalid argument and not taken
  // for an empty history.
  node["tests"] = nullptr;
  source.by_id["gpu-07"] = node;
  EXPECT_THROW(node_report(source, "gpu-07", {.include_history = true}), std::invalid_argument);

  node["tests"] = Json::array({Json{{"finished_at", "t"}, {"status", "PASS"}}});
  source.by_id["gpu-07"] = node;
  try {
    node_report(source, "gpu-07", {.include_history = true});
    ADD_FAILURE() << "a test run without mode reported";
  } catch (const MissingKeyError& e) {
    EXPECT_EQ(e.key(), "mode");
  }
}

TEST(NodeReport, RealRegistryHistory) {
  RealRegistry r;
  // Twelve runs, at 10:00 to 21:00. The history shows the newest ten with the latest first, so it
  // goes from 21:00 to 12:00 and the two oldest are missing.
  for (int hour = 10; hour < 22; ++hour) {
    r.reg.record_test_run(test_run("gpu-07", "PASS", "2026-12-17T" + std::to_string(hour) + ":00:00+00:00"));
  }
  r.reg.record_event({.node_id = "gpu-07", .event_type = "thermal", .severity = "WARN", .summary = "GPU 3 at 91C"});
  const std::vector<std::string> lines = lines_of(node_report(r.reg, "gpu-07", {.include_history = true}));
  // 6 header lines, 2 and 10 for the tests, 2 and 1 for the events: 21 in total.
  ASSERT_EQ(lines.size(), 6u + 2u + 10u + 2u + 1u);
  EXPECT_EQ(lines[0], "Node: gpu-07");
  EXPECT_EQ(lines[3], "GPU type: H100");
  EXPECT_EQ(lines[4], "Last test: 2026-12-17T21:00:00+00:00");
  EXPECT_EQ(lines[8], "- 2026-12-17T21:00:00+00:00 | quick | PASS");
  EXPECT_EQ(lines[17], "- 2026-12-17T12:00:00+00:00 | quick | PASS");
  // The event's time is set when it is recorded, so just the part after it can be compared.
  EXPECT_THAT(lines.back(), testing::EndsWith(" | WARN | thermal | GPU 3 at 91C"));
  EXPECT_EQ(lines.back().substr(0, 2), "- ");
}

// ---------------------------------------------------------------- comparison

TEST(CompareNodes, TheWorkedExampleSkipsTheUnknownNode) {
  MapSource source;
  Json a = node_map("gpu-a1", 0.9, "ok");
  a["total_test_runs"] = 12;
  Json b = node_map("gpu-b2", 0.45, "quarantine");
  b["total_test_runs"] = 3;
  b["total_faults"] = 4;
  // gpu-zz has no entry, so the source answers null for it and the table goes on with the next
  // node.
  source.by_id = {{"gpu-a1", a}, {"gpu-b2", b}};
  const std::string table = compare_nodes(source, {"gpu-a1", "gpu-zz", "gpu-b2"});
  EXPECT_EQ(table,
            "node_id  score  status      tests  faults\n"
            "-------  -----  ----------  -----  ------\n"
            "gpu-a1   0.9    ok          12     0     \n"
            "gpu-b2   0.45   quarantine  3      4     ");
  // The columns are 7, 5, 10, 5 and 6 wide with four gaps of two: 33 + 8 = 41. Padding the last
  // column makes the rows as long as the header.
  for (const std::string& line : lines_of(table)) EXPECT_EQ(line.size(), 41u) << line;
  // Each name is asked for once, in the order given, and the unknown one does not end the search.
  EXPECT_THAT(source.calls, ElementsAre("get_node gpu-a1", "get_node gpu-zz", "get_node gpu-b2"));
}

TEST(CompareNodes, FollowsTheGivenOrderAndRepeats) {
  MapSource source;
  // "a" has the integer score 1, which prints without a decimal point. "gone" is known but empty
  // and yields no row.
  source.by_id = {{"a", node_map("a", 1)}, {"b", node_map("b", 0.123456789)}, {"gone", Json::object()}};
  const std::vector<std::string> lines = lines_of(compare_nodes(source, {"b", "a", "b", "gone"}));
  // Header, rule and three rows: "b" appears twice because it was named twice.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "node_id  score        status  tests  faults");
  EXPECT_EQ(lines[2], "b        0.123456789  ok      0      0     ");
  EXPECT_EQ(lines[3], "a        1            ok      0      0     ");
  EXPECT_EQ(lines[4], lines[2]);
}

TEST(CompareNodes, NoKnownNodeIsNoRows) {
  MapSource source;
  EXPECT_EQ(compare_nodes(source, {}), "(no rows)");
  // Without names the source is not asked at all.
  EXPECT_TRUE(source.calls.empty());
  source.by_id["empty"] = Json::object();
  EXPECT_EQ(compare_nodes(source, {"x", "empty", "y"}), "(no rows)");
  RealRegistry r;
  EXPECT_EQ(compare_nodes(r.reg, {"x"}), "(no rows)");
}

TEST(CompareNodes, AKnownNodeWithoutAKeyFailsTheWholeTable) {
  MapSource source;
  Json broken = node_map("b");
  broken.erase("total_faults");
  // "a" is complete and comes first, so this checks that the error for "b" leaves no table with
  // just the first row.
  source.by_id = {{"a", node_map("a")}, {"b", broken}};
  try {
    compare_nodes(source, {"a", "b"});
    ADD_FAILURE() << "no error";
  } catch (const MissingKeyError& e) {
    EXPECT_EQ(e.key(), "total_faults");
  }
}

TEST(CompareNodes, RealRegistryScores) {
  RealRegistry r;
  r.reg.record_test_run(test_run("n1", "PASS", "2026-12-17T10:00:00+00:00"));
  r.reg.record_test_run(test_run("n2", "FAIL", "2026-12-17T10:00:00+00:00"));
  // A WARN event counts as a fault but does not put the node in quarantine. Together with the
  // failed run it gives the score 0.7.
  r.reg.record_event({.node_id = "n2", .event_type = "ecc", .severity = "WARN", .summary = "ecc"});
  // Named in reverse order of id, so the rows must follow the request and not the registry.
  const std::vector<std::string> lines = lines_of(compare_nodes(r.reg, {"n2", "n1"}));
  ASSERT_EQ(lines.size(), 4u);
  // n2's latest qualification failed: suspect until a later run passes.
  EXPECT_EQ(lines[2], "n2       0.7    suspect  1      1     ");
  EXPECT_EQ(lines[3], "n1       1.0    ok       1      0     ");
}

}  // namespace
}  // namespace corvane::fleet::reports_test
