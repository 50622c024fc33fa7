/*
 * Pins the JSON that topology_snapshot_from_sources builds for one node from up to four raw texts:
 * an nvidia-smi matrix, a Slurm topology.conf, lldpctl output and ipmitool FRU output. The first
 * test merges all four, and the later ones vary one or two inputs to fix the rules for blank text,
 * matrix rows, switch membership, length limits and rack names. Many expectations compare dump()
 * strings or key lists, so the order in which keys are inserted is part of the contract, not just
 * their values.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/gpu_topology.hpp"
#include "topology/topology.hpp"

namespace corvane::topology::snapshot_test {
namespace {

using testing::ElementsAre;

// Parses an expected literal so that it is compared as a JSON value, making whitespace in the
// literal irrelevant. Malformed text throws, which fails the test that called it.
Json J(const char* text) { return Json::parse(text); }

// `nvidia-smi topo -m` on an eight-GPU NVLink node with two NICs.
const std::string kNvidiaTopo = testing_support::h100_topology();

// Slurm's topology.conf for two leaves under one spine.
const char* const kTopologyConf =
    "# /etc/slurm/topology.conf\n"
    "# Two leaf switches, four nodes each\n"
    "SwitchName=spine1 Switches=leaf[1-2] LinkSpeed=400\n"
    "SwitchName=leaf1 Nodes=gpu-node[001-004] LinkSpeed=400\n"
    "SwitchName=leaf2 Nodes=gpu-node[005-008]\n";

// `lldpctl` seeing the leaf switch on the first NIC.
const char* const kLldp =
    "-------------------------------------------------------------------------------\n"
    "LLDP neighbors:\n"
    "-------------------------------------------------------------------------------\n"
    "Interface:    eth0, via: LLDP, RID: 1, Time: 12 days, 03:14:07\n"
    "  Chassis:\n"
    "    ChassisID:    mac 3c:fd:fe:aa:bb:cc\n"
    "    SysName:      leaf1.dc1.example.net\n"
    "    SysDescr:     SONiC Software Version: SONiC.202305\n"
    "    MgmtIP:       10.0.0.11\n"
    "    Capability:   Bridge, on\n"
    "  Port:\n"
    "    PortID:       ifname Ethernet12\n"
    "    PortDescr:    gpu-node003:eth0\n"
    "    TTL:          120\n"
    "-------------------------------------------------------------------------------\n";

// `ipmitool fru` with the rack in the chassis extra field (and a location further down).
const char* const kIpmi =
    "FRU Device Description : Builtin FRU Device (ID 0)\n"
    " Chassis Type          : Rack Mount Chassis\n"
    " Chassis Part Number   : CSE-420GP-TNR\n"
    " Chassis Serial        : C4200LK12AB3456\n"
    " Chassis Extra         : rack=R12-B\n"
    " Board Mfg Date        : Mon Jan  1 00:00:00 2024 UTC\n"
    " Board Mfg             : Supermicro\n"
    " Board Product         : X12DPG-OA6\n"
    " Product Manufacturer  : Supermicro\n"
    " Product Name          : SYS-420GP-TNR\n"
    " Product Asset Tag     : Location: dc1.row3\n";

// Copies the literals unchanged, so expected rows must be written here exactly as they are stored,
// already without outer whitespace.
std::vector<std::string> strip_lines(std::initializer_list<const char*> lines) { return {lines.begin(), lines.end()}; }

TEST(TopologySnapshot, AllFourSourcesMerge) {
  const Json snap = topology_snapshot_from_sources({.node_id = "gpu-node003",
                                                    .nvidia_topology = kNvidiaTopo,
                                                    .slurm_topology = kTopologyConf,
                                                    .lldp = kLldp,
                                                    .ipmi = kIpmi});
  EXPECT_EQ(snap["sources"], J(R"(["nvidia-smi topo", "slurm topology.conf", "lldp", "ipmi"])"));
  // Keys are collected in iteration order and matched with ElementsAre, so a snapshot with the
  // right keys in a different order fails.
  std::vector<std::string> top_keys, node_ids, own_keys, metadata_keys;
  for (const auto& item : snap.items()) top_keys.push_back(item.key());
  for (const auto& item : snap["nodes"].items()) node_ids.push_back(item.key());
  const Json& own = snap["nodes"]["gpu-node003"];
  for (const auto& item : own.items()) own_keys.push_back(item.key());
  for (const auto& item : own["metadata"].items()) metadata_keys.push_back(item.key());
  EXPECT_THAT(top_keys, ElementsAre("nodes", "racks", "rails", "sources", "switches"));
  // The node being described comes first, then the other Slurm nodes in file order with the
  // bracket ranges expanded. gpu-node003 also belongs to leaf1's range 001-004 but is not repeated
  // there, hence 003, 001, 002, 004.
  EXPECT_THAT(node_ids, ElementsAre("gpu-node003", "gpu-node001", "gpu-node002", "gpu-node004", "gpu-node005",
                                    "gpu-node006", "gpu-node007", "gpu-node008"));
  EXPECT_THAT(own_keys, ElementsAre("metadata", "switch", "rack"));
  EXPECT_THAT(metadata_keys, ElementsAre("nvidia_topology", "gpu_topology_rows", "slurm_switch", "lldp", "ipmi"));

  const Json& metadata = own["metadata"];
  // Outer whitespace is trimmed before storing. The substr drops one character from each end, so
  // this line relies on the fixture having exactly one whitespace character at both ends.
  EXPECT_EQ(metadata["nvidia_topology"], kNvidiaTopo.substr(1, kNvidiaTopo.size() - 2));
  // Must be an ASSERT: the checks below index elements 0 and 7, and reading past the end of a
  // const JSON array is undefined.
  ASSERT_EQ(metadata["gpu_topology_rows"].size(), 8u);
  EXPECT_EQ(metadata["gpu_topology_rows"][0],
            "GPU0\t X \tNV18\tNV18\tNV18\tNV18\tNV18\tNV18\tNV18\tPIX\tSYS\t0-55,112-167\t0\t\tN/A");
  EXPECT_EQ(metadata["gpu_topology_rows"][7].get<std::string>().substr(0, 9), "GPU7\tNV18");
  EXPECT_EQ(metadata["slurm_switch"], "leaf1");
  EXPECT_EQ(own["switch"], "leaf1");
  // Comes from "rack=R12-B" in the chassis extra field. The earlier "Rack Mount Chassis" has no
  // separator after the word, and "Location: dc1.row3" appears later in the text.
  EXPECT_EQ(own["rack"], "R12-B");
  EXPECT_EQ(metadata["lldp"], std::string(kLldp).substr(0, std::string(kLldp).size() - 1));
  EXPECT_EQ(metadata["ipmi"], std::string(kIpmi).substr(0, std::string(kIpmi).size() - 1));
  // A node known only through Slurm gets its switch and nothing from the other three texts, which
  // describe gpu-node003 alone.
  EXPECT_EQ(snap["nodes"]["gpu-node006"].dump(), R"({"metadata":{"slurm_switch":"leaf2"},"switch":"leaf2"})");
  // Switch children keep the unexpanded range "leaf[1-2]", unlike node ranges, and the nodes of a
  // leaf are not listed as its children.
  EXPECT_EQ(snap["switches"].dump(),
            R"({"spine1":{"children":["leaf[1-2]"]},"leaf1":{"children":[]},"leaf2":{"children":[]}})");
  // Stays empty even though the node itself has a rack.
  EXPECT_TRUE(snap["racks"].empty());
  EXPECT_TRUE(snap["rails"].empty());
}

TEST(TopologySnapshot, BlankSourcesAreAbsent) {
  const char* const expected = R"({"nodes":{"n1":{"metadata":{}}},"racks":{},"rails":{},"sources":[]})";
  EXPECT_EQ(topology_snapshot_from_sources({.node_id = "n1"}).dump(), expected);
  // Whitespace-only text, including the ideographic space U+3000, counts as not supplied: no
  // source entry, no metadata and no "switches" key.
  EXPECT_EQ(topology_snapshot_from_sources(
                {.node_id = "n1", .nvidia_topology = " \n", .slurm_topology = "\t", .lldp = "\r\n", .ipmi = "\u3000"})
                .dump(),
            expected);
}

TEST(TopologySnapshot, InterconnectMatrixRows) {
  struct Case {
    const char* text;
    std::vector<std::string> rows;  // empty: no "gpu_topology_rows" key
  };
  // A row must start with GPU and a number and also hold a link token such as PIX, PXB, PHB, SYS
  // or NV plus digits. Header lines start with GPU0 too once trimmed, but hold no token. In the
  // mixed case, "NV4x" and "X_PIX" fail because letters and underscores extend the word, "NV"
  // lacks digits, and "PIX-1" passes because a hyphen ends the word.
  const Case cases[] = {
      {"\tGPU0\tGPU1\tCPU Affinity\tNUMA Affinity\n"
       "GPU0\t X \tNV12\t0-31\t0\n"
       "GPU1\tNV12\t X \t0-31\t0\n",
       strip_lines({"GPU0\t X \tNV12\t0-31\t0", "GPU1\tNV12\t X \t0-31\t0"})},
      // One GPU: no link token in any row.
      {"\tGPU0\tCPU Affinity\tNUMA Affinity\nGPU0\t X \t0-31\t0\n\nLegend:\n  X    = Self\n", {}},
      // Cells of only X, NODE and affinity numbers do not qualify; PHB and SYS do.
      {"\tGPU0\tGPU1\tGPU2\nGPU0\t X \tNODE\tSYS\t0-15\nGPU1\tNODE\t X \tPHB\t0-15\nGPU2\tSYS\tPHB\t X \t16-31\n"
       "GPU3\tNODE\t X\t0-15\n",
       strip_lines({"GPU0\t X \tNODE\tSYS\t0-15", "GPU1\tNODE\t X \tPHB\t0-15", "GPU2\tSYS\tPHB\t X \t16-31"})},
      // Indented rows qualify and are stored trimmed; tokens must be whole words in exact case.
      {"    GPU0   X    NV4\n  GPU1  NV4  X\r\nGPU2 NV4x\nGPU3 nv4 pix\nGPU4 NVLINK\nGPU5 NV\nGPU6 X_PIX\nGPU7 PIX-1\n"
       "gpu8 NV4\n",
       strip_lines({"GPU0   X    NV4", "GPU1  NV4  X", "GPU7 PIX-1"})},
      // A header underlined with escape sequences (recent drivers, even into a pipe): none is kept.
      {"\t\x1b[4mGPU0\x1b[0m\t\x1b[4mGPU1\x1b[0m\t\x1b[4mNIC0\x1b[0m\nGPU0\t X \tNV18\tSYS\n\x1b[1mGPU1\x1b[0m\tNV18\t "
       "X \tPIX\n",
       strip_lines({"GPU0\t X \tNV18\tSYS", "GPU1\tNV18\t X \tPIX"})},
      // Word characters of any script glue to a token; digits of any script continue NV.
      {"GPU0 \u00c4PIX\nGPU1 PIX\u00e9\nGPU2 NV\u0661\u0662\nGPU3 (PXB)\n",
       strip_lines({"GPU2 NV\u0661\u0662", "GPU3 (PXB)"})},
  };
  for (const Case& c : cases) {
    const Json snap = topology_snapshot_from_sources({.node_id = "n", .nvidia_topology = c.text});
    EXPECT_EQ(snap.dump().find('\x1b'), std::string::npos) << c.text;
    const Json& metadata = snap["nodes"]["n"]["metadata"];
    // The source is listed and its text kept even when no row qualifies.
    EXPECT_EQ(snap["sources"], J(R"(["nvidia-smi topo"])")) << c.text;
    EXPECT_TRUE(metadata.contains("nvidia_topology")) << c.text;
    if (c.rows.empty()) {
      EXPECT_FALSE(metadata.contains("gpu_topology_rows")) << c.text;
    } else {
      EXPECT_EQ(metadata["gpu_topology_rows"], Json(c.rows)) << c.text;
    }
  }
}

TEST(TopologySnapshot, SlurmTopology) {
  // "me" sits under both leaves: the metadata takes the last switch, leaf2, while the node's own
  // "switch" keeps the first, leaf1.
  const char* const conf = "SwitchName=leaf1 Nodes=a,me,b\nSwitchName=leaf2 Nodes=me\n";
  const Json listed = topology_snapshot_from_sources({.node_id = "me", .slurm_topology = conf, .lldp = "x"});
  EXPECT_EQ(listed["nodes"].dump(), R"({"me":{"metadata":{"slurm_switch":"leaf2","lldp":"x"},"switch":"leaf1"},)"
                                    R"("a":{"metadata":{"slurm_switch":"leaf1"},"switch":"leaf1"},)"
                                    R"("b":{"metadata":{"slurm_switch":"leaf1"},"switch":"leaf1"}})");

  // Node names match case-sensitively, so "ME" gets an empty entry and "me" becomes a separate
  // node in file order.
  const Json unlisted = topology_snapshot_from_sources({.node_id = "ME", .slurm_topology = conf});
  EXPECT_EQ(unlisted["nodes"].dump(),
            R"({"ME":{"metadata":{}},"a":{"metadata":{"slurm_switch":"leaf1"},"switch":"leaf1"},)"
            R"("me":{"metadata":{"slurm_switch":"leaf2"},"switch":"leaf1"},)"
            R"("b":{"metadata":{"slurm_switch":"leaf1"},"switch":"leaf1"}})");

  // A file with only a comment is not blank: it still counts as a source and yields an empty
  // "switches" object.
  const Json comments = topology_snapshot_from_sources({.node_id = "me", .slurm_topology = "# nothing here\n"});
  EXPECT_EQ(
      comments.dump(),
      R"({"nodes":{"me":{"metadata":{}}},"racks":{},"rails":{},"sources":["slurm topology.conf"],"switches":{}})");
}

TEST(TopologySnapshot, LongTextsAreCutByCharacters) {
  // Feeds one text to both capped fields. The auto return type copies the metadata out before the
  // temporary snapshot is destroyed.
  const auto stored = [](const std::string& lldp) {
    return topology_snapshot_from_sources({.node_id = "n", .lldp = lldp, .ipmi = lldp})["nodes"]["n"]["metadata"];
  };
  std::string accented;
  for (int i = 0; i < 5000; ++i) accented += "\u00e9";
  std::string cut;
  for (int i = 0; i < 4000; ++i) cut += "\u00e9";
  // The limit is 4000 characters, not bytes: each accented letter takes two bytes in UTF-8, so
  // 8000 bytes remain. Trimming comes first, otherwise the two leading spaces would use up part of
  // the limit.
  EXPECT_EQ(stored("  " + accented + "\n")["lldp"], cut);
  EXPECT_EQ(stored(accented)["ipmi"], cut);
  EXPECT_EQ(stored(std::string(4000, 'a'))["lldp"], std::string(4000, 'a'));
  EXPECT_EQ(stored("\n" + std::string(4001, 'a'))["ipmi"], std::string(4000, 'a'));
  // The matrix is kept whole.
  const std::string matrix = "GPU0 NV4 " + std::string(10000, 'x');
  EXPECT_EQ(topology_snapshot_from_sources(
                {.node_id = "n", .nvidia_topology = matrix})["nodes"]["n"]["metadata"]["nvidia_topology"],
            matrix);
}

TEST(TopologySnapshot, RackFromFruText) {
  struct Case {
    const char* ipmi;
    const char* rack;  // nullptr: no "rack" key
  };
  // A match is "rack" or "location", optional whitespace, ":" or "=", optional whitespace that may
  // span newlines, then a value of letters, digits, "_", "." and "-". "Racks: 4" fails because the
  // "s" stands before the colon, and "r_7.a-b trailing" stops at the space.
  const Case cases[] = {
      {" Chassis Extra : rack=R12-B\n", "R12-B"},
      {"LOCATION: dc1.row3", "dc1.row3"},
      {"Product Asset Tag : Location:dc1.row3 Rack: R9", "dc1.row3"},  // the first match wins
      {"Rack\t=\t  r_7.a-b trailing", "r_7.a-b"},
      {"BackRack:7", "7"},      // also inside a longer word
      {"rAcK = Aa-1", "Aa-1"},  // any case; the value keeps its case
      {"Chassis Type : Rack Mount Chassis\nBoard Serial : 12345", nullptr},
      {"Racks: 4", nullptr},
      {"Rack: ", nullptr},
      {"Rack:\n\nR5", "R5"},
      {"Board Mfg : Supermicro", nullptr},
  };
  for (const Case& c : cases) {
    const Json snap = topology_snapshot_from_sources({.node_id = "n", .ipmi = c.ipmi});
    const Json& own = snap["nodes"]["n"];
    EXPECT_EQ(snap["sources"], J(R"(["ipmi"])")) << c.ipmi;
    EXPECT_TRUE(own["metadata"].contains("ipmi")) << c.ipmi;
    if (c.rack == nullptr) {
      EXPECT_FALSE(own.contains("rack")) << c.ipmi;
    } else {
      // value() turns a missing key into an empty string, so a lost rack shows up as a plain
      // mismatch; operator[] on a const object requires the key to exist.
      EXPECT_EQ(own.value("rack", ""), c.rack) << c.ipmi;
    }
  }
}

}  // namespace
}  // namespace corvane::topology::snapshot_test
