/*
 * Exercises the trust registry through its public calls and through the SQL connection it hands
 * out, on real SQLite files. One long test writes every kind of record and reads it back as typed
 * records and as JSON maps; others cover read-only SQL, refused input, reopening and foreign
 * files, partial node reads and the change counter. Where a test needs stored values that the
 * registry would not write itself, or a writer outside it, sql_on changes the file over a separate
 * SQLite connection while the registry stays open.
 */
#include "registry/registry.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

#include "registry/fixture.hpp"

namespace corvane::registry::registry_test {
namespace {

using common::Json;
using test::event_of;
using test::run_of;

// Returns the keys in iteration order. The expected lists are not alphabetical, so the comparisons
// also require that Json keeps the order of insertion, on which the layout of the maps depends.
std::vector<std::string> keys_of(const Json& m) {
  std::vector<std::string> out;
  for (auto it = m.begin(); it != m.end(); ++it) out.push_back(it.key());
  return out;
}

struct RegistryTest : testing::Test, test::RegistryFixture {};

// The writes come first and the later checks depend on their order and number: three runs, two
// events, two recovery events and one finished job. Adding a write here shifts the counts, the
// scores and the "newest first" positions checked below.
TEST_F(RegistryTest, EveryMethodRoundTrips) {
  EXPECT_TRUE(std::filesystem::exists(file));  // parent directory created
  reg.ensure_node("gpu-01",
                  {.gpu_type = "H100", .provider = "kestrane", .cluster = "c1", .metadata = Json{{"rack", "r1"}}});
  reg.ensure_node("gpu-01");  // "UNKNOWN" never replaces a known GPU type
  reg.record_test_run(run_of("gpu-01", "PASS", "quick", "2026-12-17T10:00:00+00:00"));
  reg.record_test_run(run_of("gpu-01", "WARN", "full", "2026-12-17T11:00:00.5+00:00"));
  // An older run arriving late does not become the latest.
  auto old_run = run_of("gpu-01", "PASS", "full", "2026-12-16T08:00:00+00:00");
  // The marker travels with the late run only, so its absence from latest_metrics below proves
  // that the newer run's metrics were kept.
  old_run.metrics["marker"] = "old";
  reg.record_test_run(old_run);
  reg.start_job("job-0000abcd", "torchrun train.py", {{"node_id", "gpu-01"}, {"pre_check", Json::array()}});
  auto ev = event_of("gpu-01", "WARN");
  // JSON has no NaN, so the reading has to come back as null. The inner braces around 1 and 2 make
  // a list, as neither is a key and value pair.
  ev.details = {{"reading", std::numeric_limits<double>::quiet_NaN()}, {"list", {1, 2}}};
  reg.record_event(ev);
  reg.record_event(event_of("gpu-01", "INFO", "note"));
  reg.record_recovery_event({.job_id = "job-0000abcd",
                             .node_id = "gpu-01",
                             .mode = "simulate",
                             .status = "planned",
                             .summary = "drain gpu-01",
                             .plan = {{"node", "gpu-01"}},
                             .details = {{"why", "xid"}},
                             .replacement_node = "gpu-09"});
  // With no job_id given, the field must appear as null in the map instead of being left out,
  // because the key list below is the same for every recovery event.
  reg.record_recovery_event(
      {.node_id = "gpu-01", .mode = "live", .status = "completed", .summary = "replaced", .downtime_seconds = 12.5});
  // gpu-01 is named twice and must count as one job run. gpu-02 has not been mentioned before, and
  // naming it here is what creates the second node found below.
  reg.finish_job("job-0000abcd", "failed", {"gpu-01", "gpu-01", "gpu-02"});
  reg.record_optimizer_run("train.sh", "script", "2 suggestions", Json::array({{{"category", "runtime"}}}));

  // The typed records, and their map forms with the keys every report and endpoint reads.
  auto detail = reg.get_node("gpu-01");
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->node.gpu_type, "H100");
  EXPECT_EQ(detail->node.total_faults, 1);
  // Runs are ordered by their finish time and not by arrival: the WARN of 11:00 on the 17th leads
  // although the run of the 16th was recorded after it.
  EXPECT_EQ(detail->tests.at(0).status, "WARN");
  EXPECT_EQ(detail->events.at(0).severity, "INFO");
  const Json node = detail->to_json();
  EXPECT_EQ(keys_of(node), (std::vector<std::string>{"node_id", "status", "trust_score", "gpu_type", "provider",
                                                     "cluster", "last_test", "last_fault", "total_test_runs",
                                                     "total_faults", "total_job_runs", "metadata", "tests", "events"}));
  EXPECT_EQ(node["gpu_type"], "H100");
  EXPECT_EQ(node["provider"], "kestrane");
  EXPECT_EQ(node["metadata"], (Json{{"rack", "r1"}}));
  // The time stamp comes back exactly as it was given, fraction included, and is not rewritten to
  // a common form.
  EXPECT_EQ(node["last_test"], "2026-12-17T11:00:00.5+00:00");
  EXPECT_TRUE(node["last_fault"].is_string());
  // The late run counts in the total even though it did not become the latest.
  EXPECT_EQ(node["total_test_runs"], 3);
  EXPECT_EQ(node["total_faults"], 1);    // the INFO note is no fault
  EXPECT_EQ(node["total_job_runs"], 1);  // listed twice, counted once
  ASSERT_EQ(node["tests"].size(), 3u);
  EXPECT_EQ(node["tests"][0],
            (Json{{"finished_at", "2026-12-17T11:00:00.5+00:00"}, {"mode", "full"}, {"status", "WARN"}}));
  ASSERT_EQ(node["events"].size(), 2u);
  EXPECT_EQ(keys_of(node["events"][0]), (std::vector<std::string>{"created_at", "severity", "event_type", "summary"}));
  EXPECT_EQ(node["events"][0]["severity"], "INFO");  // newest first
  EXPECT_FALSE(reg.get_node("gpu-99"));

