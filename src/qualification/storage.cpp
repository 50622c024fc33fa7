#include "qualification/storage.hpp"

#include "registry/registry.hpp"

namespace corvane::qualification {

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
      .metrics = recorded_metrics(result),
      .gpu_type = result.gpu_type,
  });
}

}  // namespace corvane::qualification
