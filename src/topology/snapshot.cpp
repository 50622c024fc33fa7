#include <nlohmann/json.hpp>

#include "common/escape_sequences.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "topology/helpers.hpp"
#include "topology/topology.hpp"

namespace corvane::topology {

namespace {

// White space as str.isspace() knows it (RE2's \s lacks \v, \x1c-\x1f and the Unicode spaces).
#define CORVANE_PY_SPACE \
  R"([\t\n\x0b\x0c\r\x1c-\x1f \x{85}\x{a0}\x{1680}\x{2000}-\x{200a}\x{2028}\x{2029}\x{202f}\x{205f}\x{3000}])"

// A GPU row of the interconnect matrix names a link type as a whole word. Word characters are
// letters and digits of any script and "_", so the boundaries are spelled out.
const common::Regex& link_token_regex() {
  static const common::Regex re(R"((?:^|[^\p{L}\p{N}_])(?:NV\p{Nd}+|PIX|PXB|PHB|SYS)(?:[^\p{L}\p{N}_]|$))");
  return re;
}

// "Rack" or "Location" in any case (also inside a longer word), ":" or "=", and the value.
// Dotted and dotless i count as "i" when case is ignored.
const common::Regex& rack_regex() {
  static const common::Regex re("(?:Rack|Locat[i\\x{130}\\x{131}]on)" CORVANE_PY_SPACE "*[:=]" CORVANE_PY_SPACE
                                "*([A-Za-z0-9_.\\x{130}\\x{131}-]+)",
                                {.case_insensitive = true});
  return re;
}

#undef CORVANE_PY_SPACE

}  // namespace

Json topology_snapshot_from_sources(const TopologySources& sources) {
  const std::string node_id(sources.node_id);
  Json nodes = Json::object();
  nodes[node_id] = Json::object({{"metadata", Json::object()}});
  Json snapshot = Json::object();
  snapshot["nodes"] = std::move(nodes);
  snapshot["racks"] = Json::object();
  snapshot["rails"] = Json::object();
  snapshot["sources"] = Json::array();
  Json& node_map = snapshot["nodes"];
  Json& source_list = snapshot["sources"];
  Json switches;  // added last, so the references above stay valid
  // The node's own entry is always the first of the map; fetched afresh because appending the
  // other nodes may move the entries.
  const auto own = [&]() -> Json& { return node_map.get_ref<Json::object_t&>().front().second; };
  const auto metadata = [&]() -> Json& { return own()["metadata"]; };

  // The matrix's header may be underlined with escape sequences: they never reach the snapshot.
  const std::string nvidia_text = common::strip_escape_sequences(sources.nvidia_topology);
  if (std::string nvidia = common::strip(nvidia_text); !nvidia.empty()) {
    source_list.push_back("nvidia-smi topo");
    metadata()["nvidia_topology"] = std::move(nvidia);
    Json rows = Json::array();
    for (const std::string& line : common::splitlines(nvidia_text)) {
      std::string row = common::strip(line);
      if (row.rfind("GPU", 0) == 0 && link_token_regex().contains_match(line)) rows.push_back(std::move(row));
    }
    if (!rows.empty()) metadata()["gpu_topology_rows"] = std::move(rows);
  }

  if (!common::strip(sources.slurm_topology).empty()) {
    source_list.push_back("slurm topology.conf");
    Json parsed = parse_slurm_topology_conf(sources.slurm_topology);
    for (auto& [name, entry] : parsed["nodes"].get_ref<Json::object_t&>()) {
      if (name == node_id) {
        metadata()["slurm_switch"] = std::move(entry["metadata"]["slurm_switch"]);
        own()["switch"] = std::move(entry["switch"]);
      } else {
        detail::append_new_key(node_map, name, std::move(entry));
      }
    }
    switches = std::move(parsed["switches"]);
  }

  if (const std::string lldp = common::strip(sources.lldp); !lldp.empty()) {
    source_list.push_back("lldp");
    metadata()["lldp"] = common::first_chars(lldp, kSnapshotTextLimit);
  }

  if (const std::string ipmi = common::strip(sources.ipmi); !ipmi.empty()) {
    source_list.push_back("ipmi");
    metadata()["ipmi"] = common::first_chars(ipmi, kSnapshotTextLimit);
    if (const auto m = rack_regex().search(sources.ipmi)) own()["rack"] = m->str(1);
  }
  if (!switches.is_null()) snapshot["switches"] = std::move(switches);
  return snapshot;
}

}  // namespace corvane::topology