  const auto node_records = reg.list_nodes();
  ASSERT_EQ(node_records.size(), 2u);
  EXPECT_EQ(node_records[0].node_id, "gpu-01");
  EXPECT_EQ(node_records[1].last_test, std::nullopt);
  EXPECT_EQ(node_records[0].metadata, detail->node.metadata);
  Json nodes = Json::array();
  for (const auto& n : node_records) nodes.push_back(n.to_json());
  EXPECT_EQ(nodes[0]["node_id"], "gpu-01");
  EXPECT_EQ(nodes[1]["node_id"], "gpu-02");
  EXPECT_EQ(nodes[1]["total_job_runs"], 1);
  // A time that was never set is an empty optional in the record and an explicit null in the map,
  // so readers find the key either way.
  EXPECT_EQ(nodes[1]["last_test"], nullptr);
  EXPECT_TRUE(nodes[0]["latest_metrics"]["checks"].is_array());
  EXPECT_FALSE(nodes[0]["latest_metrics"].contains("marker"));
  // The runs and events belong to the detail that get_node returns; the records of list_nodes
  // leave them out.
  EXPECT_FALSE(nodes[0].contains("tests"));

  const auto fleet = reg.fleet_summary();
  EXPECT_EQ(fleet.total_nodes, 2);
  // The mean of the two nodes: (0.95 + 1.0) / 2 = 0.975. The INFO note and the failed job take
  // nothing off either score.
  EXPECT_DOUBLE_EQ(fleet.average_trust_score, 0.975);
  const Json summary = fleet.to_json();
  EXPECT_EQ(keys_of(summary),
            (std::vector<std::string>{"total_nodes", "ok_nodes", "suspect_nodes", "quarantine_nodes", "rma_nodes",
                                      "average_trust_score", "recovery_events", "optimizer_runs"}));
  EXPECT_EQ(summary["total_nodes"], 2);
  EXPECT_EQ(summary["ok_nodes"], 2);
  EXPECT_EQ(summary["recovery_events"], 2);
  EXPECT_EQ(summary["optimizer_runs"], 1);
  // gpu-01: 1.0 +0.05 (capped) -0.05 +0.05 -0.05 = 0.95; gpu-02: 1.0
  EXPECT_DOUBLE_EQ(summary["average_trust_score"].get<double>(), 0.975);

