#pragma once
// Which nodes a `test` or `burnin` command line names: node lists (comma-separated, Slurm
// bracket forms expanded), --node, --all and --group NAME.
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace corvane::registry {
class TrustRegistry;
}

namespace corvane::qualification {

// A selection the command line cannot make (unknown group, unusable node id): exit status 2.
struct SelectionError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

struct NodeSelection {
  std::vector<std::string> node_options{};  // --node, each one id
  std::vector<std::string> node_lists{};    // positional words: "gpu-041,gpu-042", "gpu-[01-04]"
  bool all = false;                         // --all
  std::vector<std::string> groups{};        // --group
};

struct SelectedNodes {
  std::vector<std::string> nodes{};    // de-duplicated, in the order named
  std::vector<std::string> skipped{};  // "gpu-07 (rma-pending)", for --all
};

// The names of one node list: top-level commas split, brackets expanded.
std::vector<std::string> expand_node_list(const std::string& list);

// The nodes of a topology group of the configuration: a rack or rail of `topology` (every
// known node the topology places there, and the rack's or rail's plain entries), else the nodes
// whose switch or cooling domain has that name, else the known nodes matching NAME as a
// shell pattern. Known nodes: cluster.nodes, the ids under topology.nodes and `registry_nodes`.
// Throws SelectionError naming the group when it selects nothing.
std::vector<std::string> group_nodes(const common::Json& config, const std::string& name,
                                     const std::vector<std::string>& registry_nodes);

// Resolves a command line's selection. Nothing named: cluster.nodes, else this host. --all:
// cluster.nodes, or every node of the registry when the configuration names none, without
// rma-pending nodes and nodes drained with `local-drain` (listed in `skipped`). `registry` may
// be null (no registry yet). Every id is checked as a remote host name (SelectionError).
SelectedNodes select_nodes(const NodeSelection& selection, const common::Json& config,
                           const registry::TrustRegistry* registry);

}  // namespace corvane::qualification
