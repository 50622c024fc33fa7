/*
 * Checks how Slurm node lists are split and expanded, and how topology.conf text becomes a map of
 * nodes and switches. A list is first cut at commas outside brackets; each entry then expands its
 * bracket groups into a cartesian product. Limits on the number of names and on total characters
 * guard the expansion, and an entry that would exceed them stays as literal text. The parser
 * applies the same expansion to the Nodes= values, with one allowance for the whole text. Large
 * inputs check that cost stays in proportion.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "topology/topology.hpp"

namespace corvane::topology::slurm_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using Strings = std::vector<std::string>;

TEST(SlurmNodeList, SplitsAtTopLevelCommas) {
  struct Case {
    const char* value;
    Strings expected;
  };
  // A comma splits at bracket depth zero. An unclosed "[" therefore swallows the rest of the text,
  // while a stray "]" has no effect on later commas. Entries are trimmed, and those left empty are
  // dropped.
  const Case cases[] = {
      {"a,b[1-2],c", {"a", "b[1-2]", "c"}},
      {"gpu[001-003,007], cpu1", {"gpu[001-003,007]", "cpu1"}},
      {"a,,b", {"a", "b"}},
      {"  a ,\t, b\n", {"a", "b"}},
      {"", {}},
      {" , ,, ", {}},
      {"a[[1,2]],b", {"a[[1,2]]", "b"}},
      {"a]b,c", {"a]b", "c"}},
      {"]],a", {"]]", "a"}},  // the depth never drops below zero
      {"gpu[1-3,gpu5", {"gpu[1-3,gpu5"}},
      {"x[1,2],y[3,4]z,w", {"x[1,2]", "y[3,4]z", "w"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_slurm_node_list(c.value), c.expected) << c.value;
}

// Builds the expected names for an inclusive range. A width of 0 means no padding, and a number
// longer than the width is kept whole.
Strings range(const char* prefix, int from, int to, int width = 0) {
  Strings out;
  for (int i = from; i <= to; ++i) {
    std::string n = std::to_string(i);
    if (static_cast<int>(n.size()) < width) n.insert(0, static_cast<size_t>(width) - n.size(), '0');
    out.push_back(prefix + n);
  }
  return out;
}

TEST(SlurmNodeList, ExpandsEntries) {
  struct Case {
    const char* pattern;
    Strings expected;
  };
  // With several groups the last one varies fastest. A group whose ranges are all empty ends the
  // expansion there: a[1-2]b[5-3]c[1-2] gives a1 and a2, without the "b" or anything after it. If
  // nothing stands before such a group, as in node[5-3], there are no names at all.
  const Case cases[] = {
      {"", {}},
      {" \t ", {}},
      {"node5", {"node5"}},
      {"  node5 ", {"node5"}},
      {"gpu[7]", {"gpu7"}},
      {"gpu[001-003,007]", {"gpu001", "gpu002", "gpu003", "gpu007"}},
      {"gpu[01-03, 07]", {"gpu01", "gpu02", "gpu03", "gpu07"}},
      {"rack[1-2]node[01-04]",
       {"rack1node01", "rack1node02", "rack1node03", "rack1node04", "rack2node01", "rack2node02", "rack2node03",
        "rack2node04"}},
      {"gpu[1-2]-ib", {"gpu1-ib", "gpu2-ib"}},
      {"a[1-2] b[1]", {"a1b1", "a2b1"}},  // blanks between groups disappear
      {"x[1-2][3-4]", {"x13", "x14", "x23", "x24"}},
      {"a[1,2]b[3,4]c", {"a1b3c", "a1b4c", "a2b3c", "a2b4c"}},
      {"[1-3]", {"1", "2", "3"}},
      {"[ ]x", {"x"}},
      {"\u00f1[1-2]", {"\u00f11", "\u00f12"}},
      // Empty ranges.
      {"node[5-3]", {}},
      {"node[5-3,7]", {"node7"}},
      {"a[1-2]b[5-3]", {"a1", "a2"}},
      {"a[1-2]b[5-3]c[1-2]", {"a1", "a2"}},
      // Items that are not numeric ranges stay literal.
      {"gpu[1,1]", {"gpu1", "gpu1"}},
      {"gpu[1,]", {"gpu1", "gpu"}},
      {"gpu[a-c]", {"gpua-c"}},
      {"gpu[-3]", {"gpu-3"}},
      {"gpu[3-]", {"gpu3-"}},
      {"gpu[1 - 3]", {"gpu1 - 3"}},
      {"gpu[1-2-3]", {"gpu1-2-3"}},
      {"gpu[\u0661-\u0663]", {"gpu\u0661-\u0663"}},  // only ASCII digits form ranges
      // Malformed brackets.
      {"gpu[]", {"gpu[]"}},
      {"gpu[1-3", {"gpu[1-3"}},
      {"gpu1-3]", {"gpu1-3]"}},
      {"a[[1-2]]", {"a[1-2]"}},
      {"a[]b[1-2]", {"a[]b1", "a[]b2"}},
      // Zero fill follows the start token alone.
      {"node[0-0]", {"node0"}},
      {"node[00-00]", {"node00"}},
      {"node[000-1]", {"node000", "node001"}},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_slurm_nodes(c.pattern), c.expected) << c.pattern;

  EXPECT_EQ(expand_slurm_nodes("node[8-12]"), range("node", 8, 12));
  // The start token sets the padding: "01" pads to two digits and "008" to three, while the zeros
  // in the end token of [1-010] are ignored.
  EXPECT_EQ(expand_slurm_nodes("node[01-12]"), range("node", 1, 12, 2));
  EXPECT_EQ(expand_slurm_nodes("node[008-12]"), range("node", 8, 12, 3));
  EXPECT_EQ(expand_slurm_nodes("node[1-010]"), range("node", 1, 10));
  EXPECT_EQ(expand_slurm_nodes("n[98-102]"), range("n", 98, 102, 2));  // wider values in full
}

// The ends may exceed 64 bits. The second case starts at 2^64 - 1 and steps past it, where a
// 64-bit counter would wrap to zero.
TEST(SlurmNodeList, NumbersOfAnyLength) {
  struct Case {
    std::string pattern;
    Strings expected;
  };
  // Holds 29 zeros; the digit appended in the table makes each token 30 digits long.
  const std::string zeros30(29, '0');
  const std::vector<Case> cases = {
      {"n[99999999999999999999998-100000000000000000000001]",
       {"n99999999999999999999998", "n99999999999999999999999", "n100000000000000000000000",
        "n100000000000000000000001"}},
      {"n[18446744073709551615-18446744073709551617]",
       {"n18446744073709551615", "n18446744073709551616", "n18446744073709551617"}},
      {"n[" + zeros30 + "1-3]", {"n" + zeros30 + "1", "n" + zeros30 + "2", "n" + zeros30 + "3"}},
      {"n[100000000000000000000000-99999999999999999999999]", {}},
      {"n[0000000000000000000000000000000000009-8]", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_slurm_nodes(c.pattern), c.expected) << c.pattern;

  // 200,000-digit ends: exact arithmetic, three names.
  const std::string big = "1" + std::string(200000, '0');
  // The end is the start with its final 0 replaced by 2, so the range spans three numbers although
  // each has 200,001 digits.
  const Strings names = expand_slurm_nodes("x[" + big + "-" + big.substr(0, big.size() - 1) + "2]");
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(names[0], "x" + big);
  EXPECT_EQ(names[2], "x" + big.substr(0, big.size() - 1) + "2");
}

// Going over a limit gives back the whole pattern as one name, never a shortened list of names.
TEST(SlurmNodeList, ExpansionOverTheLimitsStaysLiteral) {
  struct Case {
    std::string pattern;
    size_t count;  // 1 with the trimmed pattern itself when over a limit
  };
  // The cap of 100,000 names is inclusive and applies to the total: 50,000 + 50,000 fits, and so
  // does 1,000 * 100. Sixteen pairs give 2^16 = 65,536 names, but seventeen give 131,072 and stay
  // literal. The row with 2,000 letters has just 10,000 names, so there it is the character limit
  // that stops it.
  const std::vector<Case> cases = {
      {"node[0-999999999999]", 1},
      {"node[0-99999999999999999999999999999999999999999]", 1},
      {"node[1-" + std::string(200000, '9') + "]", 1},
      {"node[1-100000]", 100000},  // exactly at the cap
      {"node[1-100001]", 1},
      {"node[1-50000,1-50000]", 100000},
      {"node[1-50000,1-50001]", 1},
      {"a[1-1000]b[1-1000]", 1},  // cartesian product over the cap
      {"a[1-1000]b[1-100]", 100000},
      {"a[1-2]b[5-3]c[1-99999999999999999999]", 2},  // cut short before the huge level
      {std::string(2000, 'x') + "[1-10000]", 1},     // about 20 MB of names
      {"n[1,2][1,2][1,2][1,2][1,2][1,2][1,2][1,2][1,2][1,2][1,2][1,2][1,2][1,2][1,2][1,2]", 65536},
      {"n[1,2][1,2][1,2][1,2][1,2][1,2][1,2][1,2][1,2][1,2][1,2][1,2][1,2][1,2][1,2][1,2][1,2]", 1},
  };
  for (const Case& c : cases) {
    // The added blanks show that the literal fallback is the trimmed pattern and not the raw
    // argument.
    const Strings names = expand_slurm_nodes("  " + c.pattern + " ");
    ASSERT_EQ(names.size(), c.count) << c.pattern.substr(0, 80);
    if (c.count == 1) {
      EXPECT_EQ(names[0], c.pattern) << c.pattern.substr(0, 80);
    }
  }
  const Strings at_cap = expand_slurm_nodes("node[000001-100000]");
  EXPECT_EQ(at_cap.front(), "node000001");
  EXPECT_EQ(at_cap.back(), "node100000");

  // Limits given by the caller: names and total characters.
  EXPECT_THAT(expand_slurm_nodes("n[1-5]", {.max_names = 4}), ElementsAre("n[1-5]"));
  EXPECT_EQ(expand_slurm_nodes("n[1-5]", {.max_names = 5}).size(), 5u);
  EXPECT_THAT(expand_slurm_nodes("n[1-5]", {.max_names = 5, .max_bytes = 9}), ElementsAre("n[1-5]"));
  // n1 to n5 take 5 * 2 = 10 characters, so 10 is enough and 9 is not. For n8 to n12 the sum is 2
  // + 2 + 3 * 3 = 13: real name lengths are added up, not the widest name times the count.
  EXPECT_EQ(expand_slurm_nodes("n[1-5]", {.max_names = 5, .max_bytes = 10}).size(), 5u);
  EXPECT_EQ(expand_slurm_nodes("n[8-12]", {.max_names = 5, .max_bytes = 13}).size(), 5u);
  EXPECT_THAT(expand_slurm_nodes("n[8-12]", {.max_names = 5, .max_bytes = 12}), ElementsAre("n[8-12]"));
}

// No time is measured here; work that grew with the square of the input would show as a very slow
// run.
TEST(SlurmNodeList, LongInputsStayLinear) {
  // 100,000 single-item groups fold into one name; 100,000 nested brackets are one literal.
  std::string groups;
  // A group with one item multiplies the count by one, so any number of such groups stays under
  // the cap.
  for (int i = 0; i < 100000; ++i) groups += "[1]";
  const Strings one = expand_slurm_nodes(groups);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], std::string(100000, '1'));

  const std::string nested = std::string(100000, '[') + "1-2" + std::string(100000, ']');
  const Strings literal = expand_slurm_nodes(nested);
  ASSERT_EQ(literal.size(), 1u);
  // The input has 100,000 + 3 + 100,000 = 200,003 characters. The first "[" pairs with the first
  // "]", and losing those two leaves 200,001.
  EXPECT_EQ(literal[0].size(), 200001u);  // one "[" and one "]" fewer, as a[[1-2]] gives a[1-2]

  std::string empties;
  // "[ ]" holds one blank item, which trims to empty text: it adds no characters and leaves the
  // three names as they are.
  for (int i = 0; i < 100000; ++i) empties += "[ ]";
  EXPECT_THAT(expand_slurm_nodes("a[1-3]" + empties + "z"), ElementsAre("a1z", "a2z", "a3z"));
  // The comma sits at depth 100,000, so it does not split and the text stays one entry.
  EXPECT_EQ(split_slurm_node_list(std::string(100000, '[') + ",a").size(), 1u);

  // A million items in one group is over the cap: kept literal without reading them all.
  const std::string commas = "n[" + std::string(1000000, ',') + "]";
  EXPECT_THAT(expand_slurm_nodes(commas), ElementsAre(commas));
}

TEST(TopologyConf, ParsesSwitchLines) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // For a node named on two lines, "switch" keeps the first switch while "slurm_switch" in its
  // metadata takes the latest. A switch defined twice keeps its first children, stored as the
  // unexpanded Switches= text. A "#" later in a line does not start a comment: in "Nodes=a #
  // Nodes=b" the last key wins and gives b. A trailing backslash does not join lines.
  const Case cases[] = {
      {"", R"({"nodes":{},"switches":{}})"},
      {"# topology.conf\n\n   \n# SwitchName=s1 Nodes=a\n", R"({"nodes":{},"switches":{}})"},
      {"SwitchName=spine1 Switches=leaf[1-2]\nSwitchName=spine2\n",
       R"({"nodes":{},"switches":{"spine1":{"children":["leaf[1-2]"]},"spine2":{"children":[]}}})"},
      {"SwitchName=s1 Nodes=gpu[01-02]\nSwitchName=s2 Nodes=gpu02\n",
       R"({"nodes":{"gpu01":{"metadata":{"slurm_switch":"s1"},"switch":"s1"},)"
       R"("gpu02":{"metadata":{"slurm_switch":"s2"},"switch":"s1"}},)"
       R"("switches":{"s1":{"children":[]},"s2":{"children":[]}}})"},
      {"SwitchName=leaf1 Switches=spine[1-2],spine4\nSwitchName=leaf1 Switches=x Nodes=a\n",
       R"({"nodes":{"a":{"metadata":{"slurm_switch":"leaf1"},"switch":"leaf1"}},)"
       R"("switches":{"leaf1":{"children":["spine[1-2],spine4"]}}})"},
      {"switchname=s1 Nodes=a\n# SwitchName=s1 Nodes=a\nSwitchName=s1 Nodes=a # Nodes=b\n",
       R"({"nodes":{"b":{"metadata":{"slurm_switch":"s1"},"switch":"s1"}},"switches":{"s1":{"children":[]}}})"},
      // No name after "SwitchName=", a key glued to a non-ASCII letter, a line without the key.
      {"SwitchName= Nodes=a\n\u00c4SwitchName=s9 Nodes=q\nNodes=z\n", R"({"nodes":{},"switches":{}})"},
      // Repeated keys keep the last value; other keys are ignored; each line stands alone.
      {"  SwitchName=a SwitchName=b Nodes=x LinkSpeed=100  \r\nSwitchName=c Nodes=y\\\n Nodes=w\r",
       R"({"nodes":{"x":{"metadata":{"slurm_switch":"b"},"switch":"b"},)"
       R"("y\\":{"metadata":{"slurm_switch":"c"},"switch":"c"}},)"
       R"("switches":{"b":{"children":[]},"c":{"children":[]}}})"},
      {"SwitchName=s1\tNodes=n[1-2],m\tSwitches=t1\n",
       R"({"nodes":{"n1":{"metadata":{"slurm_switch":"s1"},"switch":"s1"},)"
       R"("n2":{"metadata":{"slurm_switch":"s1"},"switch":"s1"},"m":{"metadata":{"slurm_switch":"s1"},"switch":"s1"}},)"
       R"("switches":{"s1":{"children":["t1"]}}})"},
      {"SwitchName=s1 Nodes=gpu[0-99999999999999999999]\n",
       R"({"nodes":{"gpu[0-99999999999999999999]":{"metadata":{"slurm_switch":"s1"},"switch":"s1"}},)"
       R"("switches":{"s1":{"children":[]}}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_slurm_topology_conf(c.text).dump(), c.expected) << c.text;
}

TEST(TopologyConf, TheWholeFileSharesOneExpansionAllowance) {
  // The allowance is 5 names. a[1-3] uses three, b[1-3] no longer fits and stays literal, and c[1]
  // still expands: one refused entry does not stop those after it.
  const Json parsed =
      parse_slurm_topology_conf("SwitchName=s1 Nodes=a[1-3]\nSwitchName=s2 Nodes=b[1-3],c[1]\n", {.max_names = 5});
  Strings names;
  for (const auto& item : parsed["nodes"].items()) names.push_back(item.key());
  EXPECT_THAT(names, ElementsAre("a1", "a2", "a3", "b[1-3]", "c1"));

  // Lines that repeat the same names count against the allowance each time.
  std::string text;
  // The first line uses 60,000 of the default 100,000 names, which leaves too few for the same
  // range again, so the later lines keep it literal.
  for (int i = 0; i < 3; ++i) text += "SwitchName=s" + std::to_string(i) + " Nodes=n[1-60000]\n";
  const Json repeated = parse_slurm_topology_conf(text);
  EXPECT_EQ(repeated["nodes"].size(), 60001u);  // n1..n60000 and the literal n[1-60000]
  // The latest line naming a node sets this value, so "s0" proves that the later lines did not
  // reach n1.
  EXPECT_EQ(repeated["nodes"]["n1"]["metadata"]["slurm_switch"], "s0");
  EXPECT_TRUE(repeated["nodes"].contains("n[1-60000]"));
}

}  // namespace
}  // namespace corvane::topology::slurm_test