  const auto job_record = reg.latest_job();
  ASSERT_TRUE(job_record);
  EXPECT_EQ(job_record->status, "failed");
  EXPECT_TRUE(job_record->finished_at.has_value());
  const std::optional<Json> job = job_record->to_json();
  EXPECT_EQ(keys_of(*job), (std::vector<std::string>{"job_id", "command", "status", "started_at", "finished_at",
                                                     "metadata", "node_ids"}));
  EXPECT_EQ((*job)["status"], "failed");
  EXPECT_EQ((*job)["command"], "torchrun train.py");
  // Two plain strings in braces build a JSON list, whereas a nested pair such as the rack entry
  // above builds an object.
  EXPECT_EQ((*job)["node_ids"], (Json{"gpu-01", "gpu-02"}));
  // The metadata comes from start_job; finishing the job must not drop it.
  EXPECT_EQ((*job)["metadata"]["node_id"], "gpu-01");

  const auto recovery_records = reg.list_recovery_events();
  ASSERT_EQ(recovery_records.size(), 2u);
  // The newest recovery event comes first, so index 0 is the live one with its 12.5 seconds and
  // index 1 the simulated one, which has no downtime.
  EXPECT_EQ(recovery_records[0].downtime_seconds, 12.5);
  EXPECT_EQ(recovery_records[1].downtime_seconds, std::nullopt);
  Json recoveries = Json::array();
  for (const auto& r : recovery_records) recoveries.push_back(r.to_json());
  EXPECT_EQ(keys_of(recoveries[0]),
            (std::vector<std::string>{"id", "job_id", "node_id", "mode", "status", "summary", "plan", "details",
                                      "replacement_node", "downtime_seconds", "created_at"}));
  EXPECT_EQ(recoveries[0]["status"], "completed");
  EXPECT_EQ(recoveries[0]["downtime_seconds"], 12.5);
  EXPECT_EQ(recoveries[0]["job_id"], nullptr);
  EXPECT_EQ(recoveries[1]["replacement_node"], "gpu-09");
  EXPECT_EQ(recoveries[1]["downtime_seconds"], nullptr);
  EXPECT_EQ(recoveries[1]["plan"], (Json{{"node", "gpu-01"}}));
  EXPECT_EQ(reg.list_recovery_events({.limit = 1}).size(), 1u);

  Json opt = Json::array();
  for (const auto& o : reg.list_optimizer_runs()) opt.push_back(o.to_json());
  ASSERT_EQ(opt.size(), 1u);
  EXPECT_EQ(keys_of(opt[0]),
            (std::vector<std::string>{"id", "target", "kind", "summary", "suggestions", "created_at"}));
  EXPECT_EQ(opt[0]["suggestions"][0]["category"], "runtime");

