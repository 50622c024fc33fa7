#pragma once
// The hardware telemetry loop of a run and its finding rules.
//
// The loop chooses a backend once, announces it ("telemetry_ready", or "telemetry_unavailable"
// and return), then polls every poll_interval seconds until the stop event is set: it reads
// one snapshot per GPU, hands the list to the tracking bridge, applies the snapshot rules to
// each snapshot and the inventory rule once per poll. Rules have no cooldown: a persisting
// condition raises its finding at every poll and delivery keeps one per signature. Telemetry
// that answered and then gives no answer (no snapshot, or failed queries only) for two polls in
// a row raises the WARN "telemetry_unavailable" "GPU telemetry stopped answering", once per
// stretch of silence; a backend that never answered raises nothing more.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json.hpp"
#include "environment/records.hpp"
#include "monitoring/nvml.hpp"
#include "monitoring/records.hpp"
#include "monitoring/snapshot.hpp"
#include "profiles/gpu_profiles.hpp"

namespace corvane::monitoring {

// The monitor section's thresholds, read once at start. Throws environment::ConfigError for a
// missing key or a value that is not a number (or text holding one), for a poll interval
// that is no duration, and for a structural_monitoring that is no yes/no value.
struct TelemetrySettings {
  int64_t poll_interval = 1;  // whole seconds, at least 1
  double warn_temp = 0.0;
  double critical_temp = 0.0;
  double ecc_warn_rate = 0.0;         // correctable errors per hour
  bool structural_monitoring = true;  // the inventory rule (monitor.structural_monitoring)
};
TelemetrySettings read_telemetry_settings(const Json& config);

// Seconds of silence after which a job no longer counts as active: max(6 × poll, 15).
double activity_window(int64_t poll_interval);

// The snapshot rules and the inventory rule, with their per-GPU state. One instance per loop
// run, used from one thread.
class TelemetryRules {
 public:
  using InventoryCount = std::function<std::size_t()>;

  // `start_time` is the time the first inventory check counts from.
  TelemetryRules(const TelemetrySettings& settings, int64_t baseline_count, double start_time, FindingList& findings,
                 InventoryCount inventory_count);

  // Rules 1-10 on one snapshot. Throws std::invalid_argument for a value of the wrong kind.
  void apply_snapshot(const GpuSnapshot& snapshot, bool active_job);
  // Rule 11: at most once per 60 s, compares the GPU count with the start inventory.
  void apply_inventory(double now);

 private:
  void add(std::string_view event_type, std::string_view severity, std::string summary, Json details);
  static Json gpu_details(int64_t index);
  // The snapshot rules, one each (apply_snapshot runs them in order).
  void check_temperature(const GpuSnapshot& snapshot, int64_t index);
  void check_uncorrected_ecc(const GpuSnapshot& snapshot, int64_t index);
  void check_corrected_ecc_rate(const GpuSnapshot& snapshot, int64_t index);
  void check_throttling(const GpuSnapshot& snapshot, int64_t index);
  void check_low_utilisation(const Json& util, int64_t index);
  void check_memory_drop(const GpuSnapshot& snapshot, int64_t index);
  void check_power(const GpuSnapshot& snapshot, int64_t index, const Json* util, bool active_job);
  void check_nvlink_errors(const GpuSnapshot& snapshot, int64_t index);

  TelemetrySettings settings_;
  int64_t baseline_count_;
  double last_count_check_;
  FindingList& findings_;
  InventoryCount inventory_count_;
  std::map<int64_t, int64_t> high_temp_polls_;
  std::map<int64_t, Json> previous_uncorrected_;
  std::map<int64_t, Json> previous_corrected_;
  std::map<int64_t, int64_t> low_util_polls_;
  std::map<int64_t, double> previous_memory_used_;
  std::map<int64_t, int64_t> low_power_polls_;
  std::map<std::tuple<int64_t, std::string, std::string>, Json> previous_nvlink_;
};

// What the loop runs against; every member left empty takes the real one (NVML of the
// process, nvidia-smi, the GPU inventory, the system clock).
struct TelemetryPlatform {
  const Clock* clock = nullptr;
  std::function<TelemetryBackend()> build_backend{};
  std::function<std::vector<GpuSnapshot>(const TelemetryBackend&, int64_t link_count)> read_snapshots{};
  std::function<std::vector<environment::GpuInfo>()> inventory{};
  std::function<void()> shutdown_nvml{};  // called once at the end of an "nvml" run
  // The shell backend's reading taken at the run's start (with the real backend only): it
  // answers for nvidia-smi's probe and is the first poll's reading.
  std::optional<std::vector<GpuSnapshot>> start_reading{};
};

struct TelemetryLoopArgs {
  // Read for the settings when `settings` is absent, and for the GPU profile (and
  // cluster.gpu_type) when `gpu_profile` is absent.
  const Json& config;
  FindingList& findings;
  const StopEvent& stop;
  const std::atomic<double>& last_output_at;  // time of the training command's latest line
  std::optional<profiles::GPUProfile> gpu_profile = std::nullopt;
  TrackingBridge* bridge = nullptr;
  const TrainingState* training_state = nullptr;
  std::optional<TelemetrySettings> settings = std::nullopt;
};

// The NVLink link count the loop passes to the reader for a profile: 0 when the profile has
// no NVLink, its link count when positive, else 18.
int64_t nvlink_probe_count(const profiles::GPUProfile& profile);

// Runs until the stop event is set (or returns at once with "telemetry_unavailable").
// Errors reach the caller; NVML is shut down on every way out of an "nvml" run.
void hardware_telemetry_loop(const TelemetryLoopArgs& args, const TelemetryPlatform& platform = {});

}  // namespace corvane::monitoring
