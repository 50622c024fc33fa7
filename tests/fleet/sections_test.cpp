// The report's sections after the signal passes: topology incidents, lemon candidates, signal
// calibration, provider/profile baselines and cohort outliers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/numbers.hpp"
#include "fleet/intelligence.hpp"
#include "fleet/intelligence_state.hpp"
#include "history.hpp"

namespace corvane::fleet::sections_test {
namespace {

using common::Json;
using testing::ElementsAre;
using testing::HasSubstr;

// Keys come out in iteration order, not sorted here, so a comparison with ElementsAre also pins
// the order in which the report writes its fields.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> keys;
  for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
  return keys;
}

// "<field>=<value>" of every entry of a list, for compact order checks.
std::vector<std::string> column(const Json& list, const std::string& a, const std::string& b = "") {
  // With b left empty each entry gives the bare text of field a. The list is const, and nlohmann's
  // const operator[] requires the key to exist, so ask only for fields that each entry has.
  std::vector<std::string> out;
  for (const Json& entry : list) {
    std::string text = common::text_form(entry[a]);
    if (!b.empty()) text += "=" + common::text_form(entry[b]);
    out.push_back(text);
  }
  return out;
}

// Runs the report and returns the message of the error it ends with ("" when it succeeds).
template <typename Error>
std::string report_error(const registry::TrustRegistry& reg, const Json& config) {
  // Only the named Error type is caught; another exception leaves the helper and fails the test.
  // On success the empty return cannot satisfy HasSubstr with a non-empty text, so a setting that
  // is wrongly accepted is noticed.
  try {
    build_fleet_intelligence_report(reg, config, fixed());
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// The two times lie one second apart, so a record at kT2 is the newer one wherever a test depends
// on newest-first order.
const std::string kT1 = "2024-04-30T00:00:01+00:00";
const std::string kT2 = "2024-04-30T00:00:02+00:00";

// ---- Topology incidents ----------------------------------------------------------------

// Racks of 1, 2 and 3 nodes, one warning per node.
struct RackHistory : History {
  // The rack sizes 1, 2 and 3 make the minimum node count readable from the result: a minimum of 1
  // gives three incidents, 2 gives two, 3 gives one and 4 gives none.
  Json config = Json::parse(R"({"topology": {"nodes": {
      "a": {"rack": "r1"}, "b": {"rack": "r2"}, "c": {"rack": "r2"},
      "d": {"rack": "r3"}, "e": {"rack": "r3"}, "f": {"rack": "r3"}}}})");
  // Each node gets exactly one event, so a rack's observation count equals its node count and
  // neither can mask the other.
  RackHistory() {
    for (const char* n : {"a", "b", "c", "d", "e", "f"}) event(n, "WARN", "thermal", kT1);
  }
  // Works on a copy, so the cases of a table do not affect one another. The whole trust section is
  // replaced, leaving intelligence as its only entry.
  Json with_intelligence(const Json& intelligence) const {
    Json c = config;
    c["trust"] = {{"intelligence", intelligence}};
    return c;
  }
};

// Runs the whole report for each way of writing the setting and reads the minimum that was applied
// from which racks remain. The default shows up as two racks, r3 and r2.
TEST(FleetIncidents, MinCorrelatedNodesConversions) {
  RackHistory h;
  struct Case {
    std::string label;
    Json config;
    std::vector<std::string> racks;  // incident domains, in report order
  };
  // The lists are named after what they stand for: every rack, racks of at least two nodes, and
  // racks of at least three. They are in report order, the rack with more nodes first.
  const std::vector<std::string> all = {"r3", "r2", "r1"}, two = {"r3", "r2"}, three = {"r3"};
  Json no_trust = h.config;
  Json empty_trust = h.config;
  empty_trust["trust"] = Json::object();
  // The number 0 and null count as not set and give the default 2, while the text "0" is taken as
  // a real zero and lets single-node racks through. Fractions in a number are cut off (2.9 becomes
  // 2), and spaces around a number in text are ignored.
  const std::vector<Case> cases = {
      {"no trust section", no_trust, two},
      {"no intelligence entry", empty_trust, two},
      {"intelligence null", h.with_intelligence(nullptr), two},
      {"intelligence empty map", h.with_intelligence(Json::object()), two},
      {"intelligence empty text", h.with_intelligence(""), two},
      {"absent key", h.with_intelligence({{"lemon_sigma", 1}}), two},
      {"null", h.with_intelligence({{"min_correlated_nodes", nullptr}}), two},
      {"0 falls back to 2", h.with_intelligence({{"min_correlated_nodes", 0}}), two},
      {"text 0 is 0", h.with_intelligence({{"min_correlated_nodes", "0"}}), all},
      {"1", h.with_intelligence({{"min_correlated_nodes", 1}}), all},
      {"-1", h.with_intelligence({{"min_correlated_nodes", -1}}), all},
      {"true is 1", h.with_intelligence({{"min_correlated_nodes", true}}), all},
      {"2.9 truncates to 2", h.with_intelligence({{"min_correlated_nodes", 2.9}}), two},
      {"text 3", h.with_intelligence({{"min_correlated_nodes", " 3 "}}), three},
      {"4", h.with_intelligence({{"min_correlated_nodes", 4}}), {}},
  };
  // The summary figure is checked beside the list, so the two cannot drift apart.
  for (const Case& c : cases) {
    const Json report = build_fleet_intelligence_report(h.reg, c.config, fixed());
    EXPECT_EQ(column(report["topology_incidents"], "domain"), c.racks) << c.label;
    EXPECT_EQ(report["summary"]["topology_incidents"], c.racks.size()) << c.label;
  }
}

// Complements the conversions above: these values must end the report with std::invalid_argument,
// and the message must carry the full dotted key so that an operator can find the entry.
TEST(FleetIncidents, UnreadableSettingsNameTheirKey) {
  RackHistory h;
  struct Case {
    Json trust;
    std::string names;
  };
  // The limits are narrow. A null intelligence entry is accepted in the test above, but a null
  // trust section is not; empty text passes for intelligence, but "on" does not; the number 2.9 is
  // truncated, but the text "2.5" is refused. The last four cases pin only the key, which leaves
  // the rest of the wording free.
  const std::vector<Case> cases = {
      {nullptr, "invalid configuration key trust: expected a map"},
      {Json::array({1}), "invalid configuration key trust: expected a map"},
      {{{"intelligence", "on"}}, "invalid configuration key trust.intelligence: expected a map"},
      {{{"intelligence", Json::array({1})}}, "invalid configuration key trust.intelligence: expected a map"},
      {{{"intelligence", {{"min_correlated_nodes", "2.5"}}}}, "trust.intelligence.min_correlated_nodes"},
      {{{"intelligence", {{"min_correlated_nodes", "two"}}}}, "trust.intelligence.min_correlated_nodes"},
      {{{"intelligence", {{"min_correlated_nodes", Json::array({2})}}}}, "trust.intelligence.min_correlated_nodes"},
      {{{"intelligence", {{"min_correlated_nodes", std::nan("")}}}}, "trust.intelligence.min_correlated_nodes"},
  };
  // Each case replaces the trust section of a fresh copy of the rack configuration, so the
  // topology stays valid and the error can come only from the setting under test.
  for (const Case& c : cases) {
    Json config = h.config;
    config["trust"] = c.trust;
    const std::string message = report_error<std::invalid_argument>(h.reg, config);
    EXPECT_THAT(message, HasSubstr(c.names)) << c.trust;
  }
}

