/*
 * Lets GoogleTest show a GPU record as one line of named values when an assertion fails, instead
 * of raw bytes. Each printer writes index, name and vendor unconditionally, then passes the
 * optional readings to a shared helper that leaves out the ones without a value. A reading absent
 * from the output was therefore unset, while a reading of zero still appears.
 */
#pragma once
// Readable failure output for GPU records in tests.
#include <optional>
#include <ostream>
#include <string>

#include "environment/records.hpp"

namespace corvane::environment {

namespace print_detail {
template <typename T>
void field(std::ostream& os, const char* name, const std::optional<T>& value) {
  // The separator is written after this check, so a skipped reading leaves no stray comma. A
  // temperature_c of 33 adds ", temperature_c=33".
  if (!value) return;
  os << ", " << name << "=";
  if constexpr (std::is_same_v<T, std::string>) {
    // Quotes keep a present but empty string visible and mark where text containing commas or
    // spaces ends.
    os << '"' << *value << '"';
  } else {
    os << *value;
  }
}
}  // namespace print_detail

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace that
// declares the record.
inline void PrintTo(const GpuInfo& g, std::ostream* os) {
  *os << "GpuInfo{index=" << g.index << ", name=\"" << g.name << "\", vendor=" << g.vendor;
  print_detail::field(*os, "temperature_c", g.temperature_c);
  print_detail::field(*os, "driver_version", g.driver_version);
  print_detail::field(*os, "pci_bus_id", g.pci_bus_id);
  print_detail::field(*os, "uuid", g.uuid);
  *os << "}";
}

inline void PrintTo(const GpuTelemetry& t, std::ostream* os) {
  using print_detail::field;
  *os << "GpuTelemetry{index=" << t.index << ", name=\"" << t.name << "\", vendor=" << t.vendor;
  field(*os, "uuid", t.uuid);
  field(*os, "temperature_c", t.temperature_c);
  field(*os, "power_watts", t.power_watts);
  field(*os, "power_limit_watts", t.power_limit_watts);
  field(*os, "sm_clock_mhz", t.sm_clock_mhz);
  field(*os, "mem_clock_mhz", t.mem_clock_mhz);
  field(*os, "memory_used_bytes", t.memory_used_bytes);
  field(*os, "memory_total_bytes", t.memory_total_bytes);
  field(*os, "gpu_utilization_pct", t.gpu_utilization_pct);
  field(*os, "mem_utilization_pct", t.mem_utilization_pct);
  field(*os, "pcie_link_gen", t.pcie_link_gen);
  field(*os, "pcie_link_width", t.pcie_link_width);
  field(*os, "fan_speed_pct", t.fan_speed_pct);
  field(*os, "ecc_ce_volatile_total", t.ecc_ce_volatile_total);
  field(*os, "ecc_ue_volatile_total", t.ecc_ue_volatile_total);
  field(*os, "ecc_ce_aggregate_total", t.ecc_ce_aggregate_total);
  field(*os, "ecc_ue_aggregate_total", t.ecc_ue_aggregate_total);
  field(*os, "throttle_reasons", t.throttle_reasons);
  *os << "}";
}

}  // namespace corvane::environment
