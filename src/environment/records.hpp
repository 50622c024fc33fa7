#pragma once
// Plain value records that the environment layer hands to the rest of the system.
// ClusterDetection carries a JSON map and lives in cluster_record.hpp to keep this header light.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::environment {

// The outcome of one command, however it was run (locally, over ssh or as a Slurm step).
struct CommandResult {
  std::vector<std::string> command;  // the argument vector that was run, program first
  std::int64_t returncode;           // exit status; negative signal number; 1 for runner failures
  std::string stdout_text;           // captured standard output, trimmed; empty when the runner failed
  std::string stderr_text;           // captured standard error, trimmed; the failure text on a runner failure

  bool operator==(const CommandResult&) const = default;
};

// One GPU of the host's inventory.
struct GpuInfo {
  std::int64_t index;
  std::string name;
  std::optional<double> temperature_c = std::nullopt;
  std::optional<std::string> driver_version = std::nullopt;
  std::optional<std::string> pci_bus_id = std::nullopt;
  std::string vendor = "nvidia";
  std::optional<std::string> uuid = std::nullopt;

  bool operator==(const GpuInfo&) const = default;
};

// Rich per-GPU runtime telemetry sampled via NVML/ROCm for prometheus export.
struct GpuTelemetry {
  std::int64_t index;
  std::string name;
  std::string vendor;
  std::optional<std::string> uuid = std::nullopt;
  std::optional<double> temperature_c = std::nullopt;
  std::optional<double> power_watts = std::nullopt;
  std::optional<double> power_limit_watts = std::nullopt;
  std::optional<double> sm_clock_mhz = std::nullopt;
  std::optional<double> mem_clock_mhz = std::nullopt;
  std::optional<std::int64_t> memory_used_bytes = std::nullopt;
  std::optional<std::int64_t> memory_total_bytes = std::nullopt;
  std::optional<double> gpu_utilization_pct = std::nullopt;
  std::optional<double> mem_utilization_pct = std::nullopt;
  std::optional<std::int64_t> pcie_link_gen = std::nullopt;
  std::optional<std::int64_t> pcie_link_width = std::nullopt;
  std::optional<double> fan_speed_pct = std::nullopt;
  std::optional<std::int64_t> ecc_ce_volatile_total = std::nullopt;
  std::optional<std::int64_t> ecc_ue_volatile_total = std::nullopt;
  std::optional<std::int64_t> ecc_ce_aggregate_total = std::nullopt;
  std::optional<std::int64_t> ecc_ue_aggregate_total = std::nullopt;
  std::optional<std::string> throttle_reasons = std::nullopt;  // never filled by this layer

  bool operator==(const GpuTelemetry&) const = default;
};

// Memory-controller ECC totals of the host.
struct HostEccCounters {
  std::int64_t controllers;
  std::int64_t ce_total;
  std::int64_t ue_total;

  bool operator==(const HostEccCounters&) const = default;
};

}  // namespace corvane::environment
