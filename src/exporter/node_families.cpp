#include "exporter/node_families.hpp"

#include <nlohmann/json.hpp>

#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/json_value.hpp"
#include "common/text.hpp"
#include "registry/registry.hpp"

namespace corvane::exporter::detail {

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
