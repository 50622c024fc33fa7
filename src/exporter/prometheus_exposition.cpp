#include "exporter/prometheus_exposition.hpp"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "common/json_member.hpp"
#include "common/json_value.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "registry/registry.hpp"

namespace corvane::exporter {

using common::Json;

namespace {

// Sample values of the check status words; any other word counts as a skip.
const std::unordered_map<std::string, double> kStatusValue = {
    {"PASS", 1.0}, {"WARN", 0.5}, {"FAIL", 0.0}, {"SKIP", -1.0}};
constexpr double kUnknownStatusValue = -1.0;

// The only check metrics that are exported, by exact name.
const std::unordered_set<std::string> kAllowedCheckMetrics = {"matmul_tflops_min",
                                                              "matmul_tflops_mean",
                                                              "matmul_tflops_max",
                                                              "short_training_step_ms_min",
                                                              "short_training_step_ms_mean",
                                                              "short_training_step_ms_max",
                                                              "bandwidth_gb_s",
                                                              "p2p_bandwidth_gb_s",
                                                              "nccl_allreduce_gb_s",
                                                              "disk_write_mb_s",
                                                              "disk_read_mb_s",
                                                              "memory_bandwidth_gb_s"};

struct Family {
  const char* name;
  const char* help;
};

constexpr Family kTrustScore{"corvane_node_trust_score", "Per-node trust score (0.0 = no trust, 1.0 = full trust)."};
constexpr Family kFaults{"corvane_node_faults_total", "Cumulative faults attributed to the node."};
constexpr Family kTestRuns{"corvane_node_test_runs_total", "Total qualification test runs recorded for the node."};
constexpr Family kJobRuns{"corvane_node_job_runs_total", "Total monitored training job runs that touched the node."};
constexpr Family kNodeStatus{"corvane_node_status", "Node lifecycle state encoded as a label; value is always 1."};
constexpr Family kCheckStatus{"corvane_check_status", "Latest check result. 1=PASS, 0.5=WARN, 0=FAIL, -1=SKIP."};
constexpr Family kCheckMetric{"corvane_check_metric", "Numeric metrics emitted by the latest check run on each node."};
constexpr Family kAdverseRate{"corvane_fleet_adverse_node_rate",
                              "Fraction of fleet currently in suspect/quarantine/rma state."};
constexpr Family kRecoveryEvents{"corvane_recovery_events_total",
                                 "Recovery events recorded, partitioned by terminal status."};
constexpr Family kSimulatedRecoveryEvents{
    "corvane_recovery_simulated_events_total",
    "Simulated recovery events recorded (nothing drained or restarted), partitioned by status; not in "
    "corvane_recovery_events_total or the downtime figures."};
constexpr Family kDowntimeSum{"corvane_recovery_downtime_seconds_sum",
                              "Sum of recovery downtime in seconds across all live (not simulated) events."};
constexpr Family kDowntimeCount{"corvane_recovery_downtime_seconds_count",
                                "Number of live recovery events contributing to the downtime sum."};
constexpr Family kMonitoringEvents{
    "corvane_monitoring_events_total",
    "Runtime monitoring events recorded per node, partitioned by event_type and severity."};

// The fleet families with their summary keys, in output order.
struct FleetFamily {
  Family family;
  const char* key;
};
const FleetFamily kFleetFamilies[] = {
    {{"corvane_fleet_total_nodes", "Total nodes in the registry."}, "total_nodes"},
    {{"corvane_fleet_ok_nodes", "Nodes currently in 'ok' status."}, "ok_nodes"},
    {{"corvane_fleet_suspect_nodes", "Nodes currently in 'suspect' status."}, "suspect_nodes"},
    {{"corvane_fleet_quarantine_nodes", "Nodes currently in 'quarantine' status."}, "quarantine_nodes"},
    {{"corvane_fleet_rma_nodes", "Nodes pending RMA replacement."}, "rma_nodes"},
    {{"corvane_fleet_average_trust_score", "Mean trust score across all nodes."}, "average_trust_score"},
};

[[noreturn]] void wrong_kind(const std::string& what, const std::string& expected, const Json& found) {
  throw RenderError(common::wrong_type_text(what, expected, found));
}

// Python truthiness: null, false, 0, 0.0, "", [] and {} are empty.
bool is_empty(const Json& value) { return !common::is_truthy(value); }

// The value of `key`, or null when `map` lacks it (absent and null read alike here).
const Json& get(const Json& map, const char* key) { return common::member_or_null(map, key); }

// A value read as a number: integers and reals directly, booleans as 1 and 0, text holding a
// decimal number (blanks around it allowed) parsed; anything else fails the render.
double number(const Json& value, const std::string& what) {
  switch (value.type()) {
    case Json::value_t::number_integer:
      return static_cast<double>(value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return static_cast<double>(value.get<uint64_t>());
    case Json::value_t::number_float:
      return value.get<double>();
    case Json::value_t::boolean:
      return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::string: {
      if (auto parsed = common::parse_real(value.get_ref<const std::string&>(), true)) return *parsed;
      break;
    }
    default:
      break;
  }
  wrong_kind(what, "a number", value);
}

// (key, empty -> 0) read as a number.
double number_or_zero(const Json& map, const char* key, const std::string& what) {
  const Json& value = get(map, key);
  return is_empty(value) ? 0.0 : number(value, what);
}

// A label value taken as stored: `fallback` when the key is absent, otherwise it must be text.
std::string stored_text(const Json& row, const char* key, const char* fallback, const std::string& where) {
  auto it = row.find(key);
  if (it == row.end()) return fallback;
  if (!it->is_string()) wrong_kind(std::string(key) + where, "text", *it);
  return it->get<std::string>();
}

// (key, default "") in text form; "unknown" when that text is empty.
std::string name_or_unknown(const Json& check, const char* key) {
  auto it = check.find(key);
  std::string text = it == check.end() ? std::string() : common::text_form(*it);
  return text.empty() ? "unknown" : text;
}

std::string join_lines(const std::vector<std::string>& lines) {
  size_t size = 0;
  for (const auto& line : lines) size += line.size() + 1;
  std::string out;
  out.reserve(size);
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
  return out;
}

// ---- Reading the aggregate rows ----

using registry::Row;
using registry::SqlValue;

std::string column_text(const Row& row, const char* column, const char* fallback) {
  const SqlValue& value = row[column];
  if (const auto* text = std::get_if<std::string>(&value)) return text->empty() ? fallback : *text;
  if (const auto* integer = std::get_if<int64_t>(&value)) return *integer == 0 ? fallback : std::to_string(*integer);
  if (const auto* real = std::get_if<double>(&value)) return *real == 0.0 ? fallback : common::float_repr(*real);
  return fallback;
}

int64_t column_count(const Row& row, const char* column) {
  const SqlValue& value = row[column];
  if (const auto* integer = std::get_if<int64_t>(&value)) return *integer;
  if (const auto* real = std::get_if<double>(&value)) {
    if (!std::isfinite(*real) || std::fabs(*real) >= 9.2e18) {
      throw RenderError(std::string("invalid ") + column + " in an aggregate row: " + common::float_repr(*real));
    }
    return static_cast<int64_t>(std::trunc(*real));
  }
  if (const auto* text = std::get_if<std::string>(&value)) {
    if (auto parsed = common::parse_int(*text)) return *parsed;
    throw RenderError(std::string("invalid ") + column + " in an aggregate row: '" + common::first_chars(*text, 40) +
                      "' is not an integer");
  }
  return 0;
}

double column_real(const Row& row, const char* column) {
  const SqlValue& value = row[column];
  if (const auto* integer = std::get_if<int64_t>(&value)) return static_cast<double>(*integer);
  if (const auto* real = std::get_if<double>(&value)) return *real;
  if (const auto* text = std::get_if<std::string>(&value)) {
    if (auto parsed = common::parse_real(*text, true)) return *parsed;
    throw RenderError(std::string("invalid ") + column + " in an aggregate row: '" + common::first_chars(*text, 40) +
                      "' is not a number");
  }
  return 0.0;
}

// Rows of a constant statement (else of `fallback` on the same connection), or nullopt when the
// connection or the statements fail.
std::optional<std::vector<Row>> fetch(const MetricsSource& source, const char* statement,
                                      const char* fallback = nullptr) {
  std::optional<registry::Connection> connection;
  try {
    connection.emplace(source.connect());
  } catch (...) {
    return std::nullopt;
  }
  try {
    return connection->execute(statement).fetchall();
  } catch (...) {
  }
  if (fallback == nullptr) return std::nullopt;
  try {
    return connection->execute(fallback).fetchall();
  } catch (...) {
    return std::nullopt;
  }
}

// Wraps a reader of aggregate rows so that a missing column names itself as a render error.
template <typename F>
auto reading_rows(F&& body) {
  try {
    return body();
  } catch (const registry::RegistryError& e) {
    throw RenderError(std::string("unreadable aggregate row: ") + e.what());
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Primitives

namespace detail {

std::string escape_label(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string labels(const LabelSet& pairs) {
  std::string out;
  bool any = false;
  for (const auto& [name, value] : pairs) {
    if (name.empty()) continue;
    out += any ? ',' : '{';
    any = true;
    out += name;
    out += "=\"";
    out += escape_label(value);
    out += '"';
  }
  if (any) out += '}';
  return out;
}

std::string format_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  if (value == std::trunc(value)) {
    if (value == 0.0) return "0";  // negative zero included
    return common::format_fixed(value, 0);
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.6g", value);
  return buffer;
}

void emit(std::vector<std::string>& lines, std::string_view name, std::string_view help_text,
          std::string_view metric_type, const std::vector<Sample>& samples) {
  if (samples.empty()) return;
  lines.push_back("# HELP " + std::string(name) + " " + std::string(help_text));
  lines.push_back("# TYPE " + std::string(name) + " " + std::string(metric_type));
  for (const Sample& sample : samples) {
    std::string line(name);
    line += labels(sample.labels);
    line += ' ';
    line += format_number(sample.value);
    lines.push_back(std::move(line));
  }
}

// ---------------------------------------------------------------------------------------
// Aggregates

namespace {

// The aggregates; `complete` is cleared when database trouble left one empty.
FindingsCounts read_findings(const MetricsSource& source, bool& complete) {
  FindingsCounts out;
  auto rows = fetch(source, kFindingsStatement);
  if (!rows) {
    complete = false;
    return out;
  }
  std::map<FindingKey, size_t> index;
  reading_rows([&] {
    for (const Row& row : *rows) {
      FindingKey key{column_text(row, "node_id", ""), column_text(row, "event_type", ""),
                     column_text(row, "severity", "")};
      const int64_t n = column_count(row, "n");
      auto [it, added] = index.try_emplace(key, out.entries.size());
      if (added) {
        out.entries.emplace_back(std::move(key), n);
      } else {
        out.entries[it->second].second += n;
      }
    }
    return 0;
  });
  return out;
}

}  // namespace

const std::string& recovery_kind_statement() {
  static const std::string kStatement = std::string("SELECT status, ") + registry::kSimulatedRecoverySql +
                                        " AS simulated, COUNT(*) AS n, COALESCE(SUM(downtime_seconds), 0.0) AS dt "
                                        "FROM recovery_events GROUP BY status, simulated";
  return kStatement;
}

namespace {

RecoverySummary read_recovery(const MetricsSource& source, bool& complete) {
  RecoverySummary out;
  auto rows = fetch(source, recovery_kind_statement().c_str(), kRecoveryStatement);
  if (!rows) {
    complete = false;
    return out;
  }
  std::map<std::string, size_t> live_index, simulated_index;
  reading_rows([&] {
    for (const Row& row : *rows) {
      std::string status = column_text(row, "status", "unknown");
      const int64_t n = column_count(row, "n");
      const bool simulated = row.has("simulated") && column_count(row, "simulated") != 0;
      auto& counts = simulated ? out.simulated_counts : out.counts;
      auto& index = simulated ? simulated_index : live_index;
      auto [it, added] = index.try_emplace(status, counts.size());
      if (added) {
        counts.emplace_back(std::move(status), n);
      } else {
        counts[it->second].second += n;
      }
      if (simulated) continue;
      out.total_downtime += column_real(row, "dt");
      out.total_count += n;
    }
    return 0;
  });
  return out;
}

// ---- The findings counted from what was added since the last rendering ----

// The findings statement with the table's row count and highest id read in the same statement,
// and the same for the rows above a kept id (?1), with the highest id at or below it.
constexpr const char* kCountedFindingsStatement =
    "SELECT 0 AS kind, node_id, event_type, severity, COUNT(*) AS n, MAX(id) AS last FROM events "
    "GROUP BY node_id, event_type, severity "
    "UNION ALL SELECT 1, NULL, NULL, NULL, COUNT(*), MAX(id) FROM events";
constexpr const char* kAddedFindingsStatement =
    "SELECT 0 AS kind, node_id, event_type, severity, COUNT(*) AS n, MAX(id) AS last FROM events WHERE id > ?1 "
    "GROUP BY node_id, event_type, severity "
    "UNION ALL SELECT 1, NULL, NULL, NULL, (SELECT COUNT(*) FROM events), (SELECT MAX(id) FROM events WHERE id <= ?1)";

int64_t id_or_zero(const Row& row, const char* column) {
  const auto* id = std::get_if<int64_t>(&row[column]);
  return id != nullptr ? *id : 0;
}

// The text of a group column, or nullopt when it is not text.
const std::string* group_text(const Row& row, const char* column) { return std::get_if<std::string>(&row[column]); }

// Folds grouped rows (kind 0) into `counts`; false when a key is not all text, or (when
// `ordered`) the keys do not come in ascending order. The totals row (kind 1) goes to `totals`.
bool fold_groups(const std::vector<Row>& rows, bool ordered, std::map<FindingKey, int64_t>& counts, int64_t& added_rows,
                 int64_t& highest, const Row*& totals) {
  const FindingKey* previous = nullptr;
  for (const Row& row : rows) {
    if (id_or_zero(row, "kind") == 1) {
      totals = &row;
      continue;
    }
    const std::string* node = group_text(row, "node_id");
    const std::string* type = group_text(row, "event_type");
    const std::string* severity = group_text(row, "severity");
    if (node == nullptr || type == nullptr || severity == nullptr) return false;
    FindingKey key{*node, *type, *severity};
    if (ordered && previous != nullptr && !(*previous < key)) return false;
    const int64_t n = column_count(row, "n");
    added_rows += n;
    highest = std::max(highest, id_or_zero(row, "last"));
    auto [it, added] = counts.try_emplace(std::move(key), 0);
    it->second += n;
    previous = &it->first;
  }
  return totals != nullptr;
}

}  // namespace

// The findings counts of the last rendering, kept when every key was text: they are the rows of
// the findings statement in its order (which groups in ascending key order). Events are only
// ever added to the registry, never changed, so the next rendering counts the rows above the
// highest id seen; the table's row count and the highest id at or below the kept one tell when
// rows were removed (or an id was reused), and everything is counted again.
struct KeptFindings {
  bool valid = false;
  int64_t rows = 0, last = 0;
  std::map<FindingKey, int64_t> counts;
  std::string text;  // the family's text for `counts`, when not empty
};

// Brings `kept` up to the events table: true when its counts stand for the table (and were
// changed when `changed`), false when they cannot be kept (the caller counts with the findings
// statement). Throws RenderError for a row that does not read.
bool count_findings(const MetricsSource& source, KeptFindings& kept, bool& changed) {
  changed = true;
  if (kept.valid) {
    kept.valid = false;
    std::optional<std::vector<Row>> rows;
    try {
      rows = source.connect().execute(kAddedFindingsStatement, {SqlValue(kept.last)}).fetchall();
    } catch (...) {
    }
    if (rows) {
      std::map<FindingKey, int64_t> added_counts;
      int64_t added = 0, highest = kept.last;
      const Row* totals = nullptr;
      const bool read = reading_rows([&] { return fold_groups(*rows, false, added_counts, added, highest, totals); });
      if (read && column_count(*totals, "n") == kept.rows + added && id_or_zero(*totals, "last") == kept.last) {
        for (auto& [key, n] : added_counts) kept.counts[key] += n;
        kept.rows += added;
        kept.last = highest;
        kept.valid = true;
        changed = added != 0;
        return true;
      }
    }
  }
  // Counted whole; kept when the keys allow it.
  kept.counts.clear();
  kept.text.clear();
  std::optional<std::vector<Row>> rows;
  try {
    rows = source.connect().execute(kCountedFindingsStatement).fetchall();
  } catch (...) {
  }
  if (!rows) return false;
  int64_t added = 0, highest = 0;
  const Row* totals = nullptr;
  const bool read = reading_rows([&] { return fold_groups(*rows, true, kept.counts, added, highest, totals); });
  if (!read || column_count(*totals, "n") != added) {
    kept.counts.clear();
    return false;
  }
  kept.rows = added;
  kept.last = id_or_zero(*totals, "last");
  kept.valid = true;
  return true;
}

FindingsCounts findings_aggregates(const MetricsSource& source) {
  bool complete = true;
  return read_findings(source, complete);
}

RecoverySummary recovery_aggregates(const MetricsSource& source) {
  bool complete = true;
  return read_recovery(source, complete);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Rendering

namespace {

// The check pass of one node (step 7): `on_status(check, stage, value)` once per check and
// `on_metric(check, metric, value)` once per exported metric, in order; RenderError for a value
// of the wrong kind.
template <typename OnStatus, typename OnMetric>
void walk_checks(const Json& latest, const std::string& node_id, OnStatus&& on_status, OnMetric&& on_metric) {
  const auto where = [&](const char* key) { return std::string(key) + " of node '" + node_id + "'"; };
  if (is_empty(latest)) return;
  if (!latest.is_object()) wrong_kind(where("latest_metrics"), "a map", latest);
  const Json& checks = get(latest, "checks");
  if (is_empty(checks)) return;
  if (!checks.is_array()) wrong_kind(where("latest_metrics.checks"), "a list of maps", checks);
  for (const Json& check : checks) {
    if (!check.is_object()) wrong_kind("a check" + where(""), "a map", check);
  }
  for (const Json& check : checks) {
    const std::string name = name_or_unknown(check, "name");
    const std::string stage = name_or_unknown(check, "stage");
    auto status_it = check.find("status");
    const std::string status =
        common::to_upper_ascii(status_it == check.end() ? std::string() : common::text_form(*status_it));
    auto value_it = kStatusValue.find(status);
    on_status(name, stage, value_it == kStatusValue.end() ? kUnknownStatusValue : value_it->second);

    const Json& details = get(check, "details");
    if (is_empty(details) || !details.is_object()) continue;
    const Json& metrics = get(details, "metrics");
    if (!metrics.is_object()) continue;
    for (auto it = metrics.begin(); it != metrics.end(); ++it) {
      if (!kAllowedCheckMetrics.contains(it.key())) continue;
      if (!it->is_number()) continue;  // booleans and numeric text are not metrics
      on_metric(name, it.key(), it->get<double>());
    }
  }
}

// The configuration's label values (step 4).
struct ConfigLabels {
  std::string scheduler;
  std::string cluster_name;
};

ConfigLabels config_labels(const Json& config) {
  ConfigLabels out;
  if (is_empty(config)) return out;
  auto it = config.find("cluster");
  if (it == config.end()) return out;
  if (!it->is_object()) wrong_kind("configuration key cluster", "a map", *it);
  const Json& value_scheduler = get(*it, "scheduler");
  const Json& value_name = get(*it, "name");
  if (!is_empty(value_scheduler)) out.scheduler = common::text_form(value_scheduler);
  if (!is_empty(value_name)) out.cluster_name = common::text_form(value_name);
  return out;
}

// ---- Writing samples straight into the text (the streamed node families) ----

using Label = std::pair<std::string_view, std::string_view>;

void append_escaped(std::string& out, std::string_view value) {
  if (value.find_first_of("\\\"\n") == std::string_view::npos) {
    out += value;
    return;
  }
  out += detail::escape_label(value);
}

// One sample line, as emit writes it.
void append_sample(std::string& out, std::string_view name, std::initializer_list<Label> labels, double value) {
  out += name;
  char separator = '{';
  for (const auto& [label, text] : labels) {
    out += separator;
    separator = ',';
    out += label;
    out += "=\"";
    append_escaped(out, text);
    out += '"';
  }
  if (separator == ',') out += '}';
  out += ' ';
  out += detail::format_number(value);
  out += '\n';
}

// A family's HELP and TYPE lines and its sample lines; nothing without samples.
void append_family(std::string& out, const Family& family, const char* type, const std::string& samples) {
  if (samples.empty()) return;
  out += "# HELP ";
  out += family.name;
  out += ' ';
  out += family.help;
  out += "\n# TYPE ";
  out += family.name;
  out += ' ';
  out += type;
  out += '\n';
  out += samples;
}

// The node families in output order, with their types.
constexpr size_t kNodeFamilyCount = 7;
struct NodeFamilyType {
  const Family* family;
  const char* type;
};
constexpr NodeFamilyType kNodeFamilyTypes[kNodeFamilyCount] = {
    {&kTrustScore, "gauge"}, {&kFaults, "counter"},    {&kTestRuns, "counter"}, {&kJobRuns, "counter"},
    {&kNodeStatus, "gauge"}, {&kCheckStatus, "gauge"}, {&kCheckMetric, "gauge"}};

// What a render produced: the text, and whether the aggregates were read without trouble.
struct Rendering {
  std::string text;
  bool complete = true;
};

// The node families (1 to 7): each node's samples appended to one text per family as the
// nodes come, the families joined in order at the end.
class NodeFamilies {
 public:
  // What families 1 to 5 show of a node.
  struct Node {
    std::string_view id, gpu_type, provider, status;
    double trust_score = 0.0, faults = 0.0, test_runs = 0.0, job_runs = 0.0;
  };

  NodeFamilies(std::string_view scheduler, std::string_view cluster) : scheduler_(scheduler), cluster_(cluster) {}

  void add(const Node& node) {
    append_sample(trust_, kTrustScore.name,
                  {{"node_id", node.id},
                   {"gpu_type", node.gpu_type},
                   {"provider", node.provider},
                   {"scheduler", scheduler_},
                   {"cluster", cluster_},
                   {"status", node.status}},
                  node.trust_score);
    append_sample(faults_, kFaults.name,
                  {{"node_id", node.id},
                   {"gpu_type", node.gpu_type},
                   {"provider", node.provider},
                   {"scheduler", scheduler_},
                   {"cluster", cluster_}},
                  node.faults);
    append_sample(tests_, kTestRuns.name, {{"node_id", node.id}}, node.test_runs);
    append_sample(jobs_, kJobRuns.name, {{"node_id", node.id}}, node.job_runs);
    append_sample(statuses_, kNodeStatus.name, {{"node_id", node.id}, {"status", node.status}}, 1.0);
  }

  // The check pass of one node (families 6 and 7); RenderError for a value of the wrong kind.
  void add_checks(const std::string& id, const Json& latest) {
    walk_checks(
        latest, id,
        [&](const std::string& check, const std::string& stage, double value) {
          append_sample(check_statuses_, kCheckStatus.name, {{"node_id", id}, {"check", check}, {"stage", stage}},
                        value);
        },
        [&](const std::string& check, const std::string& metric, double value) {
          append_sample(check_metrics_, kCheckMetric.name, {{"node_id", id}, {"check", check}, {"metric", metric}},
                        value);
        });
  }

  // The seven families' sample texts, in output order.
  std::array<const std::string*, kNodeFamilyCount> samples() const {
    return {&trust_, &faults_, &tests_, &jobs_, &statuses_, &check_statuses_, &check_metrics_};
  }

  std::string text() const {
    std::string out;
    out.reserve(trust_.size() + faults_.size() + tests_.size() + jobs_.size() + statuses_.size() +
                check_statuses_.size() + check_metrics_.size() + 1024);
    append_family(out, kTrustScore, "gauge", trust_);
    append_family(out, kFaults, "counter", faults_);
    append_family(out, kTestRuns, "counter", tests_);
    append_family(out, kJobRuns, "counter", jobs_);
    append_family(out, kNodeStatus, "gauge", statuses_);
    append_family(out, kCheckStatus, "gauge", check_statuses_);
    append_family(out, kCheckMetric, "gauge", check_metrics_);
    return out;
  }

 private:
  std::string_view scheduler_, cluster_;
  std::string trust_, faults_, tests_, jobs_, statuses_, check_statuses_, check_metrics_;
};

// Families 1 to 7 from a source that hands its rows over one at a time; nullopt when it cannot.
// The rows come from the registry's records, so only the check pass can meet a value of the
// wrong kind; the first such error is kept for the caller, who throws it once the fleet
// summary and the configuration have had their say, as the step order has it.
std::optional<std::string> streamed_node_families(const MetricsSource& source, const ConfigLabels* labels,
                                                  std::optional<RenderError>& check_error) {
  NodeFamilies families(labels != nullptr ? labels->scheduler : std::string_view(),
                        labels != nullptr ? labels->cluster_name : std::string_view());
  const bool visited = source.visit_nodes([&](registry::NodeRow& row) {
    const registry::NodeRecord& node = row.node;
    families.add({node.node_id, node.gpu_type, node.provider, node.status, node.trust_score,
                  static_cast<double>(node.total_faults), static_cast<double>(node.total_test_runs),
                  static_cast<double>(node.total_job_runs)});
    if (check_error) return;  // the render fails anyway: only the rows' own errors still count
    Json latest = Json::object();
    if (!row.latest_metrics_json.empty()) {
      if (auto parsed = common::try_parse_json(row.latest_metrics_json)) latest = std::move(*parsed);
    }
    try {
      families.add_checks(node.node_id, latest);
    } catch (const RenderError& e) {
      check_error = e;
    }
  });
  if (!visited) return std::nullopt;
  return families.text();
}

// The node rows of list_nodes read into typed values, one key at a time over all rows (labels,
// then each count), so that the first value of the wrong kind in that order fails the render.
struct ListedNode {
  std::string id, gpu_type, provider, status;
  double trust_score = 0.0, faults = 0.0, test_runs = 0.0, job_runs = 0.0;
};

std::vector<ListedNode> listed_nodes(const Json& nodes) {
  std::vector<ListedNode> out(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const Json& row = nodes[i];
    ListedNode& l = out[i];
    l.id = stored_text(row, "node_id", "", " of a node row");
    const std::string where = " of node '" + l.id + "'";
    l.gpu_type = stored_text(row, "gpu_type", "UNKNOWN", where);
    const Json& provider = get(row, "provider");
    if (!is_empty(provider)) {
      if (!provider.is_string()) wrong_kind("provider" + where, "text", provider);
      l.provider = provider.get<std::string>();
    }
    l.status = stored_text(row, "status", "ok", where);
  }
  const std::pair<const char*, double ListedNode::*> counts[] = {{"trust_score", &ListedNode::trust_score},
                                                                 {"total_faults", &ListedNode::faults},
                                                                 {"total_test_runs", &ListedNode::test_runs},
                                                                 {"total_job_runs", &ListedNode::job_runs}};
  for (const auto& [key, field] : counts) {
    for (size_t i = 0; i < nodes.size(); ++i) {
      out[i].*field = number_or_zero(nodes[i], key, std::string(key) + " of node '" + out[i].id + "'");
    }
  }
  return out;
}

// Families 1 to 7 from the node rows of list_nodes (any source).
std::string listed_node_families(const Json& nodes, const ConfigLabels& config) {
  const std::vector<ListedNode> listed = listed_nodes(nodes);
  NodeFamilies families(config.scheduler, config.cluster_name);
  for (const ListedNode& l : listed) {
    families.add({l.id, l.gpu_type, l.provider, l.status, l.trust_score, l.faults, l.test_runs, l.job_runs});
  }
  for (size_t i = 0; i < listed.size(); ++i) families.add_checks(listed[i].id, get(nodes[i], "latest_metrics"));
  return families.text();
}

// Families 8 to 18.
// Families 8 to 18; the findings counted from what was added since `kept` when given.
std::string fleet_and_history_families(const MetricsSource& source, const Json& summary, bool& complete,
                                       detail::KeptFindings* kept = nullptr) {
  using detail::emit;
  using detail::Sample;
  std::vector<std::string> lines;
  std::vector<Sample> samples;

  // Fleet families: always one sample each.
  for (const FleetFamily& fleet : kFleetFamilies) {
    const double value = number_or_zero(summary, fleet.key, std::string("fleet summary ") + fleet.key);
    emit(lines, fleet.family.name, fleet.family.help, "gauge", {Sample{{}, value}});
  }

  const double total = number_or_zero(summary, "total_nodes", "fleet summary total_nodes");
  if (total > 0) {
    const double adverse = number_or_zero(summary, "suspect_nodes", "fleet summary suspect_nodes") +
                           number_or_zero(summary, "quarantine_nodes", "fleet summary quarantine_nodes") +
                           number_or_zero(summary, "rma_nodes", "fleet summary rma_nodes");
    emit(lines, kAdverseRate.name, kAdverseRate.help, "gauge", {Sample{{}, adverse / total}});
  }

  const detail::RecoverySummary recovery = detail::read_recovery(source, complete);
  for (const auto& [status, count] : recovery.counts) {
    samples.push_back({{{"status", status}}, static_cast<double>(count)});
  }
  emit(lines, kRecoveryEvents.name, kRecoveryEvents.help, "counter", samples);
  samples.clear();
  for (const auto& [status, count] : recovery.simulated_counts) {
    samples.push_back({{{"status", status}}, static_cast<double>(count)});
  }
  emit(lines, kSimulatedRecoveryEvents.name, kSimulatedRecoveryEvents.help, "counter", samples);
  if (recovery.total_count > 0) {
    emit(lines, kDowntimeSum.name, kDowntimeSum.help, "gauge", {Sample{{}, recovery.total_downtime}});
    emit(lines, kDowntimeCount.name, kDowntimeCount.help, "gauge",
         {Sample{{}, static_cast<double>(recovery.total_count)}});
  }

  bool changed = true;
  if (kept != nullptr && detail::count_findings(source, *kept, changed)) {
    if (changed || kept->text.empty()) {
      std::string samples_text;
      for (const auto& [key, count] : kept->counts) {
        const auto& [node_id, event_type, severity] = key;
        append_sample(samples_text, kMonitoringEvents.name,
                      {{"node_id", node_id}, {"event_type", event_type}, {"severity", severity}},
                      static_cast<double>(count));
      }
      kept->text.clear();
      append_family(kept->text, kMonitoringEvents, "counter", samples_text);
    }
    return join_lines(lines) + kept->text;
  }
  const detail::FindingsCounts findings = detail::read_findings(source, complete);
  samples.clear();
  for (const auto& [key, count] : findings.entries) {
    const auto& [node_id, event_type, severity] = key;
    samples.push_back(
        {{{"node_id", node_id}, {"event_type", event_type}, {"severity", severity}}, static_cast<double>(count)});
  }
  emit(lines, kMonitoringEvents.name, kMonitoringEvents.help, "counter", samples);
  return join_lines(lines);
}

Json checked_summary(const MetricsSource& source) {
  Json summary = source.fleet_summary();
  if (is_empty(summary)) summary = Json::object();
  if (!summary.is_object()) wrong_kind("fleet summary", "a map", summary);
  return summary;
}

Rendering render(const MetricsSource& source, const Json& config) {
  if (!config.is_null() && !config.is_object()) {
    wrong_kind("configuration", "a map at the top level", config);
  }
  Rendering out;

  // A source that hands its rows over one at a time: read the configuration first (its error
  // waits for its turn), then one walk over the rows.
  std::optional<ConfigLabels> early_labels;
  std::optional<RenderError> config_error;
  try {
    early_labels = config_labels(config);
  } catch (const RenderError& e) {
    config_error = e;
  }
  std::optional<RenderError> check_error;
  if (auto streamed = streamed_node_families(source, early_labels ? &*early_labels : nullptr, check_error)) {
    const Json summary = checked_summary(source);
    if (config_error) throw *config_error;
    if (check_error) throw *check_error;
    out.text = std::move(*streamed);
    out.text += fleet_and_history_families(source, summary, out.complete);
    return out;
  }

  Json nodes = source.list_nodes();
  if (is_empty(nodes)) nodes = Json::array();
  if (!nodes.is_array()) wrong_kind("node rows", "a list of maps", nodes);
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].is_object()) wrong_kind("node row " + std::to_string(i + 1), "a map", nodes[i]);
  }
  const Json summary = checked_summary(source);
  if (config_error) throw *config_error;
  out.text = listed_node_families(nodes, *early_labels);
  out.text += fleet_and_history_families(source, summary, out.complete);
  return out;
}

// ---- Rendering only what changed (the scrapes of a registry) ----

// One node's samples of the seven node families, kept between renderings with what they were
// made from: the row's values exactly, its stored latest metrics by size and fingerprint.
struct NodePart {
  std::string id, gpu_type, provider, status;
  double trust_score = 0.0;
  int64_t faults = 0, test_runs = 0, job_runs = 0;
  size_t metrics_size = 0;
  uint64_t metrics_fingerprint[2] = {0, 0};
  std::string text;                               // the seven families' samples, one after the other
  std::array<uint32_t, kNodeFamilyCount> ends{};  // where each family's samples end in `text`
};

// A stored text's fingerprint, 128 bits: four lanes of multiply-rotate rounds over 8-byte words
// (fast enough to run over every stored text at every rendering), mixed down two ways.
constexpr uint64_t kPrime1 = 0x9e3779b185ebca87ULL, kPrime2 = 0xc2b2ae3d27d4eb4fULL, kPrime3 = 0x165667b19e3779f9ULL,
                   kPrime4 = 0x85ebca77c2b2ae63ULL;

uint64_t rotate(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
uint64_t round_lane(uint64_t lane, uint64_t word) { return rotate(lane + word * kPrime2, 31) * kPrime1; }
uint64_t avalanche(uint64_t h) {
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  return h ^ (h >> 32);
}
uint64_t word_at(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

void fingerprint(std::string_view text, uint64_t (&out)[2]) {
  const char* p = text.data();
  const char* const end = p + text.size();
  uint64_t lanes[4] = {kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1};
  for (; end - p >= 32; p += 32) {
    for (int i = 0; i < 4; ++i) lanes[i] = round_lane(lanes[i], word_at(p + 8 * i));
  }
  for (int i = 0; end - p >= 8; p += 8, ++i) lanes[i % 4] = round_lane(lanes[i % 4], word_at(p));
  uint64_t last = 0;
  std::memcpy(&last, p, static_cast<size_t>(end - p));
  lanes[3] = round_lane(lanes[3], last ^ (static_cast<uint64_t>(end - p) << 56));
  const uint64_t size = text.size();
  out[0] = avalanche(rotate(lanes[0], 1) + rotate(lanes[1], 7) + rotate(lanes[2], 12) + rotate(lanes[3], 18) + size);
  out[1] = avalanche((lanes[0] ^ rotate(lanes[2], 29)) * kPrime4 + (lanes[1] ^ rotate(lanes[3], 43)) * kPrime3 + size);
}

// Whether a kept part was made from this row.
bool made_from(const NodePart& part, const registry::NodeRow& row) {
  const registry::NodeRecord& node = row.node;
  // The score bit for bit: == tells neither -0.0 from 0.0 nor a NaN from itself.
  // NOLINTBEGIN(bugprone-suspicious-memory-comparison): the bytes are what is compared, on purpose.
  if (part.id != node.node_id || part.gpu_type != node.gpu_type || part.provider != node.provider ||
      part.status != node.status || std::memcmp(&part.trust_score, &node.trust_score, sizeof(double)) != 0 ||
      part.faults != node.total_faults || part.test_runs != node.total_test_runs ||
      part.job_runs != node.total_job_runs || part.metrics_size != row.latest_metrics_json.size()) {
    // NOLINTEND(bugprone-suspicious-memory-comparison)
    return false;
  }
  uint64_t seen[2];
  fingerprint(row.latest_metrics_json, seen);
  return seen[0] == part.metrics_fingerprint[0] && seen[1] == part.metrics_fingerprint[1];
}

// A node's part made afresh from its row's values and its stored latest metrics, as the
// streamed rendering writes them. RenderError for a check value of the wrong kind.
void make_part(NodePart& part, const registry::NodeRecord& node, std::string_view latest_metrics_json,
               const ConfigLabels& labels) {
  part.id = node.node_id;
  part.gpu_type = node.gpu_type;
  part.provider = node.provider;
  part.status = node.status;
  part.trust_score = node.trust_score;
  part.faults = node.total_faults;
  part.test_runs = node.total_test_runs;
  part.job_runs = node.total_job_runs;
  part.metrics_size = latest_metrics_json.size();
  fingerprint(latest_metrics_json, part.metrics_fingerprint);
  NodeFamilies families(labels.scheduler, labels.cluster_name);
  families.add({node.node_id, node.gpu_type, node.provider, node.status, node.trust_score,
                static_cast<double>(node.total_faults), static_cast<double>(node.total_test_runs),
                static_cast<double>(node.total_job_runs)});
  Json latest = Json::object();
  if (!latest_metrics_json.empty()) {
    if (auto parsed = common::try_parse_json(latest_metrics_json)) latest = std::move(*parsed);
  }
  families.add_checks(node.node_id, latest);
  const auto samples = families.samples();
  size_t size = 0;
  for (const std::string* text : samples) size += text->size();
  part.text.clear();
  part.text.reserve(size);
  for (size_t f = 0; f < kNodeFamilyCount; ++f) {
    part.text += *samples[f];
    part.ends[f] = static_cast<uint32_t>(part.text.size());
  }
}

}  // namespace

namespace detail {

// The rendering that scrapes of one source share, whether one is in progress, and the node
// parts that the next rendering starts from.
struct SharedRendering {
  std::mutex mutex;
  std::condition_variable finished;
  // Of `text`: which file of a served registry (how many times it was opened anew), and the
  // registry's change counter.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> version;
  Json config;  // that `text` was rendered with
  std::shared_ptr<const std::string> text;
  // The room of the last text that no one holds any more, for the next rendering to write into
  // (sparing the mapping of fresh pages); filled by the texts' deleter, on whichever thread lets
  // go of a text last.
  struct Spare {
    std::mutex mutex;
    std::string room;
  };
  std::shared_ptr<Spare> spare = std::make_shared<Spare>();
  bool rendering = false;  // a rendering is in progress; it alone touches the parts below

  std::deque<NodePart> parts;  // in the order of the rows
  Json parts_config;           // the configuration the parts were made with
  bool parts_valid = false;
  KeptFindings findings;  // of the file of `generation`
  std::uint64_t generation = 0;
};

}  // namespace detail

namespace {

// Parts made afresh on other threads a batch at a time once there are many (a first
// rendering): decoding the stored metrics is most of a rendering's work.
class PartMakers {
 public:
  static constexpr size_t kBatch = 128;
  static constexpr size_t kInlineRows = 1024;

  explicit PartMakers(const ConfigLabels& labels) : labels_(labels) {}
  PartMakers(const PartMakers&) = delete;
  PartMakers& operator=(const PartMakers&) = delete;
  ~PartMakers() { finish(); }

  // `part` is made from these values, here or on a maker thread; it must not move meanwhile.
  void add(NodePart& part, size_t index, const registry::NodeRecord& node, std::string_view latest_metrics_json) {
    batch_.push_back({&part, index, node, std::string(latest_metrics_json)});
    if (batch_.size() < kBatch) return;
    if (threads_.empty()) {
      // A small fleet is made here: threads would cost more (in memory above all) than they save.
      if (index < kInlineRows) {
        make(batch_);
        batch_.clear();
        return;
      }
      start();
    }
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return queue_.size() < 2 * threads_.size(); });
    queue_.push_back(std::move(batch_));
    batch_.clear();
    ready_.notify_one();
  }

  // Makes what is left and waits for the makers.
  void finish() {
    if (!batch_.empty()) {
      if (threads_.empty()) {
        make(batch_);
      } else {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(batch_));
        ready_.notify_one();
      }
      batch_.clear();
    }
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    ready_.notify_all();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
  }

  // After finish(): the first row's RenderError in row order, or any other error a maker met.
  void rethrow() {
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    if (first_error_) throw *first_error_;
  }

 private:
  struct Job {
    NodePart* part;
    size_t index;
    registry::NodeRecord node;
    std::string latest_metrics_json;
  };

  void start() {
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    const unsigned count = std::min(4U, cores > 1 ? cores - 1 : 1U);
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        for (;;) {
          std::vector<Job> jobs;
          {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [&] { return !queue_.empty() || closing_; });
            if (queue_.empty()) return;
            jobs = std::move(queue_.front());
            queue_.pop_front();
          }
          room_.notify_one();
          make(jobs);
        }
      });
    }
  }

