// The two grouped aggregates over the events and recovery events, on real registry files.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "exporter/aggregates.hpp"
#include "exporter_fixture.hpp"

namespace corvane::exporter::detail::aggregates_test {
namespace {

using Entries = std::vector<std::pair<FindingKey, int64_t>>;
using Counts = std::vector<std::pair<std::string, int64_t>>;

// Two routes lead to an empty result: a new registry file that has no rows yet, and a source whose
// connect() throws. In the second case the aggregates must absorb the exception, since one that
// escaped would fail this test and cost a scrape its other families.
TEST(Aggregates, EmptyHistoryAndUnreachableDatabaseGiveEmptyResults) {
  RegistryFile r;
  const RegistrySource source(r.reg);
  EXPECT_TRUE(findings_aggregates(source).entries.empty());
  const RecoverySummary recovery = recovery_aggregates(source);
  EXPECT_TRUE(recovery.counts.empty());
  EXPECT_EQ(recovery.total_downtime, 0.0);
  EXPECT_EQ(recovery.total_count, 0);

  FakeSource unreachable;  // connect() throws
  EXPECT_TRUE(findings_aggregates(unreachable).entries.empty());
  EXPECT_TRUE(recovery_aggregates(unreachable).counts.empty());
  // The search is for a bare prefix, so no recovery family may appear at all, not even with a zero
  // value.
  EXPECT_EQ(render_prometheus(unreachable, Json()).find("corvane_recovery"), std::string::npos);
}

TEST(Aggregates, EachMissingTableEmptiesOnlyItsOwnAggregate) {
  for (const char* table : {"events", "recovery_events"}) {
    // A new registry file for each round, because a dropped table stays gone and would carry over
    // into the next one.
    RegistryFile r;
    r.recovery("failed", 30.0);
    r.reg.record_event({.node_id = "n1", .event_type = "ecc", .severity = "CRITICAL", .summary = "ecc"});
    // The drop comes after both rows are recorded: the surviving table then has something to
    // report, and neither write meets a missing table.
    r.sql(std::string("DROP TABLE ") + table);
    const RegistrySource source(r.reg);
    const FindingsCounts findings = findings_aggregates(source);
    const RecoverySummary recovery = recovery_aggregates(source);
    // The loop variable is a C string, so it is wrapped in std::string to compare characters and
    // not pointers.
    const bool events_gone = std::string(table) == "events";
    // With events dropped, the findings are empty while recovery still reports one failed event
    // and 30 seconds; with recovery_events dropped, it is the other way round.
    EXPECT_EQ(findings.entries, (events_gone ? Entries{} : Entries{{{"n1", "ecc", "CRITICAL"}, 1}})) << table;
    EXPECT_EQ(recovery.counts, (events_gone ? Counts{{"failed", 1}} : Counts{})) << table;
    EXPECT_EQ(recovery.total_downtime, events_gone ? 30.0 : 0.0) << table;

    // The rest of the exposition still renders (the registry's own fleet summary reads the
    // recovery table too, so the rows come from a source that only shares the database).
    FakeSource rows;
    rows.nodes = Json::array({Json{{"node_id", "n1"}}});
    // The node row comes from the fake source, while connect() leads to the registry file that now
    // lacks a table.
    rows.sql = &r.reg;
    const std::string text = render_prometheus(rows, Json());
    EXPECT_TRUE(has_family(text, "corvane_node_trust_score")) << table;
    EXPECT_EQ(has_family(text, "corvane_monitoring_events_total"), !events_gone) << table;
    EXPECT_EQ(has_family(text, "corvane_recovery_events_total"), events_gone) << table;
  }
}

TEST(Aggregates, NullEmptyAndZeroKeysMergeIntoOneEntry) {
  RegistryFile r;
  // The tables are rebuilt with untyped, unconstrained columns so that they can hold nulls,
  // numbers as keys and a downtime stored as text. The new recovery_events has no details_json
  // column either, and its rows must still be counted.
  r.sql(
      "DROP TABLE events; CREATE TABLE events (node_id, event_type, severity);"
      "INSERT INTO events VALUES ('n1', 'xid', NULL), ('n1', 'xid', ''), ('n1', 'xid', 'WARN'),"
      " ('n2', 'ecc', 'CRITICAL'), ('n1', 'xid', NULL), (0, 'xid', 'WARN'), (NULL, 'xid', 'WARN'), (7, 1.5, 'INFO');"
      "DROP TABLE recovery_events; CREATE TABLE recovery_events (status, downtime_seconds);"
      "INSERT INTO recovery_events VALUES (NULL, 10), ('', NULL), ('unknown', 2.5), ('completed', NULL),"
      " ('completed', NULL), ('failed', '7');");
  const RegistrySource source(r.reg);
  // Severities NULL, '' and NULL of n1 merge into one entry of 3, and node ids 0 and NULL merge
  // under "" with a count of 2. Other numbers become text, as 7 and 1.5 do. The comparison
  // includes the order, which is ascending by key.
  EXPECT_EQ(findings_aggregates(source).entries, (Entries{{{"", "xid", "WARN"}, 2},
                                                          {{"7", "1.5", "INFO"}, 1},
                                                          {{"n1", "xid", ""}, 3},
                                                          {{"n1", "xid", "WARN"}, 1},
                                                          {{"n2", "ecc", "CRITICAL"}, 1}}));
  const RecoverySummary recovery = recovery_aggregates(source);
  // NULL and '' are counted under "unknown" together with the row that really says so, which makes
  // 3.
  EXPECT_EQ(recovery.counts, (Counts{{"unknown", 3}, {"completed", 2}, {"failed", 1}}));
  // 10 + 2.5 + 7 = 19.5: the text '7' is read as a number, and a null downtime adds nothing.
  EXPECT_DOUBLE_EQ(recovery.total_downtime, 19.5);
  int64_t sum = 0;
  for (const auto& [status, n] : recovery.counts) sum += n;
  EXPECT_EQ(recovery.total_count, sum);
  // Three of the six rows have no downtime, so the total counts events and not the downtimes that
  // were added up.
  EXPECT_EQ(recovery.total_count, 6);
}

TEST(Aggregates, StatusWhoseEventsAllLackADowntimeStillCounts) {
  RegistryFile r;
  r.recovery("planned", std::nullopt);
  r.recovery("planned", std::nullopt);
  const std::string text = render_prometheus(r.reg, Json());
  EXPECT_EQ(samples_of(text, "corvane_recovery_events_total"),
            std::vector<std::string>{R"(corvane_recovery_events_total{status="planned"} 2)"});
  EXPECT_EQ(samples_of(text, "corvane_recovery_downtime_seconds_sum"),
            std::vector<std::string>{"corvane_recovery_downtime_seconds_sum 0"});
  // The count stays at 2 beside a sum of 0, because events without a downtime are included.
  EXPECT_EQ(samples_of(text, "corvane_recovery_downtime_seconds_count"),
            std::vector<std::string>{"corvane_recovery_downtime_seconds_count 2"});
}

// Simulated recoveries (the simulate flag, or the simulation's line in the action log) are counted
// apart and add nothing to the downtime; anything else is a live one.
TEST(Aggregates, SimulatedRecoveriesAreCountedApartFromLiveOnes) {
  struct Case {
    const char* details_json;
    bool simulated;
  };
  // The log line must be a whole element of an array: a longer sentence that contains it, or a
  // plain string in place of the array, leaves the event live. It also outweighs a simulate flag
  // of false. The flag itself must be the boolean true, not the text "true", and details that do
  // not parse count as live.
  const Case cases[] = {
      {R"({"simulate": true, "action_log": ["recovery executed in simulated mode"]})", true},
      {R"({"simulate": false, "action_log": ["checkpoint attached", "recovery executed in simulated mode"]})", true},
      {R"({"simulate": true})", true},
      {R"({"simulate": false, "action_log": ["drain exit=0", "restart exit=0"]})", false},
      {R"({"action_log": ["not a recovery executed in simulated mode"]})", false},
      {R"({"action_log": "recovery executed in simulated mode"})", false},
      {R"({"simulate": "true"})", false},
      {"{}", false},
      {"not json", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.details_json);
    RegistryFile r;
    // This row is the live baseline in every case, although the fixture stores its mode as
    // "simulated": the mode column does not decide.
    r.recovery("completed", 13.2);
    // Raw SQL, because the registry takes details as a JSON value and could not store the case
    // that is not JSON. The text is pasted between single quotes, so a new case must not contain
    // one.
    r.sql(std::string("INSERT INTO recovery_events (node_id, mode, status, summary, details_json, downtime_seconds, "
                      "created_at) VALUES ('n2', 'auto', 'completed', 's', '") +
          c.details_json + "', 3.2, 'now')");
    const RecoverySummary recovery = recovery_aggregates(RegistrySource(r.reg));
    EXPECT_EQ(recovery.counts, (Counts{{"completed", c.simulated ? 1 : 2}}));
    EXPECT_EQ(recovery.simulated_counts, (c.simulated ? Counts{{"completed", 1}} : Counts{}));
    // A simulated second row leaves 13.2 seconds and one event; a live one gives 13.2 + 3.2 = 16.4
    // and two.
    EXPECT_DOUBLE_EQ(recovery.total_downtime, c.simulated ? 13.2 : 16.4);
    EXPECT_EQ(recovery.total_count, c.simulated ? 1 : 2);
  }
}

}  // namespace
}  // namespace corvane::exporter::detail::aggregates_test