  // Everything the reports embed serialises as JSON; a NaN in details is stored as null, so
  // the column stays strict JSON.
  Json doc = {{"summary", summary},
              {"nodes", nodes},
              {"latest_job", *job},
              {"recoveries", recoveries},
              {"optimizer_runs", opt}};
  EXPECT_NO_THROW(common::dumps(doc, {.indent = 2, .sort_keys = true}));
  // Reads the stored text itself instead of the decoded record, to see what is really in the
  // column. The filter on WARN leaves the one event that carries the NaN.
  auto details =
      reg.connect().execute("SELECT details_json FROM events WHERE severity = ?", {std::string("WARN")}).fetchall();
  auto back = common::parse_json(*details.at(0).text("details_json"));
  EXPECT_TRUE(back["reading"].is_null());
  EXPECT_EQ(back["list"], (Json{1, 2}));
}

// Pins the table and column names, the row order and the aggregates that SQL outside the registry
// class relies on. Renaming a column breaks these queries even when the typed readers still work.
TEST_F(RegistryTest, OtherSubsystemsSqlReadsWork) {
  reg.record_test_run(run_of("gpu-01", "FAIL"));
  reg.record_event(event_of("gpu-01", "CRITICAL", "xid"));
  reg.record_event(event_of("gpu-01", "CRITICAL", "xid"));
  reg.record_event(event_of("gpu-02", "WARN", "ecc"));
  reg.record_recovery_event(
      {.node_id = "gpu-01", .mode = "live", .status = "completed", .summary = "s", .downtime_seconds = 30.0});
  reg.record_recovery_event({.node_id = "gpu-01", .mode = "simulate", .status = "planned", .summary = "s"});
  auto conn = reg.connect();

  // Times are stored as ISO text and compared as text, which follows the order of time as long as
  // the format and offset agree. This cutoff lies before every row, and the 2999 one further down
  // after every row.
  const std::string cutoff = "2000-01-01T00:00:00+00:00";
  auto nodes = conn.execute("SELECT * FROM nodes ORDER BY node_id ASC").fetchall();
  ASSERT_EQ(nodes.size(), 2u);
  for (const char* col : {"node_id", "gpu_type", "provider", "cluster", "status", "trust_score", "metadata_json",
                          "latest_metrics_json"}) {
    EXPECT_TRUE(nodes[0].has(col)) << col;
  }
  EXPECT_EQ(common::parse_json(*nodes[0].text("latest_metrics_json"))["checks"][0]["status"], "FAIL");
  auto events =
      conn.execute("SELECT * FROM events WHERE created_at >= ? ORDER BY created_at DESC", {cutoff}).fetchall();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].text("severity"), "WARN");
  auto tests =
      conn.execute("SELECT * FROM test_runs WHERE finished_at >= ? ORDER BY finished_at DESC", {cutoff}).fetchall();
  ASSERT_EQ(tests.size(), 1u);
  EXPECT_EQ(tests[0].text("status"), "FAIL");
  EXPECT_TRUE(tests[0].has("metrics_json"));
  auto future = conn.execute("SELECT * FROM test_runs WHERE finished_at >= ? ORDER BY finished_at DESC",
                             {std::string("2999-01-01T00:00:00+00:00")})
                    .fetchall();
  EXPECT_TRUE(future.empty());
  auto rec =
      conn.execute("SELECT * FROM recovery_events WHERE created_at >= ? ORDER BY created_at DESC", {cutoff}).fetchall();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_TRUE(rec[0].is_null("downtime_seconds"));

  auto findings = conn.execute(
                          "SELECT node_id, event_type, severity, COUNT(*) AS n FROM events "
                          "GROUP BY node_id, event_type, severity")
                      .fetchall();
  // Three events make two groups: the two xid events of gpu-01 fall together with n = 2, and the
  // ecc event of gpu-02 stands alone.
  ASSERT_EQ(findings.size(), 2u);
  EXPECT_EQ(findings[0].text("node_id"), "gpu-01");
  EXPECT_EQ(findings[0].integer("n"), 2);
  // SUM over nothing but NULLs is NULL in SQL. The planned recovery has no downtime, so without
  // COALESCE its group would give no number where 0.0 is expected.
  auto recovery = conn.execute(
                          "SELECT status, COUNT(*) AS n, COALESCE(SUM(downtime_seconds), 0.0) AS dt "
                          "FROM recovery_events GROUP BY status")
                      .fetchall();
  ASSERT_EQ(recovery.size(), 2u);
  EXPECT_EQ(recovery[0].text("status"), "completed");
  EXPECT_EQ(recovery[0].real("dt"), 30.0);
  EXPECT_EQ(recovery[1].real("dt"), 0.0);
  // Asking for a column the row does not have is an error and not a null, so a misspelt name
  // cannot pass for a missing value.
  EXPECT_THROW(recovery[0]["no_such_column"], RegistryError);
}

