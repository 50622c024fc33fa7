/*
 * Renders the trust history as Prometheus text from a list of node rows, a fleet summary and two
 * grouped SQL statements. render_prometheus checks the shape of its inputs, reads the label
 * values, then builds samples family by family and hands them to emit, which appends lines to one
 * vector; join_lines makes the text at the end. The JSON and column readers decide which missing
 * or empty values get a fallback and which raise RenderError. The aggregates turn connection and
 * statement failures into empty results, so that their families are left out and the rest is still
 * written.
 */
#include "exporter/scrapegate.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "environment/config.hpp"
#include "registry/registry.hpp"

namespace corvane::exporter {

using common::Json;

namespace {

// Sample values of the check status words; any other word counts as a skip.
const std::unordered_map<std::string, double> kStatusValue = {
    {"PASS", 1.0}, {"WARN", 0.5}, {"FAIL", 0.0}, {"SKIP", -1.0}};
// Also the value for a check without a status, whose empty text is not in the table. It equals
// SKIP's, so the output does not tell the two apart.
constexpr double kUnknownStatusValue = -1.0;

// The only check metrics that are exported, by exact name.
const std::unordered_set<std::string> kAllowedCheckMetrics = {
    "matmul_tflops_min",          "matmul_tflops_mean",          "matmul_tflops_max",
    "short_training_step_ms_min", "short_training_step_ms_mean", "short_training_step_ms_max",
    "bandwidth_gb_s",             "p2p_bandwidth_gb_s",          "nccl_allreduce_gb_s",
    "disk_write_mb_s",            "disk_read_mb_s",              "memory_bandwidth_gb_s"};

// Both pointers refer to string literals, which last for the whole program. The metric type is
// passed at each call that emits the family.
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
// Written together with the count below, so a reader can divide: 90 seconds over 3 events is a
// mean of 30.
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

// Text is cut to 40 characters to keep messages short; the integer, unsigned and real types all
// reach the default branch.
std::string kind_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "text '" + common::first_chars(value.get_ref<const std::string&>(), 40) + "'";
    case Json::value_t::array: return "a list";
    case Json::value_t::object: return "a map";
    case Json::value_t::binary: return "binary data";
    default: return "the number " + common::text_form(value);
  }
}

// Builds messages such as "invalid trust_score of node 'n1': expected a number, got text 'high'".
// Being [[noreturn]], it lets number end without a return.
[[noreturn]] void wrong_kind(const std::string& what, const std::string& expected, const Json& found) {
  throw RenderError("invalid " + what + ": expected " + expected + ", got " + kind_of(found));
}

// Python truthiness: null, false, 0, 0.0, "", [] and {} are empty.
bool is_empty(const Json& value) { return !environment::is_truthy(value); }

// The value of `key`, or null when `map` lacks it (absent and null read alike here).
const Json& get(const Json& map, const char* key) {
  // The result refers into `map` unless the key is absent, so `map` must outlive it.
  auto it = map.find(key);
  return it == map.end() ? null_json() : *it;
}

// A value read as a number: integers and reals directly, booleans as 1 and 0, text holding a
// decimal number (blanks around it allowed) parsed; anything else fails the render.
double number(const Json& value, const std::string& what) {
  switch (value.type()) {
    case Json::value_t::number_integer: return static_cast<double>(value.get<int64_t>());
    case Json::value_t::number_unsigned: return static_cast<double>(value.get<uint64_t>());
    case Json::value_t::number_float: return value.get<double>();
    case Json::value_t::boolean: return value.get<bool>() ? 1.0 : 0.0;
    case Json::value_t::string: {
      if (auto parsed = common::parse_real(value.get_ref<const std::string&>(), true)) return *parsed;
      break;
    }
    default: break;
  }
  wrong_kind(what, "a number", value);
}

// (key, empty -> 0) read as a number.
double number_or_zero(const Json& map, const char* key, const std::string& what) {
  // The emptiness test comes first, so null, [] and {} give 0 although number itself refuses them.
  // A non-empty list still fails.
  const Json& value = get(map, key);
  return is_empty(value) ? 0.0 : number(value, what);
}

// A label value taken as stored: `fallback` when the key is absent, otherwise it must be text.
std::string stored_text(const Json& row, const char* key, const char* fallback, const std::string& where) {
  // Only an absent key gets the fallback. A key present with null fails, since null is not text;
  // an empty string is kept as it is.
  auto it = row.find(key);
  if (it == row.end()) return fallback;
  if (!it->is_string()) wrong_kind(std::string(key) + where, "text", *it);
  return it->get<std::string>();
}

