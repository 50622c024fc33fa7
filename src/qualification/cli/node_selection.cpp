/*
 * Turns the node options of a command line into one ordered list of node ids without duplicates.
 * Sources are added in a fixed order: single nodes, node lists, groups, then --all; cluster.nodes,
 * or failing that this host, stands in only when none of them was given. One set of seen names
 * spans the sources, so a node keeps the place of its first mention. The ids are checked last,
 * once the list is complete, and a selection that cannot be made ends in SelectionError.
 */
#include "qualification/cli/node_selection.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/glob.hpp"
#include "common/json_member.hpp"
#include "common/text.hpp"
#include "environment/config.hpp"
#include "environment/node.hpp"
#include "registry/local_drain.hpp"
#include "registry/registry.hpp"
#include "topology/topology.hpp"

namespace corvane::qualification {

namespace {

using common::Json;

bool is_pattern(std::string_view text) { return text.find_first_of("*?[") != std::string_view::npos; }

// An entry's node part: trimmed and cut at its first ":" (as the topology reads entries).
std::string entry_node(const std::string& entry) {
  std::string node = common::strip(entry);
  // "gpu-041 : x" becomes "gpu-041"; an entry that starts with ":" becomes empty, which
  // group_nodes drops.
  if (auto colon = node.find(':'); colon != std::string::npos) node = common::strip(node.substr(0, colon));
  return node;
}

std::vector<std::string> cluster_nodes(const Json& config) {
  const environment::ConfigView cluster = environment::section_if_map(environment::ConfigView(config), "cluster");
  return environment::get_text_list(cluster, "nodes", {}, environment::Empty::as_absent,
                                    environment::SingleText::as_list);
}

// `out` and `seen` must stay a pair across calls: the set decides whether a name is new, the
// vector keeps the order of first appearance.
void add_unique(std::vector<std::string>& out, std::set<std::string>& seen, const std::string& node) {
  if (seen.insert(node).second) out.push_back(node);
}

}  // namespace

// Repeated names stay in the result, and an empty result is no error here; select_nodes handles
// both.
std::vector<std::string> expand_node_list(const std::string& list) {
  std::vector<std::string> out;
  for (const auto& entry : topology::split_slurm_node_list(list)) {
    for (auto& name : topology::expand_slurm_nodes(entry)) out.push_back(std::move(name));
  }
  return out;
}

// Tries the name in steps: as a rack or rail, else as a switch or cooling domain, and as a node
// pattern only when that found nothing. Candidates come from cluster.nodes, topology.nodes and
// `registry_nodes`, in that order, which is also the order of the result.
std::vector<std::string> group_nodes(const Json& config, const std::string& name,
                                     const std::vector<std::string>& registry_nodes) {
  if (common::strip(name).empty()) throw SelectionError("--group needs a name");
  // A named object because `topo` may refer to it for the rest of the function.
  const Json empty = Json::object();
  const Json* section = common::member(config, "topology");
  const Json& topo = section != nullptr && section->is_object() ? *section : empty;
  const Json* racks = common::member(topo, "racks");
  const Json* rails = common::member(topo, "rails");
  const Json* rack = racks != nullptr ? common::member(*racks, name.c_str()) : nullptr;
  const Json* rail = rails != nullptr ? common::member(*rails, name.c_str()) : nullptr;

  std::vector<std::string> known;
  std::set<std::string> seen;
  for (const auto& node : cluster_nodes(config)) add_unique(known, seen, node);
  if (const Json* nodes = common::member(topo, "nodes"); nodes != nullptr && nodes->is_object()) {
    for (auto it = nodes->begin(); it != nodes->end(); ++it) add_unique(known, seen, it.key());
  }
  for (const auto& node : registry_nodes) add_unique(known, seen, node);

  std::vector<std::string> out;
  std::set<std::string> chosen;
  if (rack != nullptr || rail != nullptr) {
    // Plain entries of the rack or rail count even when no other source knows the node.
    const Json* entries = rack != nullptr ? common::member(*rack, "nodes") : rail;
    for (const auto& entry : topology::as_list(entries)) {
      // A pattern such as "gpu-[041-048]" is not a node name, so it adds no candidate of its own.
      const std::string node = entry_node(entry);
      if (!node.empty() && !is_pattern(node)) add_unique(known, seen, node);
    }
    // node_topology has the last word on membership: a node listed under the rack is still left
    // out if its resolved place is another one. A name that is both a rack and a rail selects the
    // nodes of either.
    for (const auto& node : known) {
      const topology::NodeTopology place = topology::node_topology(config, node);
      const bool in_rail = std::find(place.rails().begin(), place.rails().end(), name) != place.rails().end();
      if ((rack != nullptr && place.rack() == name) || (rail != nullptr && in_rail)) add_unique(out, chosen, node);
    }
  } else {
    for (const auto& node : known) {
      const topology::NodeTopology place = topology::node_topology(config, node);
      if (place.switch_() == name || place.cooling() == name) add_unique(out, chosen, node);
    }
    // An exact switch or cooling domain name wins over its reading as a pattern.
    if (out.empty() && is_pattern(name)) {
      for (const auto& node : known) {
        if (common::fnmatchcase(node, name)) add_unique(out, chosen, node);
      }
    }
  }
  if (out.empty()) {
    throw SelectionError("group " + name +
                         " names no node: no rack, rail, switch or cooling domain of topology, and no pattern, "
                         "selects a node of cluster.nodes, topology.nodes or the trust registry");
  }
  return out;
}

SelectedNodes select_nodes(const NodeSelection& selection, const Json& config,
                           const registry::TrustRegistry* registry) {
  SelectedNodes result;
  std::set<std::string> seen;
  std::vector<std::string> registry_nodes;
  // Listed once for all groups and --all, and not at all when neither needs it; without a registry
  // the list stays empty.
  if (registry != nullptr && (selection.all || !selection.groups.empty())) {
    for (const auto& node : registry->list_nodes()) registry_nodes.push_back(node.node_id);
  }
  for (const auto& node : selection.node_options) add_unique(result.nodes, seen, node);
  for (const auto& list : selection.node_lists) {
    const auto names = expand_node_list(list);
    if (names.empty()) throw SelectionError("node list \"" + list + "\" names no node");
    for (const auto& node : names) add_unique(result.nodes, seen, node);
  }
  for (const auto& group : selection.groups) {
    for (const auto& node : group_nodes(config, group, registry_nodes)) add_unique(result.nodes, seen, node);
  }
  if (selection.all) {
    std::vector<std::string> every = cluster_nodes(config);
    // The registry replaces an empty cluster.nodes; the two are not merged.
    if (every.empty()) every = registry_nodes;
    if (every.empty()) {
      throw SelectionError("--all found no node: cluster.nodes is empty and the trust registry knows none");
    }
    for (const auto& node : every) {
      // Only nodes that --all alone brings in can be skipped. With --node gpu-041 --all, gpu-041
      // stays selected even when it is rma-pending.
      if (registry != nullptr && !seen.contains(node)) {
        const auto known = registry->get_node(node, 0);
        if (known && known->node.status == registry::kNodeRmaPending) {
          result.skipped.push_back(node + " (rma-pending)");
          continue;
        }
        if (known && registry::is_locally_drained(*registry, node)) {
          result.skipped.push_back(node + " (drained with local-drain)");
          continue;
        }
      }
      add_unique(result.nodes, seen, node);
    }
  }
  // Judged by the options given, not by what they yielded: when --all skips every node, the list
  // stays empty instead of falling back to this host.
  const bool named =
      !selection.node_options.empty() || !selection.node_lists.empty() || !selection.groups.empty() || selection.all;
  if (!named) {
    for (const auto& node : cluster_nodes(config)) add_unique(result.nodes, seen, node);
    if (result.nodes.empty()) add_unique(result.nodes, seen, environment::local_hostname());
  }
  // Ids from the configuration and the registry pass the same check as typed ones, and a single
  // bad id rejects the whole selection.
  for (const auto& node : result.nodes) {
    if (node.empty()) throw SelectionError("a node name is empty");
    if (auto bad = environment::unsafe_remote_name(node, "node id")) throw SelectionError(*bad);
  }
  return result;
}

}  // namespace corvane::qualification