// A NaN reading must not make a JSON column unreadable for SQLite's own JSON functions.
TEST_F(RegistryTest, JsonColumnsStayValidWithNonFiniteReadings) {
  auto run = run_of("gpu-01", "PASS");
  // Both kinds of non-finite number are placed deep inside a check, so the clean-up has to reach
  // nested values and not just the top level.
  run.metrics["checks"][0]["details"] = {{"metrics", {{"temperature_c", std::nan("")}, {"bw", INFINITY}}}};
  reg.record_test_run(run);
  auto conn = reg.connect();
  auto rows = conn.execute("SELECT json_valid(metrics_json) AS ok, metrics_json FROM test_runs").fetchall();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].integer("ok"), 1) << *rows[0].text("metrics_json");
  // The node row keeps its own copy of the latest metrics, which has to be valid JSON as well.
  auto node = conn.execute("SELECT json_valid(latest_metrics_json) AS ok FROM nodes").fetchall();
  EXPECT_EQ(node[0].integer("ok"), 1);
}

TEST_F(RegistryTest, ConnectionOnlyReads) {
  reg.ensure_node("gpu-01");
  auto conn = reg.connect();
  // Besides plain writes, the list holds statements that change settings, open a transaction,
  // attach another file or hide a second statement behind a harmless first one. The last entry is
  // an ordinary SQL mistake, which must surface as the same error type.
  const std::vector<std::string> refused = {
      "INSERT INTO nodes (node_id, created_at, updated_at) VALUES ('x', '', '')",
      "UPDATE nodes SET trust_score = 0",
      "DELETE FROM events",
      "DROP TABLE nodes",
      "CREATE TABLE t (x)",
      "PRAGMA journal_mode=DELETE",
      "PRAGMA user_version=7",
      "BEGIN",
      "ATTACH DATABASE '/tmp/other.db' AS other",
      "SELECT 1; DROP TABLE nodes",
      "SELECT * FROM no_such_table",
  };
  for (const auto& sql : refused) EXPECT_THROW(conn.execute(sql), RegistryError) << sql;
  // Parameters are values, never SQL: a hostile id is just an id that matches nothing.
  auto rows = conn.execute("SELECT node_id FROM nodes WHERE node_id = ?", {std::string("x' OR '1'='1")}).fetchall();
  EXPECT_TRUE(rows.empty());
  // SQLite itself treats an unbound parameter as NULL and would quietly match no row, so the count
  // has to be checked before the statement runs.
  EXPECT_THROW(conn.execute("SELECT node_id FROM nodes WHERE node_id = ?"), RegistryError);  // missing parameter
  EXPECT_THROW(conn.execute("SELECT 1", {int64_t{1}}), RegistryError);                       // extra parameter
  EXPECT_EQ(conn.execute("PRAGMA integrity_check").fetchall().at(0).text("integrity_check"), "ok");
  // Text after the semicolon is accepted when it is just a comment; compare the refused "SELECT 1;
  // DROP TABLE nodes" above.
  EXPECT_EQ(conn.execute("SELECT 1 AS one; -- trailing comment").fetchall().at(0).integer("one"), 1);
  // The registry still writes after all of the above, and an open connection sees it.
  reg.record_event(event_of("gpu-01", "WARN"));
  EXPECT_EQ(conn.execute("SELECT COUNT(*) AS n FROM events").fetchall().at(0).integer("n"), 1);
  // Still the one node from the start: the refused INSERT left no row behind.
  EXPECT_EQ(count("nodes"), 1);
}

TEST(RegistryConnection, OutlivesTheRegistry) {
  testing_support::TempDir dir("corvane-registry");
  // Declared outside the inner block so that it is still there after the registry is destroyed.
  // The query below then shows that the connection does not lean on the registry object.
  std::optional<Connection> conn;
  {
    TrustRegistry reg(dir.path() / "trust.db");
    reg.record_event(event_of("gpu-01", "WARN"));
    conn = reg.connect();
  }
  EXPECT_EQ(conn->execute("SELECT node_id FROM events").fetchall().at(0).text("node_id"), "gpu-01");
}

