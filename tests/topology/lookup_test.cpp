#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "topology/topology.hpp"

namespace corvane::topology::lookup_test {
namespace {

Json J(const char* text) { return Json::parse(text); }

TEST(NodeMatchesEntry, PatternRules) {
  struct Case {
    const char* entry;
    const char* node;
    bool expected;
  };
  const Case cases[] = {
      // Exact ids, trimming and the ":" cut.
      {"gpu-01", "gpu-01", true},
      {"gpu-01:8", "gpu-01", true},
      {"  gpu-01\t\n", "gpu-01", true},
      {"\u00a0gpu-01\u3000", "gpu-01", true},  // Unicode white space is trimmed too
      {"gpu-01 :8", "gpu-01", false},          // the blank stays in the node part
      {"gpu-01:8:extra", "gpu-01", true},
      {"", "gpu-01", false},
      {"   ", "gpu-01", false},
      {"host:1", "host:1", false},  // cut at the first colon
      {"host*", "host:1", true},
      {"GPU-01", "gpu-01", false},  // case counts
      {"GPU-*", "gpu-01", false},
      // "*" and "?".
      {"gpu-*", "gpu-01", true},
      {"gpu-*", "gpu-", true},
      {"gpu-*", "cpu-01", false},
      {"*", "", true},
      {"a*", "a/b:c", true},
      {"gpu-0?", "gpu-01", true},
      {"gpu-0?", "gpu-0", false},
      {"gpu-0?", "gpu-011", false},
      {"gp?-1", "gp\u00fc-1", true},  // "?" is one character, not one byte
      {"*-01", "rack3-gpu-01", true},
      {"gpu-01,gpu-02", "gpu-01", false},  // one entry, not a list
      // Sets: a host-list range is a one-character set here.
      {"gpu-[01-04]", "gpu-0", true},
      {"gpu-[01-04]", "gpu-4", true},
      {"gpu-[01-04]", "gpu-1", false},  // 1-0 is a range that matches nothing
      {"gpu-[01-04]", "gpu-01", false},
      {"gpu-[0-3]", "gpu-2", true},
      {"gpu-[!0]", "gpu-1", true},
      {"gpu-[!0]", "gpu-0", false},
      {"gpu-[^0]", "gpu-^", true},  // "^" is an ordinary member
      {"gpu-[^0]", "gpu-1", false},
      {"gpu[]a]", "gpu]", true},  // "]" first in a set is a member
      {"gpu[]a]", "gpua", true},
      {"gpu[!]]", "gpux", true},
      {"gpu[!]]", "gpu]", false},
      {"x[-a]", "x-", true},
      {"x[a-]", "x-", true},
      {"gpu[1", "gpu[1", true},  // unclosed "[": ordinary character
      {"gpu[*", "gpu[abc", true},
      {"gpu[*", "gpu1", false},
      // Backslash is an ordinary character.
      {"gpu\\*", "gpu\\x", true},
      {"gpu\\*", "gpu*", false},
      {"gpu\\[1]", "gpu\\1", true},
      // An entry equal to the id names it even when it holds wildcards.
      {"gpu[1]", "gpu[1]", true},
      {"gpu[1]", "gpu1", true},
      {"gpu-?", "gpu-?", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(node_matches_entry(c.node, std::string_view(c.entry)), c.expected)
        << "entry '" << c.entry << "' node '" << c.node << "'";
    EXPECT_EQ(node_matches_entry(c.node, Json(c.entry)), c.expected) << c.entry;
  }
}

TEST(NodeMatchesEntry, EntriesOfOtherKindsUseTheirTextForm) {
  EXPECT_TRUE(node_matches_entry("7", J("7")));
  EXPECT_TRUE(node_matches_entry("-7", J("-7")));
  EXPECT_FALSE(node_matches_entry("gpu-01", J(R"({"nodes": ["gpu-01"]})")));
  EXPECT_FALSE(node_matches_entry("nodes", J(R"({"nodes": ["gpu-01"]})")));
  EXPECT_FALSE(node_matches_entry("gpu-01", J("null")));
  EXPECT_FALSE(node_matches_entry("", J("\"\"")));
}

// The record in map form, for compact comparison.
std::string lookup(const Json& config, const char* node) { return node_topology(config, node).to_json().dump(); }

std::string record(const char* node, const char* rack, const char* sw, const char* power, const char* cooling,
                   const char* rails, const char* metadata = "{}") {
  Json out = Json::object();
  out["node_id"] = node;
  out["rack"] = rack;
  out["switch"] = sw;
  out["power"] = J(power);
  out["cooling"] = cooling;
  out["rails"] = J(rails);
  out["metadata"] = J(metadata);
  return out.dump();
}

TEST(NodeTopologyLookup, NodesDescribedNowhere) {
  for (const char* config :
       {"{}", R"({"topology": null})", R"({"topology": {}})", R"({"topology": [1, 2]})",
        R"({"topology": {"nodes": {"gpu-02": {"rack": "r1"}}, "racks": {"r1": {"nodes": "gpu-02"}}}})",
        R"({"topology": {"nodes": [], "racks": "gpu-*", "rails": ["gpu-01"]}})"}) {
    EXPECT_EQ(lookup(J(config), "gpu-01"), record("gpu-01", "", "", "[]", "", "[]")) << config;
  }
  EXPECT_EQ(lookup(Json(), ""), record("", "", "", "[]", "", "[]"));
}

TEST(NodeTopologyLookup, PrecedenceOfOverrideRacksAndRails) {
  const Json config = J(R"({"topology": {
    "nodes": {
      "gpu-01": {"rack": "r9", "power": ["pdu-b", "pdu-a", "pdu-b"], "rails": ["ignored"],
                 "metadata": {"slot": 3, "tags": ["a"]}},
      "gpu-02": {"rack": 0, "switch": false, "cooling": "", "power": [], "metadata": null},
      "gpu-03": {"rack": 12, "power": "pdu-z", "metadata": [1]},
      "GPU-04": {"rack": "upper-case"},
      "gpu-05": "not a map",
      "host:1": {"cooling": "air-1"}
    },
    "racks": {
      "bare": ["gpu-01", "gpu-02", "gpu-03", "gpu-04", "gpu-05"],
      "r1": {"nodes": ["gpu-0*"], "cooling": "loop-1", "power": ["pdu-r1"]},
      "r2": {"nodes": "gpu-01", "switch": "leaf-2", "cooling": "loop-2", "power": "pdu-r2"},
      "7": {"nodes": ["gpu-1?", "host*"], "switch": 5, "cooling": 0, "power": [3, "pdu-7"]}
    },
    "rails": {
      "rail1": ["gpu-*"],
      "rail0": "gpu-0[1-3]:8",
      "rail3": {"nodes": ["gpu-01"]},
      "": ["gpu-03"],
      "rail2": ["gpu-01", "gpu-01"]
    }
  }})");
  // Override rack wins; the first rack naming the node (r1, not r2) fills the gaps; the override's
  // power list beats the rack's and is de-duplicated and sorted; rails sorted, override rails ignored.
  EXPECT_EQ(lookup(config, "gpu-01"), record("gpu-01", "r9", "", R"(["pdu-a","pdu-b"])", "loop-1",
                                             R"(["rail0","rail1","rail2"])", R"({"slot":3,"tags":["a"]})"));
  // Empty override values count as absent: rack, cooling and power come from r1.
  EXPECT_EQ(lookup(config, "gpu-02"), record("gpu-02", "r1", "", R"(["pdu-r1"])", "loop-1", R"(["rail0","rail1"])"));
  // An integer rack reads as text; a rail named by the empty text is a rail.
  EXPECT_EQ(lookup(config, "gpu-03"), record("gpu-03", "12", "", R"(["pdu-z"])", "loop-1", R"(["","rail0","rail1"])"));
  // Override keys are exact: GPU-04 is not gpu-04.
  EXPECT_EQ(lookup(config, "gpu-04"), record("gpu-04", "r1", "", R"(["pdu-r1"])", "loop-1", R"(["rail1"])"));
  EXPECT_EQ(lookup(config, "gpu-05"), record("gpu-05", "r1", "", R"(["pdu-r1"])", "loop-1", R"(["rail1"])"));
  // A rack named 7 with a numeric switch; cooling 0 counts as absent; power items in text form.
  EXPECT_EQ(lookup(config, "gpu-11"), record("gpu-11", "7", "5", R"(["3","pdu-7"])", "", R"(["rail1"])"));
  // A node id holding ":" keeps its override and is named by a pattern.
  EXPECT_EQ(lookup(config, "host:1"), record("host:1", "7", "5", R"(["3","pdu-7"])", "air-1", "[]"));
  EXPECT_EQ(lookup(config, "cpu-01"), record("cpu-01", "", "", "[]", "", "[]"));
}

TEST(NodeTopologyLookup, FirstRackInConfigurationOrderOnly) {
  const Json config = J(R"({"topology": {"racks": {
    "r1": {"nodes": "gpu-0*"},
    "r2": {"nodes": ["gpu-01"], "switch": "leaf-2", "cooling": "loop-2", "power": "pdu-2"}
  }}})");
  EXPECT_EQ(lookup(config, "gpu-01"), record("gpu-01", "r1", "", "[]", "", "[]"));
  // Fill-ins come from the first rack naming the node, never from the rack the override names.
  const Json named = J(R"({"topology": {
    "nodes": {"gpu-01": {"rack": "r2"}},
    "racks": {"r1": {"nodes": ["gpu-01"], "switch": "leaf-1"}, "r2": {"nodes": ["gpu-99"], "switch": "leaf-2"}}
  }})");
  EXPECT_EQ(lookup(named, "gpu-01"), record("gpu-01", "r2", "leaf-1", "[]", "", "[]"));
}

TEST(NodeTopologyLookup, LeavesTheConfigurationAlone) {
  const Json config = J(R"({"topology": {"nodes": {"gpu-01": {"metadata": {"tags": ["a"], "slot": 1}}},
                                         "racks": {"r1": {"nodes": ["gpu-01"], "power": ["p2", "p1"]}}}})");
  const Json before = config;  // NOLINT(performance-unnecessary-copy-initialization): the state before the call
  const NodeTopology t = node_topology(config, "gpu-01");
  Json metadata = t.to_json()["metadata"];
  metadata["added"] = true;
  metadata["tags"].push_back("b");
  EXPECT_EQ(config, before);
  EXPECT_EQ(t.metadata(), J(R"({"tags": ["a"], "slot": 1})"));
  EXPECT_EQ(node_topology(config, "gpu-01"), t);
}

}  // namespace
}  // namespace corvane::topology::lookup_test
