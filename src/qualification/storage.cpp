#include "qualification/storage.hpp"

#include "common/json_member.hpp"
#include "registry/registry.hpp"

namespace corvane::qualification {

namespace {

// What the registry reads of the metrics besides their text: whether the run just says that its
// node could not be reached, which only a run of one check can say. The metrics of a larger one
// are not copied for it.
common::Json reachability_metrics(const NodeTestResult& result) {
  const common::Json* forms = common::member(result.metrics, "checks");
  if (forms == nullptr || !forms->is_array() || forms->size() != 1) return common::Json::object();
  return recorded_metrics(result);
}

}  // namespace

std::string stored_metrics_text(const NodeTestResult& result) {
  std::string text;
  dump_recorded_metrics_into(text, result, registry::kStoredJsonLayout, 0);
  return text;
}

void store_test_results(registry::TrustRegistry& registry, const NodeTestResult& result) {
  common::Json summary = common::Json::object();
  summary["node_id"] = result.node_id;
  summary["status"] = result.status;
  summary["mode"] = result.mode;
  summary["check_count"] = static_cast<int64_t>(result.checks.size());
  summary["gpu_profile"] = result.gpu_profile;
  registry.record_test_run({
      .node_id = result.node_id,
      .mode = result.mode,
      .status = result.status,
      .started_at = result.started_at,
      .finished_at = result.finished_at,
      .summary = std::move(summary),
      .metrics = reachability_metrics(result),
      .gpu_type = result.gpu_type,
      .metrics_text = stored_metrics_text(result),
  });
}

}  // namespace corvane::qualification