TEST_F(RegistryTest, BadInputIsRefusedAndNothingIsWritten) {
  // With a real row in place, a call that fails halfway would alter it and show up in the
  // snapshot.
  reg.ensure_node("gpu-01");
  // NaN makes every ordered comparison false, so a check written as "below 0 or above 1" would let
  // it through; it needs a case of its own beside infinity and 1.5.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string what;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"unknown severity", [&] { reg.record_event(event_of("gpu-01", "ERROR")); }},
      {"severity in lower case", [&] { reg.record_event(event_of("gpu-01", "critical")); }},
      {"empty node id on event", [&] { reg.record_event(event_of("", "WARN")); }},
      {"blank node id on event", [&] { reg.record_event(event_of("  ", "WARN")); }},
      {"unknown test status", [&] { reg.record_test_run(run_of("gpu-01", "OK")); }},
      {"test status in lower case", [&] { reg.record_test_run(run_of("gpu-01", "pass")); }},
      {"START is never stored", [&] { reg.record_test_run(run_of("gpu-01", "START")); }},
      {"empty node id on test run", [&] { reg.record_test_run(run_of("", "PASS")); }},
      {"unreadable time stamp", [&] { reg.record_test_run(run_of("gpu-01", "PASS", "full", "yesterday")); }},
      {"unknown node status", [&] { reg.set_node_status("gpu-01", "broken"); }},
      {"NaN trust score", [&] { reg.set_node_status("gpu-01", "ok", nan); }},
      {"infinite trust score", [&] { reg.set_node_status("gpu-01", "ok", inf); }},
      {"trust score above 1", [&] { reg.set_node_status("gpu-01", "ok", 1.5); }},
      {"empty node id on status", [&] { reg.set_node_status("", "ok"); }},
      {"unknown recovery status",
       [&] { reg.record_recovery_event({.node_id = "gpu-01", .mode = "live", .status = "done", .summary = "s"}); }},
      {"NaN downtime",
       [&] {
         reg.record_recovery_event(
             {.node_id = "gpu-01", .mode = "live", .status = "completed", .summary = "s", .downtime_seconds = nan});
       }},
      {"empty node id on recovery",
       [&] { reg.record_recovery_event({.node_id = "", .mode = "live", .status = "completed", .summary = "s"}); }},
      {"unknown job status", [&] { reg.finish_job("job-1", "cancelled", {"gpu-01"}); }},
      {"empty node id in job",
       [&] {
         // The valid id comes first on purpose: if ids were checked one at a time while writing,
         // gpu-01 would already have its job counted when the empty one is refused.
         reg.finish_job("job-1", "completed", {"gpu-01", ""});
       }},
      {"empty job id", [&] { reg.start_job("", "cmd", Json::object()); }},
      {"empty node id on ensure", [&] { reg.ensure_node(""); }},
  };
  // Row counts reveal added or deleted rows, and the node records reveal an update to a row that
  // already exists. Neither would be enough alone.
  auto snapshot = [&] {
    std::vector<int64_t> counts;
    for (const char* t :
         {"nodes", "events", "test_runs", "jobs", "recovery_events", "optimizer_runs", "status_changes"})
      counts.push_back(count(t));
    return std::make_pair(counts, reg.list_nodes());
  };
  // Taken once before the loop, since no case may write anything; a change let through by one case
  // would also fail those after it.
  const auto before = snapshot();
  for (const auto& c : cases) {
    EXPECT_THROW(c.call(), ValidationError) << c.what;
    EXPECT_EQ(snapshot(), before) << c.what;
  }
}

