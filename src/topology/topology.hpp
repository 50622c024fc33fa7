#pragma once
// Cluster topology: where each node sits (rack, switch, power feeds, cooling domain, network
// rails), read from the `topology` section of the project configuration; scoring, ranking and
// choice of replacement nodes by the failure domains they share with a failed node; Slurm
// host lists and topology.conf; and the topology snapshot merged from tool output on a node.
//
// Everything here is a pure function of its arguments: no files, no commands, nothing cached
// between calls, the configuration is never changed. Any thread may call any function at the
// same time, as long as nobody changes the configuration map meanwhile.
//
// The `topology` section:
//   topology:
//     nodes:  { <node id>: {rack, switch, cooling, power, metadata} }   exact ids, overrides
//     racks:  { <rack>: {nodes: <entries>, switch, cooling, power} }    first rack naming a node
//     rails:  { <rail>: <entries> }                                     every rail naming a node
// Entries are a list or one text; each entry is a node id or a shell-style pattern, optionally
// followed by ":" and ignored text ("gpu-01:8"). A text is exactly one entry: commas do not
// separate entries and host-list brackets are not expanded ("gpu-[01-04]" is a one-character
// set). A value given where text is expected is used in its text form (see text_form()).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "environment/config.hpp"

namespace corvane::topology {

using common::Json;

// ---- Value helpers ----------------------------------------------------------------------

// The text form of a configuration value: a text as is, an integer in decimal (with "-" when
// negative), a real in Python repr form (1.5), a boolean "True"/"False", null "None", a list
// or map its compact JSON text. Never the empty text for anything but the empty text itself.
std::string text_form(const Json& value);

// List normalisation of a configuration value that may be one text or a list:
//   null -> []; "" -> []; a text -> [text] (neither trimmed nor split at commas);
//   a list -> one element per item in order, texts unchanged, "" dropped, any other item
//   in its text form, duplicates kept; anything else (number, boolean, map) -> [text form].
std::vector<std::string> as_list(const Json& value);
// Same for an optional value (nullptr = absent -> []).
std::vector<std::string> as_list(const Json* value);

// ---- Records ----------------------------------------------------------------------------

// Free-form metadata of a record: an immutable map shared between copies of a record.
// Converts implicitly from any Json map (a value that is not a map becomes an empty map).
class Metadata {
 public:
  Metadata();                 // an empty map of its own
  Metadata(const Json& map);  // NOLINT(google-explicit-constructor)
  Metadata(Json&& map);       // NOLINT(google-explicit-constructor)
  const Json& json() const noexcept { return *map_; }
  bool operator==(const Metadata& other) const;

 private:
  std::shared_ptr<const Json> map_;
};

// The seven fields of a node's record, in their order (also the key order of to_json()).
// Build a record with designated initializers: NodeTopology({.node_id = "gpu-01", .rack = "r1"}).
// `switch_` is the field "switch".
struct NodeTopologyFields {
  std::string node_id{};
  std::string rack{};
  std::string switch_{};
  std::vector<std::string> power{};
  std::string cooling{};
  std::vector<std::string> rails{};
  Metadata metadata{};

  bool operator==(const NodeTopologyFields&) const = default;
};

// One node's place in the cluster. Immutable; nothing is validated (any text is a valid id,
// the sequences may hold anything in any order; records from node_topology() hold distinct
// values in ascending order). Equal when all seven fields are equal.
class NodeTopology {
 public:
  explicit NodeTopology(NodeTopologyFields fields) : f_(std::move(fields)) {}

  const NodeTopologyFields& fields() const noexcept { return f_; }
  const std::string& node_id() const noexcept { return f_.node_id; }
  const std::string& rack() const noexcept { return f_.rack; }
  const std::string& switch_() const noexcept { return f_.switch_; }
  const std::vector<std::string>& power() const noexcept { return f_.power; }
  const std::string& cooling() const noexcept { return f_.cooling; }
  const std::vector<std::string>& rails() const noexcept { return f_.rails; }
  const Json& metadata() const noexcept { return f_.metadata.json(); }

  // New map {"node_id", "rack", "switch", "power", "cooling", "rails", "metadata"} in this
  // order; "power" and "rails" are lists, "metadata" a deep copy.
  Json to_json() const;