// Builds one rack that must not be reported and three domains that must, then checks how
// observations are counted, how the worst severity is chosen and which examples are kept.
TEST(FleetIncidents, RecordsCountNodesObservationsAndWorstSeverity) {
  History h;
  // Node p1 sits in two power domains, so its signals count for both pdu-a and pdu-b. Only pdu-a
  // has a second node and reaches the default minimum of 2.
  const Json config = Json::parse(R"({"topology": {"nodes": {
      "solo": {"rack": "lonely"},
      "w1": {"rack": "warm"}, "w2": {"rack": "warm"},
      "f1": {"rack": "failing"}, "f2": {"rack": "failing"},
      "p1": {"power": ["pdu-a", "pdu-b"]}, "p2": {"power": ["pdu-a"]}}}})");
  // Ten observations from a single node must not make an incident: the minimum applies to distinct
  // nodes, not to events.
  for (int i = 0; i < 10; ++i) h.event("solo", "WARN", "thermal", kT1);
  h.event("w1", "WARN", "thermal", kT1, "hot");
  // The severity is given in lower case on purpose; the record expected below shows it as WARN.
  h.event("w2", "warn", "ecc", kT2, "ecc");
  h.event("f1", "WARN", "thermal", kT1);
  // The run and its only check both failed, yet the rack's event_count below is 2: f1's event and
  // this check. The failed run is not counted a second time.
  h.run("f2", "FAIL", kT1, R"({"checks": [{"name": "nvlink_status", "status": "FAIL", "summary": "down"}]})");
  // Seven observations on two nodes of pdu-a: four events (newest first) and three checks.
  for (int i = 0; i < 2; ++i) h.event("p1", "WARN", "thermal", "2024-04-29T00:00:0" + std::to_string(i) + "+00:00");
  // Together with the loop above this gives events at seconds 0 and 1 for p1 and at seconds 2 and
  // 3 for p2, so newest-first order puts both xid events ahead of the thermal ones.
  for (int i = 2; i < 4; ++i) h.event("p2", "CRITICAL", "xid", "2024-04-29T00:00:0" + std::to_string(i) + "+00:00");
  // Each of the three checks is an observation of its own, which brings pdu-a to 4 + 3 = 7. The
  // run is a day newer than the events, so the example order below shows that events come before
  // checks whatever their times.
  h.run("p2", "WARN", kT2,
        R"({"checks": [{"name": "c1", "status": "WARN"}, {"name": "c2", "status": "WARN", "summary": "x"},
                       {"name": "c3", "status": "WARN"}]})");

  const Json report = build_fleet_intelligence_report(h.reg, config, fixed());
  const Json& incidents = report["topology_incidents"];
  // All three incidents have two nodes, so the order rests on the tie rules alone: power before
  // rack by type, then failing before warm by name.
  EXPECT_THAT(column(incidents, "domain_type", "domain"), ElementsAre("power=pdu-a", "rack=failing", "rack=warm"));
  for (const Json& incident : incidents) {
    EXPECT_THAT(keys_of(incident),
                ElementsAre("domain_type", "domain", "nodes", "event_count", "max_severity", "summary", "examples"));
  }
  // Comparing the complete text pins field order, number form and summary wording at once. The
  // examples run newest first, so w2 at second 2 comes before w1 at second 1.
  EXPECT_EQ(
      incidents[2].dump(),
      R"({"domain_type":"rack","domain":"warm","nodes":["w1","w2"],"event_count":2,"max_severity":"WARN",)"
      R"("summary":"2 node(s) reported reliability signals in rack=warm","examples":[)"
      R"({"node_id":"w2","kind":"event","signal":"ecc","severity":"WARN","created_at":"2024-04-30T00:00:02+00:00","summary":"ecc"},)"
      R"({"node_id":"w1","kind":"event","signal":"thermal","severity":"WARN","created_at":"2024-04-30T00:00:01+00:00","summary":"hot"}]})");
  // A failed check counts as critical.
  EXPECT_EQ(incidents[1]["max_severity"], "CRITICAL");
  EXPECT_EQ(incidents[1]["event_count"], 2);

  const Json& power = incidents[0];
  EXPECT_EQ(power["event_count"], 7);
  EXPECT_EQ(power["max_severity"], "CRITICAL");
  EXPECT_EQ(power["summary"], "2 node(s) reported reliability signals in power=pdu-a");
  // Only five examples are kept out of seven observations: the four events and the first check.
  // Checks c2 and c3 are left out here but still count in event_count.
  EXPECT_EQ(column(power["examples"], "kind", "signal"),
            (std::vector<std::string>{"event=xid", "event=xid", "event=thermal", "event=thermal", "check=c1"}));
  // The first example is p2's second event, at second 3, the newest event in the domain.
  EXPECT_EQ(column(power["examples"], "created_at").front(), "2024-04-29T00:00:03+00:00");
  // pdu-b has one node only; the lonely rack's ten warnings come from one node.
  EXPECT_EQ(report["summary"]["topology_incidents"], 3);
}

// Rack rz leads with three nodes and the other domains tie at two. Power then sorts before rack,
// and ra before rb, although the configuration lists rb first.
TEST(FleetIncidents, MostNodesFirstThenDomainTypeThenName) {
  History h;
  const Json config = Json::parse(R"({"topology": {"nodes": {
      "a1": {"rack": "rz"}, "a2": {"rack": "rz"}, "a3": {"rack": "rz"},
      "b1": {"rack": "rb", "power": ["pdu"]}, "b2": {"rack": "rb", "power": ["pdu"]},
      "c1": {"rack": "ra"}, "c2": {"rack": "ra"}}}})");
  for (const char* n : {"a1", "a2", "a3", "b1", "b2", "c1", "c2"}) h.event(n, "WARN", "thermal", kT1);
  const Json report = build_fleet_intelligence_report(h.reg, config, fixed());
  EXPECT_THAT(column(report["topology_incidents"], "domain_type", "domain"),
              ElementsAre("rack=rz", "power=pdu", "rack=ra", "rack=rb"));
}