TEST(RegistryFile, ReopensMigratesAndRefusesForeignFiles) {
  testing_support::TempDir dir("corvane-registry");
  // Neither "a" nor "b" exists yet, so opening the registry has to create both levels.
  auto file = dir.path() / "a" / "b" / "trust.db";
  {
    TrustRegistry reg(file);
    reg.record_event(event_of("gpu-01", "WARN"));
    // Write-ahead logging is a property of the file, seen by any other reader.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &stmt, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    // The text belongs to the statement and is valid until it is finalized, so the comparison has
    // to come first.
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  {
    TrustRegistry reg(file);  // reopening keeps the history and the schema version
    // The fault was recorded by the registry object of the block above, so a count of 1 shows that
    // opening the file again neither cleared nor repeated it.
    EXPECT_EQ(reg.get_node("gpu-01")->node.total_faults, 1);
    auto v = reg.connect().execute("SELECT version FROM schema_version").fetchall();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].integer("version"), TrustRegistry::schema_version());
  }
  {
    // A file written by a newer build is refused rather than modified.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE schema_version SET version = version + 1", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    // Braces are needed here: with parentheses the statement would declare a new variable called
    // file instead of opening the registry.
    EXPECT_THROW(TrustRegistry{file}, RegistryError);
  }
  // The size is that of a plausible database page, but the content lacks SQLite's header, so the
  // file must be refused and not taken for an empty database.
  auto junk = dir.write("junk.db", std::string(4096, 'x'));
  EXPECT_THROW(TrustRegistry{junk}, RegistryError);
  EXPECT_THROW(TrustRegistry{""}, RegistryError);
}

}  // namespace
}  // namespace corvane::registry::registry_test

namespace corvane::registry::registry_test {
namespace {

// Runs one statement on the file as an outside program would. The error text is copied before
// SQLite's buffer is freed, and the connection is closed before the final check, because a failed
// ASSERT returns at once. That return leaves this helper only; the calling test goes on.
void sql_on(const std::filesystem::path& file, const std::string& statement) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &error);
  const std::string message = error != nullptr ? error : "";
  sqlite3_free(error);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << message;
}

