// Checks judged from the node's GPU inventory: visibility, driver version, idle temperature.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/numbers.hpp"
#include "qualification/gpu/gpu_checks.hpp"
#include "qualification/node_exec.hpp"

namespace corvane::qualification::gpu {

namespace {

constexpr FixedOutcome kNoneExpected{"gpu_visibility", "gpu", "PASS", "No GPUs expected on this host"};
constexpr FixedOutcome kAllVisible{"gpu_visibility", "gpu", "PASS", "GPU inventory matches expectation"};
constexpr FixedOutcome kMissingGpus{"gpu_visibility", "gpu", "FAIL", "GPU inventory below expected count"};
constexpr FixedOutcome kNoDriver{"driver_version", "gpu", "SKIP", "nvidia-smi unavailable or no GPUs detected"};
constexpr FixedOutcome kDriver{"driver_version", "gpu", "PASS", "Driver detected"};
constexpr FixedOutcome kNoTemperature{"idle_temperature", "gpu", "SKIP", "No GPU temperature source available"};
constexpr FixedOutcome kTemperatureFail{"idle_temperature", "gpu", "FAIL", "Idle GPU temperature above fail threshold"};
constexpr FixedOutcome kTemperatureWarn{"idle_temperature", "gpu", "WARN", "Idle GPU temperature above warn threshold"};
constexpr FixedOutcome kTemperatureHealthy{"idle_temperature", "gpu", "PASS", "Idle thermals healthy"};

// A GPU entry's temperature; nullopt when the GPU gave none (missing, null, not a number): a
// reading that was not taken is no temperature, never 0.
std::optional<double> temperature_of(const common::Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find("temperature_c");
  if (it == entry.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

CheckResult check_gpu_visibility(const std::string& node_id, const ConfigView& config, std::int64_t expected_count,
                                 InventoryOnce* shared) {
  return gpu_visibility_result(inventory_of(node_id, config, shared), expected_count);
}

CheckResult gpu_visibility_result(const NodeInventory& inventory, std::int64_t expected_count) {
  if (inventory.skip) return *inventory.skip;
  const auto actual = static_cast<std::int64_t>(inventory.gpus.size());
  if (expected_count == 0 && actual == 0) {
    return kNoneExpected.result("0/0");
  }
  std::string value = std::to_string(actual) + "/" + std::to_string(expected_count);
  if (actual >= expected_count) {
    return kAllVisible.result(std::move(value));
  }
  common::Json details = common::Json::object();
  if (inventory.error) details["inventory_error"] = *inventory.error;
  return kMissingGpus.result(std::move(value), std::move(details));
}

CheckResult check_driver_version(const std::string& node_id, const ConfigView& config, InventoryOnce* shared) {
  return driver_version_result(inventory_of(node_id, config, shared));
}

CheckResult driver_version_result(const NodeInventory& inventory) {
  if (inventory.skip) return *inventory.skip;
  if (inventory.gpus.empty()) {
    return kNoDriver.result(inventory.error.value_or(""));
  }
  std::string driver = "unknown";
  const common::Json& first = inventory.gpus.front();
  if (first.is_object()) {
    auto it = first.find("driver_version");
    if (it != first.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      driver = it->get<std::string>();
    }
  }
  return kDriver.result(std::move(driver));
}

CheckResult check_idle_temperature(const std::string& node_id, const ConfigView& config, InventoryOnce* shared) {
  return idle_temperature_result(inventory_of(node_id, config, shared), config);
}

CheckResult idle_temperature_result(const NodeInventory& inventory, const ConfigView& config) {
  if (inventory.skip) return *inventory.skip;
  if (inventory.gpus.empty()) {
    return kNoTemperature.result(inventory.error.value_or(""));
  }
  // A GPU reading NaN (or an infinity) says nothing about its temperature, and must not hide
  // a hot neighbour: only finite readings count; with none the temperature is unknown.
  std::optional<double> hottest_reading;
  for (const common::Json& entry : inventory.gpus) {
    const std::optional<double> t = temperature_of(entry);
    if (t && std::isfinite(*t) && (!hottest_reading || *t > *hottest_reading)) hottest_reading = t;
  }
  // GPUs without a reading: why, when a tool said (an AMD tool that failed, say).
  if (!hottest_reading) return kNoTemperature.result(inventory.error.value_or(""));
  const double hottest = *hottest_reading;

  // Thresholds are read only once there is a reading to judge.
  const ConfigView quick = environment::require_section(environment::require_section(config, "test"), "quick");
  const std::int64_t fail = environment::require_int(quick, "idle_temp_fail");
  const std::int64_t warn = environment::require_int(quick, "idle_temp_warn");

  const FixedOutcome* outcome = &kTemperatureHealthy;
  if (hottest >= static_cast<double>(fail)) {
    outcome = &kTemperatureFail;
  } else if (hottest >= static_cast<double>(warn)) {
    outcome = &kTemperatureWarn;
  }
  common::Json metrics = common::Json::object();
  // A node without any non-zero reading reports a whole 0.
  if (hottest == 0.0) {
    metrics["temperature_c"] = 0;
  } else {
    metrics["temperature_c"] = hottest;
  }
  common::Json details = common::Json::object();
  details["metrics"] = std::move(metrics);
  return outcome->result(common::format_fixed(hottest == 0.0 ? 0.0 : hottest, 1) + "C", std::move(details));
}

}  // namespace corvane::qualification::gpu
