#pragma once
// One map of health figures of the current host, and its memory-controller ECC totals.
#include <array>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "environment/host_memory.hpp"
#include "environment/records.hpp"

namespace corvane::environment {

// The thirteen figures, always all present in this order (null where a value cannot be
// computed): "hostname", "cpu_count", "load1", "load5", "load15", "memory_gb",
// "memory_available_gb", "memory_available_pct", "commit_ratio", "disk_free_gb",
// "disk_used_pct", "pressure", "network_interfaces". Sizes "_gb" are in 2^30 bytes; figures
// are rounded half-even to 2 places (commit_ratio to 3). The disk figures are those of the
// file system holding the current working directory.
// Throws std::system_error when the load averages, the working directory or its file-system
// usage cannot be read, and what network_interface_snapshot() throws.
common::Json host_snapshot();

// Usage of one file system in bytes: total = blocks x fragment size, used = (blocks - free
// blocks) x fragment size, free = blocks available to unprivileged users x fragment size.
struct DiskUsage {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t free = 0;
};

// What host_snapshot() gathers before it computes anything, so the arithmetic can be checked
// on chosen values.
struct HostReadings {
  std::string hostname{};
  std::optional<std::int64_t> cpu_count{};
  std::optional<std::array<double, 3>> load_average{};  // nullopt: the platform has none (0.0 each)
  MemInfo meminfo{};
  std::optional<double> memory_gb{};
  DiskUsage disk{};
};

// The snapshot map from readings plus the pressure map and interface list, stored unchanged.
common::Json build_host_snapshot(const HostReadings& readings, common::Json pressure, common::Json network_interfaces);

// host_snapshot() with `root` standing for "/" for the kernel files (meminfo, pressure,
// network interfaces); host name, processors, load, physical memory and disk usage still come
// from the running system.
common::Json host_snapshot(const std::filesystem::path& root);

// Corrected and uncorrected error totals over the EDAC memory controllers ("mc*" entries of
// /sys/devices/system/edac/mc, in name order) that hold a ce_count or ue_count file; nullopt
// when the directory is missing or no controller has either file. An empty counter reads as
// 0; a counter that cannot be read or parsed ends the work on its controller, which still
// counts. Throws std::filesystem::filesystem_error when the directory cannot be listed.
std::optional<HostEccCounters> detect_host_ecc_counters();
std::optional<HostEccCounters> detect_host_ecc_counters(const std::filesystem::path& root);

}  // namespace corvane::environment
