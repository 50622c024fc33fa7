#include "checks/results/results.hpp"

#include "common/timeutil.hpp"

namespace corvane::checks {

namespace {

using Object = common::Json::object_t;

const std::string kFleetPercentilesKey = "fleet_percentiles";

// A copy of `details` with `percentiles` written, made with room for them.
common::Json with_percentiles(const common::Json& details, const UnwrittenPercentiles& percentiles) {
  if (percentiles.empty() || !details.is_object()) return details;
  const auto& held = details.get_ref<const Object&>();
  common::Json out = common::Json::object();
  auto& entries = out.get_ref<Object&>();
  entries.reserve(held.size() + 1);
  for (const auto& [key, value] : held) entries.emplace_back(key, value);
  write_fleet_percentiles(out, percentiles);
  return out;
}

}  // namespace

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
  out["details"] = with_percentiles(result.details, result.unwritten_percentiles);  // a deep copy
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
  auto& held = details.get_ref<common::Json::object_t&>();
  auto it = held.find(kFleetPercentilesKey);
  if (it == held.end()) {
    // A full map grows by moving its values into a larger one: its entries hold a const key, so
    // growing it in place would copy every value.
    if (held.size() == held.capacity()) {
      common::Json::object_t grown;
      grown.reserve(held.size() + 1);
      for (auto& [key, value] : held) grown.emplace_back(key, std::move(value));
      held = std::move(grown);
    }
    held.emplace_back(kFleetPercentilesKey, common::Json::object());
    it = held.end() - 1;
  }
  common::Json& fleet = it->second;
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
  if (!result.metrics_miss_percentiles || !result.metrics.is_object()) return result.metrics;
  // Copied entry by entry, each check's map form with its details made with room for its
  // percentiles.
  const auto& held = result.metrics.get_ref<const Object&>();
  common::Json metrics = common::Json::object();
  auto& entries = metrics.get_ref<Object&>();
  entries.reserve(held.size());
  for (const auto& [key, value] : held) {
    if (key != "checks" || !value.is_array() || value.size() != result.checks.size()) {
      entries.emplace_back(key, value);
      continue;
    }
    common::Json forms = common::Json::array();
    auto& copied = forms.get_ref<common::Json::array_t&>();
    copied.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      const common::Json& form = value[i];
      const UnwrittenPercentiles& percentiles = result.checks[i].unwritten_percentiles;
      if (percentiles.empty() || !form.is_object()) {
        copied.push_back(form);
        continue;
      }
      common::Json one = common::Json::object();
      auto& fields = one.get_ref<Object&>();
      fields.reserve(form.size());
      for (const auto& [name, field] : form.get_ref<const Object&>()) {
        fields.emplace_back(name, name == "details" ? with_percentiles(field, percentiles) : field);
      }
      copied.push_back(std::move(one));
    }
    entries.emplace_back(key, std::move(forms));
  }
  return metrics;
}

}  // namespace corvane::checks
