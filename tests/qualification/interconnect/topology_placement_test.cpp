// The topology placement check on configurations alone (it runs nothing on the node).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qualification/interconnect/interconnect_fixture.hpp"

namespace corvane::qualification::interconnect::test::topology_placement_test {
namespace {

// Racks r1 (switch sw1: node-a, node-b, node-c) and r2 (switch sw2: node-d); rails rail0 and
// rail1 over node-a and node-b; node-x only in the override map with a rack and no switch.
Json topology_config() {
  // The two rails name just node-a and node-b, so node-c shares rack and switch with node-a but no
  // rail. That separates a score of 12 from one of 8 in the outcome table.
  return Json::parse(R"({
    "cluster": {"nodes": ["node-a", "node-b", "node-c"]},
    "topology": {
      "racks": {"r1": {"nodes": ["node-a", "node-b", "node-c"], "switch": "sw1", "power": ["pdu1"]},
                "r2": {"nodes": ["node-d"], "switch": "sw2", "power": ["pdu2"]}},
      "rails": {"rail0": ["node-a", "node-b"], "rail1": ["node-a", "node-b"]},
      "nodes": {"node-x": {"rack": "r9"}}
    }
  })");
}

constexpr std::string_view kPass = "Topology metadata is available for placement-aware operations";
constexpr std::string_view kNoReplacement = "No topology-compatible standby replacement found";

// The four configurations have no entry under racks, nodes or rails: no section, empty containers
// (an empty list for rails is accepted too), a section with nothing but another key, and null.
// They all end in the same SKIP.
TEST(TopologyPlacement, NoTopologyIsSkipped) {
  for (const Json& config :
       {Json::parse(R"({"cluster": {"nodes": ["a"]}})"),
        Json::parse(R"({"topology": {"racks": {}, "nodes": {}, "rails": []}})"),
        Json::parse(R"({"topology": {"switches": {"s": 1}}})"), Json::parse(R"({"topology": null})")}) {
    const CheckResult r = check_topology_placement("node-a", config);
    expect_outcome(r, "topology_placement", "interconnect", "SKIP", "No topology model configured", "topology=missing");
    EXPECT_EQ(r.details, Json::object());
  }
}

TEST(TopologyPlacement, OutcomeTable) {
  // The string_view members refer to literals and to the constants above, which outlive the table;
  // a temporary std::string put there would dangle.
  struct Row {
    std::string name, node;
    Json cluster_nodes, standby_pool;  // null: key left out
    std::string_view status, summary;
    std::string value;
  };
  // Scores relative to node-a: node-b shares rack, switch and both rails (12), node-c rack and
  // switch (8), node-d nothing (0). A best score of 0 counts as no compatible replacement and
  // warns. In the peer row ghost-1 and ghost-2 are counted: node-a is the node itself, and node-x
  // has a rack, which is metadata enough. Among the warnings the standby one comes first, then the
  // node's own gap, then the peers.
  const std::vector<Row> rows = {
      {"fully described, best replacement shares rack and switch", "node-a", Json::array(), Json{"node-b", "node-d"},
       "PASS", kPass, "rack=r1 switch=sw1 rails=rail0,rail1 best_replacement=node-b:12"},
      {"rack but no switch", "node-x", nullptr, nullptr, "WARN", "Node is missing topology domain(s): switch",
       "rack=r9"},
      {"node unknown everywhere", "node-z", nullptr, nullptr, "WARN",
       "Node is missing topology domain(s): rack, switch", "topology=partial"},
      {"peers without metadata", "node-a", Json{"node-a", "ghost-1", "ghost-2", "node-x", "node-b"}, nullptr, "WARN",
       "2 peer node(s) are missing topology metadata", "rack=r1 switch=sw1 rails=rail0,rail1"},
      {"node's own gap wins over peers", "node-z", Json{"ghost-1"}, nullptr, "WARN",
       "Node is missing topology domain(s): rack, switch", "topology=partial"},
      {"standby warning replaces the node's gap", "node-z", Json{"ghost-1"}, Json{"node-d"}, "WARN", kNoReplacement,
       "best_replacement=node-d:0"},
      {"best candidate scores 0", "node-a", nullptr, Json{"node-d"}, "WARN", kNoReplacement,
       "rack=r1 switch=sw1 rails=rail0,rail1 best_replacement=node-d:0"},
      {"pool holding only the node itself counts as empty", "node-a", nullptr, Json{"node-a"}, "PASS", kPass,
       "rack=r1 switch=sw1 rails=rail0,rail1"},
      {"empty pool", "node-a", nullptr, Json::array(), "PASS", kPass, "rack=r1 switch=sw1 rails=rail0,rail1"},
      {"pool given as one text", "node-a", nullptr, Json("node-c"), "PASS", kPass,
       "rack=r1 switch=sw1 rails=rail0,rail1 best_replacement=node-c:8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Built anew for each row, as the lines below change it.
    Json config = topology_config();
    if (row.cluster_nodes.is_null()) {
      config["cluster"].erase("nodes");
    } else {
      config["cluster"]["nodes"] = row.cluster_nodes;
    }
    if (!row.standby_pool.is_null()) config["recovery"] = {{"standby_pool", row.standby_pool}};
    expect_outcome(check_topology_placement(row.node, config), "topology_placement", "interconnect", row.status,
                   row.summary, row.value);
  }
}

// c1 to c7 belong to rack r1 through the pattern "c*" and score 8 each. With equal scores the
// pool's descending order has to come out ascending, cut after c5. The check still warns, as
// ghost-1 is a peer without metadata.
TEST(TopologyPlacement, DetailsHoldNodePeersAndBestFiveCandidates) {
  Json config = topology_config();
  config["cluster"]["nodes"] = Json{"node-a", "node-b", "ghost-1"};
  config["recovery"] = {{"standby_pool", Json{"c7", "c6", "c5", "c4", "c3", "c2", "c1", "node-a"}}};
  config["topology"]["racks"]["r1"]["nodes"] = Json{"node-a", "node-b", "c*"};
  const CheckResult r = check_topology_placement("node-a", config);
  // ASSERT, since the lookups below need the three keys to be there.
  ASSERT_EQ(r.details.size(), 3u);
  EXPECT_EQ(r.details.begin().key(), "node");
  EXPECT_EQ(r.details["node"]["rack"], "r1");
  // The extra parentheses keep the macro from taking the comma inside the braces as an argument
  // separator.
  EXPECT_EQ(r.details["node"]["rails"], (Json{"rail0", "rail1"}));
  // Every peer but the node itself, described or not.
  ASSERT_EQ(r.details["peers"].size(), 2u);
  EXPECT_EQ(r.details["peers"][0]["node_id"], "node-b");
  EXPECT_EQ(r.details["peers"][1]["node_id"], "ghost-1");
  EXPECT_EQ(r.details["peers"][1]["rack"], "");
  // Seven candidates (the node left out), equal scores, best five in id order.
  const Json& candidates = r.details["replacement_candidates"];
  ASSERT_EQ(candidates.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(candidates[i]["node_id"], "c" + std::to_string(i + 1));
    EXPECT_EQ(candidates[i]["score"], 8);
  }
  EXPECT_EQ(r.status, "WARN");
  EXPECT_EQ(r.summary, "1 peer node(s) are missing topology metadata");
}

// A null section reads as empty, and node-a's full description is enough to pass. A list where
// cluster should be an object is refused with ConfigError, not taken as empty.
TEST(TopologyPlacement, EmptyOrOddSectionsCountAsEmpty) {
  Json config = topology_config();
  config["cluster"] = nullptr;
  config["recovery"] = nullptr;
  EXPECT_EQ(check_topology_placement("node-a", config).status, "PASS");
  config["cluster"] = Json::array({"node-a"});
  EXPECT_THROW(check_topology_placement("node-a", config), environment::ConfigError);
}

}  // namespace
}  // namespace corvane::qualification::interconnect::test::topology_placement_test
