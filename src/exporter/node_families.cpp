#include "exporter/node_families.hpp"

#include <nlohmann/json.hpp>

#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "common/json_reader.hpp"
#include "common/json_value.hpp"
#include "common/text.hpp"
#include "registry/registry.hpp"

namespace corvane::exporter::detail {

namespace {

// The sample value of a check's status in text form: PASS, WARN, FAIL and SKIP in any case;
// any other word counts as a skip.
double status_value(std::string_view status) {
  if (status.size() == 4) {
    // The four letters in one word, each in lower case: a byte becomes a given lower-case
    // letter this way only when it is that letter in either case.
    uint32_t word = 0;
    std::memcpy(&word, status.data(), 4);
    word |= 0x20202020U;
    const auto spelt = [](const char(&letters)[5]) {
      uint32_t w = 0;
      std::memcpy(&w, letters, 4);
      return w;
    };
    if (word == spelt("pass")) return 1.0;
    if (word == spelt("warn")) return 0.5;
    if (word == spelt("fail")) return 0.0;
    return -1.0;
  }
  if (common::equals_ignoring_ascii_case(status, "PASS")) return 1.0;
  if (common::equals_ignoring_ascii_case(status, "WARN")) return 0.5;
  if (common::equals_ignoring_ascii_case(status, "FAIL")) return 0.0;
  return -1.0;
}

// Whether `key` is `word`, compared as a constant number of bytes (which needs no call).
template <size_t N>
bool is(std::string_view key, const char (&word)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), word, N - 1) == 0;
}

// The only check metrics that are exported, by exact name: the name as this file spells it
// (which outlives any text it was read from), or "" for a key that is not exported.
std::string_view exported_name(std::string_view key) {
  const auto one_of = [&](auto&&... words) {
    std::string_view found;
    ((found.empty() && is(key, words) ? (found = words, true) : false) || ...);
    return found;
  };
  switch (key.size()) {
    case 14:
      return one_of("bandwidth_gb_s", "disk_read_mb_s");
    case 15:
      return one_of("disk_write_mb_s");
    case 17:
      return one_of("matmul_tflops_min", "matmul_tflops_max");
    case 18:
      return one_of("matmul_tflops_mean", "p2p_bandwidth_gb_s");
    case 19:
      return one_of("nccl_allreduce_gb_s");
    case 21:
      return one_of("memory_bandwidth_gb_s");
    case 26:
      return one_of("short_training_step_ms_min", "short_training_step_ms_max");
    case 27:
      return one_of("short_training_step_ms_mean");
    default:
      return {};
  }
}

bool exported_metric(std::string_view key) { return !exported_name(key).empty(); }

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
    on_status(name, stage, status_value(status_it == check.end() ? std::string() : common::text_form(*status_it)));

    const Json& details = get(check, "details");
    if (is_empty(details) || !details.is_object()) continue;
    const Json& metrics = get(details, "metrics");
    if (!metrics.is_object()) continue;
    for (auto it = metrics.begin(); it != metrics.end(); ++it) {
      if (!exported_metric(it.key())) continue;
      if (!it->is_number()) continue;  // booleans and numeric text are not metrics
      on_metric(name, it.key(), it->get<double>());
    }
  }
}

// ---- The check pass read straight from the stored text ----
//
// A node's latest metrics are large (every check's details, fleet percentiles and all) and the
// check pass needs a few members of them: reading those members from the text, and only
// checking the rest, spares building the whole document. What it reads and writes is what
// walk_checks makes of parse_json's document: a repeated key counts with its last value at its
// first place, a text that does not read as JSON has no checks. A document that walk_checks
// would refuse (or that is no map of a list of checks) is left to walk_checks.

enum class QuickRead { read, unusual };

using Kind = common::JsonReader::Kind;