  bool operator==(const NodeTopology&) const = default;

 private:
  NodeTopologyFields f_;
};

// One scored replacement candidate. Immutable.
class ReplacementCandidate {
 public:
  ReplacementCandidate(std::string node_id, int64_t score, std::vector<std::string> reasons, NodeTopology topology)
      : node_id_(std::move(node_id)), score_(score), reasons_(std::move(reasons)), topology_(std::move(topology)) {}

  const std::string& node_id() const noexcept { return node_id_; }
  int64_t score() const noexcept { return score_; }
  // One text per contribution in the order applied; never empty when produced by scoring.
  const std::vector<std::string>& reasons() const noexcept { return reasons_; }
  const NodeTopology& topology() const noexcept { return topology_; }

  // New map {"node_id", "score", "reasons", "topology"} (the topology in its map form).
  Json to_json() const;

  bool operator==(const ReplacementCandidate&) const = default;

 private:
  std::string node_id_;
  int64_t score_;
  std::vector<std::string> reasons_;
  NodeTopology topology_;
};

// ---- The configuration section ----------------------------------------------------------

// The `topology` section: the configuration's own map when it is a map, otherwise (absent,
// null, empty, a list, a text, a number) an empty map. The view points into `config`.
// Throws environment::ConfigError only when `config` itself is neither a map nor null.
environment::ConfigView topology_config(const Json& config);
environment::ConfigView topology_config(const Json&& config) = delete;

// Whether the section describes anything: its `racks`, `nodes` or `rails` value is non-empty
// (of whatever kind).
bool has_topology(const Json& config);

// ---- Node lookup ------------------------------------------------------------------------

// Whether one rack or rail entry names the node. The entry's text form is trimmed and cut at
// its first ":"; the node part names the node when it equals `node_id` exactly or when the id
// matches it as a case-sensitive shell pattern (common::fnmatchcase: "*" any run, "?" one
// character, "[...]"/"[!...]" sets, "^" and backslash literal, an unclosed "[" literal).
// An empty entry names nothing.
bool node_matches_entry(std::string_view node_id, const Json& entry);
bool node_matches_entry(std::string_view node_id, std::string_view entry);

// The node's record: the override entry under `nodes` (exact id) first; then the first rack,
// in configuration order, whose entries name the node fills the rack name and any switch,
// cooling domain or power list the override left empty; rails are every rail whose entries
// name the node. Power and rails come out de-duplicated in ascending order. A node described
// nowhere gets a record with empty fields. Never throws for configuration values of the wrong
// kind (they count as empty).
NodeTopology node_topology(const Json& config, std::string_view node_id);

// ---- Replacement scoring ----------------------------------------------------------------

// Weight of each failure domain, in this order: rack 4, switch 3, rail 2, power 1, cooling 1.
struct DomainWeight {
  std::string_view domain;
  int64_t weight;
};
inline constexpr DomainWeight kDomainWeights[] = {
    {"rack", 4}, {"switch", 3}, {"rail", 2}, {"power", 1}, {"cooling", 1},
};
// The weight of a domain; nullopt for a word that is no domain.
std::optional<int64_t> domain_weight(std::string_view domain);

struct ReplacementOptions {
  // The incident's failure scope; absent or empty: `recovery.failure_scope` (default
  // "isolated_node"). Lower-cased before use.
  std::optional<std::string> failure_scope;
};

// Scores `candidate_node` against `failed_node`: each shared domain (rack, switch, each shared
// rail, each shared power domain, cooling, in this order) adds its weight, or subtracts three
// times its weight when it is the failure scope or listed in `recovery.avoid_failure_domains`.
// Reasons "same <domain> <label>" / "avoid same <domain> <label>"; with no contribution the one
// reason "no shared topology metadata". Throws environment::ConfigError when `recovery` is
// present but not a map.
ReplacementCandidate score_replacement_for_scope(const Json& config, std::string_view failed_node,
                                                 std::string_view candidate_node,
                                                 const ReplacementOptions& options = {});
// score_replacement_for_scope with the configured failure scope.
ReplacementCandidate score_replacement(const Json& config, std::string_view failed_node,
                                       std::string_view candidate_node);

// Scores every candidate other than `failed_node` (exact text; duplicates are kept) and sorts
// best first: score descending, then node id ascending (code points), stable.
std::vector<ReplacementCandidate> rank_replacements(const Json& config, std::string_view failed_node,
                                                    const std::vector<std::string>& candidates,
                                                    const ReplacementOptions& options = {});
// The first of the ranking, nullopt when it is empty.
std::optional<ReplacementCandidate> choose_replacement(const Json& config, std::string_view failed_node,
                                                       const std::vector<std::string>& candidates,
                                                       const ReplacementOptions& options = {});

// ---- Slurm host lists and topology.conf -------------------------------------------------

// Limits on what one host-list expansion may produce. An entry whose expansion would exceed
// either limit is kept whole as one literal name (it never throws and never exhausts memory).
struct ExpansionLimits {
  std::size_t max_names = 100000;
  std::size_t max_bytes = std::size_t{16} << 20;  // total characters of all names
};
inline constexpr ExpansionLimits kDefaultExpansionLimits{};

// Top-level entries of a host list: split at commas outside brackets, each trimmed, empty
// ones dropped ("a,b[1-2],c" -> a, b[1-2], c). A stray "]" never takes the depth below 0; an
// unclosed "[" keeps every later comma inside its entry.
std::vector<std::string> split_slurm_node_list(std::string_view value);

// The names one host-list entry denotes, in order, duplicates kept: bracket groups expand to
// comma-separated items and numeric ranges zero-filled to the width of the start
// ("rack[1-2]node[01-02]" -> rack1node01, rack1node02, rack2node01, rack2node02). Text it
// cannot read stays literal. Numbers of any length are compared exactly. An entry whose
// expansion exceeds `limits` yields the trimmed entry itself.
std::vector<std::string> expand_slurm_nodes(std::string_view pattern,
                                            const ExpansionLimits& limits = kDefaultExpansionLimits);

// The Slurm host-list text of a set of names, compressed where names share a prefix and end
// in numbers of the same digit count: gpu-01, gpu-02, gpu-03, gpu-07, cpu-a ->
// "cpu-a,gpu-[01-03,07]". Sorted, duplicates dropped; expand_slurm_nodes over
// split_slurm_node_list gives the names back. Throws std::invalid_argument for a name that a
// host list cannot carry (empty, white space, a control character, ",", "[" or "]").
std::string compress_slurm_nodes(const std::vector<std::string>& names);
// Whether a host list can carry `name`: not empty, no white space, control character, ",",
// "[" or "]".
bool fits_slurm_host_list(std::string_view name);

// Parses topology.conf text into {"nodes": {name: {"metadata": {"slurm_switch": <last switch
// listing it>}, "switch": <first switch listing it>}}, "switches": {name: {"children": [..]}}}.
// Only lines holding "SwitchName=" with a non-empty switch name count. `limits` bounds the
// whole file's expansion: once it is used up, further entries are kept literal.
Json parse_slurm_topology_conf(std::string_view text, const ExpansionLimits& limits = kDefaultExpansionLimits);

// ---- Topology snapshot ------------------------------------------------------------------

// Raw output texts of the node's tools; empty when a tool is missing or printed nothing.
struct TopologySources {
  std::string_view node_id{};
  std::string_view nvidia_topology{};  // nvidia-smi topo -m
  std::string_view slurm_topology{};   // topology.conf
  std::string_view lldp{};             // lldpctl
  std::string_view ipmi{};             // ipmitool fru
};

// Length (in characters) to which the LLDP and IPMI texts are cut in a snapshot.
inline constexpr std::size_t kSnapshotTextLimit = 4000;

// The topology snapshot: {"nodes": {node_id: {"metadata": {...}, "switch", "rack"}, <other
// topology.conf nodes>...}, "racks": {}, "rails": {}, "sources": [...], "switches" (only with
// topology.conf text)}. Sources are "nvidia-smi topo", "slurm topology.conf", "lldp", "ipmi"
// in this order, each present when its text is not blank. Never throws.
Json topology_snapshot_from_sources(const TopologySources& sources);

}  // namespace corvane::topology
