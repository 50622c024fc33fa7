/*
 * Checks the value side of the topology library: turning configuration values into lists of text,
 * the node and candidate records with their map forms, and finding the topology section. Inputs
 * are written as JSON text and parsed by a small helper, then compared with literal results. Map
 * forms are compared as dumped text, so the key order is checked along with the values. The
 * records are also held to being immutable and to sharing no data with the maps they hand out.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <vector>

#include "topology/topology.hpp"

namespace corvane::topology::records_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using Strings = std::vector<std::string>;

// Malformed text throws here, so a typing error in a table fails the test instead of passing as
// null.
Json J(const char* text) { return Json::parse(text); }

TEST(AsList, NormalisesOneTextOrAList) {
  struct Case {
    const char* value;
    Strings expected;
  };
  // Empty text disappears, both alone and inside a list, while null gives no entries alone but the
  // text "None" as a list element.
  const Case cases[] = {
      {"null", {}},
      {R"("")", {}},
      {"[]", {}},
      {R"("gpu-01,gpu-02")", {"gpu-01,gpu-02"}},  // one entry: never split at commas
      {R"(" ")", {" "}},                          // never trimmed
      {R"(["a", "", 7, "a"])", {"a", "7", "a"}},  // empty text dropped, duplicates kept
      {"7", {"7"}},
      {"0", {"0"}},
      {"-3", {"-3"}},
      {R"(["x", -12, null])", {"x", "-12", "None"}},
  };
  for (const Case& c : cases) EXPECT_EQ(as_list(J(c.value)), c.expected) << c.value;
  EXPECT_THAT(as_list(nullptr), IsEmpty());
}

// The rows "[{}]" and "[false]" show that an empty or false element is kept: empty text is what
// gets dropped, not every empty-looking value.
TEST(AsList, OtherKindsGiveOneNonEmptyTextForm) {
  // A map is one element, never its keys; reals, booleans and nested lists likewise.
  for (const char* value : {R"({"a": 1, "b": 2})", "{}", "1.5", "true", "false", R"([[1, 2]])", "[{}]", "[false]"}) {
    const Strings list = as_list(J(value));
    ASSERT_EQ(list.size(), 1u) << value;
    EXPECT_FALSE(list[0].empty()) << value;
    EXPECT_NE(list[0], "a") << value;
  }
  EXPECT_EQ(text_form(J("2.5")), "2.5");
  EXPECT_EQ(text_form(J("true")), "True");
  // This is 2^64 - 1, too large for a signed 64-bit integer and not exact as a double, so the
  // unsigned value has to be printed as it is.
  EXPECT_EQ(text_form(J("18446744073709551615")), "18446744073709551615");
}

TEST(NodeTopology, DefaultsFieldsAndMapForm) {
  const NodeTopology bare({.node_id = "gpu-01"});
  EXPECT_EQ(bare.node_id(), "gpu-01");
  EXPECT_EQ(bare.rack(), "");
  EXPECT_EQ(bare.switch_(), "");
  EXPECT_EQ(bare.cooling(), "");
  EXPECT_THAT(bare.power(), IsEmpty());
  EXPECT_THAT(bare.rails(), IsEmpty());
  // The default is an empty map and not null, which keeps "metadata" a map in the map form.
  EXPECT_EQ(bare.metadata(), Json::object());
  // Each record owns its empty metadata map.
  const NodeTopology other({.node_id = "gpu-01"});
  EXPECT_NE(&bare.metadata(), &other.metadata());
  EXPECT_EQ(bare, other);

  const NodeTopology full({.node_id = "n",
                           .rack = "r1",
                           .switch_ = "leaf-1",
                           .power = {"a", "b"},
                           .cooling = "loop-2",
                           .rails = {"r0"},
                           .metadata = J(R"({"slot": {"u": [4, 5]}})")});
  const Json dict = full.to_json();
  EXPECT_EQ(dict.dump(), R"({"node_id":"n","rack":"r1","switch":"leaf-1","power":["a","b"],"cooling":"loop-2",)"
                         R"("rails":["r0"],"metadata":{"slot":{"u":[4,5]}}})");

  // The map form is a copy all the way down.
  Json changed = full.to_json();
  // The change is made two levels down, where a shallow copy would still reach into the record.
  changed["metadata"]["slot"]["u"].push_back(6);
  changed["power"].push_back("c");
  EXPECT_EQ(full.metadata(), J(R"({"slot": {"u": [4, 5]}})"));
  EXPECT_EQ(full.to_json(), dict);

  // Equality looks at all seven fields, metadata by value.
  NodeTopologyFields f = full.fields();
  // A record rebuilt from its own fields equals the original; the next step changes one nested
  // list to prove that metadata takes part in the comparison.
  EXPECT_EQ(NodeTopology(f), full);
  f.metadata = J(R"({"slot": {"u": [4]}})");
  EXPECT_NE(NodeTopology(f), full);
  // Metadata that is not a map is stored as an empty map.
  EXPECT_EQ(NodeTopology({.node_id = "x", .metadata = J("[1]")}).metadata(), Json::object());
}

// Checked at compile time. An accessor returning a plain std::string or vector by value would
// still be assignable, so the text, list and map accessors must give const results; a number
// returned by value already refuses assignment.
TEST(NodeTopology, RecordsCannotBeChanged) {
  static_assert(!std::is_assignable_v<decltype((std::declval<const NodeTopology&>().rack())), std::string>);
  static_assert(!std::is_assignable_v<decltype((std::declval<const NodeTopology&>().power())), Strings>);
  static_assert(!std::is_assignable_v<decltype((std::declval<const NodeTopology&>().metadata())), Json>);
  static_assert(!std::is_assignable_v<decltype((std::declval<const ReplacementCandidate&>().score())), int64_t&>);
  static_assert(!std::is_assignable_v<decltype((std::declval<const ReplacementCandidate&>().reasons())), Strings>);
}

TEST(ReplacementCandidate, MapForm) {
  const ReplacementCandidate c("gpu-07", -9, {"avoid same rack r1", "same switch leaf-1"},
                               NodeTopology({.node_id = "gpu-07", .rack = "r1", .switch_ = "leaf-1"}));
  // The nested topology is the complete node record: fields that were not set appear as empty
  // text, list or map instead of being left out.
  EXPECT_EQ(c.to_json().dump(),
            R"({"node_id":"gpu-07","score":-9,"reasons":["avoid same rack r1","same switch leaf-1"],)"
            R"("topology":{"node_id":"gpu-07","rack":"r1","switch":"leaf-1","power":[],"cooling":"",)"
            R"("rails":[],"metadata":{}}})");
}

TEST(TopologySection, HasTopologyAndTheSectionItself) {
  struct Case {
    const char* config;
    bool expected;
  };
  // The section must be a map in which at least one of "racks", "nodes" and "rails" is non-empty.
  // Other keys do not count, and emptiness is judged at that level alone: {"rail0": []} is enough.
  const Case cases[] = {
      {"{}", false},
      {R"({"topology": null})", false},
      {R"({"topology": {}})", false},
      {R"({"topology": []})", false},
      {R"({"topology": ["racks"]})", false},
      {R"({"topology": "racks"})", false},
      {R"({"topology": {"switches": {"s": {}}, "sources": ["lldp"]}})", false},
      {R"({"topology": {"racks": {}, "nodes": {}, "rails": {}}})", false},
      {R"({"topology": {"racks": 0, "nodes": "", "rails": null}})", false},
      {R"({"topology": {"racks": ["gpu-01"]}})", true},  // the kind plays no part
      {R"({"topology": {"rails": {"rail0": []}}})", true},
      {R"({"topology": {"nodes": {"gpu-01": {}}}})", true},
      {R"({"topology": {"racks": {}, "rails": "x"}})", true},
  };
  for (const Case& c : cases) EXPECT_EQ(has_topology(J(c.config)), c.expected) << c.config;

  const Json config = J(R"({"topology": {"racks": {"r1": {}}}})");
  // Equal addresses mean nothing was copied, so the result must not be used after the
  // configuration is gone.
  EXPECT_EQ(&topology_config(config).json(), &config["topology"]);  // the configuration's own map
  // A section of the wrong kind and a null configuration both read as an empty map, so a caller
  // can look up keys without checking the kind first.
  const Json list_section = J(R"({"topology": [1]})");
  EXPECT_TRUE(topology_config(list_section).json().is_object());
  EXPECT_TRUE(topology_config(list_section).empty());
  const Json none;
  EXPECT_TRUE(topology_config(none).empty());
}

}  // namespace
}  // namespace corvane::topology::records_test