// ---- Lemon candidates ------------------------------------------------------------------

// A state with the given nodes ("id", status, trust, signal count) and trust.intelligence.
std::unique_ptr<detail::ReportState> lemon_state(
    const Json& config, int64_t days, const std::vector<std::tuple<std::string, std::string, double, int>>& nodes) {
  // Sets up just the fields the lemon step needs, without a database, so that a test can state
  // node counts directly.
  auto state = std::make_unique<detail::ReportState>(config);
  state->days = days;
  for (const auto& [id, status, trust, count] : nodes) {
    state->nodes[id] = {{"node_id", id}, {"status", status}, {"trust_score", trust}};
    // The count is split over two maps, for example 5 into 2 faults and 3 failed tests. An
    // expected signal count is therefore met only if the code adds both sources.
    state->node_faults[id] = count / 2;
    state->node_failed_tests[id] = count - count / 2;
  }
  detail::compute_topology_incidents(*state);
  detail::compute_lemon_candidates(*state);
  return state;
}

// The threshold is the mean plus sigma times the standard deviation of the signal counts, with
// sigma 2 by default and never less than 3. The cases cover an empty fleet, a fleet without
// spread, status-only candidates and the summary wording.
TEST(FleetLemons, ThresholdFromTheFleetWithAFloorOfThree) {
  {
    // With no nodes there is nothing to divide by; the average must come out as 0.0 and the list
    // empty.
    auto s = lemon_state(Json::object(), 30, {});
    EXPECT_EQ(s->avg_faults, 0.0);
    EXPECT_TRUE(s->lemons.empty());
  }
  // Equal counts: no spread, so the floor decides.
  EXPECT_TRUE(lemon_state(Json::object(), 30, {{"a", "ok", 1, 2}, {"b", "ok", 1, 2}})->lemons.empty());
  // Mean 3 and deviation 0 give a threshold of exactly 3.0, and both nodes are listed, so reaching
  // the threshold is enough. The two-signal fleet above stays below the floor.
  EXPECT_THAT(
      column(lemon_state(Json::object(), 30, {{"a", "ok", 1, 3}, {"b", "ok", 1, 3}})->lemons, "node_id", "threshold"),
      ElementsAre("a=3.0", "b=3.0"));
  // 0, 0, 0, 8: mean 2, deviation sqrt(12), threshold 8.928...; the quarantined node is a
  // candidate with no signals, the case-variant status is not.
  auto s =
      lemon_state(Json::object(), 30,
                  {{"q", "quarantine", 0.2, 0}, {"Q", "Quarantine", 0.2, 0}, {"z", "ok", 1, 0}, {"big", "ok", 1, 8}});
  // The mean is 8 / 4 = 2. The threshold 2 + 2 * 3.464 = 8.928 is just above the 8 signals of
  // "big", so only the quarantined node remains.
  EXPECT_EQ(s->avg_faults, 2.0);
  ASSERT_EQ(s->lemons.size(), 1u);
  // The threshold is rounded to two decimals in both the field and the summary. A node listed for
  // its status gets a different sentence from one listed for its signals.
  EXPECT_EQ(
      s->lemons[0].dump(),
      R"({"node_id":"q","signals":0,"trust_score":0.2,"status":"quarantine","threshold":8.93,)"
      R"x("summary":"q is in quarantine and is listed for its status (0 reliability signal(s) in 30d, fewer than the threshold of 8.93)"})x");

  // Sigma "0" leaves the mean (4 + 0) / 2 = 2, which the floor lifts to 3.0. The window of 0 days
  // is written as 1d in the summaries.
  auto rma = lemon_state({{"trust", {{"intelligence", {{"lemon_sigma", "0"}}}}}}, 0,
                         {{"gpu-07", "ok", 0.5, 4}, {"r", "rma-pending", 0.9, 0}});
  EXPECT_THAT(column(rma->lemons, "summary"),
              ElementsAre("gpu-07 has 4 reliability signal(s) in 1d, at or above the threshold of 3.0",
                          "r is rma-pending and is listed for its status (0 reliability signal(s) in 1d, fewer than "
                          "the threshold of 3.0)"));
  // A quarantined node whose signals reach the threshold says both.
  auto both = lemon_state({{"trust", {{"intelligence", {{"lemon_sigma", "0"}}}}}}, 7, {{"q", "quarantine", 0.1, 5}});
  // With one node the mean is its own count, so the threshold is 5.0 and the node just reaches it.
  // Its status is appended to the signal sentence instead of producing a second entry.
  EXPECT_THAT(
      column(both->lemons, "summary"),
      ElementsAre("q has 5 reliability signal(s) in 7d, at or above the threshold of 5.0; it is in quarantine"));
}

// Here the threshold before the floor is 2 + 4 * sigma, so each expected number shows which sigma
// was used: 10 means the default 2, 8 means 1.5 and 6 means 1.
TEST(FleetLemons, SigmaSettings) {
  // Counts 0, 0, 0, 0, 10: mean 2, standard deviation 4.
  const std::vector<std::tuple<std::string, std::string, double, int>> nodes = {
      {"a", "ok", 1, 0}, {"b", "ok", 1, 0}, {"c", "ok", 1, 0}, {"d", "ok", 1, 0}, {"hot", "ok", 1, 10}};
  struct Case {
    std::optional<Json> sigma;  // nullopt: no lemon_sigma key
    double threshold;
  };
  // Null, the number 0, false and empty text all fall back to the default, while the text "0" is a
  // real zero and gives the floor of 3. Sigma -5 would give 2 - 20 = -18, which the floor also
  // raises to 3. Sigma 2.1 gives 10.4, just out of reach of the hot node.
  const std::vector<Case> cases = {{std::nullopt, 10.0}, {Json(nullptr), 10.0}, {Json(0), 10.0},
                                   {Json(false), 10.0},  {Json(""), 10.0},      {Json("1.5"), 8.0},
                                   {Json(" 1.5 "), 8.0}, {Json("0"), 3.0},      {Json(-5), 3.0},
                                   {Json(2.1), 10.4},    {Json(true), 6.0}};
  for (const Case& c : cases) {
    Json intelligence = Json::object();
    // An absent key and an explicit null are separate cases, so the key is written only when the
    // optional holds a value.
    if (c.sigma) intelligence["lemon_sigma"] = *c.sigma;
    const Json label = c.sigma.value_or(Json("absent"));
    auto s = lemon_state({{"trust", {{"intelligence", intelligence}}}}, 30, nodes);
    // The hot node has 10 signals and is listed when the threshold is at most 10.
    const bool hot = c.threshold <= 10.0;
    ASSERT_EQ(s->lemons.size(), hot ? 1u : 0u) << label;
    // The threshold is readable only from a candidate's row, so without a candidate the empty list
    // is the whole check.
    if (hot) {
      EXPECT_EQ(s->lemons[0]["threshold"], c.threshold) << label;
    }
  }
  // Text that is not a number, NaN, a value too large for a double, a list and infinity must all
  // be refused. A sigma that is not finite would leave no usable threshold to compare with.
  for (const Json& bad : {Json("high"), Json("nan"), Json("1e999"), Json::array({1}), Json(INFINITY)}) {
    const Json config = {{"trust", {{"intelligence", {{"lemon_sigma", bad}}}}}};
    try {
      lemon_state(config, 30, nodes);
      // Reached only when no exception was thrown, so silently accepting a bad value fails the
      // test.
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_THAT(e.what(), HasSubstr("trust.intelligence.lemon_sigma")) << bad;
    }
  }
}

