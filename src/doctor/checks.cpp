#include <nlohmann/json.hpp>

#include "doctor/doctor.hpp"

namespace corvane::doctor {

common::Json DoctorCheck::to_json() const {
  common::Json map = common::Json::object();
  map["name"] = name;
  map["status"] = status;
  map["summary"] = summary;
  map["value"] = value;
  return map;
}

DoctorCheck CannedCheck::with_value(std::string value) const {
  return DoctorCheck{.name = std::string(name),
                     .status = std::string(status),
                     .summary = std::string(summary),
                     .value = std::move(value)};
}

std::string status_for_result(std::int64_t returncode) { return std::string(returncode == 0 ? kPass : kWarn); }

common::Json DoctorReport::to_json() const {
  common::Json map = common::Json::object();
  map["provider"] = provider;
  common::Json list = common::Json::array();
  for (const auto& check : checks) list.push_back(check.to_json());
  map["checks"] = std::move(list);
  map["status"] = status;
  return map;
}

}  // namespace corvane::doctor
