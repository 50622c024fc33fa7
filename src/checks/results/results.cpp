#include "checks/results/results.hpp"

#include "common/timeutil.hpp"

namespace corvane::qualification {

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
  write_fleet_percentiles(out["details"], result.unwritten_percentiles);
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
  out["metrics"] = recorded_metrics(result);
  out["gpu_type"] = result.gpu_type;
  out["gpu_profile"] = result.gpu_profile;
  out["gpu_profile_summary"] = result.gpu_profile_summary;
  return out;
}

void write_fleet_percentiles(common::Json& details, const UnwrittenPercentiles& percentiles) {
  if (percentiles.empty() || !details.is_object()) return;
  common::Json& fleet = details["fleet_percentiles"];
  if (!fleet.is_object()) fleet = common::Json::object();
  auto& entries = fleet.get_ref<common::Json::object_t&>();
  const FleetPercentileTable& table = *percentiles.table;
  if (entries.empty()) entries.reserve(percentiles.count);
  for (std::size_t i = percentiles.first; i < percentiles.first + percentiles.count; ++i) {
    entries[table.names[table.metric[i]]] = table.percentile[i];
  }
}

namespace {

// The map forms of the result's checks in `metrics`, one per check, or null.
common::Json::array_t* check_forms(common::Json& metrics, std::size_t checks) {
  if (!metrics.is_object()) return nullptr;
  auto it = metrics.find("checks");
  if (it == metrics.end() || !it->is_array() || it->size() != checks) return nullptr;
  return &it->get_ref<common::Json::array_t&>();
}

// Writes each check's unwritten percentiles into the details of its map form in `metrics`.
void write_into_forms(common::Json& metrics, const std::vector<CheckResult>& checks) {
  auto* forms = check_forms(metrics, checks.size());
  if (forms == nullptr) return;
  for (std::size_t i = 0; i < checks.size(); ++i) {
    if (checks[i].unwritten_percentiles.empty() || !(*forms)[i].is_object()) continue;
    auto details = (*forms)[i].find("details");
    if (details != (*forms)[i].end()) write_fleet_percentiles(*details, checks[i].unwritten_percentiles);
  }
}

}  // namespace

void write_fleet_percentiles(NodeTestResult& result) {
  if (result.metrics_miss_percentiles) write_into_forms(result.metrics, result.checks);
  result.metrics_miss_percentiles = false;
  for (auto& check : result.checks) {
    write_fleet_percentiles(check.details, check.unwritten_percentiles);
    check.unwritten_percentiles = {};
  }
}

common::Json recorded_metrics(const NodeTestResult& result) {
  common::Json metrics = result.metrics;
  if (result.metrics_miss_percentiles) write_into_forms(metrics, result.checks);
  return metrics;
}

}  // namespace corvane::qualification