// Checks the sort order first on a hand-made state, then through the full report with events from
// a node that has no record.
TEST(FleetLemons, OrderAndNodesWithoutRecords) {
  // With sigma 0 the threshold is the floor, 3.
  auto s = lemon_state({{"trust", {{"intelligence", {{"lemon_sigma", "0"}}}}}}, 30,
                       {{"b", "ok", 0.5, 5},
                        {"a", "ok", 0.5, 5},
                        {"c", "ok", 0.4, 5},
                        {"d", "ok", 0.1, 6},
                        {"e", "ok", 1, 0},
                        {"f", "ok", 1, 0},
                        {"g", "ok", 1, 0},
                        {"h", "ok", 1, 0},
                        {"i", "ok", 1, 0},
                        {"j", "ok", 1, 0},
                        {"k", "ok", 1, 0},
                        {"l", "ok", 1, 0},
                        {"m", "quarantine", 0.0, 0}});
  // More signals come first (d with 6), then lower trust (c with 0.4), then the id (a before b,
  // though b was given first). Node m has the lowest trust of all but no signals, so it comes
  // last.
  EXPECT_THAT(column(s->lemons, "node_id"), ElementsAre("d", "c", "a", "b", "m"));

  // Signals of an id without a node record change neither the mean nor the candidates.
  History h;
  // n1 with 3 signals among nine nodes: mean 1/3, threshold the floor of 3.
  for (int i = 1; i <= 9; ++i) h.node("'n" + std::to_string(i) + "', 'H100', 'p', 'ok', 1, '{}', '{}'");
  for (int i = 0; i < 3; ++i) h.event("n1", "WARN", "thermal", kT1);
  // If these 40 events entered the statistics, the mean would rise above 4 and n1 with its 3
  // signals would drop out; "ghost" might also appear as a candidate.
  for (int i = 0; i < 40; ++i) h.event("ghost", "WARN", "thermal", kT1);
  const Json report = build_fleet_intelligence_report(h.reg, Json::object(), fixed());
  // The default sigma gives 1/3 + 2 * 0.943, about 2.2, so the floor of 3 applies and n1 just
  // reaches it.
  EXPECT_THAT(column(report["lemon_candidates"], "node_id", "threshold"), ElementsAre("n1=3.0"));
  EXPECT_EQ(report["summary"]["lemon_candidates"], 1);
}

// ---- Signal calibration ----------------------------------------------------------------

struct SignalSpec {
  std::string name;
  // Independent of the node count. It is copied to the row and decides the order between equal
  // rounded lifts, but has no part in the probability.
  int64_t observations;
  int nodes;
  // How many of the signal's nodes are adverse. Keep it at or below nodes, because the ids are
  // generated from the same start and the adverse ones are then a subset.
  int adverse;
};

// Fills the state by hand and runs only the calibration step. The fleet rate is adverse / fleet,
// so 2 of 10 gives 0.2. The signal's nodes use ids beginning with "s", apart from the fleet's "n"
// ids, so both pairs of counts can be chosen freely.
Json calibrate(const Json& config, int fleet, int adverse, const std::vector<SignalSpec>& signals) {
  detail::ReportState state(config);
  for (int i = 0; i < fleet; ++i) state.nodes["n" + std::to_string(i)] = Json::object();
  for (int i = 0; i < adverse; ++i) state.adverse_nodes.insert("n" + std::to_string(i));
  for (const SignalSpec& spec : signals) {
    detail::SignalEntry& entry = state.signals[spec.name];
    entry.signal = spec.name;
    entry.observations = spec.observations;
    for (int i = 0; i < spec.nodes; ++i) entry.nodes.insert_other("s" + std::to_string(i));
    for (int i = 0; i < spec.adverse; ++i) entry.adverse_nodes.insert_other("s" + std::to_string(i));
  }
  detail::compute_signal_calibration(state);
  return state.signal_rows;
}

// Collects the three calculated figures in the order posterior, lift, weight. Exact comparison of
// doubles works because the report has already rounded them.
std::vector<double> figures(const Json& row) {
  return {row["posterior_fault_probability"].get<double>(), row["lift_vs_fleet"].get<double>(),
          row["recommended_weight"].get<double>()};
}