// (key, default "") in text form; "unknown" when that text is empty.
std::string name_or_unknown(const Json& check, const char* key) {
  // Using find keeps a stored null apart from an absent key: the null goes through text_form, and
  // only an empty result becomes "unknown".
  auto it = check.find(key);
  std::string text = it == check.end() ? std::string() : common::text_form(*it);
  return text.empty() ? "unknown" : text;
}

std::string join_lines(const std::vector<std::string>& lines) {
  // The first pass sums the exact size, one byte more per line for its line feed, so the second
  // appends without reallocating.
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

// Empty text, integer 0, real 0.0 and types not tested here, such as NULL, read as the fallback.
// Distinct SQL groups can therefore end up with the same text, which is why the aggregates below
// merge by key.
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
    // 2^63 is about 9.223e18, and converting a real outside the int64 range is undefined
    // behaviour, so the bound stops a little below it. Under the bound the fraction is dropped:
    // 2.9 gives 2 and -2.9 gives -2.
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

// Unlike column_count this keeps fractions and lets NaN and infinities through, which
// format_number can write.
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
  // Declared outside the first try block so that the connection is still alive while the statement
  // runs and its rows are fetched.
  std::optional<registry::Connection> connection;
  try {
    connection.emplace(source.connect());
  } catch (...) {
    return std::nullopt;
  }
  try {
    return connection->execute(statement).fetchall();
  } catch (...) {
    // Swallowed whatever its type, so a database error only drops a family, while a bad value in a
    // fetched row still fails the render.
    return std::nullopt;
  }
}

