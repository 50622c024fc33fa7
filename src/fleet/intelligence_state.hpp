#pragma once
// Working structures of one fleet intelligence report, shared by its sections. Built by the
// history load and the signal passes; the later sections only read them.
#include <bit>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_member.hpp"
#include "common/json_value.hpp"
#include "fleet/intelligence.hpp"

namespace corvane::fleet::detail {

using common::is_truthy;
using common::member;
using common::wrong_type_text;

// A map that keeps the order in which keys were first inserted.
template <typename Key, typename Value, typename Hash = std::hash<Key>>
class InsertionMap {
 public:
  Value& operator[](const Key& key) {
    auto [it, inserted] = index_.try_emplace(key, entries_.size());
    if (inserted) entries_.emplace_back(key, Value{});
    return entries_[it->second].second;
  }
  // The key's place in insertion order (added with an empty value when absent).
  std::size_t place(const Key& key) {
    auto [it, inserted] = index_.try_emplace(key, entries_.size());
    if (inserted) entries_.emplace_back(key, Value{});
    return it->second;
  }
  std::pair<Key, Value>& at_place(std::size_t place) { return entries_[place]; }
  const std::pair<Key, Value>& at_place(std::size_t place) const { return entries_[place]; }
  std::optional<std::size_t> find_place(const Key& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
  }
  const Value* find(const Key& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  bool contains(const Key& key) const { return index_.count(key) != 0; }
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }

 private:
  std::vector<std::pair<Key, Value>> entries_;
  std::unordered_map<Key, std::size_t, Hash> index_;
};

struct PairHash {
  std::size_t operator()(const std::pair<std::string, std::string>& p) const {
    const std::size_t a = std::hash<std::string>{}(p.first);
    return a ^ (std::hash<std::string>{}(p.second) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
};

// A set of node ids: those the history has records of by their records' places (a bit each),
// any other by its id. A fleet's signals each hold a share of its nodes: a set of texts cost
// eighty bytes a node.
class NodeSet {
 public:
  // Adds the node of the record at `place`; false when it is in already.
  bool insert(std::size_t place) {
    if (places_.size() <= place) places_.resize(place + 1);
    if (places_[place]) return false;
    places_[place] = true;
    ++count_;
    return true;
  }
  // Adds a node the history has no record of.
  void insert_other(const std::string& node_id) { others_.insert(node_id); }
  std::size_t size() const { return count_ + others_.size(); }
  bool contains(std::size_t place) const { return place < places_.size() && places_[place]; }
  // The places held, in ascending order.
  template <typename Visit>
  void for_each_place(Visit&& visit) const {
    for (std::size_t place = 0; place < places_.size(); ++place) {
      if (places_[place]) visit(place);
    }
  }
  const std::set<std::string>& others() const { return others_; }

 private:
  std::vector<bool> places_;
  std::size_t count_ = 0;
  std::set<std::string> others_;
};

struct SignalEntry {
  std::string signal;
  int64_t observations = 0;
  NodeSet adverse_nodes;
  NodeSet nodes;
};

// The observations of one failure domain as the topology incidents read them: how many there
// were, the nodes they came from, whether one of them was CRITICAL or FAIL, and the first few in
// full (the incident's examples). A fleet's window holds millions of observations; the rest of
// them is not kept.
class DomainObservations {
 public:
  static constexpr std::size_t kExamples = 5;

  // One more observation of `node_id` at `severity`; `make` gives its map, asked for only while
  // examples are still taken.
  template <typename Make>
  void add(const std::string& node_id, const std::string& severity, Make&& make) {
    ++count_;
    nodes_.insert(node_id);
    if (severity == "CRITICAL" || severity == "FAIL") critical_ = true;
    if (examples_.size() < kExamples) examples_.push_back(make());
  }
  std::size_t size() const { return count_; }
  // The i-th observation, for i below examples().size().
  const Json& operator[](std::size_t i) const { return examples_[i]; }
  const std::vector<Json>& examples() const { return examples_; }
  const std::set<std::string>& nodes() const { return nodes_; }
  bool critical() const { return critical_; }

 private:
  std::size_t count_ = 0;
  std::set<std::string> nodes_;
  bool critical_ = false;
  std::vector<Json> examples_;
};

// A list that grows by blocks of a fixed size once it holds one block: its room is never more
// than a block over its size and nothing is moved as it grows (a list grown by doubling holds up
// to twice its size, and three times while it moves). The first block grows as a vector does, so
// that a short list stays small.
template <typename T>
class BlockList {
 public:
  static constexpr std::size_t kBlock = 8192;

  void push_back(T value) {
    if (blocks_.empty() || blocks_.back().size() == kBlock) {
      blocks_.emplace_back();
      if (blocks_.size() > 1) blocks_.back().reserve(kBlock);
    }
    blocks_.back().push_back(value);
    ++size_;
  }
  std::size_t size() const { return size_; }
  T operator[](std::size_t i) const { return blocks_[i / kBlock][i % kBlock]; }

 private:
  std::vector<std::vector<T>> blocks_;
  std::size_t size_ = 0;
};

// One metric's values in the order they came, bit for bit. While the metric has few distinct
// values (a fleet's runs mostly report the same readings again), each is kept as its place among
// them, a byte or two instead of eight; past 65,536 distinct values, as the values themselves.
class ValueList {
 public:
  ValueList() = default;
  ValueList(const std::vector<double>& values) {  // NOLINT: a list of values is one
    for (const double v : values) push_back(v);
  }

  void push_back(double value);
  std::size_t size() const { return raw_ ? raw_values_.size() : (wide_ ? codes16_.size() : codes8_.size()); }
  bool empty() const { return size() == 0; }
  double operator[](std::size_t i) const {
    if (raw_) return raw_values_[i];
    return values_[wide_ ? codes16_[i] : codes8_[i]];
  }

  class Iterator {
   public:
    Iterator(const ValueList* list, std::size_t i) : list_(list), i_(i) {}
    double operator*() const { return (*list_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return i_ != other.i_; }
    bool operator==(const Iterator& other) const { return i_ == other.i_; }

   private:
    const ValueList* list_;
    std::size_t i_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }

 private:
  // The place of `value` among the distinct values (added when new).
  std::size_t code_of(double value);

  bool raw_ = false;            // raw_values_ holds the values themselves
  bool wide_ = false;           // the places are codes16_ (else codes8_)
  std::vector<double> values_;  // the distinct values by place
  BlockList<std::uint8_t> codes8_;
  BlockList<std::uint16_t> codes16_;
  BlockList<double> raw_values_;
  // Open addressing over the distinct values' bits, each slot holding the bits and the place + 1
  // (0 for a free slot), so that finding a value reads one slot.
  struct Slot {
    std::uint64_t bits = 0;
    std::uint32_t place = 0;
  };
  std::vector<Slot> slots_;
};

// (provider, profile) -> metric name -> values, in order of first appearance.
using MetricValues = InsertionMap<std::string, ValueList>;
using GroupKey = std::pair<std::string, std::string>;

// The stored texts of a node record's "metadata" and "latest_metrics" maps (empty where the
// column was NULL or empty).
struct StoredMaps {
  std::string metadata;
  std::string latest_metrics;
};

struct ReportState {
  explicit ReportState(const Json& config_map) : config(config_map) {}

  const Json& config;
  bool memoize_topology = true;
  std::string generated_at{};
  int64_t days = 30;

  // The failure domains of a node (asked once per node id unless memoising is off).
  const std::vector<DomainPair>& domains(const std::string& node_id);

  // node id -> node record, but for its two stored maps: no section reads them, so they stay
  // the texts of node_maps (by the record's place) until a whole record is asked for.
  InsertionMap<std::string, Json> nodes;
  std::vector<StoredMaps> node_maps;
  // The whole record of a node, its stored maps decoded (the empty map where a text is empty
  // or no JSON); nullopt for a node the history does not have.
  std::optional<Json> node_record(const std::string& node_id) const;
  // Adds the node `node_id` to `set` (by its record's place when the history has it).
  void add_node(NodeSet& set, const std::string& node_id) const;
  // The ids of the nodes `set` holds.
  std::set<std::string> node_ids(const NodeSet& set) const;
  InsertionMap<std::string, int64_t> node_faults;
  InsertionMap<std::string, int64_t> node_failed_tests;
  std::set<std::string> adverse_nodes;
  InsertionMap<std::string, SignalEntry> signals;
  InsertionMap<DomainPair, DomainObservations, PairHash> topology_groups;
  InsertionMap<GroupKey, MetricValues, PairHash> provider_baselines;

  // Shared between sections: the trust.intelligence settings (read with the topology
  // incidents, used again for the lemons) and the fleet mean of the per-node signal count
  // (computed with the lemons, the cohorts' fleet average).
  Json intel_cfg = Json::object();
  double avg_faults = 0.0;

  // Section results, filled in report order.
  Json incidents = Json::array();
  Json lemons = Json::array();
  Json signal_rows = Json::array();
  Json baselines = Json::array();
  Json cohorts = Json::array();

 private:
  std::unordered_map<std::string, std::vector<DomainPair>> domain_memo_;
  std::vector<DomainPair> scratch_;
};

// The window, the history load, the node records, the counters and the signal passes: the
// state every later section reads. Throws what the report throws. Without `keep_node_maps` the
// records' stored maps are not kept (no section reads them; node_record then gives them empty).
std::unique_ptr<ReportState> collect(const registry::TrustRegistry& registry, const Json& config,
                                     const IntelligenceOptions& options, bool keep_node_maps = true);

// Later sections of the report; each reads the state and fills its own list.
void compute_topology_incidents(ReportState& state);
void compute_lemon_candidates(ReportState& state);
void compute_signal_calibration(ReportState& state);
void compute_profile_baselines(ReportState& state);
void compute_cohort_outliers(ReportState& state);

// Pairs of (name, number) in order, the names held in one text: a list emptied and filled
// again keeps its room, and two lists name the same metrics exactly when their name texts and
// ends are equal.
class NumberList {
 public:
  void clear() {
    names_.clear();
    ends_.clear();
    values_.clear();
  }
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  std::string_view name(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(names_).substr(begin, ends_[i] - begin);
  }
  double value(std::size_t i) const { return values_[i]; }
  void add(std::string_view name, double value) {
    names_ += name;
    push(value);
  }
  // A pair named `first`, `between` and `second` one after the other.
  void add_joined(std::string_view first, char between, std::string_view second, double value) {
    names_ += first;
    names_ += between;
    names_ += second;
    push(value);
  }
  // The pairs of `other` after these.
  void append(const NumberList& other) {
    const std::size_t offset = names_.size();
    names_ += other.names_;
    for (const std::size_t end : other.ends_) ends_.push_back(offset + end);
    values_.insert(values_.end(), other.values_.begin(), other.values_.end());
  }
  const std::string& names() const { return names_; }
  const std::vector<std::size_t>& ends() const { return ends_; }
  const std::vector<double>& values() const { return values_; }

  class Iterator {
   public:
    Iterator(const NumberList* list, std::size_t i) : list_(list), i_(i) {}
    std::pair<std::string_view, double> operator*() const { return {list_->name(i_), list_->value(i_)}; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return i_ != other.i_; }

   private:
    const NumberList* list_;
    std::size_t i_;
  };
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, size()}; }

 private:
  void push(double value) {
    ends_.push_back(names_.size());
    values_.push_back(value);
  }
  std::string names_;
  std::vector<std::size_t> ends_;  // where each name ends in names_
  std::vector<double> values_;
};

// A check signal's stored texts joined into one key, and the key's hash.
struct CheckKey {
  std::string text;
  std::size_t hash = 0;
  bool operator==(const CheckKey& other) const { return hash == other.hash && text == other.text; }
};
struct CheckKeyHash {
  std::size_t operator()(const CheckKey& key) const { return key.hash; }
};

// What the signal passes take of one test run's metrics map: its gpu_profile member (null when
// absent), the pairs of iter_numeric_metrics and the entries of check_signals.
struct MetricsReading {
  struct Check {
    std::string signal;
    Json check, status, summary;
  };
  // A check signal as its stored texts give it: its name's and its summary's texts (views into
  // the text read, null views when absent) and its status word.
  struct CheckText {
    std::string_view name, summary;
    std::string word;
  };
  Json profile;
  NumberList numbers;
  std::vector<Check> checks;
  std::vector<CheckText> check_texts;  // while the text is read
  // The check texts' keys in a CheckTable, worked out ahead of placing them (check_keys_used of
  // them; the others keep their room).
  std::vector<CheckKey> check_keys;
  std::size_t check_keys_used = 0;
  // With a CheckTable: the checks as their places in it instead (checks stays empty).
  std::vector<std::uint32_t> check_ids;
};

// The check entries of many readings, each different one kept once: most runs of a fleet report
// the same few checks with the same texts.
struct CheckTable {
  std::vector<MetricsReading::Check> entries;
  std::unordered_map<CheckKey, std::uint32_t, CheckKeyHash> places;  // the entry's texts as stored -> place
  // The place of `check`, kept as it is (it is not looked for among the others).
  std::uint32_t add(MetricsReading::Check check) {
    entries.push_back(std::move(check));
    return static_cast<std::uint32_t>(entries.size() - 1);
  }
};

// decode_json of a text: `fallback` where it is empty or no JSON.
Json decode_text(const std::string& text, const Json& fallback);

// The reading of a decoded metrics map; ArgumentTypeError when it is not a map.
MetricsReading read_metrics(const Json& metrics, const std::string& node_id);

// read_metrics of a stored metrics text as decoding it would give (a text that is no JSON
// reads as the empty map), without building the map: most of a run's metrics are the checks'
// details that no pass reads. nullopt where the map must be decoded whole: a text that is no
// map, or a map read here with a repeated or escaped key (or very many keys).
std::optional<MetricsReading> read_metrics_text(std::string_view text);
// The same into `out` (its lists keep their room); false where the map must be decoded whole.
// With `table`, the checks go into it and their places into out.check_ids.
bool read_metrics_text(std::string_view text, MetricsReading& out, CheckTable* table = nullptr);

}  // namespace corvane::fleet::detail