// The posterior is (adverse + prior * rate) / (nodes + prior) with a default prior of 2. The lift
// divides it by the fleet rate, taken as at least 0.05, and the weight is the lift held between
// 0.25 and 3.
TEST(FleetCalibration, PosteriorLiftAndWeight) {
  const Json rows = calibrate(Json::object(), 10, 2, {{"four", 4, 4, 3}, {"one", 1, 1, 1}, {"five", 5, 5, 0}});
  ASSERT_EQ(rows.size(), 3u);
  // Traced for "four": (3 + 2 * 0.2) / (4 + 2) = 0.5667, and 0.5667 / 0.2 = 2.833. The probability
  // keeps four decimals, the lift and the weight three.
  EXPECT_EQ(rows[0].dump(),
            R"({"signal":"four","observations":4,"nodes":4,"adverse_nodes":3,"posterior_fault_probability":0.5667,)"
            R"("lift_vs_fleet":2.833,"recommended_weight":2.833})");
  EXPECT_EQ(figures(rows[1]), (std::vector<double>{0.4667, 2.333, 2.333}));
  // A signal never seen on an adverse node still gets (0 + 0.4) / 7 = 0.0571 from the prior, so it
  // is weighted down rather than set to zero.
  EXPECT_EQ(figures(rows[2]), (std::vector<double>{0.0571, 0.286, 0.286}));

  struct Case {
    std::string label;
    Json config;
    int fleet, adverse;
    SignalSpec signal;
    std::vector<double> expected;
  };
  // Wraps a value as trust.learning.signal_prior, so the table can mix numbers, text and null.
  auto prior = [](const Json& value) { return Json{{"trust", {{"learning", {{"signal_prior", value}}}}}}; };
  // Rate 0.01 gives (1 + 0.02) / 3 = 0.34 and, divided by 0.05, a lift of 6.8. Prior -4 makes the
  // divisor 1 - 4 = -3, which is replaced by 1e-6: (1 - 0.8) / 1e-6 = 200000. Prior -1 makes it
  // exactly 0 and is handled alike. The weight stays at 3 even then.
  const std::vector<Case> cases = {
      {"no adverse ids", Json::object(), 10, 0, {"s", 3, 3, 0}, {0.0, 0.0, 0.25}},
      {"rate 0.05", Json::object(), 40, 2, {"s", 2, 2, 2}, {0.525, 10.5, 3.0}},
      {"rate below 0.05 divides by 0.05", Json::object(), 100, 1, {"s", 1, 1, 1}, {0.34, 6.8, 3.0}},
      {"prior 0 is the default", prior(0), 10, 2, {"s", 1, 1, 1}, {0.4667, 2.333, 2.333}},
      {"prior null is the default", prior(nullptr), 10, 2, {"s", 1, 1, 1}, {0.4667, 2.333, 2.333}},
      {"prior text 0 is 0", prior("0"), 10, 2, {"s", 1, 2, 1}, {0.5, 2.5, 2.5}},
      {"prior 8", prior(8), 10, 2, {"s", 1, 2, 2}, {0.36, 1.8, 1.8}},
      {"negative prior: divisor 1e-6", prior("-4"), 10, 2, {"s", 1, 1, 1}, {200000.0, 1000000.0, 3.0}},
      {"divisor exactly 0", prior(-1), 10, 2, {"s", 1, 1, 1}, {800000.0, 4000000.0, 3.0}},
  };
  for (const Case& c : cases) {
    // One signal per call, so the row at index 0 is the one under test.
    const Json out = calibrate(c.config, c.fleet, c.adverse, {c.signal});
    ASSERT_EQ(out.size(), 1u) << c.label;
    EXPECT_EQ(figures(out[0]), c.expected) << c.label;
  }
  // A fleet without signals gives an empty list, not a row of zeros.
  EXPECT_TRUE(calibrate(Json::object(), 10, 2, {}).empty());
}

TEST(FleetCalibration, OrderUsesTheRoundedLift) {
  // Prior 0 and fleet rate 0.2: lift = 5 * adverse / nodes. 20/81 gives 1.23457 and 21/85
  // 1.23529, both 1.235: the one with more observations comes first although its lift is lower.
  const Json prior0 = {{"trust", {{"learning", {{"signal_prior", "0"}}}}}};
  // Sorting by the unrounded lift would put both 21/85 signals before "z-lower-lift".
  // "a-higher-lift" and "b-tie" have identical figures, so the name decides between them.
  const Json rows =
      calibrate(prior0, 10, 2,
                {{"a-higher-lift", 5, 85, 21}, {"z-lower-lift", 9, 81, 20}, {"m-top", 1, 1, 1}, {"b-tie", 5, 85, 21}});
  EXPECT_THAT(column(rows, "signal", "lift_vs_fleet"),
              ElementsAre("m-top=5.0", "z-lower-lift=1.235", "a-higher-lift=1.235", "b-tie=1.235"));
}

// Uses real events to show that repeats from one node raise the observations but not the node
// count, then checks that unreadable learning settings are refused.
TEST(FleetCalibration, CountsDistinctNodesAndReadsTheLearningSettings) {
  History h;
  for (int i = 0; i < 7; ++i) h.event("x", "WARN", "thermal", kT1);
  // A null intelligence entry must not stop the report. Node x has no node record, yet its signal
  // is still calibrated.
  const Json report = build_fleet_intelligence_report(h.reg, {{"trust", {{"intelligence", nullptr}}}}, fixed());
  ASSERT_EQ(report["signal_calibration"].size(), 1u);
  // An event's signal name joins its kind and severity, so the same kind at another severity is a
  // separate signal.
  EXPECT_EQ(report["signal_calibration"][0]["signal"], "event:thermal:WARN");
  EXPECT_EQ(report["signal_calibration"][0]["observations"], 7);
  EXPECT_EQ(report["signal_calibration"][0]["nodes"], 1);
  EXPECT_EQ(report["summary"]["learned_signals"], 1);

  struct Case {
    Json learning;
    std::string names;
  };
  // The learning entry is stricter than intelligence: null and empty text are refused here, while
  // intelligence accepts both as empty.
  const std::vector<Case> cases = {
      {nullptr, "invalid configuration key trust.learning: expected a map"},
      {Json::array(), "invalid configuration key trust.learning: expected a map"},
      {"", "invalid configuration key trust.learning: expected a map"},
      {{{"signal_prior", "strong"}}, "trust.learning.signal_prior"},
      {{{"signal_prior", "nan"}}, "trust.learning.signal_prior"},
      {{{"signal_prior", Json::object({{"a", 1}})}}, "trust.learning.signal_prior"},
  };
  for (const Case& c : cases) {
    const Json config = {{"trust", {{"learning", c.learning}}}};
    EXPECT_THAT(report_error<std::invalid_argument>(h.reg, config), HasSubstr(c.names)) << c.learning;
  }
}

// ---- Profile baselines -----------------------------------------------------------------