  void make(std::vector<Job>& jobs) {
    for (Job& job : jobs) {
      try {
        make_part(*job.part, job.node, job.latest_metrics_json, labels_);
      } catch (const RenderError& e) {
        std::lock_guard lock(error_mutex_);
        if (!first_error_ || job.index < first_error_index_) {
          first_error_ = e;
          first_error_index_ = job.index;
        }
      } catch (...) {
        std::lock_guard lock(error_mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
    }
  }

  const ConfigLabels& labels_;
  std::vector<Job> batch_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<std::vector<Job>> queue_;
  bool closing_ = false;
  std::mutex error_mutex_;
  std::optional<RenderError> first_error_;
  size_t first_error_index_ = 0;
  std::exception_ptr failure_;
};

// A registry source rendered from the parts kept in `shared`: only nodes whose rows changed
// since are made afresh, the fleet and history families are read as always, and the text is
// render()'s. Called by the one rendering in progress; an error leaves no parts kept.
Rendering render_changed(const MetricsSource& source, const Json& config, detail::SharedRendering& shared,
                         std::string buffer = {}) {
  std::optional<ConfigLabels> labels;
  try {
    labels = config_labels(config);
  } catch (const RenderError&) {
    shared.parts_valid = false;
    return render(source, config);  // which reports the configuration's error in its turn
  }
  std::deque<NodePart> old;
  if (shared.parts_valid && shared.parts_config == config) old = std::move(shared.parts);
  shared.parts.clear();
  shared.parts_valid = false;

  std::deque<NodePart> parts;  // a deque: a part being made elsewhere stays where it is
  Json summary;
  {
    PartMakers makers(*labels);
    size_t cursor = 0;
    const bool visited = source.visit_nodes([&](registry::NodeRow& row) {
      // The rows come in node id order, as the kept parts do.
      while (cursor < old.size() && old[cursor].id < row.node.node_id) ++cursor;
      NodePart& part = parts.emplace_back();
      if (cursor < old.size() && made_from(old[cursor], row)) {
        part = std::move(old[cursor++]);
        return;
      }
      makers.add(part, parts.size() - 1, row.node, row.latest_metrics_json);
    });
    makers.finish();
    if (!visited) return render(source, config);
    old.clear();
    summary = checked_summary(source);
    makers.rethrow();
  }

  std::array<size_t, kNodeFamilyCount> sizes{};
  for (const NodePart& part : parts) {
    uint32_t begin = 0;
    for (size_t f = 0; f < kNodeFamilyCount; ++f) {
      sizes[f] += part.ends[f] - begin;
      begin = part.ends[f];
    }
  }
  Rendering out;
  out.text = std::move(buffer);  // the room of an earlier text, when there is one to spare
  out.text.clear();
  size_t total = 4096;
  for (size_t size : sizes) total += size;
  out.text.reserve(total);
  for (size_t f = 0; f < kNodeFamilyCount; ++f) {
    if (sizes[f] == 0) continue;
    const NodeFamilyType& family = kNodeFamilyTypes[f];
    out.text += "# HELP ";
    out.text += family.family->name;
    out.text += ' ';
    out.text += family.family->help;
    out.text += "\n# TYPE ";
    out.text += family.family->name;
    out.text += ' ';
    out.text += family.type;
    out.text += '\n';
    for (const NodePart& part : parts) {
      const uint32_t begin = f == 0 ? 0 : part.ends[f - 1];
      out.text.append(part.text, begin, part.ends[f] - begin);
    }
  }
  out.text += fleet_and_history_families(source, summary, out.complete, &shared.findings);
  shared.parts = std::move(parts);
  shared.parts_config = config;
  shared.parts_valid = true;
  return out;
}

// One scrape of a registry source: the kept text while the source's version says nothing
// changed since it was rendered, otherwise a rendering of what changed. One rendering runs at a
// time; scrapes arriving meanwhile wait for it and take its text when its version is not older
// than theirs (it started after they arrived, or nothing was committed in between), so every
// scrape gets what a rendering started at its arrival would give.
std::shared_ptr<const std::string> scrape_registry(const MetricsSource& source, const Json& config,
                                                   detail::SharedRendering& shared, std::uint64_t generation,
                                                   std::uint64_t version) {
  std::unique_lock lock(shared.mutex);
  for (;;) {
    if (shared.text && shared.version && shared.version->first == generation && shared.version->second >= version &&
        shared.config == config) {
      return shared.text;
    }
    if (!shared.rendering) break;
    shared.finished.wait(lock);
  }
  shared.rendering = true;
  if (shared.generation != generation) {
    shared.generation = generation;  // another file: its findings are counted whole
    shared.findings = {};
  }
  std::string buffer;
  {
    std::lock_guard spare_lock(shared.spare->mutex);
    buffer = std::move(shared.spare->room);
  }
  lock.unlock();
  struct Done {
    std::unique_lock<std::mutex>& lock;
    detail::SharedRendering& shared;
    ~Done() {
      if (!lock.owns_lock()) lock.lock();
      shared.rendering = false;
      shared.finished.notify_all();
    }
  } done{lock, shared};
  // The version as the rendering starts: what it reads is at least that new.
  std::uint64_t rendered_version = version;
  try {
    rendered_version = std::max(version, source.version().value_or(version));
  } catch (const std::exception&) {
  }
  Rendering rendering = render_changed(source, config, shared, std::move(buffer));
  auto text = std::shared_ptr<const std::string>(
      new std::string(std::move(rendering.text)),
      [spare = std::weak_ptr<detail::SharedRendering::Spare>(shared.spare)](const std::string* done) {
        std::unique_ptr<std::string> owned(const_cast<std::string*>(done));
        if (const auto room = spare.lock()) {
          std::lock_guard spare_lock(room->mutex);
          if (room->room.capacity() < owned->capacity()) room->room = std::move(*owned);
        }
      });
  lock.lock();
  if (rendering.complete) {
    shared.version = std::pair(generation, rendered_version);
    shared.config = config;
    shared.text = text;
  }
  return text;
}

}  // namespace

std::string render_prometheus(const registry::TrustRegistry& registry, const Json& config) {
  return render_prometheus(RegistrySource(registry), config);
}

std::string render_prometheus(const MetricsSource& source, const Json& config) { return render(source, config).text; }

std::string render_scrape(const MetricsSource& source, const Json& config) { return *shared_scrape(source, config); }

namespace {
std::shared_ptr<const std::string> served_scrape(const ServedRegistry& served, const Json& config);
}  // namespace

std::shared_ptr<const std::string> shared_scrape(const MetricsSource& source, const Json& config) {
  if (const auto* served = dynamic_cast<const ServedRegistry*>(&source)) return served_scrape(*served, config);
  const auto* registry_source = dynamic_cast<const RegistrySource*>(&source);
  std::optional<std::uint64_t> version;
  if (registry_source != nullptr) {
    try {
      version = source.version();
    } catch (const std::exception&) {
      // A registry that cannot say whether it changed is rendered anew (and reports its trouble there).
    }
  }
  if (!version) return std::make_shared<const std::string>(render_prometheus(source, config));
  return scrape_registry(source, config, registry_source->kept<detail::SharedRendering>(), 0, *version);
}

// ---- The served registry ----

struct ServedRegistry::State {
  Opener open;
  mutable std::mutex mutex;
  struct Open {
    std::unique_ptr<registry::TrustRegistry> registry;
    std::unique_ptr<RegistrySource> source;
  };
  std::shared_ptr<const Open> opened;  // guarded by mutex
  dev_t device = 0;                    // the open file's identity
  ino_t inode = 0;
  std::uint64_t generation = 0;  // how many times the path was opened anew
  detail::SharedRendering shared;

