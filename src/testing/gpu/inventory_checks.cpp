// Checks judged from the node's GPU inventory: visibility, driver version, idle temperature.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/numbers.hpp"
#include "testing/gpu/gpu_checks.hpp"
#include "testing/node_exec.hpp"

namespace corvane::qualification::gpu {

namespace {

// Stage is fixed to the GPU stage for every result built here. Details default to an empty object
// rather than null, so a check without metrics still carries a map.
CheckResult make(std::string_view name, std::string_view status, std::string_view summary, std::string value = {},
                 common::Json details = common::Json::object()) {
  CheckResult r;
  r.name = name;
  r.stage = kStageGpu;
  r.status = status;
  r.summary = summary;
  r.value = std::move(value);
  r.details = std::move(details);
  return r;
}

// A GPU entry's temperature; empty, missing, non-numeric and zero readings count as 0.
double temperature_of(const common::Json& entry) {
  // Only JSON numbers count: a reading held as text, such as "41", gives 0. A NaN stored as a
  // number passes through, which is why the caller filters for finite values.
  if (!entry.is_object()) return 0.0;
  auto it = entry.find("temperature_c");
  if (it == entry.end() || !it->is_number()) return 0.0;
  return it->get<double>();
}

}  // namespace

CheckResult check_gpu_visibility(const std::string& node_id, const ConfigView& config, std::int64_t expected_count,
                                 InventoryOnce* shared) {
  NodeInventory inventory = inventory_of(node_id, config, shared);
  // An inventory that could not be read brings its own finished result, which is returned
  // unchanged before any count is judged.
  if (inventory.skip) return *inventory.skip;
  const auto actual = static_cast<std::int64_t>(inventory.gpus.size());
  // Without this branch 0 of 0 would still pass below; it exists to give a clearer summary.
  if (expected_count == 0 && actual == 0) {
    return make("gpu_visibility", kStatusPass, "No GPUs expected on this host", "0/0");
  }
  std::string value = std::to_string(actual) + "/" + std::to_string(expected_count);
  // Surplus GPUs pass too: with 8 expected, 9 found gives "9/8" and passes, while 7 found gives
  // "7/8" and fails.
  if (actual >= expected_count) {
    return make("gpu_visibility", kStatusPass, "GPU inventory matches expectation", std::move(value));
  }
  return make("gpu_visibility", kStatusFail, "GPU inventory below expected count", std::move(value));
}

CheckResult check_driver_version(const std::string& node_id, const ConfigView& config, InventoryOnce* shared) {
  NodeInventory inventory = inventory_of(node_id, config, shared);
  if (inventory.skip) return *inventory.skip;
  // Must come before front() below, which is undefined on an empty list.
  if (inventory.gpus.empty()) {
    return make("driver_version", kStatusSkip, "nvidia-smi unavailable or no GPUs detected");
  }
  std::string driver = "unknown";
  const common::Json& first = inventory.gpus.front();
  if (first.is_object()) {
    auto it = first.find("driver_version");
    if (it != first.end() && it->is_string() && !it->get_ref<const std::string&>().empty()) {
      driver = it->get<std::string>();
    }
  }
  return make("driver_version", kStatusPass, "Driver detected", std::move(driver));
}

CheckResult check_idle_temperature(const std::string& node_id, const ConfigView& config, InventoryOnce* shared) {
  NodeInventory inventory = inventory_of(node_id, config, shared);
  if (inventory.skip) return *inventory.skip;
  if (inventory.gpus.empty()) {
    return make("idle_temperature", kStatusSkip, "No GPU temperature source available");
  }
  // A GPU reading NaN (or an infinity) says nothing about its temperature, and must not hide
  // a hot neighbour: only finite readings count; with none the temperature is unknown.
  std::optional<double> hottest_reading;
  for (const common::Json& entry : inventory.gpus) {
    const double t = temperature_of(entry);
    // The optional lets the first finite reading in whatever its sign. Without the finite test a
    // leading NaN would stick, since no later value compares greater than NaN. Readings of 38, NaN
    // and 41 give 41.
    if (std::isfinite(t) && (!hottest_reading || t > *hottest_reading)) hottest_reading = t;
  }
  // Reached only when every entry was NaN or infinite. Entries with no reading count as 0, so a
  // node made up of those is judged at 0 and not skipped.
  if (!hottest_reading) return make("idle_temperature", kStatusSkip, "No GPU temperature source available");
  const double hottest = *hottest_reading;

  // Thresholds are read only once there is a reading to judge.
  const ConfigView quick = environment::require_section(environment::require_section(config, "test"), "quick");
  // Both thresholds are read before either is compared, so a missing warn value throws even when
  // the temperature already reaches the fail limit.
  const std::int64_t fail = environment::require_int(quick, "idle_temp_fail");
  const std::int64_t warn = environment::require_int(quick, "idle_temp_warn");

  std::string_view status = kStatusPass;
  std::string_view summary = "Idle thermals healthy";
  // Limits are inclusive and fail is tested first. With fail 60 and warn 50, a reading of 60.0
  // fails, 59.9 and 50.0 warn, and 49.9 passes.
  if (hottest >= static_cast<double>(fail)) {
    status = kStatusFail;
    summary = "Idle GPU temperature above fail threshold";
  } else if (hottest >= static_cast<double>(warn)) {
    status = kStatusWarn;
    summary = "Idle GPU temperature above warn threshold";
  }
  common::Json metrics = common::Json::object();
  // A node without any non-zero reading reports a whole 0.
  if (hottest == 0.0) {
    metrics["temperature_c"] = 0;
  } else {
    metrics["temperature_c"] = hottest;
  }
  common::Json details = common::Json::object();
  // The fleet ranking looks for numeric values under this "metrics" key, so the nesting has to
  // stay for the temperature to be ranked across nodes.
  details["metrics"] = std::move(metrics);
  // Negative zero also equals 0.0, so the conditional swaps it for plain zero and keeps a minus
  // sign out of the text.
  return make("idle_temperature", status, summary, common::format_fixed(hottest == 0.0 ? 0.0 : hottest, 1) + "C",
              std::move(details));
}

}  // namespace corvane::qualification::gpu
