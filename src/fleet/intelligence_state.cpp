// The out-of-line members of the report's working structures (intelligence_state.hpp), and what
// they are made of: a node's failure domains and the decoding of a stored text.
#include <bit>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/json_value.hpp"
#include "fleet/intelligence_state.hpp"
#include "topology/topology.hpp"

namespace corvane::fleet {

// Empty rack, switch and cooling names are skipped, so nodes without one are not grouped under a
// shared empty domain.
std::vector<DomainPair> node_domains(const Json& config, std::string_view node_id) {
  if (!config.is_object())
    throw ArgumentTypeError(common::wrong_type_text("configuration", "a map at the top level", config));
  const topology::NodeTopology topo = topology::node_topology(config, node_id);
  std::vector<DomainPair> pairs;
  if (!topo.rack().empty()) pairs.emplace_back("rack", topo.rack());
  if (!topo.switch_().empty()) pairs.emplace_back("switch", topo.switch_());
  if (!topo.cooling().empty()) pairs.emplace_back("cooling", topo.cooling());
  for (const std::string& p : topo.power()) pairs.emplace_back("power", p);
  for (const std::string& r : topo.rails()) pairs.emplace_back("rail", r);
  return pairs;
}

namespace detail {

Json decode_text(const std::string& text, const Json& fallback) {
  if (text.empty()) return fallback;
  auto parsed = common::try_parse_json(text);
  if (parsed) return std::move(*parsed);
  return fallback;
}

// Gives the index of the value in values_, appending it at first sight. Lookup is by bit pattern
// with linear probing, so 0.0 and -0.0 get separate codes and a NaN finds itself again. A slot
// holds the index plus one, because 0 marks a free slot.
std::size_t ValueList::code_of(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  // The top bits of the product, which every bit of the value reaches (a reading's low bits are
  // mostly zero).
  const auto home = [](std::uint64_t b, std::size_t mask) {
    // Needs a power-of-two table: with 64 slots the mask has 6 bits, and shifting by 58 leaves a
    // slot from 0 to 63.
    return static_cast<std::size_t>((b * 0x9e3779b97f4a7c15ULL) >> (64 - std::popcount(mask)));
  };
  if (slots_.empty()) slots_.resize(64);
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = home(bits, mask);
  for (; slots_[slot].place != 0; slot = (slot + 1) & mask) {
    if (slots_[slot].bits == bits) return slots_[slot].place - 1;
  }
  values_.push_back(value);
  slots_[slot] = {bits, static_cast<std::uint32_t>(values_.size())};
  // The 33rd distinct value doubles 64 slots to 128. The free slots this guarantees are what end
  // the probing loops.
  if (values_.size() * 2 > slots_.size()) {  // at most half full
    std::vector<Slot> grown(slots_.size() * 2);
    const std::size_t grown_mask = grown.size() - 1;
    for (const Slot& held : slots_) {
      if (held.place == 0) continue;
      // Only the slot changes; the place is carried over, so codes already handed out stay valid.
      std::size_t at = home(held.bits, grown_mask);
      while (grown[at].place != 0) at = (at + 1) & grown_mask;
      grown[at] = held;
    }
    slots_ = std::move(grown);
  }
  return values_.size() - 1;
}

// Stores the values in order as one-byte codes, then two-byte codes, then plain doubles, moving on
// as distinct values accumulate and never back.
void ValueList::push_back(double value) {
  if (raw_) {
    raw_values_.push_back(value);
    return;
  }
  const std::size_t code = code_of(value);
  // The 257th distinct value has code 256, the first that does not fit a byte; earlier codes are
  // widened before it is added.
  if (!wide_ && code > 0xff) {
    for (std::size_t i = 0; i < codes8_.size(); ++i) codes16_.push_back(codes8_[i]);
    codes8_ = {};
    wide_ = true;
  }
  // Code 65536 would be cut to 0 in 16 bits and read as the first value. The old codes must be
  // decoded before values_ is cleared.
  if (wide_ && code > 0xffff) {
    // Too many distinct values for places to pay: the values themselves from here on.
    for (std::size_t i = 0; i < codes16_.size(); ++i) raw_values_.push_back(values_[codes16_[i]]);
    raw_values_.push_back(value);
    values_ = {};
    codes16_ = {};
    slots_ = {};
    raw_ = true;
    return;
  }
  if (wide_) {
    codes16_.push_back(static_cast<std::uint16_t>(code));
  } else {
    codes8_.push_back(static_cast<std::uint8_t>(code));
  }
}

// Without the memo the reference points to scratch_, which the next call overwrites, so finish
// with one node's domains before asking for another's.
const std::vector<DomainPair>& ReportState::domains(const std::string& node_id) {
  if (!memoize_topology) {
    scratch_ = node_domains(config, node_id);
    return scratch_;
  }
  auto it = domain_memo_.find(node_id);
  if (it == domain_memo_.end()) it = domain_memo_.emplace(node_id, node_domains(config, node_id)).first;
  return it->second;
}

// Fills in a copy, leaving the entry in nodes as it is. node_maps runs parallel to nodes by place;
// a node beyond its end gets empty maps.
std::optional<Json> ReportState::node_record(const std::string& node_id) const {
  const std::optional<std::size_t> place = nodes.find_place(node_id);
  if (!place) return std::nullopt;
  Json record = nodes.at_place(*place).second;
  const bool stored = *place < node_maps.size();
  record["metadata"] = stored ? decode_text(node_maps[*place].metadata, Json::object()) : Json::object();
  record["latest_metrics"] = stored ? decode_text(node_maps[*place].latest_metrics, Json::object()) : Json::object();
  return record;
}

// A place stands for a node only while nodes keeps its order.
void ReportState::add_node(NodeSet& set, const std::string& node_id) const {
  if (const std::optional<std::size_t> place = nodes.find_place(node_id)) {
    set.insert(*place);
  } else {
    set.insert_other(node_id);
  }
}

// An id held both as text and as a place comes out once.
std::set<std::string> ReportState::node_ids(const NodeSet& set) const {
  std::set<std::string> ids = set.others();
  set.for_each_place([&](std::size_t place) { ids.insert(nodes.at_place(place).first); });
  return ids;
}

}  // namespace detail

}  // namespace corvane::fleet
