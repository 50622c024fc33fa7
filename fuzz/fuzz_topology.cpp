// fuzz-libs: corvane_topology corvane_environment corvane_common
// Host lists, topology.conf and tool texts from outside: never a crash, a hang, an exception or
// an expansion beyond its limits. The first byte picks the operation.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "topology/topology.hpp"

namespace topo = corvane::topology;

// The first byte modulo 4 selects the reader and the bytes after it are its whole input, so 6 runs
// the snapshot case. An empty input has no byte to select with.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  const topo::ExpansionLimits limits{.max_names = 2000, .max_bytes = 1 << 20};
  switch (data[0] % 4) {
    case 0: {
      for (const std::string& entry : topo::split_slurm_node_list(in)) {
        const auto names = topo::expand_slurm_nodes(entry, limits);
        size_t bytes = 0;
        for (const auto& n : names) bytes += n.size();
        if (names.size() > limits.max_names) std::abort();
        // The byte limit binds only from two names up, since an entry without brackets must come
        // back whole as one name, however long.
        if (names.size() > 1 && bytes > limits.max_bytes) std::abort();
        if (entry.find('[') == std::string::npos && (names.size() != 1 || names[0] != entry)) std::abort();
      }
      break;
    }
    case 1: {
      const corvane::common::Json parsed = topo::parse_slurm_topology_conf(in, limits);
      // The bound grows with the text: 50 bytes of input allow 2050 nodes.
      if (parsed["nodes"].size() > limits.max_names + in.size()) std::abort();
      break;
    }
    case 2: {
      // For 43 bytes q is 10: three texts take ten bytes each and ipmi the last 13. The node id is
      // the first two bytes of the nvidia_topology share, so those two overlap.
      const size_t q = in.size() / 4;
      (void)topo::topology_snapshot_from_sources({.node_id = in.substr(0, q / 4),
                                                  .nvidia_topology = in.substr(0, q),
                                                  .slurm_topology = in.substr(q, q),
                                                  .lldp = in.substr(2 * q, q),
                                                  .ipmi = in.substr(3 * q)});
      break;
    }
    default: {
      // Without a NUL the text is halved, so "abcd" gives node "ab" and entry "cd"; a NUL itself
      // goes to neither.
      const size_t nul = in.find('\0');
      const std::string_view node = in.substr(0, nul == std::string_view::npos ? in.size() / 2 : nul);
      const std::string_view entry = in.substr(nul == std::string_view::npos ? node.size() : nul + 1);
      (void)topo::node_matches_entry(node, entry);
      break;
    }
  }
  return 0;
}