// Wraps a reader of aggregate rows so that a missing column names itself as a render error.
template <typename F>
auto reading_rows(F&& body) {
  // A RenderError thrown by column_count or column_real inside the body passes through with its
  // own message.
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

// One pass over the bytes, so a backslash added for a quote is not escaped again: a"b becomes
// a\"b. UTF-8 sequences are copied unchanged.
std::string escape_label(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// `any` picks the brace for the first pair written and a comma for later ones, so a skipped pair
// leaves no stray comma. Names go out unescaped.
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
  // NaN and infinities go first: an infinity equals its own truncation and would otherwise be
  // taken for an integral value.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // Integral values bypass %.6g, which would round them: 1234567 stays 1234567 instead of
  // 1.23457e+06.
  if (value == std::trunc(value)) {
    if (value == 0.0) return "0";  // negative zero included
    return common::format_fixed(value, 0);
  }
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.6g", value);
  return buffer;
}

// A sample without labels gives name and value alone, such as "corvane_fleet_total_nodes 12". A
// family has to be emitted in one call, as a second call would repeat its HELP and TYPE lines.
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

FindingsCounts findings_aggregates(const MetricsSource& source) {
  FindingsCounts out;
  auto rows = fetch(source, kFindingsStatement);
  if (!rows) return out;
  // Maps each key to its position in out.entries, which keeps the row order that the map itself
  // would lose.
  std::map<FindingKey, size_t> index;
  reading_rows([&] {
    for (const Row& row : *rows) {
      FindingKey key{column_text(row, "node_id", ""), column_text(row, "event_type", ""),
                     column_text(row, "severity", "")};
      const int64_t n = column_count(row, "n");
      // The statement already groups its rows, but a NULL and an empty severity are two groups
      // that column_text both reads as "". Adding them up, say 2 and 3 to 5, keeps one label set
      // from appearing twice.
      auto [it, added] = index.try_emplace(key, out.entries.size());
      if (added) {
        // try_emplace was given an lvalue and copied the key, so it may be moved from here.
        out.entries.emplace_back(std::move(key), n);
      } else {
        out.entries[it->second].second += n;
      }
    }
    return 0;
  });
  return out;
}

// Entries and totals are filled in one walk: rows ("ok", 4, 20.0) and ("failed", 1, 70.0) give two
// entries, a total_downtime of 90.0 and a total_count of 5.
RecoverySummary recovery_aggregates(const MetricsSource& source) {
  RecoverySummary out;
  auto rows = fetch(source, kRecoveryStatement);
  if (!rows) return out;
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

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Rendering

Json RegistrySource::list_nodes() const {
  Json rows = Json::array();
  for (const auto& node : registry_.list_nodes()) rows.push_back(node.as_map());
  return rows;
}

Json RegistrySource::fleet_summary() const { return registry_.fleet_summary().as_map(); }

registry::Connection RegistrySource::connect() const { return registry_.connect(); }

// The temporary source lives until the call returns, and the result is a string of its own.
std::string render_prometheus(const registry::TrustRegistry& registry, const Json& config) {
  return render_prometheus(RegistrySource(registry), config);
}

// Errors surface in a fixed order: shape of the configuration, node rows, summary, cluster
// settings, node labels, then the values family by family. The lines are joined only in the last
// statement, so a throw leaves nothing half written.
std::string render_prometheus(const MetricsSource& source, const Json& config) {
  using detail::emit;
  using detail::Sample;

  if (!config.is_null() && !config.is_object()) {
    throw RenderError("the configuration must be a map, not " + kind_of(config));
  }

  Json nodes = source.list_nodes();
  if (is_empty(nodes)) nodes = Json::array();
  if (!nodes.is_array()) wrong_kind("node rows", "a list of maps", nodes);
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (!nodes[i].is_object()) wrong_kind("node row " + std::to_string(i + 1), "a map", nodes[i]);
  }
  Json summary = source.fleet_summary();
  // With an empty map each lookup below finds null and reads as 0.
  if (is_empty(summary)) summary = Json::object();
  if (!summary.is_object()) wrong_kind("fleet summary", "a map", summary);

  // Configuration label values, once per render.
  std::string scheduler;
  std::string cluster_name;
  if (!is_empty(config)) {
    auto it = config.find("cluster");
    if (it != config.end()) {
      // A missing cluster key is fine, but one that is present with null fails, since null is not
      // a map.
      if (!it->is_object()) {
        throw RenderError("invalid configuration key cluster: expected a map, got " + kind_of(*it));
      }
      const Json& value_scheduler = get(*it, "scheduler");
      const Json& value_name = get(*it, "name");
      if (!is_empty(value_scheduler)) scheduler = common::text_form(value_scheduler);
      if (!is_empty(value_name)) cluster_name = common::text_form(value_name);
    }
  }

  // Node labels, read once per node.
  struct NodeLabels {
    std::string node_id, gpu_type, provider, status;
  };
  // Parallel to `nodes`: labels[i] belongs to nodes[i], which the families and the check pass
  // below rely on.
  std::vector<NodeLabels> labels;
  labels.reserve(nodes.size());
  for (const Json& row : nodes) {
    NodeLabels l;
    // Read first because the other errors name the node by it.
    l.node_id = stored_text(row, "node_id", "", " of a node row");
    const std::string where = " of node '" + l.node_id + "'";
    l.gpu_type = stored_text(row, "gpu_type", "UNKNOWN", where);
    // More lenient than the other labels: an absent, null or otherwise empty provider gives "",
    // and only a non-empty value that is not text fails.
    const Json& provider = get(row, "provider");
    if (!is_empty(provider)) {
      if (!provider.is_string()) wrong_kind("provider" + where, "text", provider);
      l.provider = provider.get<std::string>();
    }
    l.status = stored_text(row, "status", "ok", where);
    labels.push_back(std::move(l));
  }
  auto where = [&](size_t i, const char* key) { return std::string(key) + " of node '" + labels[i].node_id + "'"; };

  std::vector<std::string> lines;
  std::vector<Sample> samples;
  samples.reserve(nodes.size());

  // Builds one sample per node in row order and emits them as one family. `samples` is a shared
  // buffer, cleared at each use so that its capacity is reused.
  auto node_family = [&](const Family& family, const char* type, auto make) {
    samples.clear();
    for (size_t i = 0; i < nodes.size(); ++i) samples.push_back(make(i, nodes[i], labels[i]));
    emit(lines, family.name, family.help, type, samples);
  };

  // Carries the status as a label, which the fault counter below leaves out, so a change of status
  // starts a new series here but not there.
  node_family(kTrustScore, "gauge", [&](size_t i, const Json& row, const NodeLabels& l) {
    return Sample{{{"node_id", l.node_id},
                   {"gpu_type", l.gpu_type},
                   {"provider", l.provider},
                   {"scheduler", scheduler},
                   {"cluster", cluster_name},
                   {"status", l.status}},
                  number_or_zero(row, "trust_score", where(i, "trust_score"))};
  });
  node_family(kFaults, "counter", [&](size_t i, const Json& row, const NodeLabels& l) {
    return Sample{{{"node_id", l.node_id},
                   {"gpu_type", l.gpu_type},
                   {"provider", l.provider},
                   {"scheduler", scheduler},
                   {"cluster", cluster_name}},
                  number_or_zero(row, "total_faults", where(i, "total_faults"))};
  });
  node_family(kTestRuns, "counter", [&](size_t i, const Json& row, const NodeLabels& l) {
    return Sample{{{"node_id", l.node_id}}, number_or_zero(row, "total_test_runs", where(i, "total_test_runs"))};
  });
  node_family(kJobRuns, "counter", [&](size_t i, const Json& row, const NodeLabels& l) {
    return Sample{{{"node_id", l.node_id}}, number_or_zero(row, "total_job_runs", where(i, "total_job_runs"))};
  });
  node_family(kNodeStatus, "gauge", [&](size_t, const Json&, const NodeLabels& l) {
    return Sample{{{"node_id", l.node_id}, {"status", l.status}}, 1.0};
  });

  // Check pass: one status sample per check, and the allowed numeric metrics.
  std::vector<Sample> check_status_samples;
  // Kept apart from the statuses because each family's lines must stand together, while one walk
  // yields both.
  std::vector<Sample> check_metric_samples;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const std::string& node_id = labels[i].node_id;
    const Json& latest = get(nodes[i], "latest_metrics");
    if (is_empty(latest)) continue;
    if (!latest.is_object()) wrong_kind(where(i, "latest_metrics"), "a map", latest);
    const Json& checks = get(latest, "checks");
    if (is_empty(checks)) continue;
    if (!checks.is_array()) wrong_kind(where(i, "latest_metrics.checks"), "a list of maps", checks);
    for (const Json& check : checks) {
      if (!check.is_object()) wrong_kind("a check" + where(i, ""), "a map", check);
    }
    for (const Json& check : checks) {
      const std::string name = name_or_unknown(check, "name");
      const std::string stage = name_or_unknown(check, "stage");
      auto status_it = check.find("status");
      // Upper-cased before the lookup, so "pass" and "Pass" both give 1.
      const std::string status =
          common::to_upper_ascii(status_it == check.end() ? std::string() : common::text_form(*status_it));
      auto value_it = kStatusValue.find(status);
      const double status_value = value_it == kStatusValue.end() ? kUnknownStatusValue : value_it->second;
      check_status_samples.push_back({{{"node_id", node_id}, {"check", name}, {"stage", stage}}, status_value});

      const Json& details = get(check, "details");
      // From here on a wrong shape is skipped rather than refused: the check's status sample is
      // already stored, and only its metrics are left out.
      if (is_empty(details) || !details.is_object()) continue;
      const Json& metrics = get(details, "metrics");
      if (!metrics.is_object()) continue;
      for (auto it = metrics.begin(); it != metrics.end(); ++it) {
        if (!kAllowedCheckMetrics.contains(it.key())) continue;
        if (!it->is_number()) continue;  // booleans and numeric text are not metrics
        check_metric_samples.push_back(
            {{{"node_id", node_id}, {"check", name}, {"metric", it.key()}}, it->get<double>()});
      }
    }
  }
  emit(lines, kCheckStatus.name, kCheckStatus.help, "gauge", check_status_samples);
  emit(lines, kCheckMetric.name, kCheckMetric.help, "gauge", check_metric_samples);

  // Fleet families: always one sample each.
  for (const FleetFamily& fleet : kFleetFamilies) {
    const double value = number_or_zero(summary, fleet.key, std::string("fleet summary ") + fleet.key);
    emit(lines, fleet.family.name, fleet.family.help, "gauge", {Sample{{}, value}});
  }

  const double total = number_or_zero(summary, "total_nodes", "fleet summary total_nodes");
  // Guards the division: an empty fleet has no rate at all, not a rate of 0. With 8 nodes, 1
  // suspect, 1 in quarantine and none in rma, the rate is 0.25.
  if (total > 0) {
    const double adverse = number_or_zero(summary, "suspect_nodes", "fleet summary suspect_nodes") +
                           number_or_zero(summary, "quarantine_nodes", "fleet summary quarantine_nodes") +
                           number_or_zero(summary, "rma_nodes", "fleet summary rma_nodes");
    emit(lines, kAdverseRate.name, kAdverseRate.help, "gauge", {Sample{{}, adverse / total}});
  }

  const detail::RecoverySummary recovery = detail::recovery_aggregates(source);
  samples.clear();
  for (const auto& [status, count] : recovery.counts) {
    samples.push_back({{{"status", status}}, static_cast<double>(count)});
  }
  emit(lines, kRecoveryEvents.name, kRecoveryEvents.help, "counter", samples);
  // After a failed fetch total_count is 0, so these two families are left out like the counts; a
  // downtime of 0 over counted events is still written.
  if (recovery.total_count > 0) {
    emit(lines, kDowntimeSum.name, kDowntimeSum.help, "gauge", {Sample{{}, recovery.total_downtime}});
    emit(lines, kDowntimeCount.name, kDowntimeCount.help, "gauge",
         {Sample{{}, static_cast<double>(recovery.total_count)}});
  }

  const detail::FindingsCounts findings = detail::findings_aggregates(source);
  samples.clear();
  for (const auto& [key, count] : findings.entries) {
    // The order is FindingKey's. All three parts are strings, so the compiler would not notice a
    // swap.
    const auto& [node_id, event_type, severity] = key;
    samples.push_back(
        {{{"node_id", node_id}, {"event_type", event_type}, {"severity", severity}}, static_cast<double>(count)});
  }
  emit(lines, kMonitoringEvents.name, kMonitoringEvents.help, "counter", samples);

  return join_lines(lines);
}

}  // namespace corvane::exporter