  std::filesystem::path path;

  // The registry open now and its generation; first opened anew when the path names another
  // file (the old file's handles are let go first, its write-ahead log beside the path with
  // them). The new file's identity is taken before it is opened, so that a file moved there
  // meanwhile is noticed at the next call.
  std::pair<std::shared_ptr<const RegistrySource>, std::uint64_t> current() {
    std::lock_guard lock(mutex);
    struct stat seen {};
    if (::stat(path.c_str(), &seen) != 0) {
      const int error = errno;
      if (error == ENOENT || error == ENOTDIR) {
        throw RenderError("the registry " + path.string() +
                          " is gone (removed or renamed); scrapes fail until a registry is there again");
      }
      throw RenderError("cannot look at the registry " + path.string() + ": " + std::strerror(error));
    }
    if (!opened || seen.st_dev != device || seen.st_ino != inode) {
      opened.reset();
      auto next = std::make_shared<Open>();
      next->registry = open();
      next->source = std::make_unique<RegistrySource>(*next->registry);
      opened = std::move(next);
      device = seen.st_dev;
      inode = seen.st_ino;
      ++generation;
    }
    return {std::shared_ptr<const RegistrySource>(opened, opened->source.get()), generation};
  }
};

ServedRegistry::ServedRegistry(Opener open) : state_(std::make_unique<State>()) {
  state_->open = std::move(open);
  auto first = std::make_shared<State::Open>();
  first->registry = state_->open();
  state_->path = first->registry->path();
  struct stat seen {};
  if (::stat(state_->path.c_str(), &seen) == 0) {
    state_->device = seen.st_dev;
    state_->inode = seen.st_ino;
  }
  first->source = std::make_unique<RegistrySource>(*first->registry);
  state_->opened = std::move(first);
}

ServedRegistry::~ServedRegistry() = default;

std::shared_ptr<const RegistrySource> ServedRegistry::current() const { return state_->current().first; }

Json ServedRegistry::list_nodes() const { return current()->list_nodes(); }
Json ServedRegistry::fleet_summary() const { return current()->fleet_summary(); }
registry::Connection ServedRegistry::connect() const { return current()->connect(); }
bool ServedRegistry::visit_nodes(const std::function<void(registry::NodeRow&)>& visit) const {
  return current()->visit_nodes(visit);
}
std::optional<std::uint64_t> ServedRegistry::version() const { return current()->version(); }

namespace {

// A scrape of the served registry: the file its path names now, rendered from what was kept of
// the file before (a moved-in file is another generation: its first scrape renders, reusing the
// parts of every node whose row is unchanged).
std::shared_ptr<const std::string> served_scrape(const ServedRegistry& served, const Json& config) {
  const auto [now, generation] = served.state().current();
  std::optional<std::uint64_t> version;
  try {
    version = now->version();
  } catch (const std::exception&) {
  }
  if (!version) return std::make_shared<const std::string>(render_prometheus(*now, config));
  return scrape_registry(*now, config, served.state().shared, generation, *version);
}

}  // namespace

}  // namespace corvane::exporter
