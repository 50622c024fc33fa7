#include "exporter/prometheus_exposition.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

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
constexpr Family kDowntimeSum{"corvane_recovery_downtime_seconds_sum",
                              "Sum of recovery downtime in seconds across all events."};
constexpr Family kDowntimeCount{"corvane_recovery_downtime_seconds_count",
                                "Number of recovery events contributing to the downtime sum."};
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

const Json& null_json() {
  static const Json kNull;
  return kNull;
}

[[noreturn]] void wrong_kind(const std::string& what, const std::string& expected, const Json& found) {
  throw RenderError(common::wrong_type_text(what, expected, found));
}

// Python truthiness: null, false, 0, 0.0, "", [] and {} are empty.
bool is_empty(const Json& value) { return !common::is_truthy(value); }

// The value of `key`, or null when `map` lacks it (absent and null read alike here).
const Json& get(const Json& map, const char* key) {
  auto it = map.find(key);
  return it == map.end() ? null_json() : *it;
}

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

// Rows of a constant statement, or nullopt when the connection or the statement fails.
std::optional<std::vector<Row>> fetch(const MetricsSource& source, const char* statement) {
  std::optional<registry::Connection> connection;
  try {
    connection.emplace(source.connect());
  } catch (...) {
    return std::nullopt;
  }
  try {
    return connection->execute(statement).fetchall();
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

RecoverySummary read_recovery(const MetricsSource& source, bool& complete) {
  RecoverySummary out;
  auto rows = fetch(source, kRecoveryStatement);
  if (!rows) {
    complete = false;
    return out;
  }
  std::map<std::string, size_t> index;
  reading_rows([&] {
    for (const Row& row : *rows) {
      std::string status = column_text(row, "status", "unknown");
      const int64_t n = column_count(row, "n");
      const double dt = column_real(row, "dt");
      auto [it, added] = index.try_emplace(status, out.counts.size());
      if (added) {
        out.counts.emplace_back(std::move(status), n);
      } else {
        out.counts[it->second].second += n;
      }
      out.total_downtime += dt;
      out.total_count += n;
    }
    return 0;
  });
  return out;
}

}  // namespace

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
std::string fleet_and_history_families(const MetricsSource& source, const Json& summary, bool& complete) {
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
  if (recovery.total_count > 0) {
    emit(lines, kDowntimeSum.name, kDowntimeSum.help, "gauge", {Sample{{}, recovery.total_downtime}});
    emit(lines, kDowntimeCount.name, kDowntimeCount.help, "gauge",
         {Sample{{}, static_cast<double>(recovery.total_count)}});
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

}  // namespace

namespace detail {

// The rendering that scrapes of one source share, and the one in progress.
struct SharedRendering {
  std::mutex mutex;
  std::condition_variable finished;
  std::optional<std::uint64_t> version;  // of `text`
  Json config;                           // that `text` was rendered with
  std::shared_ptr<const std::string> text;
  bool rendering = false;  // a rendering of `rendering_version` is in progress
  std::uint64_t rendering_version = 0;
};

}  // namespace detail

std::string render_prometheus(const registry::TrustRegistry& registry, const Json& config) {
  return render_prometheus(RegistrySource(registry), config);
}

std::string render_prometheus(const MetricsSource& source, const Json& config) { return render(source, config).text; }

std::string render_scrape(const MetricsSource& source, const Json& config) { return *shared_scrape(source, config); }

std::shared_ptr<const std::string> shared_scrape(const MetricsSource& source, const Json& config) {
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

  detail::SharedRendering& shared = registry_source->kept<detail::SharedRendering>();
  std::unique_lock lock(shared.mutex);
  for (;;) {
    if (shared.text && shared.version == version && shared.config == config) return shared.text;
    if (!(shared.rendering && shared.rendering_version == *version)) break;
    shared.finished.wait(lock);  // the same state is being rendered: share that rendering
  }
  const bool leading = !shared.rendering;
  if (leading) {
    shared.rendering = true;
    shared.rendering_version = *version;
  }
  lock.unlock();
  auto done = [&] {
    if (!leading) return;
    shared.rendering = false;
    shared.finished.notify_all();
  };
  Rendering rendering;
  try {
    rendering = render(source, config);
  } catch (...) {
    lock.lock();
    done();
    throw;
  }
  auto text = std::make_shared<const std::string>(std::move(rendering.text));
  lock.lock();
  if (rendering.complete && (!shared.version || *shared.version <= *version)) {
    shared.version = version;
    shared.config = config;
    shared.text = text;
  }
  done();
  return text;
}

}  // namespace corvane::exporter
