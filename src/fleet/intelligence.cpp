#include "fleet/intelligence.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "common/json_reader.hpp"
#include "common/json_value.hpp"
#include "common/numbers.hpp"
#include "common/ordered_work.hpp"
#include "common/text.hpp"
#include "fleet/intelligence_state.hpp"
#include "registry/registry.hpp"

namespace corvane::fleet {

namespace {

using common::is_truthy;
using common::member;
using common::wrong_type_text;
using detail::decode_text;
using detail::MetricsReading;
using registry::Row;
using registry::SqlValue;

// Only the columns the report reads.
constexpr std::string_view kNodesSql =
    "SELECT node_id, gpu_type, provider, status, trust_score, metadata_json, latest_metrics_json FROM nodes "
    "ORDER BY node_id ASC";

// The statement of the node rows: on a table of the registry's layout only the rows the node
// readers can read (the others are left out, as every reader of node rows leaves them out);
// every row of a table of another layout (older, or a test's own), which lacks what the rule
// reads.
std::string nodes_statement(const registry::Connection& connection) {
  const std::string rule(registry::unreadable_node_condition());
  try {
    connection.execute("SELECT 1 FROM nodes WHERE " + rule + " LIMIT 0");
  } catch (const registry::RegistryError&) {
    return std::string(kNodesSql);
  }
  return "SELECT node_id, gpu_type, provider, status, trust_score, metadata_json, latest_metrics_json FROM nodes "
         "WHERE NOT " +
         rule + " ORDER BY node_id ASC";
}

constexpr std::string_view kEventsSql =
    "SELECT node_id, event_type, severity, summary, created_at FROM events WHERE created_at >= ? "
    "ORDER BY created_at DESC";
constexpr std::string_view kTestRunsSql =
    "SELECT node_id, status, finished_at, metrics_json FROM test_runs WHERE finished_at >= ? "
    "ORDER BY finished_at DESC";
constexpr std::string_view kRecoverySql =
    "SELECT node_id, status FROM recovery_events WHERE created_at >= ? ORDER BY created_at DESC";

constexpr int64_t kMicrosPerDay = int64_t{86400} * 1000000;
// 0001-01-01T00:00:00 UTC, the earliest time the report can name.
constexpr int64_t kEarliestMicros = int64_t{-62135596800} * 1000000;

// Python's str() of a column value.
std::string text_of(const SqlValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return "None";
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return common::float_repr(*d);
  return std::get<std::string>(v);
}

// Python truthiness of a column value.
bool truthy(const SqlValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return false;
  if (const auto* i = std::get_if<int64_t>(&v)) return *i != 0;
  if (const auto* d = std::get_if<double>(&v)) return *d != 0.0;
  return !std::get<std::string>(v).empty();
}

Json json_of(const SqlValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return nullptr;
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return std::get<std::string>(v);
}

int64_t days_of_json(const Json& days) {
  if (days.is_boolean()) return days.get<bool>() ? 1 : 0;
  if (days.is_number_integer()) return days.get<int64_t>();
  if (days.is_number_unsigned()) {
    const uint64_t u = days.get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (days.is_number_float()) {
    const double d = days.get<double>();
    if (std::isnan(d)) throw ArgumentValueError("days: cannot convert float NaN to integer");
    if (std::isinf(d)) throw ArgumentValueError("days: cannot convert float infinity to integer");
    const double t = std::trunc(d);
    if (t >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (t <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(t);
  }
  throw ArgumentTypeError(wrong_type_text("days", "an integer", days));
}

std::string node_text(const Row& row, std::string_view column) { return text_of(row[column]); }

// decode_json of a column's value, without copying its text first.
Json decode_column(const SqlValue& value, const Json& fallback) {
  const auto* text = std::get_if<std::string>(&value);
  return text != nullptr ? decode_text(*text, fallback) : decode_json(json_of(value), fallback);
}

// A node row's record without its two stored maps (ReportState::node_maps keeps their texts).
// Throws as decoding them would where a map's column holds a value that is no text.
Json node_record(const Row& row, const Json& config, const std::string& node_id) {
  Json record = Json::object();
  record["node_id"] = node_id;
  const SqlValue& gpu_type = row["gpu_type"];
  record["gpu_type"] = truthy(gpu_type) ? text_of(gpu_type) : std::string("UNKNOWN");

  const SqlValue& provider = row["provider"];
  if (truthy(provider)) {
    record["provider"] = text_of(provider);
  } else {
    const Json* cluster = member(config, "cluster");
    std::string fallback;
    if (cluster != nullptr && is_truthy(*cluster)) {
      if (!cluster->is_object()) {
        throw ArgumentTypeError(wrong_type_text("configuration key cluster", "a map", *cluster));
      }
      const Json* p = member(*cluster, "provider");
      if (p != nullptr && is_truthy(*p)) fallback = common::text_form(*p);
    }
    record["provider"] = fallback;
  }

  const SqlValue& status = row["status"];
  record["status"] = truthy(status) ? text_of(status) : std::string("ok");

  const SqlValue& score = row["trust_score"];
  double trust = 0.0;
  if (truthy(score)) {
    if (const auto* i = std::get_if<int64_t>(&score)) {
      trust = static_cast<double>(*i);
    } else if (const auto* d = std::get_if<double>(&score)) {
      trust = *d;
    } else {
      const std::string& text = std::get<std::string>(score);
      auto parsed = common::parse_real(common::strip(text), true);
      if (!parsed) {
        throw ArgumentValueError("nodes.trust_score of node " + node_id + " is not a number: '" +
                                 common::first_chars(text, 80) + "'");
      }
      trust = *parsed;
    }
  }
  record["trust_score"] = trust;
  for (const char* column : {"metadata_json", "latest_metrics_json"}) {
    const SqlValue& value = row[column];
    // Decoding a text or nothing only ever gives a value (the empty map where it is no JSON);
    // anything else is refused here as decoding it would refuse it.
    if (!std::holds_alternative<std::string>(value)) decode_json(json_of(value), Json::object());
  }
  return record;
}

// The texts of a node row's stored maps, taken from the row (empty for NULL).
detail::StoredMaps stored_maps(Row&& row) {
  const std::vector<std::string>& columns = row.columns();
  const auto at = [&](std::string_view column) {
    return static_cast<std::size_t>(std::find(columns.begin(), columns.end(), column) - columns.begin());
  };
  const std::size_t metadata = at("metadata_json");
  const std::size_t latest = at("latest_metrics_json");
  std::vector<SqlValue> values = std::move(row).take_values();
  const auto take = [&](std::size_t place) {
    auto* text = place < values.size() ? std::get_if<std::string>(&values[place]) : nullptr;
    return text != nullptr ? std::move(*text) : std::string();
  };
  return {take(metadata), take(latest)};
}

// An event's observation of its signal. Whether the node is adverse is asked once the whole
// window has been read (see mark_adverse_nodes): every pass before then may still add to the set.
void record_observation(detail::ReportState& state, const std::string& signal, const std::string& node_id) {
  detail::SignalEntry& entry = state.signals[signal];
  if (entry.signal.empty()) entry.signal = signal;
  entry.observations += 1;
  state.add_node(entry.nodes, node_id);
}

// What the signal pass takes of one test run of the window. Its metrics are read as the run
// streams by (the provider baselines take their numbers then), and the run is folded into the
// counters and signals in its turn; nothing of it is kept after that.
struct TestRunSignals {
  std::string node_id;
  std::string status;  // upper case
  std::string finished_at;
  std::optional<std::size_t> node;         // its node record's place, when the history has it
  std::vector<std::uint32_t> checks;       // of check_signals of its metrics: places in the table
  std::optional<ArgumentTypeError> error;  // its metrics could not be read: thrown in its turn
};

using common::JsonReader;

// The keys of one map as it is read: false for a key seen before (or too many keys to look
// through), which the reading leaves to decoding the whole map.
class KeysSeen {
 public:
  bool add(std::string_view key, bool escaped) {
    if (escaped || count_ == keys_.size()) return false;
    for (std::size_t i = 0; i < count_; ++i) {
      const std::string_view seen = keys_[i];
      if (seen.size() == key.size() && (key.empty() || (seen[0] == key[0] && seen == key))) return false;
    }
    keys_[count_++] = key;
    return true;
  }

 private:
  std::array<std::string_view, 64> keys_;
  std::size_t count_ = 0;
};

// A value's text as a plain string token holds it ("..." without escapes), or nullopt.
std::optional<std::string_view> plain_text(std::string_view span) {
  if (span.size() < 2 || span.front() != '"' || span.find('\\') != std::string_view::npos) return std::nullopt;
  return span.substr(1, span.size() - 2);
}

// The value of a member's text, as parse_json gives it.
Json span_value(std::string_view span) {
  if (const auto text = plain_text(span)) return Json(std::string(*text));
  return common::parse_json(span);
}

// text_form of the value of a member's text.
std::string span_text_form(std::string_view span) {
  if (const auto text = plain_text(span)) return std::string(*text);
  return common::text_form(common::parse_json(span));
}

using detail::NumberList;

// The member value the reader is at, as iter_numeric_metrics takes it: a number (NaN and the
// infinities included) becomes the pair (key, number); anything else is passed over.
void take_number(JsonReader& reader, std::string_view key, NumberList& out) {
  const JsonReader::Kind kind = reader.peek();
  if (kind != JsonReader::Kind::number && kind != JsonReader::Kind::other) {
    reader.skip();
    return;
  }
  const Json value = reader.value();
  if (value.is_number()) out.add(key, value.get<double>());
}

// The numeric members of the map the reader is at, as iter_numeric_metrics takes them.
bool read_numbers(JsonReader& reader, NumberList& out) {
  reader.enter_object();
  KeysSeen keys;
  std::string_view key;
  bool escaped = false;
  while (reader.next_key(key, escaped)) {
    if (!keys.add(key, escaped)) return false;
    take_number(reader, key, out);
  }
  return true;
}

// One element of "checks" (the reader at it): its entry when its status is WARN or FAIL, and
// the numbers of its details' metrics. `nested` is scratch space.
bool read_check(JsonReader& reader, MetricsReading& out, NumberList& numbers, NumberList& nested) {
  if (reader.peek() != JsonReader::Kind::object) {
    reader.skip();
    return true;
  }
  reader.enter_object();
  KeysSeen keys;
  std::string_view name, status, summary;  // the members' texts; null views when absent
  nested.clear();
  std::string_view key;
  bool escaped = false;
  while (reader.next_key(key, escaped)) {
    if (!keys.add(key, escaped)) return false;
    if (key == "name") {
      name = reader.skip();
    } else if (key == "status") {
      status = reader.skip();
    } else if (key == "summary") {
      summary = reader.skip();
    } else if (key == "details" && reader.peek() == JsonReader::Kind::object) {
      reader.enter_object();
      KeysSeen details;
      while (reader.next_key(key, escaped)) {
        if (!details.add(key, escaped)) return false;
        if (key == "metrics" && reader.peek() == JsonReader::Kind::object) {
          if (!read_numbers(reader, nested)) return false;
        } else {
          reader.skip();
        }
      }
    } else {
      reader.skip();
    }
  }
  const std::string word = common::to_upper_ascii(status.data() != nullptr ? span_text_form(status) : std::string());
  const bool signal = word == "WARN" || word == "FAIL";
  if (nested.empty() && !signal) return true;
  if (signal) out.check_texts.push_back({name, summary, word});
  if (nested.empty()) return true;
  const std::string check_name = name.data() != nullptr ? span_text_form(name) : std::string("unknown");
  for (std::size_t i = 0; i < nested.size(); ++i) numbers.add_joined(check_name, '.', nested.name(i), nested.value(i));
  return true;
}

// The entry of check_signals that a check's stored texts give.
MetricsReading::Check check_entry(const MetricsReading::CheckText& text) {
  const std::string check_name = text.name.data() != nullptr ? span_text_form(text.name) : std::string("unknown");
  return {"check:" + check_name + ":" + text.word,
          text.name.data() != nullptr ? span_value(text.name) : Json("unknown"), Json(text.word),
          text.summary.data() != nullptr ? span_value(text.summary) : Json("")};
}

// The keys in a CheckTable of the reading's check texts (the texts as stored, joined).
void key_checks(MetricsReading& out) {
  out.check_keys_used = 0;
  for (const MetricsReading::CheckText& text : out.check_texts) {
    if (out.check_keys_used == out.check_keys.size()) out.check_keys.emplace_back();
    detail::CheckKey& key = out.check_keys[out.check_keys_used++];
    key.text.clear();
    for (const std::string_view part : {text.name, std::string_view(text.word), text.summary}) {
      if (part.data() != nullptr) {
        key.text += '+';
        key.text += part;
      }
      key.text += '\0';
    }
    key.hash = std::hash<std::string>{}(key.text);
  }
}

// The reading's check texts as entries (no table) or as their places in the table, where an
// entry is found by its texts (keyed ahead, or here) before it is built.
void place_checks(MetricsReading& out, detail::CheckTable* table) {
  if (table == nullptr) {
    for (const MetricsReading::CheckText& text : out.check_texts) out.checks.push_back(check_entry(text));
    out.check_texts.clear();
    return;
  }
  if (out.check_keys_used != out.check_texts.size()) key_checks(out);
  for (std::size_t i = 0; i < out.check_texts.size(); ++i) {
    const detail::CheckKey& key = out.check_keys[i];
    if (const auto found = table->places.find(key); found != table->places.end()) {
      out.check_ids.push_back(found->second);
      continue;
    }
    const std::uint32_t place = table->add(check_entry(out.check_texts[i]));
    table->places.emplace(key, place);
    out.check_ids.push_back(place);
  }
  out.check_texts.clear();
  out.check_keys_used = 0;
}

// read_metrics_text without placing the checks: they stay texts (views into `text`).
bool read_metrics_texts(std::string_view text, MetricsReading& out);

}  // namespace

namespace detail {

bool read_metrics_text(std::string_view text, MetricsReading& out, CheckTable* table) {
  if (!read_metrics_texts(text, out)) return false;
  place_checks(out, table);
  return true;
}

}  // namespace detail

namespace {

bool read_metrics_texts(std::string_view text, MetricsReading& out) {
  out.profile = nullptr;
  out.checks.clear();
  out.check_ids.clear();
  out.check_texts.clear();
  out.check_keys_used = 0;
  out.numbers.clear();
  if (text.empty()) return true;
  // Scratch lists kept from run to run: their room is found once, not once per run.
  thread_local NumberList top_numbers;
  thread_local NumberList check_numbers;
  thread_local NumberList nested;
  top_numbers.clear();
  check_numbers.clear();
  try {
    JsonReader reader(text);
    if (reader.peek() != JsonReader::Kind::object) return false;
    reader.enter_object();
    KeysSeen keys;
    std::string_view key;
    bool escaped = false;
    while (reader.next_key(key, escaped)) {
      if (!keys.add(key, escaped)) return false;
      if (key == "checks" && reader.peek() == JsonReader::Kind::array) {
        reader.enter_array();
        while (reader.next_element()) {
          if (!read_check(reader, out, check_numbers, nested)) return false;
        }
      } else if (key == "gpu_profile") {
        out.profile = reader.value();
        if (out.profile.is_number()) top_numbers.add(key, out.profile.get<double>());
      } else {
        take_number(reader, key, top_numbers);
      }
    }
    reader.finish();
  } catch (const common::JsonError&) {
    out.profile = nullptr;
    out.numbers.clear();
    out.check_texts.clear();
    return true;
  }
  // The map's own numbers, then its checks'.
  out.numbers.append(top_numbers);
  out.numbers.append(check_numbers);
  return true;
}

}  // namespace

namespace detail {

std::optional<MetricsReading> read_metrics_text(std::string_view text) {
  MetricsReading out;
  if (!read_metrics_text(text, out)) return std::nullopt;
  return out;
}

MetricsReading read_metrics(const Json& metrics, const std::string& node_id) {
  if (!metrics.is_object()) {
    throw ArgumentTypeError(wrong_type_text("test_runs.metrics_json of node " + node_id, "a map", metrics));
  }
  MetricsReading out;
  if (const Json* g = member(metrics, "gpu_profile")) out.profile = *g;
  for (const auto& [name, value] : iter_numeric_metrics(metrics)) out.numbers.add(name, value);
  for (Json& entry : check_signals(metrics)) {
    out.checks.push_back({entry["signal"].get<std::string>(), std::move(entry["check"]), std::move(entry["status"]),
                          std::move(entry["summary"])});
  }
  return out;
}

}  // namespace detail

namespace {

// What a run's group key takes from its node record, worked out once per node: its provider
// and its GPU type as texts, when present and not empty.
struct NodeGroupTexts {
  std::string provider;
  std::optional<std::string> gpu_type;
};

std::vector<NodeGroupTexts> node_group_texts(const detail::ReportState& state) {
  std::vector<NodeGroupTexts> texts;
  texts.reserve(state.nodes.size());
  for (const auto& entry : state.nodes) {
    const Json& node = entry.second;
    NodeGroupTexts& out = texts.emplace_back();
    if (const Json* p = member(node, "provider"); p != nullptr && is_truthy(*p)) out.provider = common::text_form(*p);
    if (const Json* t = member(node, "gpu_type"); t != nullptr && is_truthy(*t)) out.gpu_type = common::text_form(*t);
  }
  return texts;
}

// The (provider, profile) group of a run: its node's provider, and the run's gpu_profile, else
// its node's GPU type, else "UNKNOWN".
void group_key(const Json& profile, const NodeGroupTexts* node, detail::GroupKey& out) {
  out.first = node != nullptr ? node->provider : std::string();
  if (is_truthy(profile)) {
    out.second = common::text_form(profile);
  } else if (node != nullptr && node->gpu_type) {
    out.second = *node->gpu_type;
  } else {
    out.second = "UNKNOWN";
  }
}

// What the report's history holds that a run's preparation reads (nothing changes it while the
// runs are read, so the readers' threads may read it at once).
struct RunContext {
  const detail::InsertionMap<std::string, Json>& nodes;
  const std::vector<NodeGroupTexts>& groups;
};

// A test-run row and what is worked out of it ahead of its turn (on the readers' threads when
// there are some): its texts, its node's place, its metrics read and, when read, its group and
// its checks' keys.
struct RunRow {
  std::vector<SqlValue> values;  // node_id, status, finished_at, metrics_json
  MetricsReading reading;
  bool read = false;  // false: the map is decoded whole in its turn
  TestRunSignals run;
  detail::GroupKey group;
};

void prepare_run(RunRow& row, const RunContext& context) {
  const std::vector<SqlValue>& values = row.values;
  row.run.node_id = text_of(values[0]);
  row.run.status = common::to_upper_ascii(text_of(values[1]));
  row.run.finished_at = text_of(values[2]);
  row.run.checks.clear();
  row.run.error.reset();
  row.run.node = context.nodes.find_place(row.run.node_id);
  const auto* text = std::get_if<std::string>(&values[3]);
  row.read = text != nullptr && read_metrics_texts(*text, row.reading);
  if (!row.read) return;
  key_checks(row.reading);
  group_key(row.reading.profile, row.run.node ? &context.groups[*row.run.node] : nullptr, row.group);
}

// The metric places in its group of the names of the last run a group took: the runs of a
// group mostly name the same metrics in the same order.
struct GroupLayout {
  std::string names;
  std::vector<std::size_t> ends;
  std::vector<std::size_t> places;
};

// A test-run row's turn: its status and checks for the passes, its numbers into the provider
// baselines.
// The groups' layouts by their places, and the group the last run took.
struct GroupLayouts {
  std::vector<GroupLayout> by_place;
  detail::GroupKey last_group;
  std::optional<std::size_t> last_place;
};

TestRunSignals take_test_run(detail::ReportState& state, detail::CheckTable& table, GroupLayouts& layouts,
                             const RunContext& context, RunRow& row) {
  TestRunSignals run = std::move(row.run);
  try {
    MetricsReading* taken = &row.reading;
    std::optional<MetricsReading> decoded;
    if (row.read) {
      place_checks(row.reading, &table);
    } else {
      decoded = detail::read_metrics(decode_column(row.values[3], Json::object()), run.node_id);
      taken = &*decoded;
      group_key(taken->profile, run.node ? &context.groups[*run.node] : nullptr, row.group);
    }
    // Runs one after the other mostly share their group: its place is looked up when it changes.
    if (!layouts.last_place || row.group != layouts.last_group) {
      layouts.last_place = state.provider_baselines.place(row.group);
      layouts.last_group = row.group;
    }
    const std::size_t group_place = *layouts.last_place;
    detail::MetricValues& group = state.provider_baselines.at_place(group_place).second;
    if (layouts.by_place.size() <= group_place) layouts.by_place.resize(group_place + 1);
    GroupLayout& layout = layouts.by_place[group_place];
    const detail::NumberList& numbers = taken->numbers;
    // group[name].push_back(value) for each pair, the names' places found again only when they
    // differ from the last run's.
    if (numbers.ends() != layout.ends || numbers.names() != layout.names) {
      layout.places.resize(numbers.size());
      std::string name;
      for (std::size_t i = 0; i < numbers.size(); ++i) {
        name.assign(numbers.name(i));
        layout.places[i] = group.place(name);
      }
      layout.names = numbers.names();
      layout.ends = numbers.ends();
    }
    // The baselines are statistics over numbers: a stored NaN or infinity is left out.
    for (std::size_t i = 0; i < numbers.size(); ++i) {
      if (std::isfinite(numbers.value(i))) group.at_place(layout.places[i]).second.push_back(numbers.value(i));
    }
    run.checks = taken->check_ids;
    for (MetricsReading::Check& check : taken->checks) run.checks.push_back(table.add(std::move(check)));
  } catch (const ArgumentTypeError& e) {
    run.error = e;
  }
  return run;
}

// The first error of the signal passes: the passes read on (a registry error while reading is
// still the one reported), but fold nothing more, and the error is thrown once the rows are read.
struct PendingError {
  std::exception_ptr error;
  explicit operator bool() const { return static_cast<bool>(error); }
  void rethrow() const {
    if (error) std::rethrow_exception(error);
  }
};

// One event row of the window in its turn: a CRITICAL one marks its node adverse; a WARN or
// CRITICAL one counts as a fault of its node, observes its signal and joins its node's domains.
void take_event(detail::ReportState& state, const Row& row) {
  const std::string node_id = text_of(row["node_id"]);
  const std::string severity = common::to_upper_ascii(text_of(row["severity"]));
  if (severity == "CRITICAL") state.adverse_nodes.insert(node_id);
  if (severity != "WARN" && severity != "CRITICAL") return;
  const std::string event_type = text_of(row["event_type"]);
  state.node_faults[node_id] += 1;
  record_observation(state, "event:" + event_type + ":" + severity, node_id);
  for (const DomainPair& domain : state.domains(node_id)) {
    state.topology_groups[domain].add(node_id, severity, [&] {
      Json observation = Json::object();
      observation["node_id"] = node_id;
      observation["kind"] = "event";
      observation["signal"] = event_type;
      observation["severity"] = severity;
      observation["created_at"] = text_of(row["created_at"]);
      observation["summary"] = text_of(row["summary"]);
      return observation;
    });
  }
}

// The test-run pass: each run in its turn counts as a failed test of its node (WARN, FAIL),
// marks its node adverse (FAIL) and observes its checks' signals, with what repeats found once:
// a check entry's signal (at its first observation, so the signals keep their order) and
// whether a signal has seen a node of the history before (its set holds that node already).
class RunPass {
 public:
  RunPass(detail::ReportState& state, const detail::CheckTable& checks, PendingError& pending)
      : state_(state), checks_(checks), pending_(pending) {}

  void take(const TestRunSignals& run) {
    if (pending_) return;
    try {
      fold(run);
    } catch (...) {
      pending_.error = std::current_exception();
    }
  }

 private:
  static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

  void fold(const TestRunSignals& run) {
    const std::string& node_id = run.node_id;
    const bool warn = run.status == "WARN";
    const bool fail = run.status == "FAIL";
    if (fail) state_.adverse_nodes.insert(node_id);
    // The history's nodes come first in the failed-test counts, in the same order.
    const bool placed = run.node && *run.node < state_.node_failed_tests.size() &&
                        state_.node_failed_tests.at_place(*run.node).first == node_id;
    if (warn || fail) {
      (placed ? state_.node_failed_tests.at_place(*run.node).second : state_.node_failed_tests[node_id]) += 1;
    }
    if (run.error) throw *run.error;
    if (run.checks.empty()) return;
    const std::vector<DomainPair>& domains = domains_of(run);
    if (signal_places_.size() < checks_.entries.size()) signal_places_.resize(checks_.entries.size(), kNone);
    for (const std::uint32_t place : run.checks) {
      const MetricsReading::Check& entry = checks_.entries[place];
      std::size_t& signal_place = signal_places_[place];
      if (signal_place == kNone) signal_place = state_.signals.place(entry.signal);
      detail::SignalEntry& signal = state_.signals.at_place(signal_place).second;
      if (signal.signal.empty()) signal.signal = entry.signal;
      signal.observations += 1;
      if (run.node) {
        signal.nodes.insert(*run.node);
      } else {
        signal.nodes.insert_other(node_id);
      }
      for (const DomainPair& domain : domains) {
        state_.topology_groups[domain].add(node_id, entry.status.get_ref<const std::string&>(), [&] {
          Json observation = Json::object();
          observation["node_id"] = node_id;
          observation["kind"] = "check";
          observation["signal"] = entry.check;
          observation["severity"] = entry.status;
          observation["created_at"] = run.finished_at;
          observation["summary"] = entry.summary;
          return observation;
        });
      }
    }
  }

  // The run's node's domains, asked once per node of the history while the topology is memoised.
  const std::vector<DomainPair>& domains_of(const TestRunSignals& run) {
    if (!run.node || !state_.memoize_topology) return state_.domains(run.node_id);
    if (domains_.size() <= *run.node) domains_.resize(state_.nodes.size(), nullptr);
    const std::vector<DomainPair>*& domains = domains_[*run.node];
    if (domains == nullptr) domains = &state_.domains(run.node_id);
    return *domains;
  }

  detail::ReportState& state_;
  const detail::CheckTable& checks_;
  PendingError& pending_;
  std::vector<const std::vector<DomainPair>*> domains_;  // by node place, once asked
  std::vector<std::size_t> signal_places_;               // by check entry: its signal's place, once known
};

// The window's test runs in the order the statement gives them, each folded into the passes in
// its turn, their metrics read on up to `threads` threads (0: as many as this process may run
// at once, at most 4; 1: on this one).
void read_test_runs(const registry::Connection& connection, const std::string& cutoff, detail::ReportState& state,
                    detail::CheckTable& table, std::size_t threads, RunPass& pass) {
  if (threads == 0) threads = std::min<std::size_t>(common::usable_cores(), 4);
  const std::vector<NodeGroupTexts> groups = node_group_texts(state);
  const RunContext context{state.nodes, groups};
  GroupLayouts layouts;
  const auto take_run = [&](RunRow& row) { pass.take(take_test_run(state, table, layouts, context, row)); };
  if (threads <= 1) {
    // One row for all runs: its lists keep their room from run to run.
    RunRow kept;
    connection.each_row(kTestRunsSql, {cutoff}, [&](Row& row) {
      row.swap_values(kept.values);
      prepare_run(kept, context);
      take_run(kept);
      row.swap_values(kept.values);
    });
    return;
  }
  // The rows are prepared on threads of their own while this thread reads the rows and takes
  // each run in turn.
  common::OrderedWork<RunRow> readers(threads, 64, [&context](RunRow& row) { prepare_run(row, context); });
  connection.each_row(kTestRunsSql, {cutoff}, [&](Row& row) {
    row.swap_values(readers.next().values);  // the row gets values with room
    readers.filled(take_run);
  });
  readers.finish(take_run);
}

// The adverse nodes among each signal's nodes, once the adverse set is whole.
void mark_adverse_nodes(detail::ReportState& state) {
  std::vector<bool> adverse(state.nodes.size());
  for (std::size_t place = 0; place < adverse.size(); ++place) {
    adverse[place] = state.adverse_nodes.contains(state.nodes.at_place(place).first);
  }
  for (auto& entry : state.signals) {
    detail::SignalEntry& signal = entry.second;
    signal.nodes.for_each_place([&](std::size_t place) {
      if (adverse[place]) signal.adverse_nodes.insert(place);
    });
    for (const std::string& node_id : signal.nodes.others()) {
      if (state.adverse_nodes.contains(node_id)) signal.adverse_nodes.insert_other(node_id);
    }
  }
}

}  // namespace

int64_t window_days(const Json& value) { return days_of_json(value); }

int64_t window_days(const DaysValue& value) {
  if (const auto* i = std::get_if<int64_t>(&value)) return *i;
  if (const auto* b = std::get_if<bool>(&value)) return *b ? 1 : 0;
  return days_of_json(Json(std::get<double>(value)));
}

Json decode_json(const Json& text, const Json& fallback) {
  if (text.is_null()) return fallback;
  if (!text.is_string()) throw ArgumentTypeError(wrong_type_text("text", "a text or null", text));
  return decode_text(text.get_ref<const std::string&>(), fallback);
}

std::optional<common::TimePoint> parse_ts(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_string()) throw ArgumentTypeError(wrong_type_text("value", "a text or null", value));
  const auto& s = value.get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return common::parse_iso(s);
}

Json percentile(const Json& values, double pct) {
  if (!values.is_array()) throw ArgumentTypeError(wrong_type_text("values", "a list", values));
  if (values.empty()) return 0.0;
  std::vector<const Json*> sorted;
  sorted.reserve(values.size());
  for (const Json& v : values) {
    if (!v.is_number() && !v.is_boolean()) {
      throw ArgumentTypeError(wrong_type_text("value in values", "a number", v));
    }
    sorted.push_back(&v);
  }
  auto as_double = [](const Json* v) { return v->is_boolean() ? (v->get<bool>() ? 1.0 : 0.0) : v->get<double>(); };
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const Json* a, const Json* b) { return as_double(a) < as_double(b); });
  const double position = static_cast<double>(sorted.size() - 1) * pct;
  if (!std::isfinite(position)) {
    throw ArgumentValueError("pct " + common::float_repr(pct) + " gives no percentile position");
  }
  int64_t index = common::round_to_int(position);
  if (index < 0) index = 0;
  const auto last = static_cast<int64_t>(sorted.size()) - 1;
  if (index > last) index = last;
  const Json& chosen = *sorted[static_cast<size_t>(index)];
  if (chosen.is_number_float()) return common::round_half_even(chosen.get<double>(), 4);
  if (chosen.is_boolean()) return chosen.get<bool>() ? 1 : 0;
  return chosen;
}

std::vector<Json> check_signals(const Json& metrics) {
  if (!metrics.is_object()) throw ArgumentTypeError(wrong_type_text("metrics", "a map", metrics));
  std::vector<Json> entries;
  const Json* checks = member(metrics, "checks");
  if (checks == nullptr || !checks->is_array()) return entries;
  for (const Json& check : *checks) {
    if (!check.is_object()) continue;
    const Json* status_value = member(check, "status");
    const std::string status =
        common::to_upper_ascii(status_value != nullptr ? common::text_form(*status_value) : std::string());
    if (status != "WARN" && status != "FAIL") continue;
    const Json* name = member(check, "name");
    const Json* stage = member(check, "stage");
    const Json* summary = member(check, "summary");
    Json entry = Json::object();
    entry["signal"] = "check:" + (name != nullptr ? common::text_form(*name) : std::string("unknown")) + ":" + status;
    entry["check"] = name != nullptr ? *name : Json("unknown");
    entry["stage"] = stage != nullptr ? *stage : Json("");
    entry["status"] = status;
    entry["summary"] = summary != nullptr ? *summary : Json("");
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<std::pair<std::string, double>> iter_numeric_metrics(const Json& metrics) {
  if (!metrics.is_object()) throw ArgumentTypeError(wrong_type_text("metrics", "a map", metrics));
  std::vector<std::pair<std::string, double>> pairs;
  for (auto it = metrics.begin(); it != metrics.end(); ++it) {
    if (it.value().is_number()) pairs.emplace_back(it.key(), it.value().get<double>());
  }
  const Json* checks = member(metrics, "checks");
  if (checks == nullptr || !checks->is_array()) return pairs;
  for (const Json& check : *checks) {
    if (!check.is_object()) continue;
    const Json* name = member(check, "name");
    const std::string check_name = name != nullptr ? common::text_form(*name) : std::string("unknown");
    const Json* details = member(check, "details");
    if (details == nullptr || !details->is_object()) continue;
    const Json* nested = member(*details, "metrics");
    if (nested == nullptr || !nested->is_object()) continue;
    for (auto it = nested->begin(); it != nested->end(); ++it) {
      if (it.value().is_number()) pairs.emplace_back(check_name + "." + it.key(), it.value().get<double>());
    }
  }
  return pairs;
}

namespace detail {

std::unique_ptr<ReportState> collect(const registry::TrustRegistry& registry, const Json& config,
                                     const IntelligenceOptions& options, bool keep_node_maps) {
  const int64_t days = window_days(options.days);
  if (!config.is_object()) throw ArgumentTypeError(wrong_type_text("configuration", "a map at the top level", config));

  // Window.
  const common::TimePoint now = options.now ? options.now() : common::now_us();
  const int64_t effective = days > 1 ? days : 1;
  const int64_t now_micros = now.time_since_epoch().count();
  if (effective > (now_micros - kEarliestMicros) / kMicrosPerDay) {
    throw ArgumentValueError("days: a window of " + std::to_string(days) + " days reaches before year 1");
  }
  const std::string cutoff = common::iso_utc(now - std::chrono::microseconds(effective * kMicrosPerDay));

  auto state = std::make_unique<ReportState>(config);
  state->memoize_topology = options.memoize_topology;
  state->generated_at = common::iso_utc(now);
  state->days = days;

  // History: the nodes stream by (their stored maps, most of a node row, are kept only when
  // asked for), then the events and the test runs, each folded into the passes in its turn;
  // nothing of a row is kept but what the sections read. Node records: a later row with the
  // same id replaces the record (and its maps) in place. The first record that cannot be made
  // is reported once the events and recovery events have been read, and the first error of the
  // passes once every row has been read, as when all rows were fetched before any pass.
  const registry::Connection connection = registry.connect();
  std::exception_ptr node_error;
  connection.each_row(nodes_statement(connection), {}, [&](Row& row) {
    if (node_error) return;
    try {
      const std::string node_id = node_text(row, "node_id");
      Json record = node_record(row, config, node_id);
      const std::size_t place = state->nodes.place(node_id);
      state->nodes.at_place(place).second = std::move(record);
      if (keep_node_maps) {
        if (state->node_maps.size() <= place) state->node_maps.resize(place + 1);
        state->node_maps[place] = stored_maps(std::move(row));
      }
    } catch (...) {
      node_error = std::current_exception();
    }
  });
  for (const auto& entry : state->nodes) state->node_faults[entry.first] = 0;
  for (const auto& entry : state->nodes) state->node_failed_tests[entry.first] = 0;

  PendingError pending;
  connection.each_row(kEventsSql, {cutoff}, [&](const Row& row) {
    if (pending) return;
    try {
      take_event(*state, row);
    } catch (...) {
      pending.error = std::current_exception();
    }
  });
  static const std::set<std::string, std::less<>> kFinishedRecovery = {"completed", "succeeded", "verified"};
  connection.each_row(kRecoverySql, {cutoff}, [&](const Row& row) {
    const std::string status = common::to_lower_ascii(text_of(row["status"]));
    if (!kFinishedRecovery.contains(status)) state->adverse_nodes.insert(text_of(row["node_id"]));
  });
  if (node_error) std::rethrow_exception(node_error);
  for (const auto& [id, record] : state->nodes) {
    const std::string& status = record["status"].get_ref<const std::string&>();
    if (status == "quarantine" || status == "rma-pending") state->adverse_nodes.insert(id);
  }

  // The test runs stream by once: each run's metrics are decoded, read and dropped in turn.
  detail::CheckTable checks;
  RunPass pass(*state, checks, pending);
  read_test_runs(connection, cutoff, *state, checks, options.reading_threads, pass);
  pending.rethrow();
  mark_adverse_nodes(*state);
  return state;
}

}  // namespace detail

Json build_fleet_intelligence_report(const registry::TrustRegistry& registry, const Json& config,
                                     const IntelligenceOptions& options) {
  std::unique_ptr<detail::ReportState> state = detail::collect(registry, config, options, false);
  detail::compute_topology_incidents(*state);
  detail::compute_lemon_candidates(*state);
  detail::compute_signal_calibration(*state);
  detail::compute_profile_baselines(*state);
  detail::compute_cohort_outliers(*state);

  Json result = Json::object();
  result["window_days"] = state->days;
  result["generated_at"] = state->generated_at;
  Json summary = Json::object();
  summary["nodes"] = state->nodes.size();
  summary["adverse_nodes"] = state->adverse_nodes.size();
  summary["topology_incidents"] = state->incidents.size();
  summary["lemon_candidates"] = state->lemons.size();
  summary["learned_signals"] = state->signal_rows.size();
  summary["profile_baselines"] = state->baselines.size();
  result["summary"] = std::move(summary);
  result["topology_incidents"] = std::move(state->incidents);
  result["lemon_candidates"] = std::move(state->lemons);
  result["signal_calibration"] = std::move(state->signal_rows);
  result["profile_baselines"] = std::move(state->baselines);
  result["cohort_outliers"] = std::move(state->cohorts);
  return result;
}

}  // namespace corvane::fleet
