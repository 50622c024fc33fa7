/*
 * Scores candidate nodes as replacements for a failed node and ranks them by that score. Each
 * domain the two nodes share adds its weight, or takes away three times the weight when that
 * domain is to be avoided, and each contribution leaves one reason text. What to avoid comes from
 * the recovery section together with a failure scope the caller may pass. Most cases run on one
 * small cluster with gpu-01 as the failed node, so the expected totals can be worked out by hand
 * from its racks and rails.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "topology/topology.hpp"

namespace corvane::topology::scoring_test {
namespace {

using testing::ElementsAre;
using Strings = std::vector<std::string>;

Json J(const char* text) { return Json::parse(text); }

// gpu-01 and gpu-02 share everything; gpu-11 shares the switch, both rails and pdu-b; gpu-21 and
// cpu-9 share nothing with gpu-01.
Json cluster(const char* recovery = "{}") {
  // The rack patterns decide who shares what: gpu-0* puts gpu-01 and gpu-02 in r1, and no pattern
  // matches cpu-9. Rails and power are listed out of order on purpose of no case relying on
  // configuration order.
  Json config = J(R"({"topology": {
    "racks": {
      "r1": {"nodes": ["gpu-0*"], "switch": "leaf-1", "cooling": "loop-1", "power": ["pdu-b", "pdu-a"]},
      "r2": {"nodes": ["gpu-1*"], "switch": "leaf-1", "cooling": "loop-2", "power": "pdu-b"},
      "r3": {"nodes": ["gpu-2*"], "switch": "leaf-3"}
    },
    "rails": {"rail1": ["gpu-01", "gpu-02", "gpu-11"], "rail0": ["gpu-0?", "gpu-11"]}
  }})");
  // Stored whatever its kind, which lets a test supply a recovery section that is not a map.
  config["recovery"] = J(recovery);
  return config;
}

struct Scored {
  int64_t score;
  Strings reasons;
};

// The failed node is fixed as gpu-01. With no scope given, the one in the configuration applies.
Scored score(const Json& config, const char* candidate, std::optional<std::string> scope = std::nullopt) {
  const ReplacementCandidate c =
      score_replacement_for_scope(config, "gpu-01", candidate, {.failure_scope = std::move(scope)});
  return {c.score(), c.reasons()};
}

TEST(ReplacementScoring, ContributionsAndAvoidedDomains) {
  // Reasons come in a fixed order: rack, switch, rails, power, cooling. Rails and power are sorted
  // by name within their group, although the cluster lists rail1 and pdu-b first.
  const Strings all_same = {"same rack r1",     "same switch leaf-1", "same rail rail0",    "same rail rail1",
                            "same power pdu-a", "same power pdu-b",   "same cooling loop-1"};
  struct Case {
    const char* recovery;
    const char* candidate;
    std::optional<std::string> scope;
    int64_t score;
    Strings reasons;
  };
  // The weights follow from the totals: rack 4, switch 3, each rail 2, each power feed 1, cooling
  // 1. Sharing everything gives 4 + 3 + 2*2 + 2*1 + 1 = 14. Avoiding the rack replaces +4 with
  // -12, so 14 becomes -2; avoiding rails for gpu-11 replaces +4 with -12, so 8 becomes -8.
  const std::vector<Case> cases = {
      {"{}", "gpu-02", std::nullopt, 14, all_same},
      {"{}", "gpu-01", std::nullopt, 14, all_same},  // a node scored against itself shares everything
      {"{}",
       "gpu-11",
       std::nullopt,
       8,
       {"same switch leaf-1", "same rail rail0", "same rail rail1", "same power pdu-b"}},
      {"{}", "gpu-21", std::nullopt, 0, {"no shared topology metadata"}},
      {"{}", "cpu-9", std::nullopt, 0, {"no shared topology metadata"}},
      // The failure scope and the avoid list turn a shared domain into three times its weight against.
      {"{}",
       "gpu-02",
       "rack",
       -2,
       {"avoid same rack r1", "same switch leaf-1", "same rail rail0", "same rail rail1", "same power pdu-a",
        "same power pdu-b", "same cooling loop-1"}},
      {"{}",
       "gpu-02",
       "RACK",
       -2,
       {"avoid same rack r1", "same switch leaf-1", "same rail rail0", "same rail rail1", "same power pdu-a",
        "same power pdu-b", "same cooling loop-1"}},
      {"{}",
       "gpu-02",
       "RAC\u212A",
       -2,  // Kelvin sign lower-cases to "k"
       {"avoid same rack r1", "same switch leaf-1", "same rail rail0", "same rail rail1", "same power pdu-a",
        "same power pdu-b", "same cooling loop-1"}},
      {R"({"avoid_failure_domains": ["rail"]})",
       "gpu-11",
       std::nullopt,
       -8,
       {"same switch leaf-1", "avoid same rail rail0", "avoid same rail rail1", "same power pdu-b"}},
      {R"({"avoid_failure_domains": "power", "failure_scope": "switch"})",
       "gpu-11",
       std::nullopt,
       -8,
       {"avoid same switch leaf-1", "same rail rail0", "same rail rail1", "avoid same power pdu-b"}},
      {R"({"avoid_failure_domains": ["rack", "cooling"]})",
       "gpu-02",
       "rack",
       -6,
       {"avoid same rack r1", "same switch leaf-1", "same rail rail0", "same rail rail1", "same power pdu-a",
        "same power pdu-b", "avoid same cooling loop-1"}},
      // Configured avoid entries are compared unchanged; the configured scope is lower-cased.
      {R"({"avoid_failure_domains": ["RACK", " rack", "isolated_node"]})", "gpu-02", std::nullopt, 14, all_same},
      {R"({"failure_scope": "Rack"})",
       "gpu-02",
       std::nullopt,
       -2,
       {"avoid same rack r1", "same switch leaf-1", "same rail rail0", "same rail rail1", "same power pdu-a",
        "same power pdu-b", "same cooling loop-1"}},
      // An empty caller scope is no scope; an empty or false configured scope is "isolated_node".
      {R"({"failure_scope": "cooling"})",
       "gpu-02",
       "",
       10,
       {"same rack r1", "same switch leaf-1", "same rail rail0", "same rail rail1", "same power pdu-a",
        "same power pdu-b", "avoid same cooling loop-1"}},
      {R"({"failure_scope": false})", "gpu-02", std::nullopt, 14, all_same},
      {R"({"failure_scope": ""})", "gpu-02", std::nullopt, 14, all_same},
      {R"({"failure_scope": ["rack"], "avoid_failure_domains": {"rack": 1}})", "gpu-02", std::nullopt, 14, all_same},
      {R"({"failure_scope": "isolated_node"})",
       "gpu-02",
       "switch",
       2,
       {"same rack r1", "avoid same switch leaf-1", "same rail rail0", "same rail rail1", "same power pdu-a",
        "same power pdu-b", "same cooling loop-1"}},
  };
  // A domain named by both the scope and the avoid list is charged once: rack and cooling avoided
  // with scope "rack" give 14 - 16 - 4 = -6. A non-empty caller scope replaces the configured one,
  // as the final row shows with 14 - 12 = 2.
  for (const Case& c : cases) {
    const Scored s = score(cluster(c.recovery), c.candidate, c.scope);
    EXPECT_EQ(s.score, c.score) << c.recovery << " " << c.candidate << " " << c.scope.value_or("-");
    EXPECT_EQ(s.reasons, c.reasons) << c.recovery << " " << c.candidate << " " << c.scope.value_or("-");
  }
  // score_replacement is the configured scope.
  const ReplacementCandidate plain = score_replacement(cluster(R"({"failure_scope": "rack"})"), "gpu-01", "gpu-02");
  EXPECT_EQ(plain.score(), -2);
  EXPECT_EQ(plain.node_id(), "gpu-02");
  // Compared with a lookup in a cluster that has an empty recovery section: the recovery settings
  // affect the score, not the topology record.
  EXPECT_EQ(plain.topology(), node_topology(cluster(), "gpu-02"));
}

TEST(ReplacementScoring, EmptyDomainsOfTheFailedNodeNeverCount) {
  // Neither node has a rack, switch or cooling domain: empty equals empty, yet nothing is shared.
  const Json config = J(R"({"topology": {"rails": {"r0": ["a", "b"]}}})");
  const ReplacementCandidate c = score_replacement(config, "a", "b");
  // The shared rail is worth 2. Counting the empty rack, switch and cooling fields as equal would
  // add 8 more.
  EXPECT_EQ(c.score(), 2);
  EXPECT_THAT(c.reasons(), ElementsAre("same rail r0"));
}

// An explicit null is an error too, whereas a configuration without the key is accepted, as the
// ranking test shows with an empty map.
TEST(ReplacementScoring, RecoveryThatIsNotAMapFails) {
  for (const char* recovery : {"[]", R"("rack")", "null", "3"}) {
    EXPECT_THROW(score_replacement(cluster(recovery), "gpu-01", "gpu-02"), environment::ConfigError) << recovery;
    EXPECT_THROW(rank_replacements(cluster(recovery), "gpu-01", {"gpu-02"}), environment::ConfigError) << recovery;
  }
}

// Reduces the ranking to id and score, so that order and totals can be compared in one step.
std::vector<std::pair<std::string, int64_t>> ranking(const std::vector<ReplacementCandidate>& ranked) {
  std::vector<std::pair<std::string, int64_t>> out;
  for (const auto& c : ranked) out.emplace_back(c.node_id(), c.score());
  return out;
}

TEST(ReplacementRanking, OrderTiesSkipsAndDuplicates) {
  using P = std::pair<std::string, int64_t>;
  const Json config = cluster();
  // The failed node is left out even though it would score 14. A candidate given twice is ranked
  // twice, and cpu-9 comes before gpu-21 because their scores tie and the id decides.
  EXPECT_THAT(ranking(rank_replacements(config, "gpu-01", {"cpu-9", "gpu-21", "gpu-01", "gpu-11", "gpu-02", "gpu-11"})),
              ElementsAre(P{"gpu-02", 14}, P{"gpu-11", 8}, P{"gpu-11", 8}, P{"cpu-9", 0}, P{"gpu-21", 0}));

  // Without topology everyone scores 0: code-point order of the ids (digits, capitals, small letters;
  // "n10" before "n9"); the failed node is skipped by exact text only.
  const std::vector<ReplacementCandidate> flat =
      rank_replacements(Json::object(), "x", {"n9", "x", "n10", "X", "N1", "n1", "10"});
  // "x" is gone but "X" remains, since the failed node is matched with case counted.
  EXPECT_THAT(ranking(flat), ElementsAre(P{"10", 0}, P{"N1", 0}, P{"X", 0}, P{"n1", 0}, P{"n10", 0}, P{"n9", 0}));
  for (const auto& c : flat) EXPECT_THAT(c.reasons(), ElementsAre("no shared topology metadata"));
  ASSERT_TRUE(choose_replacement(Json::object(), "x", {"n9", "x", "n10"}).has_value());
  // The choice is the head of the ranking: "n10" sorts before "n9" because "1" comes before "9".
  EXPECT_EQ(choose_replacement(Json::object(), "x", {"n9", "x", "n10"})->node_id(), "n10");

  // Negative totals rank below candidates that share nothing.
  const Json pair = J(R"({"topology": {"racks": {"r1": {"nodes": ["a", "b"], "switch": "s1"}}}})");
  const auto scoped = rank_replacements(pair, "a", {"b", "c"}, {.failure_scope = "rack"});
  // Candidate b shares the avoided rack and the switch: -3*4 + 3 = -9, which is below the 0 of c.
  EXPECT_THAT(ranking(scoped), ElementsAre(P{"c", 0}, P{"b", -9}));
  EXPECT_THAT(scoped[1].reasons(), ElementsAre("avoid same rack r1", "same switch s1"));
  EXPECT_EQ(choose_replacement(pair, "a", {"b", "c"}, {.failure_scope = "rack"})->node_id(), "c");
  // Without the scope the rack counts in favour of b, 4 + 3 = 7, and the choice turns around.
  EXPECT_EQ(choose_replacement(pair, "a", {"b", "c"})->node_id(), "b");

  // Equal score and equal id keep their input order (same records, twice).
  const auto twice = rank_replacements(config, "gpu-01", {"gpu-02", "gpu-02"});
  // Must stop the test on failure, because the next line indexes both elements.
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0], twice[1]);

  EXPECT_TRUE(rank_replacements(config, "gpu-01", {}).empty());
  // Having nobody to choose from is an ordinary result and not an error, whether the list is empty
  // or names just the failed node.
  EXPECT_FALSE(choose_replacement(config, "gpu-01", {}).has_value());
  EXPECT_FALSE(choose_replacement(config, "gpu-01", {"gpu-01", "gpu-01"}).has_value());
}

}  // namespace
}  // namespace corvane::topology::scoring_test
