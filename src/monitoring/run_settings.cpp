/*
 * Builds a run's typed settings from the configuration in one pass, checking ranges along the way.
 * read_run_settings calls one reader per group of keys, and the first exception ends it, so a
 * caller gets complete settings or none. The recovery keys are checked only while recovery is on,
 * and a copy of the configuration travels along for later use.
 */
#include "monitoring/run_settings.hpp"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "environment/config.hpp"
#include "environment/duration.hpp"

namespace corvane::monitoring {

namespace {

using environment::ConfigView;
using environment::Empty;

// The configured text of a duration key, as written ("30s"; 30 -> "30").
std::string configured_text(const ConfigView& view, std::string_view key) {
  // The key path goes along with the value so that a conversion error can name the key.
  return environment::to_text(environment::require_value(view, key), view.key_path(key));
}

// Returns early when recovery is off, leaving the other fields at their defaults; a disabled
// section may therefore hold an empty mode or a negative step count without stopping the launch.
RecoverySettings read_recovery(const ConfigView& root) {
  RecoverySettings r;
  // Recovery is asked for by its section; `enabled` (default true there) switches it off.
  if (!root.contains("recovery")) return r;
  const ConfigView recovery = environment::section(root, "recovery");
  r.enabled = environment::get_bool(recovery, "enabled", true);
  if (!r.enabled) return r;
  r.mode = environment::require_text(recovery, "mode");
  // Any non-empty word passes, not just "auto" and "confirm", because the hand-over treats other
  // modes as plan only.
  if (r.mode.empty()) throw environment::invalid_value_error(recovery.key_path("mode"), "a mode word", Json(r.mode));
  r.live_execute = environment::get_bool(recovery, "live_execute", false);
  r.verify_steps = environment::require_int(recovery, "post_recovery_verify_steps");
  if (r.verify_steps < 0) {
    throw environment::invalid_value_error(recovery.key_path("post_recovery_verify_steps"), "a count of 0 or more",
                                           Json(r.verify_steps));
  }
  r.standby_pool = environment::get_text_list(recovery, "standby_pool", {}, Empty::as_absent);
  // The converted text is dropped: the call serves only as a check, and RecoverySettings has no
  // field for this key.
  if (const Json* scope = environment::find_value(recovery, "failure_scope", Empty::as_absent)) {
    environment::to_text(*scope, recovery.key_path("failure_scope"));
  }
  const ConfigView cluster = environment::section(root, "cluster");
  r.scheduler = environment::require_text(cluster, "scheduler");
  if (r.scheduler.empty()) {
    throw environment::invalid_value_error(cluster.key_path("scheduler"), "a scheduler name", Json(r.scheduler));
  }
  return r;
}

// Rethrows cost errors as ConfigError under "cluster", so the launch handles them like other bad
// keys.
display::CostConfig read_costs(const common::Json& config) {
  try {
    return display::cost_config(config);
  } catch (const display::CostConfigError& error) {
    throw environment::ConfigError("cluster", std::string("invalid configuration key cluster: ") + error.what());
  }
}

}  // namespace

RunSettings read_run_settings(const common::Json& config) {
  const ConfigView root(config);
  RunSettings s;
  s.telemetry = read_telemetry_settings(config);
  const ConfigView monitor = environment::section(root, "monitor");
  s.poll_interval_text = configured_text(monitor, "poll_interval");
  s.hang_timeout = environment::require_duration(monitor, "hang_detection_timeout");
  s.hang_timeout_text = configured_text(monitor, "hang_detection_timeout");
  if (s.hang_timeout < 1) {
    throw environment::invalid_value_error(monitor.key_path("hang_detection_timeout"), "a duration of 1s or more",
                                           Json(s.hang_timeout_text));
  }
  s.stop_grace_seconds = environment::get_duration(monitor, "stop_grace_period", kDefaultStopGraceSeconds);
  // The default of 10 lies inside the range, so a value that fails here came from the
  // configuration and find has an entry to dereference. A default moved outside 1 to 3600 would
  // break that.
  if (s.stop_grace_seconds < 1 || s.stop_grace_seconds > 3600) {
    throw environment::invalid_value_error(monitor.key_path("stop_grace_period"), "a duration from 1s to 1h",
                                           *monitor.find("stop_grace_period"));
  }
  s.hook = read_hook_thresholds(config);
  const ConfigView cluster = environment::section(root, "cluster");
  s.gpu_type = environment::find_text(cluster, "gpu_type", Empty::as_absent);
  s.srun = read_srun_settings(config);
  s.costs = read_costs(config);
  s.recovery = read_recovery(root);
  // A configuration that is not a JSON object is replaced by an empty one, so later readers can
  // look up keys without testing the type.
  s.config = config.is_object() ? config : common::Json::object();
  return s;
}

}  // namespace corvane::monitoring