// A member's value in text form (name_or_unknown's, without "unknown" for ""): a string
// without escapes taken as it stands (a view of the text), anything else as parse_json builds it
// (kept in `room`). Whether the text is plain: a string token without escapes holds no quote,
// backslash or control (the reader refuses raw controls), so no byte of it needs a label escape.
bool read_text_form(common::JsonReader& reader, std::string_view& out, std::string& room) {
  if (reader.peek() == Kind::string) {
    const std::string_view token = reader.skip();
    const std::string_view inner = token.substr(1, token.size() - 2);
    if (inner.find('\\') == std::string_view::npos) {
      out = inner;
      return true;
    }
    room = common::text_form(common::parse_json(token));
  } else {
    room = common::text_form(reader.value());
  }
  out = room;
  return false;
}

// One check's members: its name, stage and status in text form (views of the stored text or of
// their rooms), whether the name and stage are plain (read_text_form), and its exported metrics
// in the order of their first appearance (nullopt: the last value is no number).
struct QuickCheck {
  std::string_view name, stage, status;
  bool name_plain = true, stage_plain = true;
  std::string name_room, stage_room, status_room;
  std::vector<std::pair<std::string_view, std::optional<double>>> metrics;
  size_t metric_count = 0;  // the entries of `metrics` in use (the rest keep their room)

  void clear() {
    name = stage = status = {};
    name_plain = stage_plain = true;
    metric_count = 0;
  }

  // `key`: an exported name as exported_name spells it.
  void put_metric(std::string_view key, std::optional<double> value) {
    for (size_t i = 0; i < metric_count; ++i) {
      if (metrics[i].first == key) {
        metrics[i].second = value;
        return;
      }
    }
    if (metric_count == metrics.size()) metrics.emplace_back();
    metrics[metric_count].first = key;
    metrics[metric_count].second = value;
    ++metric_count;
  }
};

// The exported metrics of a check's details map (nothing when it is no map).
void read_details(common::JsonReader& reader, QuickCheck& check) {
  check.metric_count = 0;
  if (reader.peek() != Kind::object) {
    reader.skip();
    return;
  }
  reader.enter_object();
  std::string_view key;
  bool escaped = false;
  while (reader.next_key(key, escaped)) {
    if (!is(key, "metrics")) {
      reader.skip();
      continue;
    }
    check.metric_count = 0;
    if (reader.peek() != Kind::object) {
      reader.skip();
      continue;
    }
    reader.enter_object();
    while (reader.next_key(key, escaped)) {
      const std::string_view name = exported_name(key);
      if (name.empty()) {
        reader.skip();
        continue;
      }
      check.put_metric(name, reader.number());
    }
  }
}

// The check pass of `text` appended to `statuses` and `metrics` as walk_checks' callers append
// it; `unusual` (nothing appended) for a document that walk_checks must read. Each callback is
// told whether its label values are plain (need no escapes: read_text_form).
template <typename Undo, typename OnStatus, typename OnMetric>
QuickRead quick_checks(std::string_view text, Undo&& undo, OnStatus&& on_status, OnMetric&& on_metric) {
  static constexpr std::string_view kUnknown = "unknown";
  try {
    common::JsonReader reader(text);
    if (reader.peek() != Kind::object) return QuickRead::unusual;
    reader.enter_object();
    std::string_view key;
    bool escaped = false;
    QuickCheck check;
    while (reader.next_key(key, escaped)) {
      if (!is(key, "checks")) {
        reader.skip();
        continue;
      }
      undo();  // a repeated key counts with its last value
      if (reader.peek() != Kind::array) {
        undo();
        return QuickRead::unusual;
      }
      reader.enter_array();
      while (reader.next_element()) {
        if (reader.peek() != Kind::object) {
          undo();
          return QuickRead::unusual;
        }
        check.clear();
        reader.enter_object();
        while (reader.next_key(key, escaped)) {
          if (is(key, "name")) {
            check.name_plain = read_text_form(reader, check.name, check.name_room);
          } else if (is(key, "stage")) {
            check.stage_plain = read_text_form(reader, check.stage, check.stage_room);
          } else if (is(key, "status")) {
            read_text_form(reader, check.status, check.status_room);
          } else if (is(key, "details")) {
            read_details(reader, check);
          } else {
            reader.skip();
          }
        }
        // ("unknown" is plain.)
        const bool name_plain = check.name.empty() || check.name_plain;
        const std::string_view name = check.name.empty() ? kUnknown : check.name;
        const std::string_view stage = check.stage.empty() ? kUnknown : check.stage;
        on_status(name, stage, status_value(check.status), name_plain && (check.stage.empty() || check.stage_plain));
        for (size_t i = 0; i < check.metric_count; ++i) {
          if (check.metrics[i].second) on_metric(name, check.metrics[i].first, *check.metrics[i].second, name_plain);
        }
      }
    }
    reader.finish();
    return QuickRead::read;
  } catch (const common::JsonError&) {
    undo();  // a text that does not read has no checks
    return QuickRead::read;
  }
}

}  // namespace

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

