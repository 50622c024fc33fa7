#include "checks/results/results.hpp"

#include "common/timeutil.hpp"

namespace corvane::checks {

int check_priority(std::string_view status) {
  if (status == kStatusFail) return 3;
  if (status == kStatusWarn) return 2;
  if (status == kStatusPass) return 1;
  return 0;
}

std::string now_iso() { return common::utc_now_iso(); }

common::Json to_json(const CheckResult& result) {
  common::Json out = common::Json::object();
  out.get_ref<common::Json::object_t&>().reserve(7);  // the seven fields below
  out["name"] = result.name;
  out["stage"] = result.stage;
  out["status"] = result.status;
  out["summary"] = result.summary;
  out["value"] = result.value;
  out["percentile"] = result.percentile ? common::Json(*result.percentile) : common::Json(nullptr);
  out["details"] = result.details;  // value copy: a deep copy of the map
  return out;
}

common::Json to_json(const NodeTestResult& result) {
  common::Json checks = common::Json::array();
  for (const auto& c : result.checks) checks.push_back(to_json(c));
  common::Json out = common::Json::object();
  out["node_id"] = result.node_id;
  out["mode"] = result.mode;
  out["status"] = result.status;
  out["started_at"] = result.started_at;
  out["finished_at"] = result.finished_at;
  out["checks"] = std::move(checks);
  out["metrics"] = result.metrics;
  out["gpu_type"] = result.gpu_type;
  out["gpu_profile"] = result.gpu_profile;
  out["gpu_profile_summary"] = result.gpu_profile_summary;
  return out;
}

}  // namespace corvane::checks
