#include "monitoring/run_settings.hpp"

#include <array>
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
  return environment::to_text(environment::require_value(view, key), view.key_path(key));
}

RecoverySettings read_recovery(const ConfigView& root) {
  RecoverySettings r;
  // Recovery is asked for by its section; `enabled` (default true there) switches it off.
  if (!root.contains("recovery")) return r;
  const ConfigView recovery = environment::section(root, "recovery");
  r.enabled = environment::get_bool(recovery, "enabled", true);
  if (!r.enabled) return r;
  r.mode = environment::require_text(recovery, "mode");
  if (r.mode.empty()) throw environment::invalid_value_error(recovery.key_path("mode"), "a mode word", Json(r.mode));
  r.live_execute = environment::get_bool(recovery, "live_execute", false);
  r.verify_steps = environment::require_int(recovery, "post_recovery_verify_steps");
  if (r.verify_steps < 0) {
    throw environment::invalid_value_error(recovery.key_path("post_recovery_verify_steps"), "a count of 0 or more",
                                           Json(r.verify_steps));
  }
  r.standby_pool = environment::get_text_list(recovery, "standby_pool", {}, Empty::as_absent);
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

display::CostConfig read_costs(const common::Json& config) {
  try {
    return display::cost_config(config);
  } catch (const display::CostConfigError& error) {
    throw environment::ConfigError("cluster", std::string("invalid configuration key cluster: ") + error.what());
  }
}

// Example values for the keys an operator is asked to write.
constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kExamples = {{
    {"monitor.poll_interval", "10s"},
    {"monitor.hang_detection_timeout", "30m"},
    {"monitor.thermal.warn", "83"},
    {"monitor.thermal.critical", "90"},
    {"monitor.ecc.sbe_rate_warn", "10"},
    {"monitor.structural_monitoring", "true"},
    {"monitor.rank_divergence_threshold", "2.0"},
    {"monitor.rank_straggler_threshold", "0.1"},
    {"monitor.stop_grace_period", "10s"},
    {"cluster.scheduler", "slurm        # or kubernetes, or none"},
    {"cluster.gpu_type", "H100"},
    {"recovery.mode", "confirm      # or auto; --recovery off switches recovery off"},
    {"recovery.enabled", "true"},
    {"recovery.live_execute", "false"},
    {"recovery.post_recovery_verify_steps", "3"},
    {"recovery.standby_pool", "[spare-01, spare-02]"},
    {"recovery.failure_scope", "isolated_node"},
}};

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
  s.config = config.is_object() ? config : common::Json::object();
  return s;
}

std::string yaml_hint(std::string_view key_path) {
  std::string path(key_path);
  // "recovery.standby_pool[2]" is written as the whole list.
  if (const auto bracket = path.find('['); bracket != std::string::npos) path.erase(bracket);
  if (path.empty()) return {};
  // The key with its example, or a section with the examples of its keys.
  std::vector<std::pair<std::string, std::string_view>> entries;
  for (const auto& [key, value] : kExamples) {
    if (key == path) entries = {{path, value}};
  }
  if (entries.empty()) {
    for (const auto& [key, value] : kExamples) {
      if (key.size() > path.size() && key.starts_with(path) && key[path.size()] == '.' &&
          key.find('.', path.size() + 1) == std::string_view::npos) {
        entries.emplace_back(std::string(key), value);
      }
    }
  }
  if (entries.empty()) entries = {{path, "<value>"}};

  std::string text = "Write it in the configuration file (--config), e.g.:\n";
  // The sections on the way, then each entry's last part.
  const std::string parent =
      path.substr(0, entries.front().first.rfind('.') == std::string::npos ? 0 : entries.front().first.rfind('.'));
  std::size_t depth = 1;
  for (std::size_t start = 0; start < parent.size();) {
    const auto dot = parent.find('.', start);
    const std::size_t end = dot == std::string::npos ? parent.size() : dot;
    text += std::string(2 * depth, ' ') + parent.substr(start, end - start) + ":\n";
    ++depth;
    start = end + 1;
  }
  for (const auto& [key, value] : entries) {
    text += std::string(2 * depth, ' ') + key.substr(parent.empty() ? 0 : parent.size() + 1) + ": " +
            std::string(value) + "\n";
  }
  return text;
}

}  // namespace corvane::monitoring
