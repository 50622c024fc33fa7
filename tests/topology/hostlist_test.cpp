// Compressed Slurm host lists, and that they expand back to the names given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "topology/topology.hpp"

namespace corvane::topology::hostlist_test {
namespace {

using Strings = std::vector<std::string>;

// Expands in two steps: the list is cut at its top-level commas, then each entry is expanded by
// itself. Duplicates and order are kept, so the caller can see a name that was listed twice.
Strings expanded(const std::string& list) {
  Strings out;
  for (const auto& entry : split_slurm_node_list(list)) {
    for (auto& name : expand_slurm_nodes(entry)) out.push_back(std::move(name));
  }
  return out;
}

TEST(CompressSlurmNodes, CompressesRunsAndExpandsBack) {
  struct Case {
    Strings names;
    std::string expected;
  };
  // The last row holds two consecutive 19-digit numbers that still come out as separate names, not
  // as a bracket.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"gpu-041"}, "gpu-041"},
      {{"gpu-042", "gpu-041"}, "gpu-[041-042]"},
      {{"gpu-01", "gpu-02", "gpu-03", "gpu-07", "cpu-a"}, "cpu-a,gpu-[01-03,07]"},
      {{"gpu-03", "gpu-03", "gpu-01"}, "gpu-[01,03]"},
      // Different digit counts never share a bracket (gpu-9 is not gpu-09).
      {{"gpu-9", "gpu-10", "gpu-09"}, "gpu-[09-10],gpu-9"},
      {{"gpu-8", "gpu-9"}, "gpu-[8-9]"},
      {{"rack1-node01", "rack1-node02", "rack2-node01"}, "rack1-node[01-02],rack2-node01"},
      {{"login", "a1b", "n1", "n2", "n3"}, "a1b,login,n[1-3]"},
      {{"n1234567890123456789", "n1234567890123456790"}, "n1234567890123456789,n1234567890123456790"},
  };
  for (const Case& c : cases) {
    const std::string list = compress_slurm_nodes(c.names);
    EXPECT_EQ(list, c.expected);
    Strings want = c.names;
    // The wanted names are sorted and de-duplicated, but the expansion below is just sorted. A
    // compressed list that names a node twice therefore fails the comparison.
    std::sort(want.begin(), want.end());
    want.erase(std::unique(want.begin(), want.end()), want.end());
    Strings got = expanded(list);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << list;
  }
}

// Each bad name comes after a good one, so a single unusable name must fail the whole call instead
// of being dropped from the list.
TEST(CompressSlurmNodes, RefusesNamesAHostListCannotCarry) {
  for (const std::string& bad : Strings{"", "gpu 01", "gpu,01", "gpu[01]", "gpu]", "gpu\t1", "gpu\n1"}) {
    EXPECT_THROW(compress_slurm_nodes({"ok-1", bad}), std::invalid_argument) << bad;
  }
}

}  // namespace
}  // namespace corvane::topology::hostlist_test
