// The topology matrix parser and the snapshot check, on realistic matrices and hand-made ones.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qualification/interconnect/interconnect_fixture.hpp"

namespace corvane::qualification::interconnect::test::topology_matrix_test {
namespace {

using Key = std::pair<std::int64_t, std::int64_t>;

// Pairs are keyed by row GPU and column GPU, and both directions are stored, so eight fully linked
// GPUs give 8 x 7 = 56 entries.
TEST(TopologyPairs, H100MatrixWithNumaHeading) {
  const TopologyPairs pairs = parse_topology_pairs(h100_topology());
  // Eight GPU headings; the NIC columns and the "GPU NUMA ID" heading are no GPU links. The
  // diagonal is left out.
  EXPECT_EQ(pairs.size(), 8u * 7u);
  for (std::int64_t i = 0; i < 8; ++i) {
    for (std::int64_t j = 0; j < 8; ++j) {
      if (i == j) {
        EXPECT_EQ(pairs.count({i, j}), 0u);
      } else {
        EXPECT_EQ(pairs.at({i, j}), "NV18");
      }
    }
    // Column 8 would appear if a heading after the eight GPUs, such as "GPU NUMA ID", were taken
    // for a ninth GPU because of its first word.
    EXPECT_EQ(pairs.count({i, 8}), 0u);
  }
}

// The escape codes around the header must not hide the GPU headings, or the column count would be
// wrong. Four GPUs give 4 x 3 = 12 pairs, and no key may point past column 3 into the NIC cells.
TEST(TopologyPairs, NicDevicesAndEscapeUnderlinedHeader) {
  const TopologyPairs pairs = parse_topology_pairs(a100_escaped_topology());
  EXPECT_EQ(pairs.size(), 4u * 3u);
  for (const auto& [key, cell] : pairs) {
    EXPECT_EQ(cell, "NV12") << key.first << "," << key.second;
    EXPECT_LT(key.second, 4);
  }
}

TEST(TopologyPairs, PcieOnlyA10Matrix) {
  // Comparing the whole map also proves that nothing extra was stored. GPUs 0 and 1 share one host
  // bridge and 2 and 3 another; every other pair crosses as SYS, and each link appears once per
  // direction.
  const TopologyPairs pairs = parse_topology_pairs(a10_topology());
  EXPECT_EQ(pairs, (TopologyPairs{{{0, 1}, "PHB"},
                                  {{0, 2}, "SYS"},
                                  {{0, 3}, "SYS"},
                                  {{1, 0}, "PHB"},
                                  {{1, 2}, "SYS"},
                                  {{1, 3}, "SYS"},
                                  {{2, 0}, "SYS"},
                                  {{2, 1}, "SYS"},
                                  {{2, 3}, "PHB"},
                                  {{3, 0}, "SYS"},
                                  {{3, 1}, "SYS"},
                                  {{3, 2}, "PHB"}}));
}

// The rows fix what counts as a GPU row: the label starts the line and ends in a number. The
// number, not the position of the line, gives the row index, so a lone GPU2 row yields keys that
// start with 2.
TEST(TopologyPairs, EdgeCases) {
  struct Row {
    std::string name, text;
    TopologyPairs want;
  };
  // With a single GPU heading the result is empty even though a GPU1 row offers an NV4 cell. Cells
  // are read only as far as the GPU headings go, a short row simply yields fewer pairs, and a
  // repeated row overwrites the earlier cells.
  const std::vector<Row> rows = {
      {"empty", "", {}},
      {"blank lines", "\n  \n\t\n", {}},
      {"single GPU node", "\tGPU0\tCPU Affinity\nGPU0\t X \t0-15\nGPU1\tNV4\tX\n", {}},
      {"two GPUs, affinity cells not taken",
       "\tGPU0\tGPU1\tCPU Affinity\tNUMA Affinity\n"
       "GPU0\t X \tNV12\t0-63\t0\nGPU1\tNV12\t X \t0-63\t0\n",
       {{{0, 1}, "NV12"}, {{1, 0}, "NV12"}}},
      {"bare GPU and GPUx labels add nothing",
       "\tGPU0\tGPU1\nGPU\tNV1\tNV1\nGPUx\tNV2\tNV2\nGPU1\tNV3\t X\n",
       {{{1, 0}, "NV3"}}},
      {"NIC rows, legend and indented rows ignored",
       "\tGPU0\tGPU1\tNIC0\nGPU0\t X \tNV4\tPIX\n  GPU1\tNV4\t X \tPIX\nNIC0\tPIX\tPIX\t X \nLegend:\n  NV# = NVLink\n",
       {{{0, 1}, "NV4"}}},
      {"single row of four",
       "\tGPU0\tGPU1\tGPU2\tGPU3\nGPU2\tSYS\tNV6\t X \tPIX\textra\n",
       {{{2, 0}, "SYS"}, {{2, 1}, "NV6"}, {{2, 3}, "PIX"}}},
      {"short row", "\tGPU0\tGPU1\tGPU2\nGPU0\t X \tNV2\n", {{{0, 1}, "NV2"}}},
      {"later row of the same index replaces cells", "\tGPU0\tGPU1\nGPU0\t X \tNV2\nGPU0\tX\tSYS\n", {{{0, 1}, "SYS"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(parse_topology_pairs(row.text), row.want);
  }
}

constexpr std::string_view kMixed = "Topology contains SYS GPU links alongside NV links";
constexpr std::string_view kPcieOnly = "Topology suggests PCIe-only GPU connectivity";
constexpr std::string_view kCaptured = "Captured GPU topology matrix";

// Only cells between GPUs are judged: SYS together with an NV link is mixed, SYS without one is
// PCIe-only, and a matrix without SYS is simply captured. PIX, PXB, PHB and NODE alone give no
// warning.
TEST(TopologySnapshotCheck, Judgement) {
  struct Row {
    std::string name, out;
    int rc;
    std::string_view status, summary;
    std::string value;
  };
  // The value is the matrix's header line without its leading tab and without escape codes. NIC
  // and affinity headings stay in it, although the judgement ignores those columns.
  const std::string h100_header =
      "GPU0\tGPU1\tGPU2\tGPU3\tGPU4\tGPU5\tGPU6\tGPU7\tNIC0\tNIC1\tCPU Affinity\tNUMA Affinity\tGPU NUMA ID";
  // A lone GPU whose only SYS cell leads to a NIC has no GPU pair and passes. The NV4 in the
  // trailing note must not turn a PCIe-only matrix into a mixed one, and a cell reading PIXSYS
  // does not count as SYS.
  const std::vector<Row> rows = {
      // A GPU's SYS path to the NIC on the other socket is no GPU link.
      {"H100: NV links and a SYS cell toward a NIC", h100_topology(), 0, "PASS", kCaptured, h100_header},
      {"A100: mlx5 columns, escape-underlined header", a100_escaped_topology(), 0, "PASS", kCaptured,
       "GPU0\tGPU1\tGPU2\tGPU3\tmlx5_0\tmlx5_1\tCPU Affinity\tNUMA Affinity"},
      {"NV links and one SYS pair between GPUs",
       "\tGPU0\tGPU1\tGPU2\tNIC0\nGPU0\t X \tNV4\tSYS\tPIX\nGPU1\tNV4\t X \tNV4\tPIX\nGPU2\tSYS\tNV4\t X \tSYS\n", 0,
       "WARN", kMixed, "GPU0\tGPU1\tGPU2\tNIC0"},
      {"A10: PCIe only", a10_topology(), 0, "WARN", kPcieOnly, "GPU0\tGPU1\tGPU2\tGPU3\tCPU Affinity\tNUMA Affinity"},
      {"one GPU row with SYS, no NV", "\tGPU0\tNIC0\nGPU0\t X \tSYS\n", 0, "PASS", kCaptured, "GPU0\tNIC0"},
      {"PIX/PXB/PHB/NODE only", "\tGPU0\tGPU1\tGPU2\nGPU0\t X \tPIX\tNODE\nGPU1\tPXB\t X \tPHB\nGPU2\tNODE\tPHB\t X \n",
       0, "PASS", kCaptured, "GPU0\tGPU1\tGPU2"},
      // An NV word outside the GPU cells describes no GPU link.
      {"NV word only outside GPU rows", "\tGPU0\tGPU1\nGPU0\t X \tSYS\nGPU1\tSYS\t X \nnote: NV4 bridge\n", 0, "WARN",
       kPcieOnly, "GPU0\tGPU1"},
      {"SYS glued to the previous cell", "\tGPU0\tGPU1\nGPU0\t X \tPIXSYS\nGPU1\tPIXSYS\t X \n", 0, "PASS", kCaptured,
       "GPU0\tGPU1"},
      {"empty output", "", 0, "SKIP", "Topology matrix unavailable", ""},
      {"blank output", "  \n\n", 0, "SKIP", "Topology matrix unavailable", ""},
      {"failed command with output", a10_topology(), 1, "SKIP", "Topology matrix unavailable", ""},
  };
  // Stripping removes the tab in front of the header, so its first word is GPU0 while the data
  // rows still begin with their label. The judgement must line up columns correctly in this form,
  // just as the parser does with the tab present.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CommandResult run;
    run.returncode = row.rc;
    run.stdout_text = common::strip(row.out);  // the runner hands output back stripped
    const CheckResult r = topology_snapshot_result(run);
    expect_outcome(r, "topology_snapshot", "interconnect", row.status, row.summary, row.value);
    // The matrix is not stored in details, whatever the outcome; only its header reaches the
    // result, through the value.
    EXPECT_EQ(r.details, Json::object());
  }
}

TEST(TopologySnapshotCheck, RunsTheMatrixQueryOnTheNode) {
  LocalNode node;
  SmiFake smi(node.tools);
  smi.set("topo", a10_topology());
  EXPECT_EQ(check_topology_snapshot(kLocal, kept_config()).summary, kPcieOnly);
  // Exactly one query is expected, recorded without the program name.
  EXPECT_EQ(smi.take_calls(), std::vector<std::string>{"topo -m"});
  smi.set("topo", "", "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.", 9);
  // A driver failure is a SKIP: without a matrix nothing can be said about the links, and the
  // earlier PCIe-only judgement must not persist.
  EXPECT_EQ(check_topology_snapshot(kLocal, kept_config()).status, "SKIP");
}

}  // namespace
}  // namespace corvane::qualification::interconnect::test::topology_matrix_test
