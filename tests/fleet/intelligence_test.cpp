/*
 * Trust-registry history is turned into fleet intelligence here, and the result is checked at two
 * depths. Tests that need history write rows through History, or through LooseHistory when a row
 * must break the real schema, and then call detail::collect to inspect the gathered sets, counters
 * and signals, or build_fleet_intelligence_report to inspect the finished JSON. The clock comes
 * from fixed(), which pins it to kNow, so the timestamps in the rows decide what falls inside the
 * window and which row counts as newest. Order matters in many checks, because rows are read
 * newest first and signals, counters and groups keep the order in which they were first met.
 * Several tests repeat one history with one and with four reading threads and demand equal output.
 * The remaining tests call the helpers for JSON, time, metrics and percentiles directly, without a
 * registry.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/timeutil.hpp"
#include "fleet/intelligence.hpp"
#include "fleet/intelligence_state.hpp"
#include "history.hpp"
#include "registry/registry.hpp"
#include "support/tempdir.hpp"

namespace corvane::fleet::intelligence_test {
namespace {

using common::Json;
using testing::ElementsAre;
using testing::HasSubstr;

// No days value is passed, so the 30 in the expected text is the option's own default. Lists that
// have nothing to hold are still present as empty arrays, so a reader of the report can index them
// without checking first.
TEST(FleetIntelligence, EmptyRegistryGivesZeroCountsAndEmptyLists) {
  History h;
  const Json report =
      build_fleet_intelligence_report(h.reg, Json::object(), {.now = [] { return at("2024-05-01T12:00:00+00:00"); }});
  // Comparing the dumped text rather than the parsed value also pins the order of the keys, which
  // an ordinary JSON comparison could miss.
  EXPECT_EQ(report.dump(),
            R"({"window_days":30,"generated_at":"2024-05-01T12:00:00+00:00","summary":{"nodes":0,"adverse_nodes":0,)"
            R"("topology_incidents":0,"lemon_candidates":0,"learned_signals":0,"profile_baselines":0},)"
            R"("topology_incidents":[],"lemon_candidates":[],"signal_calibration":[],"profile_baselines":[],)"
            R"("cohort_outliers":[]})");
}

// The window has an inclusive lower edge and no upper edge.
TEST(FleetIntelligence, WindowIncludesTheCutoffAndFutureRows) {
  History h;
  // 30 days before kNow, to the microsecond.
  h.event("at-cutoff", "CRITICAL", "xid", "2024-04-01T12:00:00.250000+00:00");
  // One microsecond older than the cutoff, which is enough to leave this node out. A comparison
  // done in whole seconds would wrongly let it in.
  h.event("just-before", "CRITICAL", "xid", "2024-04-01T12:00:00.249999+00:00");
  // A row dated after the pinned clock still counts, so a node whose clock runs ahead does not
  // vanish from the report.
  h.event("future", "CRITICAL", "xid", "2025-01-01T00:00:00+00:00");
  auto state = detail::collect(h.reg, Json::object(), fixed());
  EXPECT_EQ(state->adverse_nodes, (std::set<std::string>{"at-cutoff", "future"}));
  EXPECT_EQ(state->generated_at, kNow);

  // The same rows go through the full report, to show that the summary count and the timestamp
  // come out as collect gathered them, microseconds included.
  const Json report = build_fleet_intelligence_report(h.reg, Json::object(), fixed());
  EXPECT_EQ(report["summary"]["adverse_nodes"], 2);
  EXPECT_EQ(report["generated_at"], kNow);
}

// The number of days is used in two ways: the report echoes the truncated value as given, while
// the window that filters rows is never shorter than one day.
TEST(FleetIntelligence, DaysAreTruncatedClampedForTheWindowAndEchoed) {
  History h;
  h.event("two-hours", "CRITICAL", "xid", "2024-05-01T10:00:00+00:00");
  h.event("two-days", "CRITICAL", "xid", "2024-04-29T12:00:00+00:00");
  h.event("eight-days", "CRITICAL", "xid", "2024-04-23T12:00:00+00:00");
  // The field adverse is the number of nodes expected inside the window, out of the three CRITICAL
  // events above, which lie two hours, two days and eight days before the clock.
  struct Case {
    DaysValue days;
    int64_t echoed;
    size_t adverse;
  };
  // For 7.9 the value is cut to 7, so the events two hours and two days old count and the one
  // eight days old does not, giving 2. For -2.5 truncation goes toward zero and echoes -2, but the
  // window is still one day, so only the two-hour event counts. A bool is taken as 0 or 1.
  const std::vector<Case> cases = {
      {int64_t{0}, 0, 1}, {int64_t{1}, 1, 1}, {int64_t{-5}, -5, 1}, {7.9, 7, 2},
      {-2.5, -2, 1},      {true, 1, 1},       {false, 0, 1},        {int64_t{30}, 30, 3},
  };
  for (const Case& c : cases) {
    const Json report = build_fleet_intelligence_report(h.reg, Json::object(), fixed(c.days));
    EXPECT_EQ(report["window_days"], c.echoed) << c.echoed;
    EXPECT_EQ(report["summary"]["adverse_nodes"], c.adverse) << c.echoed;
  }
  // The helper that takes a JSON value follows the same truncation and bool rules as the option.
  EXPECT_EQ(window_days(Json(7.9)), 7);
  EXPECT_EQ(window_days(Json(true)), 1);
  // NaN, infinity and a number too large for the day count have no integer to truncate to, so they
  // are refused as bad values before any window is computed.
  EXPECT_THROW(build_fleet_intelligence_report(h.reg, Json::object(), fixed(std::nan(""))), ArgumentValueError);
  EXPECT_THROW(build_fleet_intelligence_report(h.reg, Json::object(), fixed(INFINITY)), ArgumentValueError);
  EXPECT_THROW(build_fleet_intelligence_report(h.reg, Json::object(), fixed(1e300)), ArgumentValueError);
  EXPECT_THROW(window_days(Json(std::nan(""))), ArgumentValueError);
  try {
    // Text is a wrong type even when it spells a number; it is not parsed. The message must name
    // the argument so the caller can tell which one was wrong.
    window_days(Json("7"));
    FAIL();
  } catch (const ArgumentTypeError& e) {
    EXPECT_THAT(e.what(), HasSubstr("days"));
  }
  // The configuration must be a map. Null is refused like the others, not read as an empty
  // configuration, and the message has to describe it without the word NoneType.
  for (const Json& config : {Json(nullptr), Json::array(), Json("cluster")}) {
    try {
      build_fleet_intelligence_report(h.reg, config, fixed());
      FAIL() << config;
    } catch (const ArgumentTypeError& e) {
      EXPECT_THAT(e.what(), HasSubstr("config"));
      EXPECT_THAT(e.what(), testing::Not(HasSubstr("NoneType")));
    }
  }
}

// The test runs' metrics read on threads of their own give what reading them on the caller's
// thread gives: a window of many batches of runs whose metrics take every way of reading, and a
// run whose metrics are no map failing the report alike.
TEST(FleetIntelligence, RunsReadOnThreadsGiveWhatOneThreadGives) {
  // The loose schema is used because one of the stored metrics below is NULL and the inserts name
  // no columns, relying on the short column lists of those tables.
  LooseHistory h;
  // NOLINTBEGIN(bugprone-suspicious-missing-comma): a long text is written in parts
  const std::vector<std::string> metrics = {
      R"('{"checks": [{"name": "nccl", "status": "FAIL", "summary": "slow", "details": {"metrics": {"bw": 1.5}}}], )"
      R"("gpu_profile": "h100", "v": 2}')",
      R"('{"checks": [{"name": "nccl", "status": "warn", "summary": "slow"}, )"
      R"({"name": "dcgm", "status": "PASS", "details": {"metrics": {"t": 80, "s": "x"}}}], "min_percentile": 3}')",
      R"('{"checks": [{"n\u0061me": "escaped", "status": "FAIL"}]}')",
      R"('{"checks": [{"name": 7, "status": "FAIL", "summary": {"k": [1]}}, {"status": "WARN"}]}')",
      R"('{"gpu_profile": 5, "checks": [{"name": "a", "status": "FAIL", "details": {"metrics": {"m": 1, "m": 2}}}]}')",
      "'{bad'",
      "''",
      "NULL",
  };
  // NOLINTEND(bugprone-suspicious-missing-comma)
  std::string sql = "BEGIN;";
  // Only n0 to n5 get node rows, while the runs below are spread over n0 to n6, so n6 has runs
  // without a node record. Odd nodes have a provider and even ones do not, which splits the
  // baselines into several groups.
  for (int n = 0; n < 6; ++n) {
    sql += "INSERT INTO nodes VALUES ('n" + std::to_string(n) + "', 'H100', '" + (n % 2 ? "vast" : "") +
           "', 'ok', 0.9, '{}', '{}');";
  }
  // Turns a run number into a time of day counted in seconds from midnight, so 333 becomes
  // 00:05:33. A higher number is therefore a newer run.
  const auto finished = [](int r) {
    char text[40];
    std::snprintf(text, sizeof text, "2024-04-10T%02d:%02d:%02d+00:00", r / 3600, r / 60 % 60, r % 60);
    return std::string(text);
  };
  // The eight metrics texts, seven node names and the failure in one run of five have no common
  // factor, so they meet in all their combinations within 280 runs.
  for (int r = 0; r < 700; ++r) {
    std::string stored = metrics[static_cast<std::size_t>(r) % metrics.size()];
    // Metrics of one group first named far apart in the window keep the order the runs came in.
    if (r == 10 || r == 689) {
      // Runs 10 and 689 both belong to n3, since both leave 3 when divided by 7, and neither names
      // a GPU profile, so their metrics land in the same baseline group although they are read far
      // apart.
      stored = std::string(R"('{"checks": [{"name": ")") + (r == 10 ? "early" : "late") +
               R"(", "details": {"metrics": {"x": 1}}}]}')";
    }
    // The metrics are inserted without added quotes, because each stored text carries its own SQL
    // quotes or is the bare word NULL.
    sql += "INSERT INTO test_runs VALUES ('n" + std::to_string(r % 7) + "', '" + (r % 5 == 0 ? "FAIL" : "pass") +
           "', '" + finished(r) + "', " + stored + ");";
  }
  // One transaction for all the rows spares a separate commit for each of several hundred inserts.
  exec_sql(h.file, sql + "COMMIT;");
  IntelligenceOptions one = fixed();
  one.reading_threads = 1;
  IntelligenceOptions four = fixed();
  four.reading_threads = 4;
  const Json report = build_fleet_intelligence_report(h.reg, Json::object(), one);
  // The dumps are compared as text, so a difference in the order of keys or rows caused by thread
  // timing fails the test as surely as a wrong number.
  EXPECT_EQ(report.dump(), build_fleet_intelligence_report(h.reg, Json::object(), four).dump());
  // Guards against an empty success: two reports that both lost their check signals would also be
  // equal.
  EXPECT_GE(report["signal_calibration"].size(), 4u);
  EXPECT_THAT(report.dump(), HasSubstr(R"("late.x":{"n":1,)"));
  EXPECT_LT(report.dump().find("late.x"), report.dump().find("early.x"));  // newest runs first

  // A list is valid JSON but not a map, so this run fails the whole report, unlike the broken text
  // above, which is tolerated. Its time puts it in the middle of the window, so threads have good
  // rows to read on both sides of it.
  exec_sql(h.file, "INSERT INTO test_runs VALUES ('n1', 'PASS', '" + finished(333) + "', '[1, 2]')");
  // Both messages start empty. If a report fails to throw, its message stays empty and the checks
  // after the two attempts fail, so no explicit failure is needed inside them.
  std::string alone, threaded;
  try {
    build_fleet_intelligence_report(h.reg, Json::object(), one);
  } catch (const ArgumentTypeError& e) {
    alone = e.what();
  }
  try {
    build_fleet_intelligence_report(h.reg, Json::object(), four);
  } catch (const ArgumentTypeError& e) {
    threaded = e.what();
  }
  EXPECT_THAT(alone, HasSubstr("test_runs.metrics_json of node n1"));
  EXPECT_EQ(alone, threaded);
}

// The node records' stored maps, decoded only when a whole record is asked for, give what
// decoding them gives: every kind of stored value, and node ids repeated so that a later row
// replaces a record (and its maps) in place; how many threads read the runs changes nothing.
TEST(FleetIntelligence, NodeMapsDecodedOnRequestGiveTheRowsMaps) {
  // Repeated node ids and NULL maps both need the loose schema.
  LooseHistory h;
  const std::vector<std::string> maps = {"NULL",  "''", "'{bad'", "'[1, 2]'", "'{\"rack\": \"r7\", \"u\": 1.50}'",
                                         "'null'"};
  std::string sql = "BEGIN;";
  // Ids wrap at 110, so the last 40 rows repeat n0 to n39. The two maps step through the list at
  // different speeds, which pairs different kinds of value: row 4 stores the rack map as metadata
  // and, as 4 / 2 + 1 is 3, the list as latest metrics.
  for (std::size_t i = 0; i < 150; ++i) {
    sql += "INSERT INTO nodes VALUES ('n" + std::to_string(i % 110) + "', 'H100', 'vast', 'ok', 0.5, " +
           maps[i % maps.size()] + ", " + maps[(i / 2 + 1) % maps.size()] + ");";
  }
  // One run gives the run reading something to do, so the two thread settings are not compared on
  // an empty set of runs.
  sql += "INSERT INTO test_runs VALUES ('n1', 'PASS', '2024-04-20T00:00:00+00:00', '{}');";
  exec_sql(h.file, sql + "COMMIT;");
  IntelligenceOptions one = fixed();
  one.reading_threads = 1;
  IntelligenceOptions four = fixed();
  four.reading_threads = 4;
  // Asks for each whole record while the state is still alive and copies it into an array, which
  // makes the results of two separate collections comparable as text.
  const auto records = [&](const IntelligenceOptions& options) {
    Json all = Json::array();
    const auto state = detail::collect(h.reg, Json::object(), options);
    for (const auto& entry : state->nodes) all.push_back(Json::array({entry.first, *state->node_record(entry.first)}));
    // The ids end at n109, so this one was never stored, and asking for it gives no value instead
    // of a record made of defaults.
    EXPECT_FALSE(state->node_record("n110"));
    return all;
  };
  const Json alone = records(one);
  EXPECT_EQ(alone.dump(), records(four).dump());
  ASSERT_EQ(alone.size(), 110u);
  // Row i is of node n(i % 110): nodes n0..n39 have two rows, and their record (both maps
  // included) is the later row's, whichever of the two the statement gives last.
  const auto decoded = [](const std::string& stored) {
    // The expected value is worked out independently of the code under test. NULL and unparsable
    // text give an empty map, while valid JSON of another kind, such as the list or null, is kept
    // as it is. The substr drops the SQL quotes around the text.
    if (stored == "NULL" || stored == "''" || stored == "'{bad'") return Json::object();
    return Json::parse(stored.substr(1, stored.size() - 2));
  };
  // Both maps are taken from one row number, so a record that mixed the metadata of one row with
  // the metrics of another would not match.
  const auto row_maps = [&](std::size_t row) {
    return Json::array({decoded(maps[row % maps.size()]), decoded(maps[(row / 2 + 1) % maps.size()])});
  };
  for (const Json& entry : alone) {
    const std::size_t node = std::stoul(entry[0].get<std::string>().substr(1));
    SCOPED_TRACE("node n" + std::to_string(node));
    const Json got = Json::array({entry[1]["metadata"], entry[1]["latest_metrics"]});
    // From n40 on there is a single row per node, so its record is known exactly. Below that,
    // either of the two rows is accepted, but only as a whole.
    if (node >= 40) {
      EXPECT_EQ(got, row_maps(node));
    } else {
      EXPECT_TRUE(got == row_maps(node) || got == row_maps(node + 110)) << got.dump();
    }
  }
  // The stored 1.50 comes back as 1.5, which shows that the map was decoded and not copied through
  // as text.
  EXPECT_THAT(alone.dump(), HasSubstr(R"("metadata":{"rack":"r7","u":1.5})"));
  EXPECT_THAT(alone.dump(), HasSubstr(R"("latest_metrics":[1,2])"));
}

// Each row leaves different columns unusable, to show which ones fall back to a default and which
// are kept. The loose schema lets NULL and text stand where the registry would store something
// else.
TEST(FleetIntelligence, NodeRecordsTakeTheirFallbacks) {
  LooseHistory h;
  h.node("'a', '', '', '', 0, '', ''");
  // The score is numeric text and is read as 0.75. The blank metadata and the broken metrics both
  // become empty maps and do not make the row unusable.
  h.node("'b', 'H100', 'vast', 'suspect', '0.75', '   ', '{bad'");
  // These two columns hold valid JSON that is not a map, so no fallback applies: the list and the
  // null are kept. The whole-number score must come out as a float.
  h.node("'c', 'A100', '', 'ok', 1, '[1, 2]', 'null'");
  h.node("'d', NULL, NULL, NULL, NULL, NULL, NULL");
  // Spaces around a numeric score are accepted.
  h.node("'e', 'L4', 'x', 'ok', ' 0.5 ', '{\"rack\": \"r1\"}', '{\"m\": 1}'");
  const Json config = {{"cluster", {{"provider", "kestrane"}}}};
  auto state = detail::collect(h.reg, config, fixed());
  ASSERT_EQ(state->nodes.size(), 5u);
  // A missing record becomes a JSON null here, so an empty optional is never dereferenced.
  const auto record = [&](const std::string& id) {
    const std::optional<Json> found = state->node_record(id);
    return found ? *found : Json();
  };
  const Json a = record("a");
  // The dump also fixes the key order of a record. A score of 0 is a real score and stays 0.0; it
  // is not mistaken for a missing one.
  EXPECT_EQ(a.dump(), R"({"node_id":"a","gpu_type":"UNKNOWN","provider":"kestrane","status":"ok","trust_score":0.0,)"
                      R"("metadata":{},"latest_metrics":{}})");
  const Json b = record("b");
  EXPECT_EQ(b["provider"], "vast");
  EXPECT_EQ(b["trust_score"], 0.75);
  EXPECT_EQ(b["metadata"], Json::object());
  EXPECT_EQ(b["latest_metrics"], Json::object());
  const Json c = record("c");
  EXPECT_EQ(c["provider"], "kestrane");
  EXPECT_TRUE(c["trust_score"].is_number_float());
  EXPECT_EQ(c["trust_score"], 1.0);
  EXPECT_EQ(c["metadata"], Json::parse("[1, 2]"));
  EXPECT_TRUE(c["latest_metrics"].is_null());
  const Json d = record("d");
  EXPECT_EQ(d["gpu_type"], "UNKNOWN");
  EXPECT_EQ(d["status"], "ok");
  const Json e = record("e");
  EXPECT_EQ(e["trust_score"], 0.5);
  EXPECT_EQ(e["metadata"]["rack"], "r1");
  // Counters start with every node at 0, in node order.
  std::vector<std::string> order;
  // Nodes without any events must still be present in the counters, so code that walks them sees
  // the whole fleet.
  for (const auto& [id, count] : state->node_faults) order.push_back(id + "=" + std::to_string(count));
  EXPECT_THAT(order, ElementsAre("a=0", "b=0", "c=0", "d=0", "e=0"));

  // Without a cluster provider, the provider is empty.
  auto bare = detail::collect(h.reg, Json::object(), fixed());
  EXPECT_EQ((*bare->node_record("a"))["provider"], "");
}

// Bad input is handled in two ways: a node row with an unreadable score is dropped by itself,
// while a wrong type in the configuration, a map column or a run's metrics stops the collection
// with an error.
TEST(FleetIntelligence, UnusableRowsNameWhatIsWrong) {
  {
    // A score stored as text makes a row the node readers cannot read: left out, as every
    // reader of node rows leaves it out (the command names it), the other rows read.
    History h;
    h.node("'n1', 'H100', 'vast', 'ok', 'high', '{}', '{}'");
    h.node("'n2', 'H100', 'vast', 'ok', 0.5, '{}', '{}'");
    const auto state = detail::collect(h.reg, Json::object(), fixed());
    EXPECT_FALSE(state->node_record("n1"));
    ASSERT_TRUE(state->node_record("n2"));
    EXPECT_EQ((*state->node_record("n2"))["trust_score"], 0.5);
  }
  {
    History h;
    h.node("'n1', 'H100', '', 'ok', 1, '{}', '{}'");
    // The node has no provider of its own, so the cluster entry is what would supply one, and text
    // there has no provider key to look up.
    EXPECT_THROW(detail::collect(h.reg, Json{{"cluster", "not-a-map"}}, fixed()), ArgumentTypeError);
    // An empty cluster entry is simply no provider.
    EXPECT_NO_THROW(detail::collect(h.reg, Json{{"cluster", ""}}, fixed()));
  }
  {
    LooseHistory h;
    // A column without a declared type keeps 42 as an integer. The fallback to an empty map is for
    // text that cannot be decoded, not for a value that is no text at all.
    h.node("'n1', 'H100', 'p', 'ok', 1, 42, '{}'");
    try {
      detail::collect(h.reg, Json::object(), fixed());
      FAIL();
    } catch (const ArgumentTypeError& e) {
      EXPECT_THAT(e.what(), HasSubstr("text"));
    }
  }
  {
    History h;
    // This text parses, so it is not treated like broken JSON, which would read as an empty map;
    // metrics that parse to a list are an error.
    h.run("n1", "PASS", "2024-05-01T00:00:00+00:00", "[1]");
    EXPECT_THROW(detail::collect(h.reg, Json::object(), fixed()), ArgumentTypeError);
  }
}

// Covers which rows make a node adverse and which only raise a counter. WARN events and WARN runs
// are counted but do not make a node adverse; CRITICAL events, FAIL runs, unfinished recoveries
// and the node statuses quarantine and rma-pending do.
TEST(FleetIntelligence, AdverseSetAndCounters) {
  History h;
  h.node("'quar', 'H100', 'p', 'quarantine', 0.3, '{}', '{}'");
  // Node statuses are compared with their case, so this capitalised one does not count as
  // quarantined, although it differs from the row above only in its capitals.
  h.node("'Quar', 'H100', 'p', 'Quarantine', 0.3, '{}', '{}'");
  h.node("'rma', 'H100', 'p', 'rma-pending', 0.1, '{}', '{}'");
  h.node("'warnonly', 'H100', 'p', 'ok', 0.9, '{}', '{}'");
  const std::string t = "2024-04-30T00:00:00+00:00";
  // Recovery statuses, in contrast, are compared without regard to case: Completed and VERIFIED
  // both count as finished. A recovery with no status is not known to be finished, so its node is
  // adverse.
  h.recovery("planned", "'planned'", t);
  h.recovery("done1", "'Completed'", t);
  h.recovery("done2", "'VERIFIED'", t);
  h.recovery("nostatus", "''", t);
  h.event("warnonly", "warn", "thermal", "2024-04-30T00:00:02+00:00");
  h.event("warnonly", "INFO", "recovery", "2024-04-30T00:00:03+00:00");
  h.event("crit", "CRITICAL", "xid", "2024-04-30T00:00:01+00:00");
  // The WARN event comes first (newest first) but the node is adverse for it all the same.
  h.event("crit", "WARN", "thermal", "2024-04-30T00:00:04+00:00");
  h.run("warnrun", "WARN", "2024-04-30T00:00:03+00:00");
  h.run("failrun", "FAIL", "2024-04-30T00:00:02+00:00");
  h.run("passrun", "PASS", "2024-04-30T00:00:01+00:00");

  auto s = detail::collect(h.reg, Json::object(), fixed());
  // The nodes planned, nostatus, crit and failrun have no node row; rows in the other tables are
  // enough to put an id in this set.
  EXPECT_EQ(s->adverse_nodes, (std::set<std::string>{"planned", "nostatus", "quar", "rma", "crit", "failrun"}));
  std::vector<std::string> faults;
  for (const auto& [id, n] : s->node_faults) faults.push_back(id + "=" + std::to_string(n));
  // Nodes with a record come first in byte order, capitals before small letters, and ids known
  // only from events follow in the order they were met. The INFO event adds nothing to the count
  // of warnonly, and crit gets 2 for its WARN and its CRITICAL.
  EXPECT_THAT(faults, ElementsAre("Quar=0", "quar=0", "rma=0", "warnonly=1", "crit=2"));
  std::vector<std::string> failed;
  for (const auto& [id, n] : s->node_failed_tests) failed.push_back(id + "=" + std::to_string(n));
  // A WARN run raises this counter as a FAIL run does, though only the FAIL makes its node
  // adverse. The ids without a record follow newest first, so warnrun precedes failrun, and
  // passrun has no entry at all.
  EXPECT_THAT(failed, ElementsAre("Quar=0", "quar=0", "rma=0", "warnonly=0", "warnrun=1", "failrun=1"));

  // The severity is put in capitals before the signal is named, so the event stored as warn and
  // the one stored as WARN share one signal with two observations.
  const auto* warn = s->signals.find("event:thermal:WARN");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->observations, 2);
  // The signal does not hold its nodes as names; the state that collected them has to translate
  // them back, so the two must be used together.
  EXPECT_EQ(s->node_ids(warn->nodes), (std::set<std::string>{"crit", "warnonly"}));
  EXPECT_EQ(s->node_ids(warn->adverse_nodes), (std::set<std::string>{"crit"}));
  EXPECT_EQ(s->signals.find("event:recovery:INFO"), nullptr);
  std::vector<std::string> names;
  for (const auto& [name, entry] : s->signals) names.push_back(name);
  // Signals are ordered by first observation. The newest event is the WARN of crit, so thermal
  // precedes xid even though xid is the graver one.
  EXPECT_THAT(names, ElementsAre("event:thermal:WARN", "event:xid:CRITICAL"));
}

// Follows failed checks from a run's metrics to the signals and then to the topology groups of the
// node that ran them.
TEST(FleetIntelligence, CheckSignalsObservationsAndDomains) {
  History h;
  // A domain may be given as a single text, as cooling is, or as a list, as power is. The power
  // list is deliberately out of order, because the domains must come back sorted by name within
  // their kind.
  const Json config = Json::parse(R"({"topology": {
      "racks": {"r1": {"nodes": ["n1"], "cooling": "c2", "power": ["pdu-b", "pdu-a"]}},
      "rails": {"rail0": ["n1"]}}})");
  EXPECT_THAT(node_domains(config, "n1"),
              ElementsAre(DomainPair{"rack", "r1"}, DomainPair{"cooling", "c2"}, DomainPair{"power", "pdu-a"},
                          DomainPair{"power", "pdu-b"}, DomainPair{"rail", "rail0"}));
  EXPECT_TRUE(node_domains(config, "elsewhere").empty());

  // Six entries, of which three become signals: PASS and SKIP are not problems, and the entry that
  // is no map is passed over. The last entry has no name and is reported as unknown.
  const Json metrics = Json::parse(R"({"checks": [
      {"name": "a", "stage": "gpu", "status": "PASS"},
      {"name": "nvlink_status", "stage": "interconnect", "status": "WARN", "summary": "slow"},
      {"name": 7, "status": "fail"},
      {"status": "SKIP"},
      "not a map",
      {"status": "WARN"}]})");
  const std::vector<Json> signals = check_signals(metrics);
  ASSERT_EQ(signals.size(), 3u);
  EXPECT_EQ(signals[0].dump(),
            R"({"signal":"check:nvlink_status:WARN","check":"nvlink_status","stage":"interconnect","status":"WARN",)"
            R"("summary":"slow"})");
  EXPECT_EQ(signals[1]["signal"], "check:7:FAIL");
  // Only the signal's name turns the number into text; the check field keeps the JSON type that
  // was stored.
  EXPECT_EQ(signals[1]["check"], 7);
  EXPECT_EQ(signals[2]["signal"], "check:unknown:WARN");
  // Checks that are not a list simply yield no signals, but metrics that are not a map are a
  // caller's mistake and throw.
  EXPECT_TRUE(check_signals(Json{{"checks", "x"}}).empty());
  EXPECT_THROW(check_signals(Json::array()), ArgumentTypeError);

  h.event("n1", "CRITICAL", "xid", "2024-04-30T00:00:05+00:00", "xid 79");
  // The same metrics are stored for n1, which the topology places in a rack, and for n9, which it
  // does not mention, so group entries and signal counts can be told apart.
  h.run("n1", "WARN", "2024-04-30T00:00:01+00:00", metrics.dump());
  h.run("n9", "WARN", "2024-04-30T00:00:02+00:00", metrics.dump());
  auto s = detail::collect(h.reg, config, fixed());
  const auto* rack = s->topology_groups.find({"rack", "r1"});
  ASSERT_NE(rack, nullptr);
  ASSERT_EQ(rack->size(), 4u);  // the event, then the run's three checks; n9 has no domains
  EXPECT_EQ((*rack)[0].dump(), R"({"node_id":"n1","kind":"event","signal":"xid","severity":"CRITICAL",)"
                               R"("created_at":"2024-04-30T00:00:05+00:00","summary":"xid 79"})");
  EXPECT_EQ((*rack)[1].dump(), R"({"node_id":"n1","kind":"check","signal":"nvlink_status","severity":"WARN",)"
                               R"("created_at":"2024-04-30T00:00:01+00:00","summary":"slow"})");
  EXPECT_EQ((*rack)[2]["signal"], 7);
  // One group for each of the five domains of n1. The observations of n9 open no group.
  EXPECT_EQ(s->topology_groups.size(), 5u);
  // Observations count for nodes without topology too.
  EXPECT_EQ(s->signals.find("check:nvlink_status:WARN")->observations, 2);
}

// A check signal counts every observation, and each node (of the history or not) once in its
// node sets, adverse or not, however many of its runs or check entries name the signal; the
// signals keep the order of their first observations; one thread or four, the same.
TEST(FleetIntelligence, CheckSignalsCountEachNodeOnce) {
  History h;
  h.node("'a', 'H100', 'p', 'ok', 0.9, '{}', '{}'");
  h.node("'b', 'H100', 'p', 'quarantine', 0.9, '{}', '{}'");
  h.node("'c', 'H100', 'p', 'ok', 0.9, '{}', '{}'");
  // The JSON text is put together by hand without escaping, so the names, statuses and summaries
  // passed in must not contain quotes or backslashes.
  const auto check = [](const std::string& name, const std::string& status, const std::string& summary) {
    return R"({"name": ")" + name + R"(", "status": ")" + status + R"(", "summary": ")" + summary + R"("})";
  };
  const auto metrics = [](const std::vector<std::string>& checks) {
    std::string text = R"({"checks": [)";
    for (std::size_t i = 0; i < checks.size(); ++i) text += (i ? ", " : "") + checks[i];
    return text + "]}";
  };
  // Newest first: b, z (no node record), a, a again (two entries of one signal), c, b.
  h.run("b", "PASS", "2024-04-30T00:00:09+00:00", metrics({check("nvl", "WARN", "slow")}));
  h.run("z", "PASS", "2024-04-30T00:00:08+00:00", metrics({check("nvl", "WARN", "slow"), check("ib", "FAIL", "")}));
  h.run("a", "FAIL", "2024-04-30T00:00:07+00:00", metrics({check("nvl", "WARN", "slower"), check("ib", "FAIL", "")}));
  h.run("a", "PASS", "2024-04-30T00:00:06+00:00", metrics({check("nvl", "warn", "slow"), check("nvl", "WARN", "x")}));
  h.run("c", "PASS", "2024-04-30T00:00:05+00:00", metrics({check("ib", "FAIL", "")}));
  h.run("b", "PASS", "2024-04-30T00:00:04+00:00", metrics({check("nvl", "WARN", "slow")}));
  // With four threads the runs may be read in another order than they are counted in, so the order
  // of signals and the counts are checked for both settings.
  for (const std::size_t threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    IntelligenceOptions options = fixed();
    options.reading_threads = threads;
    auto s = detail::collect(h.reg, Json::object(), options);
    std::vector<std::string> names;
    for (const auto& [name, entry] : s->signals) names.push_back(name);
    EXPECT_THAT(names, ElementsAre("check:nvl:WARN", "check:ib:FAIL"));
    const auto* nvl = s->signals.find("check:nvl:WARN");
    // Six observations from three nodes: one from each of the two runs of b, one from z, and three
    // from a, whose second run names the signal twice, once in small letters.
    EXPECT_EQ(nvl->observations, 6);
    EXPECT_EQ(s->node_ids(nvl->nodes), (std::set<std::string>{"a", "b", "z"}));
    // Node a is adverse through its FAIL run and b through its quarantine status. Node z warned
    // too, but nothing makes it adverse, so it appears only in the wider set.
    EXPECT_EQ(s->node_ids(nvl->adverse_nodes), (std::set<std::string>{"a", "b"}));
    const auto* ib = s->signals.find("check:ib:FAIL");
    EXPECT_EQ(ib->observations, 3);
    EXPECT_EQ(s->node_ids(ib->nodes), (std::set<std::string>{"a", "c", "z"}));
    EXPECT_EQ(s->node_ids(ib->adverse_nodes), (std::set<std::string>{"a"}));
  }
}

// The window's rows are folded in as they are read, newest first: a node made adverse by a row
// read after one of its observations (an older FAIL run or CRITICAL event, an unfinished
// recovery, whose rows come after the events) counts as adverse in that signal all the same.
TEST(FleetIntelligence, NodesMadeAdverseByLaterRowsCountInEarlierSignals) {
  History h;
  const std::string newest = "2024-04-30T00:00:09+00:00";
  const std::string oldest = "2024-04-30T00:00:01+00:00";
  // The four nodes start out alike, each with a WARN event and a warning check at the newest time.
  // Whatever differs between them later comes from the older rows alone.
  for (const char* node : {"a", "b", "c", "d"}) {
    h.node(std::string("'") + node + "', 'H100', 'p', 'ok', 0.9, '{}', '{}'");
    h.event(node, "WARN", "thermal", newest);
    h.run(node, "PASS", newest, R"({"checks": [{"name": "nvl", "status": "WARN", "summary": "slow"}]})");
  }
  h.run("a", "FAIL", oldest);
  h.event("b", "CRITICAL", "xid", oldest);
  h.recovery("c", "'planned'", oldest);
  // The control case: a finished recovery is read just as late as the planned one but must leave d
  // out of the adverse set.
  h.recovery("d", "'completed'", oldest);

  const auto s = detail::collect(h.reg, Json::object(), fixed());
  EXPECT_EQ(s->adverse_nodes, (std::set<std::string>{"a", "b", "c"}));
  // Event signals and check signals are both examined, since each had its observations recorded
  // before the rows that make a, b and c adverse were read.
  for (const char* name : {"event:thermal:WARN", "check:nvl:WARN"}) {
    SCOPED_TRACE(name);
    const auto* signal = s->signals.find(name);
    ASSERT_NE(signal, nullptr);
    EXPECT_EQ(s->node_ids(signal->nodes), (std::set<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(s->node_ids(signal->adverse_nodes), (std::set<std::string>{"a", "b", "c"}));
  }
  EXPECT_EQ(s->node_ids(s->signals.find("event:xid:CRITICAL")->adverse_nodes), (std::set<std::string>{"b"}));

  const Json report = build_fleet_intelligence_report(h.reg, Json::object(), fixed());
  const Json& rows = report["signal_calibration"];
  // The row is looked up by name because this test makes no claim about how the calibration list
  // is sorted.
  const auto nvl =
      std::find_if(rows.begin(), rows.end(), [](const Json& row) { return row["signal"] == "check:nvl:WARN"; });
  ASSERT_NE(nvl, rows.end());
  EXPECT_EQ((*nvl)["adverse_nodes"], 3);
}

// Covers which metric values count as numbers, and how a run's numbers are assigned to a baseline
// group.
TEST(FleetIntelligence, NumericMetricsAndBaselineGroups) {
  const Json metrics = Json::parse(R"({"min_percentile": 12.5, "avg_percentile": null, "flag": true,
      "checks": [{"name": "gpu_memory_bandwidth",
                  "details": {"metrics": {"gpu_mem_bw_min_gbps": 1500, "ratio": "0.9"}}},
                 {"name": "x", "details": "text"}, {"name": "y", "details": {"metrics": [1]}}]})");
  const auto pairs = iter_numeric_metrics(metrics);
  // Null, the bool and the text 0.9 are not numbers, and details or metrics of the wrong shape are
  // skipped without an error. A metric inside a check gets the check's name and a dot in front,
  // and integers are returned as doubles.
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], (std::pair<std::string, double>{"min_percentile", 12.5}));
  EXPECT_EQ(pairs[1], (std::pair<std::string, double>{"gpu_memory_bandwidth.gpu_mem_bw_min_gbps", 1500.0}));

  History h;
  h.node("'n1', 'H100', 'vast', 'ok', 1, '{}', '{}'");
  // A run that names its own profile is grouped under it, not under the node's GPU type. The next
  // run of n1 names none and falls back to H100, and ghost, which has no node record, falls back
  // to UNKNOWN with no provider.
  h.run("n1", "PASS", "2024-04-30T00:00:02+00:00", R"({"gpu_profile": "h100-sxm", "m": 2})");
  h.run("n1", "FAIL", "2024-04-30T00:00:01+00:00", R"({"m": 1})");
  h.run("ghost", "PASS", "2024-04-30T00:00:00+00:00", R"({"m": 3})");
  auto s = detail::collect(h.reg, Json::object(), fixed());
  std::vector<std::string> groups;
  for (const auto& [key, values] : s->provider_baselines) {
    for (const auto& [metric, list] : values) {
      // Each group is flattened to provider, profile, metric and values, so a single list checks
      // both the grouping and its order, newest run first. The FAIL run still contributes its
      // value.
      std::string row = key.first + "/" + key.second + ":" + metric + "=";
      for (double v : list) row += std::to_string(static_cast<int>(v));
      groups.push_back(row);
    }
  }
  EXPECT_THAT(groups, ElementsAre("vast/h100-sxm:m=2", "vast/H100:m=1", "/UNKNOWN:m=3"));
}

// A run's metrics read from their stored text give what decoding the text gives, for texts in
// the stored layout and for those the reading hands to the decoder (repeated or escaped keys,
// no map); a text that is no JSON reads as the empty map.
TEST(FleetIntelligence, MetricsReadFromTheirTextMatchTheDecodedMap) {
  const std::string check =
      R"({"name": "nvlink", "stage": "gpu", "status": "warn", "summary": "2 of 18 links down", "value": "16/18",)"
      R"( "details": {"metrics": {"bandwidth_gb_s": 412.5, "links": 16, "ok": true, "x": NaN, "n": null},)"
      R"( "fleet_percentiles": {"bandwidth_gb_s": 3.5}}})";
  // NOLINTBEGIN(bugprone-suspicious-missing-comma): a long text is written in parts
  const std::vector<std::string> texts = {
      R"({"min_percentile": 12.5, "checks": [)" + check + R"(], "gpu_profile": "h100_sxm", "avg": -Infinity})",
      R"({"checks": [{"name": {"k": 1}, "status": "FAIL", "details": {"metrics": {"a": 1}}},)"
      R"( {"status": "fail"}, {"name": 7, "status": ["FAIL"]}, 3, [], {"name": "n", "details": []},)"
      R"( {"name": "m", "details": {"metrics": [1]}}, {"name": "p", "status": "PASS", "summary": null}], "z": 1e400})",
      R"({"gpu_profile": 5, "checks": {"not": "a list"}, "t": false, "u": 18446744073709551615})",
      R"({"gpu_profile": "", "checks": [{"name": "caf\u00e9", "status": "WARN", "summary": "a\nb"}]})",
      R"({"checks": [], "checks": [{"name": "late", "status": "FAIL"}], "v": 2})",
      R"({"checks": [{"name": "a", "name": "b", "status": "FAIL"}]})",
      R"({"checks": [{"name": "a", "details": {"metrics": {"m": 1, "m": 2}}}]})",
      R"({"checks": [{"name": "a", "details": {"metrics": {"m": 1}, "metrics": {"k": 2}}}]})",
      R"({"\u0061": 1, "checks": [{"n\u0061me": "x", "status": "FAIL"}]})",
      R"({"checks": [{"name": "a", "status": "FAIL"}]} trailing)",
      R"({"checks": [{"name": "a", "status": "FAIL", }]})",
      R"({"checks": [{"name": "a", "status": "FAIL", "details": {"metrics": {"m": 01}}}]})",
      // Numbers the reading passes over are checked as decoding checks them.
      R"({"v": 1, "checks": [{"name": "a", "status": "FAIL", "value": -0.5e-3, "p": [0, -0, 1E+2, 12345678901234567890123]}]})",
      R"({"v": 1, "skipped": [-Infinity, Infinity, NaN, -1.0e400, 2e-400]})",
      R"({"v": 1, "skipped": [01]})",
      R"({"v": 1, "skipped": [-01]})",
      R"({"v": 1, "skipped": [-]})",
      R"({"v": 1, "skipped": [1.]})",
      R"({"v": 1, "skipped": [.5]})",
      R"({"v": 1, "skipped": [1e]})",
      R"({"v": 1, "skipped": [1.5e+]})",
      R"({"v": 1, "skipped": [+1]})",
      R"({"v": 1, "skipped": [-Inf]})",
      R"({"v": 1, "skipped": 1 2})",
      R"({"checks": [{"name": "\x"}]})",
      R"({"checks": [{"name": "a", "status": "FAIL", "details": {"other": [1, {"k": [true,]}]}}]})",
      R"({"v": 1, "skipped": {"s": "\u12"}})",
      "{\"v\": 1, \"skipped\": {\"s\": \"tab\there\"}}",
      R"({"v": 1, "skipped": [{"a": 1} {"b": 2}]})",
      "\xEF\xBB\xBF {\"v\" : 3 }\n",
      R"([1, 2])",
      R"("text")",
      "",
      "{",
  };
  // NOLINTEND(bugprone-suspicious-missing-comma)
  const auto shown = [](const detail::MetricsReading& r) {
    // The numbers are rendered as text because a JSON dump writes NaN and both infinities as null,
    // which would hide a difference between them.
    Json numbers = Json::array();
    for (const auto& [name, value] : r.numbers) numbers.push_back(Json::array({name, common::float_repr(value)}));
    Json checks = Json::array();
    for (const auto& c : r.checks) checks.push_back(Json::array({c.signal, c.check, c.status, c.summary}));
    return Json::array({r.profile, numbers, checks}).dump();
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // The decoder decides what a text means. For malformed texts it gives nothing, so the expected
    // result is an empty reading; a direct reader that accepted a number such as 01 would still
    // report v and be caught by the comparison.
    const std::optional<Json> decoded = common::try_parse_json(text);
    const Json map = decoded && !text.empty() ? *decoded : Json::object();
    const std::optional<detail::MetricsReading> read = detail::read_metrics_text(text);
    // Text that decodes to a list or a string must be declined by the direct reading, so that the
    // error comes from read_metrics, which is given the node to name.
    if (!map.is_object()) {
      EXPECT_FALSE(read.has_value());
      EXPECT_THROW(detail::read_metrics(map, "n1"), ArgumentTypeError);
      continue;
    }
    // Declining is allowed for any text, since the caller can then decode it. What is not allowed
    // is to answer with something other than what decoding gives.
    if (read) {
      EXPECT_EQ(shown(*read), shown(detail::read_metrics(map, "n1")));
    }
  }
  // The stored layout is read from the text, not handed to the decoder.
  EXPECT_TRUE(detail::read_metrics_text(texts[0]).has_value());
  // Without these checks a direct reading that declined everything would pass the loop above. The
  // fifth text repeats the checks key, where the later value must replace the earlier one, so it
  // belongs to the decoder.
  EXPECT_TRUE(detail::read_metrics_text(texts[1]).has_value());
  EXPECT_FALSE(detail::read_metrics_text(texts[4]).has_value());
}

// Ids are compared as text once they have been read, so a loose table can hold two rows that mean
// one node.
TEST(FleetIntelligence, DuplicateNodeIdsKeepTheFirstPlace) {
  LooseHistory h;
  h.node("'b', 'H100', 'p', 'ok', 1, '{}', '{}'");
  h.node("'c', 'H100', 'p', 'ok', 1, '{}', '{}'");
  // The same id as an integer (sorted before text) and as text: one record, at the first place,
  // with the later row's values.
  h.node("5, 'A100', 'p', 'ok', 1, '{}', '{}'");
  h.node("'5', 'L4', 'p', 'suspect', 1, '{}', '{}'");
  auto s = detail::collect(h.reg, Json::object(), fixed());
  std::vector<std::string> ids;
  for (const auto& [id, record] : s->nodes) ids.push_back(id + ":" + record["gpu_type"].get<std::string>());
  EXPECT_THAT(ids, ElementsAre("5:L4", "b:H100", "c:H100"));
  // Four rows give three nodes, so the summary counts records and not rows.
  EXPECT_EQ(build_fleet_intelligence_report(h.reg, Json::object(), fixed())["summary"]["nodes"], 3);
}

// Both helpers treat missing or unreadable text as an ordinary case with a default, but a number
// where text belongs is a type error.
TEST(FleetIntelligence, JsonAndTimeHelpers) {
  const Json fallback = Json::object();
  EXPECT_EQ(decode_json(nullptr, fallback), fallback);
  EXPECT_EQ(decode_json("", fallback), fallback);
  EXPECT_EQ(decode_json("  ", fallback), fallback);
  // A valid value followed by other text is not accepted in part; the whole text counts as
  // unreadable.
  EXPECT_EQ(decode_json("{\"a\": 1} x", fallback), fallback);
  EXPECT_EQ(decode_json("[1]", fallback), Json::parse("[1]"));
  EXPECT_EQ(decode_json("3.5", fallback), 3.5);
  // The text null decodes successfully, so the result is JSON null and not the fallback.
  EXPECT_TRUE(decode_json("null", fallback).is_null());
  EXPECT_THROW(decode_json(5, fallback), ArgumentTypeError);

  // A time without an offset is taken as UTC, and one with an offset is converted, so 12:00 at
  // +02:00 equals 10:00 UTC.
  EXPECT_EQ(parse_ts("2024-05-01T10:00:00"), at("2024-05-01T10:00:00+00:00"));
  EXPECT_EQ(parse_ts("2024-05-01T12:00:00+02:00"), at("2024-05-01T10:00:00+00:00"));
  EXPECT_EQ(parse_ts("2024-05-01T10:00:00Z"), at("2024-05-01T10:00:00+00:00"));
  EXPECT_EQ(parse_ts(""), std::nullopt);
  EXPECT_EQ(parse_ts("yesterday"), std::nullopt);
  EXPECT_EQ(parse_ts(nullptr), std::nullopt);
  EXPECT_THROW(parse_ts(12), ArgumentTypeError);
}

// The index is (n - 1) times the fraction, rounded to the nearest whole number, with a tie going
// to the even one. There is no interpolation between neighbours.
TEST(FleetIntelligence, PercentileIndexesFollowHalfEvenRounding) {
  struct Case {
    int n;
    int p10, p50, p90;
  };
  // For 6 values the median position is 2.5, which goes down to 2; for 4 values it is 1.5, which
  // goes up to 2. Rounding ties upward would give 3 in the first case, and cutting off the
  // fraction would give 1 in the second.
  const std::vector<Case> cases = {{1, 0, 0, 0},  {2, 0, 0, 1},  {4, 0, 2, 3},   {5, 0, 2, 4},   {6, 0, 2, 4},
                                   {10, 1, 4, 8}, {11, 1, 5, 9}, {16, 2, 8, 14}, {26, 2, 12, 22}};
  for (const Case& c : cases) {
    Json values = Json::array();
    // Each value equals its own index after sorting, so the result of percentile shows directly
    // which index was chosen.
    for (int i = c.n - 1; i >= 0; --i) values.push_back(static_cast<double>(i));  // descending on purpose
    EXPECT_EQ(percentile(values, 0.1), static_cast<double>(c.p10)) << c.n;
    EXPECT_EQ(percentile(values, 0.5), static_cast<double>(c.p50)) << c.n;
    EXPECT_EQ(percentile(values, 0.9), static_cast<double>(c.p90)) << c.n;
  }
  const Json three = {3.0, 1.0, 2.0};
  EXPECT_EQ(percentile(three, 0.5), 2.0);
  // The sorting works on a copy; the caller's list keeps its order.
  EXPECT_EQ(three, Json({3.0, 1.0, 2.0}));
  EXPECT_EQ(percentile({10.0, 20.0}, 0.5), 10.0);
  // The result is rounded to four decimals. A fraction outside 0 to 1 is not an error: the index
  // is held within the list, so -3 picks the first value and 7 the last.
  EXPECT_EQ(percentile({7.123456}, -3.0), 7.1235);
  EXPECT_EQ(percentile({1.0, 5.0}, 7.0), 5.0);
  EXPECT_EQ(percentile({1.0, 5.0}, -1.0), 1.0);
  EXPECT_EQ(percentile(Json::array(), 0.5), 0.0);
  // An integer in the list is returned as an integer and is not turned into a float by the
  // rounding.
  EXPECT_TRUE(percentile({4, 2}, 0.9).is_number_integer());
  // An empty list gives 0.0, but an empty map or null is not a list and throws, and so does a list
  // whose values cannot be ordered together.
  EXPECT_THROW(percentile(Json::object(), 0.5), ArgumentTypeError);
  EXPECT_THROW(percentile(nullptr, 0.5), ArgumentTypeError);
  EXPECT_THROW(percentile({1.0, "x"}, 0.5), ArgumentTypeError);
  // NaN and infinity give no index that could be held within the list, so they are refused, unlike
  // finite fractions out of range.
  EXPECT_THROW(percentile({1.0, 2.0}, std::nan("")), ArgumentValueError);
  EXPECT_THROW(percentile({1.0, 2.0}, INFINITY), ArgumentValueError);
}

}  // namespace
}  // namespace corvane::fleet::intelligence_test