TEST(FleetBaselines, PercentilesPerProviderAndProfile) {
  LooseHistory h;
  h.node("'v1', 'H100', 'vast', 'ok', 1, '{}', '{}'");
  h.node("'bare', 'L4', '', 'ok', 1, '{}', '{}'");
  h.node("'named', 'L4', 'unknown', 'ok', 1, '{}', '{}'");
  h.node("'aws', 'A10', 'aws', 'ok', 1, '{}', '{}'");
  // Inserts a run directly, with every row finishing at kT1 until an UPDATE below moves it. The
  // metrics go into the SQL text unescaped, so they must not contain a single quote.
  auto run = [&](const std::string& node, const std::string& metrics) {
    exec_sql(h.file, "INSERT INTO test_runs VALUES ('" + node + "', 'PASS', '" + kT1 + "', '" + metrics + "')");
  };
  // The newer runs come first, so "zeta" is seen before "alpha" in the vast group.
  int second = 0;
  // The values are inserted out of numeric order, one second apart, so the expected percentiles
  // depend on the values being sorted.
  for (double v : {5.0, 1.0, 3.0, 2.0, 4.0}) {
    exec_sql(h.file, "INSERT INTO test_runs VALUES ('v1', 'PASS', '2024-04-30T00:00:0" + std::to_string(second++) +
                         "+00:00', '{\"alpha\": " + common::float_repr(v) + "}')");
  }
  run("v1", R"({"zeta": 10.0, "alpha": 20.0})");
  // Moves only the run that mentions zeta to an hour later, making it the newest and therefore the
  // first read. That fixes the order of the metrics in the vast group.
  exec_sql(h.file, "UPDATE test_runs SET finished_at = '2024-04-30T01:00:00+00:00' WHERE metrics_json LIKE '%zeta%'");
  for (int i = 1; i <= 6; ++i) run("bare", "{\"m\": " + std::to_string(i) + "}");
  run("named", R"({"m": 7.123456})");
  // "bare" (empty provider) is seen before "named" (the provider text "unknown").
  exec_sql(h.file, "UPDATE test_runs SET finished_at = '2024-04-30T00:30:00+00:00' WHERE node_id = 'bare'");
  // Ten minutes older than the "bare" runs, so the empty provider is the first of the two groups
  // to be seen.
  exec_sql(h.file, "UPDATE test_runs SET finished_at = '2024-04-30T00:20:00+00:00' WHERE node_id = 'named'");
  // The gpu_profile in the metrics takes the place of the node's own type A10. The boolean and the
  // number written as text must not become metrics.
  run("aws", R"({"gpu_profile": "a10g", "flag": true, "text": "1"})");
  // Numbers nested in a check are named after check and metric, as in "bw.gbps", so equal metric
  // names from two checks stay apart.
  run("aws", R"({"gpu_profile": "a10g", "checks": [{"name": "bw", "details": {"metrics": {"gbps": 10}}},
                                                   {"name": "bw2", "details": {"metrics": {"gbps": 20}}}]})");

  const Json report = build_fleet_intelligence_report(h.reg, Json::object(), fixed());
  const Json& baselines = report["profile_baselines"];
  // Sorted by provider, then profile. An empty provider is shown as "unknown" but stays a separate
  // group from a provider that really has that text, which is why the pair appears twice.
  EXPECT_THAT(column(baselines, "provider", "gpu_profile"),
              ElementsAre("aws=a10g", "unknown=L4", "unknown=L4", "vast=H100"));
  EXPECT_EQ(report["summary"]["profile_baselines"], 4);
  EXPECT_EQ(baselines[0].dump(),
            R"({"provider":"aws","gpu_profile":"a10g","metrics":{"bw.gbps":{"n":1,"p10":10.0,"p50":10.0,"p90":10.0},)"
            R"("bw2.gbps":{"n":1,"p10":20.0,"p50":20.0,"p90":20.0}},)"
            R"("suggestion":"Use p10 as warning calibration and p50 as expected provider baseline."})");
  // The empty provider ("bare", seen first) keeps its place before the literal "unknown".
  EXPECT_EQ(baselines[1]["metrics"].dump(), R"({"m":{"n":6,"p10":1.0,"p50":3.0,"p90":5.0}})");
  // Percentiles are rounded to four decimals: 7.123456 becomes 7.1235.
  EXPECT_EQ(baselines[2]["metrics"].dump(), R"({"m":{"n":1,"p10":7.1235,"p50":7.1235,"p90":7.1235}})");
  // Metrics stay in the order first seen, newest run first, and are not sorted by name.
  EXPECT_THAT(keys_of(baselines[3]["metrics"]), ElementsAre("zeta", "alpha"));
  // The sorted values are 1, 2, 3, 4, 5, 20. The places 0.5, 2.5 and 4.5 lie halfway and take the
  // lower neighbour here, giving 1, 3 and 5, so the outlier 20 does not reach p90.
  EXPECT_EQ(baselines[3]["metrics"]["alpha"].dump(), R"({"n":6,"p10":1.0,"p50":3.0,"p90":5.0})");
  for (const Json& entry : baselines) {
    EXPECT_THAT(keys_of(entry), ElementsAre("provider", "gpu_profile", "metrics", "suggestion"));
  }
}

// The three percentiles of every metric are percentile() of its values: random lists with ties,
// infinities and NaN among them, of every length up to 40, and lists of many zeros of both
// signs (equal, yet each place has its own) without NaN.
TEST(FleetBaselines, PercentilesAreThoseOfTheValuesAsAList) {
  // A fixed seed makes std::mt19937 give the same sequence on each run, so a failure can be
  // repeated.
  std::mt19937 random(7);
  const std::vector<double> odd = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                   -std::numeric_limits<double>::infinity(), -0.0};
  detail::ReportState state(Json::object());
  std::vector<std::vector<double>> lists;
  for (int n = 1; n <= 40; ++n) {
    std::vector<double> values;
    for (int i = 0; i < n; ++i) {
      // Lists whose length divides by 3 draw an odd value in about one of five places. The rest
      // take one of nine values, k / 3 for k from 0 to 8, which makes ties frequent.
      const unsigned pick = random() % 20;
      values.push_back(pick < odd.size() && n % 3 == 0 ? odd[pick] : static_cast<double>(random() % 9) / 3.0);
    }
    // The metric name carries n, and the list lands at index n - 1. The final loop relies on this
    // link when it looks up "m" plus i + 1.
    state.provider_baselines[{"vast", "h100"}]["m" + std::to_string(n)] = values;
    lists.push_back(values);
  }
  const std::vector<double> zeros = {0.0, -0.0, 0.0, -0.0, -0.0, 1.0, -1.0, std::numeric_limits<double>::infinity()};
  for (int n = 41; n <= 120; ++n) {
    std::vector<double> values;
    // Lengths run from 1 to 40 again. An odd n draws only from the first five entries, all zeros,
    // while an even n also mixes in 1, -1 and infinity.
    for (int i = 0; i < n % 40 + 1; ++i) values.push_back(zeros[random() % (n % 2 ? 5 : zeros.size())]);
    state.provider_baselines[{"vast", "h100"}]["m" + std::to_string(n)] = values;
    lists.push_back(values);
  }
  detail::compute_profile_baselines(state);
  ASSERT_EQ(state.baselines.size(), 1u);
  const Json& metrics = state.baselines[0]["metrics"];
  for (std::size_t i = 0; i < lists.size(); ++i) {
    const Json list(lists[i]);
    // The keys are built in the report's order because whole texts are compared. The text tells
    // -0.0 from 0.0, which == would not, and a NaN, written as null, still matches itself.
    const Json want = {{"n", lists[i].size()},
                       {"p10", percentile(list, 0.1)},
                       {"p50", percentile(list, 0.5)},
                       {"p90", percentile(list, 0.9)}};
    EXPECT_EQ(metrics["m" + std::to_string(i + 1)].dump(), want.dump()) << list.dump();
  }
}

