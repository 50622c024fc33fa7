#pragma once
// The settings of one supervised run, read from the configuration once, before anything is
// recorded or started, and handed down to the run's threads as typed values. A setting that
// is missing or bad stops the launch there, with the key's name; nothing read later in the
// run can fail on the configuration.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "display/cost.hpp"
#include "monitoring/hook_monitor.hpp"
#include "monitoring/slurm_wrap.hpp"
#include "monitoring/telemetry.hpp"

namespace corvane::monitoring {

// Seconds a training command gets to end after the launcher passed it an interrupt or
// termination signal, before its process group is killed (monitor.stop_grace_period).
inline constexpr int64_t kDefaultStopGraceSeconds = 10;

// The recovery section as a run uses it. Recovery is asked for by a `recovery` section (its
// `enabled` defaults to true there) or by `launch --recovery confirm|auto`; without either it
// is off. While it is on, every key the recovery plan needs has been checked.
struct RecoverySettings {
  bool enabled = false;
  std::string mode{};  // "auto", "confirm", or another word: the plan is recorded as planned
  bool live_execute = false;
  std::string scheduler{};   // cluster.scheduler
  int64_t verify_steps = 0;  // recovery.post_recovery_verify_steps
  std::vector<std::string> standby_pool{};
};

struct RunSettings {
  TelemetrySettings telemetry{};     // monitor.poll_interval, thermal, ecc, structural_monitoring
  int64_t hang_timeout = 0;          // whole seconds (monitor.hang_detection_timeout)
  std::string poll_interval_text{};  // both durations as configured, for the start line
  std::string hang_timeout_text{};
  int64_t stop_grace_seconds = kDefaultStopGraceSeconds;
  std::optional<std::string> gpu_type{};  // cluster.gpu_type
  HookThresholds hook{};
  SrunSettings srun{};
  display::CostConfig costs{};
  RecoverySettings recovery{};
  // The whole configuration, for the two readers that keep their own keys: the GPU profile
  // table (per-cluster overrides) and the recovery plan. Both are run once before the start.
  common::Json config = common::Json::object();
};

// Reads and checks every setting above. Throws environment::ConfigError naming the key (the
// cluster section and its cost keys included) for a missing or bad one.
RunSettings read_run_settings(const common::Json& config);

}  // namespace corvane::monitoring