void NodeFamilies::add(const Node& node) {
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

void NodeFamilies::add_checks(const std::string& id, const Json& latest) {
  walk_checks(
      latest, id,
      [&](const std::string& check, const std::string& stage, double value) {
        append_sample(check_statuses_, kCheckStatus.name, {{"node_id", id}, {"check", check}, {"stage", stage}}, value);
      },
      [&](const std::string& check, const std::string& metric, double value) {
        append_sample(check_metrics_, kCheckMetric.name, {{"node_id", id}, {"check", check}, {"metric", metric}},
                      value);
      });
}

void NodeFamilies::add_checks_text(const std::string& id, std::string_view latest_json) {
  if (latest_json.empty()) return;
  const size_t statuses_at = check_statuses_.size();
  const size_t metrics_at = check_metrics_.size();
  status_lines_.start(kCheckStatus.name, {{"node_id", id}});
  metric_lines_.start(kCheckMetric.name, {{"node_id", id}});
  const QuickRead quick = quick_checks(
      latest_json,
      [&] {
        check_statuses_.resize(statuses_at);
        check_metrics_.resize(metrics_at);
      },
      [&](std::string_view check, std::string_view stage, double value, bool plain) {
        status_lines_.append(check_statuses_, {{"check", check}, {"stage", stage}}, value, plain);
      },
      [&](std::string_view check, std::string_view metric, double value, bool plain) {
        metric_lines_.append(check_metrics_, {{"check", check}, {"metric", metric}}, value, plain);
      });
  if (quick == QuickRead::read) return;
  Json latest = Json::object();
  if (auto parsed = common::try_parse_json(latest_json)) latest = std::move(*parsed);
  add_checks(id, latest);
}

void NodeFamilies::clear() {
  for (std::string* text : {&trust_, &faults_, &tests_, &jobs_, &statuses_, &check_statuses_, &check_metrics_}) {
    text->clear();
  }
}

std::string NodeFamilies::text() const {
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
    try {
      families.add_checks_text(node.node_id, row.latest_metrics_json);
    } catch (const RenderError& e) {
      check_error = e;
    }
  });
  if (!visited) return std::nullopt;
  return families.text();
}

namespace {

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

}  // namespace

std::string listed_node_families(const Json& nodes, const ConfigLabels& config) {
  const std::vector<ListedNode> listed = listed_nodes(nodes);
  NodeFamilies families(config.scheduler, config.cluster_name);
  for (const ListedNode& l : listed) {
    families.add({l.id, l.gpu_type, l.provider, l.status, l.trust_score, l.faults, l.test_runs, l.job_runs});
  }
  for (size_t i = 0; i < listed.size(); ++i) families.add_checks(listed[i].id, get(nodes[i], "latest_metrics"));
  return families.text();
}

}  // namespace corvane::exporter::detail