// A metric's value list gives back every value bit for bit and in order, while it keeps places
// among a few distinct values, after it has gone to two-byte places and after it has gone to the
// values themselves (more than 65,536 distinct); and the percentiles over such lists are those of
// the values as a list.
TEST(FleetBaselines, ValueListsKeepEveryValueBitForBit) {
  // Comparing bit patterns is needed because NaN is not equal to itself and 0.0 equals -0.0 under
  // ==.
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  // A quiet NaN with extra payload bits. A list that treated all NaNs as one value would give back
  // the wrong bits.
  const double nan_payload = std::bit_cast<double>(std::uint64_t{0x7ff8000000000123});
  // Besides the zeros and NaNs this holds -1e-310, a subnormal number that would be lost if tiny
  // values were flushed to zero.
  const std::vector<double> odd = {
      0.0,    -0.0, std::numeric_limits<double>::quiet_NaN(), nan_payload, std::numeric_limits<double>::infinity(),
      -1e-310};
  std::mt19937 random(11);
  detail::ReportState state(Json::object());
  std::vector<std::vector<double>> lists;
  std::vector<std::pair<std::string, std::vector<double>>> cases;
  // The sizes sit well below, around and above the 256 values that one byte can number, and above
  // the 65,536 of two bytes. The odd values add a few more distinct ones.
  for (const std::size_t distinct : {std::size_t{3}, std::size_t{256}, std::size_t{257}, std::size_t{70000}}) {
    std::vector<double> values;
    for (std::size_t i = 0; i < distinct * 3; ++i) {
      // The first pass brings in the values one after another and the other two thirds draw from
      // them again, so old places are reused after the list has grown. Every 97th reading is
      // replaced by the next odd value in turn.
      values.push_back(i % 97 == 0 ? odd[i / 97 % odd.size()]
                                   // NOLINTNEXTLINE(clang-analyzer-core.DivideZero): distinct is never 0
                                   : static_cast<double>(i < distinct ? i : random() % distinct) / 7.0);
    }
    cases.emplace_back(std::to_string(distinct), std::move(values));
  }
  // Many readings of a few values (places of one byte over several blocks), then a few hundred
  // new values (the places widened after that).
  std::vector<double> late;
  // The first 20,000 readings use at most 100 values. The last 300 are all new, from 21000 to
  // 21299, and push the total past 256 when many one-byte places are already stored.
  for (std::size_t i = 0; i < 20300; ++i) late.push_back(static_cast<double>(i < 20000 ? random() % 100 : 1000 + i));
  cases.emplace_back("late", std::move(late));
  for (const auto& [distinct, values] : cases) {
    detail::ValueList list;
    for (const double v : values) list.push_back(v);
    ASSERT_EQ(list.size(), values.size()) << distinct;
    std::size_t i = 0;
    // Iterating and indexing are checked side by side, since both must decode the stored places to
    // the same bits.
    for (const double v : list) {
      ASSERT_EQ(bits(v), bits(values[i])) << distinct << " at " << i;
      ASSERT_EQ(bits(list[i]), bits(values[i])) << distinct << " at " << i;
      ++i;
    }
    // Without NaN too, so that the percentiles are found by selection.
    std::vector<double> numbers;
    for (const double v : values) {
      if (!std::isnan(v)) numbers.push_back(v);
    }
    state.provider_baselines[{"vast", "h100"}]["with_nan_" + distinct] = values;
    state.provider_baselines[{"vast", "h100"}]["numbers_" + distinct] = numbers;
    // Pushed in the same order as the two metrics are added above. The check after the loop pairs
    // lists with metrics by position, so changing one order means changing the other.
    lists.push_back(values);
    lists.push_back(numbers);
  }
  detail::compute_profile_baselines(state);
  ASSERT_EQ(state.baselines.size(), 1u);
  const Json& metrics = state.baselines[0]["metrics"];
  ASSERT_EQ(metrics.size(), lists.size());
  std::size_t at = 0;
  // Metrics come back in insertion order, which lets the running index find the matching list. The
  // size check before it keeps that index within range.
  for (const auto& [name, summary] : metrics.items()) {
    const Json list(lists[at++]);
    const Json want = {{"n", list.size()},
                       {"p10", percentile(list, 0.1)},
                       {"p50", percentile(list, 0.5)},
                       {"p90", percentile(list, 0.9)}};
    EXPECT_EQ(summary.dump(), want.dump()) << name;
  }
}

// For two values the middle place is 0.5, and p50 takes the lower one, 10.0, not the mean of 15.
// Place 0.9 is nearest the upper value, so p90 is 20.0.
TEST(FleetBaselines, TwoValuesTakeTheLowerMedian) {
  History h;
  h.node("'n', 'H100', 'vast', 'ok', 1, '{}', '{}'");
  h.run("n", "PASS", kT1, R"({"m": 10.0})");
  // The run failed but its reading still counts, as n = 2 below shows.
  h.run("n", "FAIL", kT2, R"({"m": 20.0})");
  // An empty profile with no numeric metric must not open a group of its own; one baseline is
  // expected.
  h.run("n", "PASS", kT2, R"({"gpu_profile": "", "note": "no numbers"})");
  const Json report = build_fleet_intelligence_report(h.reg, Json::object(), fixed());
  ASSERT_EQ(report["profile_baselines"].size(), 1u);
  EXPECT_EQ(report["profile_baselines"][0]["metrics"]["m"].dump(), R"({"n":2,"p10":10.0,"p50":10.0,"p90":20.0})");
}

// ---- Cohort outliers -------------------------------------------------------------------

