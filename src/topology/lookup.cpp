#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/glob.hpp"
#include "common/text.hpp"
#include "topology/helpers.hpp"
#include "topology/topology.hpp"

namespace corvane::topology {

using environment::ConfigView;
using environment::Empty;

namespace {

// Ascending code-point order (byte order of UTF-8), duplicates removed.
void sort_unique(std::vector<std::string>& values) {
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
}

// The text form of a non-empty value, else the empty text.
std::string text_if_set(const ConfigView& entry, std::string_view key) {
  const Json* value = environment::find_value(entry, key, Empty::as_absent);
  return value == nullptr ? std::string() : text_form(*value);
}

// Whether any element of as_list(entries) names the node.
bool entries_name_node(std::string_view node_id, const Json* entries) {
  if (entries == nullptr) return false;
  return detail::for_each_list_item(*entries,
                                    [&](std::string_view entry) { return node_matches_entry(node_id, entry); });
}

}  // namespace

bool node_matches_entry(std::string_view node_id, std::string_view entry) {
  // Most entries have nothing to trim: printable ASCII at both ends.
  const auto plain = [](char c) { return c > ' ' && c < 0x7f; };
  std::string trimmed_copy;
  std::string_view trimmed = entry;
  if (entry.empty() || !plain(entry.front()) || !plain(entry.back())) {
    trimmed_copy = common::strip(entry);
    trimmed = trimmed_copy;
  }
  if (trimmed.empty()) return false;
  const std::string_view node_part = trimmed.substr(0, trimmed.find(':'));
  if (node_part == node_id) return true;
  // Everything before the first "*", "?" or "[" matches only itself, character for character,
  // so the id must begin with those bytes; without any of the three the pattern is plain text,
  // already compared above. This only skips calls that cannot match.
  const std::size_t wild = node_part.find_first_of("*?[");
  if (wild == std::string_view::npos || node_id.substr(0, wild) != node_part.substr(0, wild)) return false;
  return common::fnmatchcase(node_id, node_part);
}

bool node_matches_entry(std::string_view node_id, const Json& entry) {
  if (entry.is_string()) return node_matches_entry(node_id, std::string_view(entry.get_ref<const std::string&>()));
  return node_matches_entry(node_id, std::string_view(text_form(entry)));
}

NodeTopology node_topology(const Json& config, std::string_view node_id) {
  const ConfigView section = topology_config(config);
  NodeTopologyFields f{.node_id = std::string(node_id)};

  // The node's own override entry: exact id, a value that is not a map counts as empty.
  const ConfigView overrides = environment::section_if_map(section, "nodes");
  const ConfigView entry = environment::section_if_map(overrides, node_id);
  f.rack = text_if_set(entry, "rack");
  f.switch_ = text_if_set(entry, "switch");
  f.cooling = text_if_set(entry, "cooling");
  f.power = as_list(entry.find("power"));
  if (const Json* metadata = entry.find("metadata"); metadata != nullptr && metadata->is_object()) {
    f.metadata = Metadata(*metadata);
  }

  // The first rack, in configuration order, whose entries name the node fills the gaps.
  if (const Json* racks = section.find("racks"); racks != nullptr && racks->is_object()) {
    for (const auto& item : racks->items()) {
      if (!item.value().is_object()) continue;  // a bare list of nodes names no node
      const ConfigView rack(item.value());
      if (!entries_name_node(node_id, rack.find("nodes"))) continue;
      if (f.rack.empty()) f.rack = item.key();
      if (f.switch_.empty()) f.switch_ = text_if_set(rack, "switch");
      if (f.cooling.empty()) f.cooling = text_if_set(rack, "cooling");
      if (f.power.empty()) f.power = as_list(rack.find("power"));
      break;
    }
  }

  // Every rail whose entries name the node.
  if (const Json* rails = section.find("rails"); rails != nullptr && rails->is_object()) {
    for (const auto& item : rails->items()) {
      if (entries_name_node(node_id, &item.value())) f.rails.push_back(item.key());
    }
  }

  sort_unique(f.power);
  sort_unique(f.rails);
  return NodeTopology(std::move(f));
}

}  // namespace corvane::topology
