// Whether the configured cluster topology places a node, its peers and a standby replacement.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "qualification/interconnect/interconnect_checks.hpp"
#include "topology/topology.hpp"

namespace corvane::qualification::interconnect {

namespace {

using common::Json;

// Judges from the configuration alone whether a node can be placed by rack and switch; no command
// runs on the node. The configured topology is looked up for the node and its peers, and the
// standby pool is ranked as replacements for it. Later findings overwrite earlier ones in status
// and summary, so the order of the tests sets their priority. The details keep the underlying
// locations and candidates whatever the verdict.
constexpr FixedOutcome kNoTopology{"topology_placement", "interconnect", "SKIP", "No topology model configured"};

// Limits the candidates written to the details; the ranking itself still sees the whole pool.
constexpr std::size_t kListedCandidates = 5;

// An optional section where null, an empty map and other empty values count as absent; a
// present value that is not a map throws ConfigError naming the key.
ConfigView optional_section(const ConfigView& parent, std::string_view key) {
  // An absent section becomes an empty view, so callers can look up keys in it without a test of
  // their own.
  if (environment::find_value(parent, key, environment::Empty::as_absent) == nullptr) return ConfigView();
  return environment::section(parent, key);
}

// The node ids of a list entry, each in its text form; a single text is one id, an empty or
// absent value none.
std::vector<std::string> id_list(const ConfigView& view, std::string_view key) {
  const Json* value = environment::find_value(view, key, environment::Empty::as_absent);
  std::vector<std::string> ids;
  if (value == nullptr) return ids;
  // A lone value that is not a list, a number included, becomes a single id in its text form.
  if (!value->is_array()) {
    ids.push_back(topology::text_form(*value));
    return ids;
  }
  for (const Json& item : *value) ids.push_back(topology::text_form(item));
  return ids;
}

}  // namespace

CheckResult check_topology_placement(const std::string& node_id, const ConfigView& config) {
  const Json& whole = config.json();
  if (!topology::has_topology(whole)) return kNoTopology.result("topology=missing");

  std::vector<std::string> peers;
  // The node itself is taken out so that it is not counted as its own peer. Repeated ids are kept,
  // so a peer listed twice counts twice below.
  for (std::string& id : id_list(optional_section(config, "cluster"), "nodes")) {
    if (id != node_id) peers.push_back(std::move(id));
  }
  const topology::NodeTopology location = topology::node_topology(whole, node_id);
  std::vector<topology::NodeTopology> peer_locations;
  for (const std::string& peer : peers) peer_locations.push_back(topology::node_topology(whole, peer));
  std::vector<std::string> standby_pool;
  // A node cannot stand in for itself, so it is removed from the pool before ranking. A pool that
  // held only this node is then empty and raises no warning.
  for (std::string& id : id_list(optional_section(config, "recovery"), "standby_pool")) {
    if (id != node_id) standby_pool.push_back(std::move(id));
  }
  // The code below reads front() as the best candidate and so relies on the ranking being ordered
  // best first.
  const std::vector<topology::ReplacementCandidate> ranked = topology::rank_replacements(whole, node_id, standby_pool);

  CheckResult r;
  r.name = "topology_placement";
  r.stage = std::string(kStageInterconnect);
  r.status = std::string(kStatusPass);
  r.summary = "Topology metadata is available for placement-aware operations";

  std::vector<std::string> missing_domains;
  if (location.rack().empty()) missing_domains.emplace_back("rack");
  if (location.switch_().empty()) missing_domains.emplace_back("switch");
  std::size_t missing_peers = 0;
  // Peers are judged more leniently than the node: a peer with a rack but no switch is not
  // counted, while the same gap in the node's own entry is a warning.
  for (const topology::NodeTopology& peer : peer_locations) {
    if (peer.rack().empty() && peer.switch_().empty()) ++missing_peers;
  }
  if (!missing_domains.empty()) {
    r.status = std::string(kStatusWarn);
    r.summary = "Node is missing topology domain(s): " + common::join(missing_domains, ", ");
  } else if (missing_peers > 0) {
    r.status = std::string(kStatusWarn);
    r.summary = std::to_string(missing_peers) + " peer node(s) are missing topology metadata";
  }
  // Tested last, so this summary replaces one about missing domains or peers. A best score of 0 or
  // less counts as no match, and an empty pool skips the test.
  if (!standby_pool.empty() && (ranked.empty() || ranked.front().score() <= 0)) {
    r.status = std::string(kStatusWarn);
    r.summary = "No topology-compatible standby replacement found";
  }

  std::vector<std::string> parts;
  if (!location.rack().empty()) parts.push_back("rack=" + location.rack());
  if (!location.switch_().empty()) parts.push_back("switch=" + location.switch_());
  if (!location.rails().empty()) parts.push_back("rails=" + common::join(location.rails(), ","));
  // The best candidate is shown even when its score is 0 or less and the summary says none is
  // compatible. A full value reads like "rack=r1 switch=s1 rails=0,1 best_replacement=n7:3".
  if (!ranked.empty()) {
    parts.push_back("best_replacement=" + ranked.front().node_id() + ":" + std::to_string(ranked.front().score()));
  }
  r.value = parts.empty() ? std::string("topology=partial") : common::join(parts, " ");

  Json peer_maps = Json::array();
  for (const topology::NodeTopology& peer : peer_locations) peer_maps.push_back(peer.to_json());
  Json candidates = Json::array();
  for (std::size_t i = 0; i < ranked.size() && i < kListedCandidates; ++i) candidates.push_back(ranked[i].to_json());
  r.details = Json::object();
  r.details["node"] = location.to_json();
  r.details["peers"] = std::move(peer_maps);
  r.details["replacement_candidates"] = std::move(candidates);
  return r;
}

}  // namespace corvane::qualification::interconnect