TEST(FleetCohorts, OnlyCohortsAboveTheFleetAverage) {
  History h;
  // Nodes n3 and n4 share cooling and power but have no signals, and n5 and n6 are outside the
  // topology. They still count in the fleet average.
  const Json config = Json::parse(R"({"topology": {"nodes": {
      "n1": {"rack": "r1"}, "n2": {"rack": "r1"},
      "n3": {"cooling": "c1", "power": ["pdu"]}, "n4": {"cooling": "c1", "power": ["pdu"]}}}})");
  const char* ids[] = {"n1", "n2", "n3", "n4", "n5", "n6"};
  for (const char* id : ids) h.node("'" + std::string(id) + "', 'H100', 'vast', 'ok', 1, '{}', '{}'");
  // Four events here plus one event and one WARN run for n2 make six signals over six nodes, an
  // average of 1.0. Rack r1 has 6 / 2 = 3.0 per node.
  for (int i = 0; i < 4; ++i) h.event("n1", "WARN", "thermal", kT1);
  h.event("n2", "WARN", "thermal", kT1);
  h.run("n2", "WARN", kT1);
  const Json report = build_fleet_intelligence_report(h.reg, config, fixed());
  // The H100 and vast cohorts contain the whole fleet and so equal the average of 1.0. A cohort
  // must be strictly above it to be listed.
  EXPECT_EQ(report["cohort_outliers"].dump(),
            R"([{"cohort_type":"rack","cohort":"r1","nodes":["n1","n2"],"signals_per_node":3.0,"fleet_average":1.0}])");
  EXPECT_EQ(report["summary"].size(), 6u);  // no count for cohorts

  // Equal counts everywhere: nothing stands out.
  History even;
  // The three nodes share provider and type, so cohorts do exist; each averages 1.0, the same as
  // the fleet.
  for (const char* id : {"a", "b", "c"}) {
    even.node("'" + std::string(id) + "', 'H100', 'vast', 'ok', 1, '{}', '{}'");
    even.event(id, "WARN", "thermal", kT1);
  }
  EXPECT_TRUE(build_fleet_intelligence_report(even.reg, config, fixed())["cohort_outliers"].empty());
  // A single node never forms a cohort.
  History single;
  single.node("'a', 'H100', 'vast', 'ok', 1, '{}', '{}'");
  single.event("a", "WARN", "thermal", kT1);
  EXPECT_TRUE(build_fleet_intelligence_report(single.reg, config, fixed())["cohort_outliers"].empty());
}

// Makes four cohorts stand out equally, so that only the tie rules order them, and shows which
// groupings count as cohorts.
TEST(FleetCohorts, TypesValuesAndTies) {
  History h;
  const Json config = Json::parse(R"({"topology": {"nodes": {
      "a": {"rack": "r2", "switch": "s1", "cooling": "c9", "power": ["p9"]},
      "b": {"rack": "r1", "cooling": "c9", "power": ["p9"]}, "c": {"rack": "r1", "switch": "s1"},
      "d": {"rack": "r2"}}}})");
  // Nodes a and b have no provider, and the cohort they form is reported under "unknown".
  h.node("'a', 'A100', '', 'ok', 1, '{}', '{}'");
  h.node("'b', 'A100', '', 'ok', 1, '{}', '{}'");
  for (const char* id : {"c", "d", "e", "f"}) h.node("'" + std::string(id) + "', 'H100', 'vast', 'ok', 1, '{}', '{}'");
  // Signal counts a 2, b 2, c 2, d..f 0: fleet average 1.0.
  h.event("a", "WARN", "thermal", kT1);
  h.event("a", "CRITICAL", "xid", kT1);
  h.run("b", "WARN", kT1);
  h.run("b", "FAIL", kT2);
  h.event("c", "WARN", "thermal", kT1);
  h.run("c", "WARN", kT1);
  const Json report = build_fleet_intelligence_report(h.reg, config, fixed());
  // Rack r2 (a and d) averages exactly 1.0 and is left out; H100 and vast average 0.5; the
  // cooling and power domains a and b share form no cohort.
  EXPECT_THAT(column(report["cohort_outliers"], "cohort_type", "cohort"),
              ElementsAre("gpu_type=A100", "provider=unknown", "rack=r1", "switch=s1"));
  // All entries have 2.0 signals per node, which confirms that the order above comes from type and
  // then name.
  for (const Json& entry : report["cohort_outliers"]) {
    EXPECT_THAT(keys_of(entry), ElementsAre("cohort_type", "cohort", "nodes", "signals_per_node", "fleet_average"));
    EXPECT_EQ(entry["signals_per_node"], 2.0);
  }
  // Switch s1 joins a and c across two racks, types and providers; the nodes are listed by id.
  EXPECT_EQ(report["cohort_outliers"][3]["nodes"], Json::array({"a", "c"}));
}

// ---- The whole report ------------------------------------------------------------------

TEST(FleetReport, TopologyMemoChangesNothing) {
  History h;
  // Uses the rack-first form of the topology with a name pattern: "n3*" covers n3a and n3b. A rail
  // crosses the racks, so nodes belong to several domains and lookups for one node repeat.
  const Json config = Json::parse(R"({"topology": {
      "racks": {"r1": {"nodes": ["n1", "n2"], "switch": "s1", "power": ["p1"]}, "r2": {"nodes": ["n3*"]}},
      "rails": {"rail0": ["n1", "n3a"]}}})");
  for (const char* id : {"n1", "n2", "n3a", "n3b"})
    h.node("'" + std::string(id) + "', 'H100', 'vast', 'ok', 1, '{}', '{}'");
  h.event("n1", "WARN", "thermal", kT1);
  h.event("n2", "CRITICAL", "xid", kT2);
  h.event("n3a", "WARN", "ecc", kT1);
  h.run("n3b", "FAIL", kT1, R"({"min_percentile": 3.5, "checks": [{"name": "x", "status": "FAIL"}]})");
  h.run("n1", "WARN", kT2, R"({"checks": [{"name": "y", "status": "WARN"}]})");
  IntelligenceOptions memo = fixed();
  IntelligenceOptions plain = fixed();
  // The only difference between the two option sets, so a difference in the reports can come only
  // from the topology lookup.
  plain.memoize_topology = false;
  const Json a = build_fleet_intelligence_report(h.reg, config, memo);
  const Json b = build_fleet_intelligence_report(h.reg, config, plain);
  // Equal text means equal order as well as equal values, in every section.
  EXPECT_EQ(a.dump(), b.dump());
  // r1, s1 and p1 (n1, n2), r2 (n3a, n3b) and rail0 (n1, n3a).
  EXPECT_EQ(a["summary"]["topology_incidents"], 5);
  // Together with the incident count this shows that the compared reports have content; two empty
  // sections would match trivially.
  EXPECT_FALSE(a["cohort_outliers"].empty());
}

}  // namespace
}  // namespace corvane::fleet::sections_test