// The column-wise readers give list_nodes' rows: all of them, or without the maps not asked
// for; visit_nodes hands over the stored texts as list_nodes would decode them.
TEST_F(RegistryTest, NodeReadersGiveListNodesRows) {
  reg.record_test_run(run_of("n1", "PASS"));
  reg.ensure_node("n2", {.gpu_type = "A100", .provider = "vast", .metadata = Json{{"rack", "r1"}}});
  reg.record_event(event_of("n2", "CRITICAL"));
  reg.ensure_node("n3");
  // Texts the registry never writes: unreadable JSON, a number, a list.
  sql_on(file, "UPDATE nodes SET latest_metrics_json = 'not json', metadata_json = 7 WHERE node_id = 'n3'");
  sql_on(file, "UPDATE nodes SET metadata_json = '[1, 2]' WHERE node_id = 'n1'");
  const std::vector<NodeRecord> all = reg.list_nodes();
  ASSERT_EQ(all.size(), 3u);
  // A stored value that is valid JSON is kept whatever its type, here the number 7, while text
  // that does not parse becomes an empty object instead of an error.
  EXPECT_EQ(all[2].metadata, Json(7));
  EXPECT_EQ(all[2].latest_metrics, Json::object());

  for (const NodeColumns columns :
       {NodeColumns{}, NodeColumns{.metadata = true}, NodeColumns{.latest_metrics = true},
        NodeColumns{.metadata = true, .latest_metrics = true}, NodeColumns{.counts_and_times = false},
        NodeColumns{.metadata = true, .latest_metrics = true, .counts_and_times = false}}) {
    SCOPED_TRACE(std::to_string(columns.metadata) + std::to_string(columns.latest_metrics) +
                 std::to_string(columns.counts_and_times));
    // The expected rows are the full ones with whatever was not asked for set back to its default:
    // empty objects for the maps, no times and zero counts.
    std::vector<NodeRecord> expected = all;
    for (auto& node : expected) {
      if (!columns.metadata) node.metadata = Json::object();
      if (!columns.latest_metrics) node.latest_metrics = Json::object();
      if (!columns.counts_and_times) {
        node.last_test = node.last_fault = std::nullopt;
        node.total_test_runs = node.total_faults = node.total_job_runs = 0;
      }
    }
    EXPECT_EQ(reg.list_nodes(columns), expected);
    std::vector<std::string> texts;
    reg.visit_nodes(columns, [&](NodeRow& row) {
      // The maps must be empty when a row arrives, whichever columns were asked for, as
      // visit_nodes leaves decoding to the callback. From the second row on, this also shows that
      // maps decoded for the row before do not linger.
      EXPECT_EQ(row.node.metadata, Json::object());
      EXPECT_EQ(row.node.latest_metrics, Json::object());
      texts.push_back(std::string(row.metadata_json) + "|" + std::string(row.latest_metrics_json));
      // Also runs for n3, whose metrics text is unreadable, so decoding has to cope with bad text
      // without throwing.
      registry::decode_stored_maps(row, columns);
      const NodeRecord taken = std::move(row.node);  // the next row starts afresh all the same
    });
    ASSERT_EQ(texts.size(), 3u);
    // For n3 with both maps asked for, the result is "7|not json"; a map that was not asked for
    // gives an empty text on its side of the bar.
    EXPECT_EQ(texts[2], std::string(columns.metadata ? "7" : "") + "|" + (columns.latest_metrics ? "not json" : ""));
  }

  // A row whose values cannot be read fails every reader alike.
  sql_on(file, "UPDATE nodes SET trust_score = 'high' WHERE node_id = 'n2'");
  EXPECT_THROW(reg.list_nodes(), RegistryError);
  EXPECT_THROW(reg.list_nodes(NodeColumns{}), RegistryError);
  EXPECT_THROW(reg.visit_nodes({}, [](NodeRow&) {}), RegistryError);
  // Returns the error text, or a fixed phrase when the read succeeds, so that two readers can be
  // compared by what they report.
  auto message = [&](const std::function<void()>& read) {
    try {
      read();
    } catch (const RegistryError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message([&] { reg.list_nodes(NodeColumns{}); }), message([&] { reg.list_nodes(); }));
  // The comparison before would also hold if both readers gave "no error", so the exact text is
  // checked once here.
  EXPECT_EQ(message([&] { reg.list_nodes(); }), "column trust_score holds text, not a number");
}

// The change counter moves with every commit, from this registry object, another one on the
// same file or another process, and stands still otherwise.
TEST_F(RegistryTest, ChangeCounterMovesWithEveryCommit) {
  reg.ensure_node("n1");
  TrustRegistry other(file);
  std::uint64_t before = reg.change_counter();
  EXPECT_EQ(reg.change_counter(), before);
  (void)reg.list_nodes();
  (void)reg.connect().execute("SELECT COUNT(*) FROM nodes");
  // Neither a typed read nor a query over a connection may move the counter, or a caller that
  // polls it would see changes of its own making.
  EXPECT_EQ(reg.change_counter(), before);
  // The third writer bypasses the registry class altogether, so a counter kept in memory by the
  // registry objects would miss it.
  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"this object", [&] { reg.record_event(event_of("n1", "WARN")); }},
      {"another object", [&] { other.record_test_run(run_of("n2", "PASS")); }},
      {"another connection", [&] { sql_on(file, "UPDATE nodes SET provider = 'x' WHERE node_id = 'n1'"); }},
  };
  for (const auto& [who, write] : writes) {
    SCOPED_TRACE(who);
    write();
    const std::uint64_t now = reg.change_counter();
    // Only a difference is required, not an increase: callers may test whether the value has
    // changed but not by how much or in which direction.
    EXPECT_NE(now, before);
    EXPECT_EQ(reg.change_counter(), now);
    // Each write is measured against the value left by the one before, so a single early change
    // cannot satisfy the later checks.
    before = now;
  }
}

}  // namespace
}  // namespace corvane::registry::registry_test
