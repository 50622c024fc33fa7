#pragma once
// GPU telemetry snapshots: one ordered map per GPU and poll, shared by both telemetry
// backends, the finding rules and the tracking bridge; the nvidia-smi backend; and the
// canonical text forms of PCI bus ids.
//
// A snapshot key can be absent, present with null, or present with a value, and readers treat
// the three differently. Keys (see the backends for which ones each fills):
//   index            whole number
//   pci_bus_id       text, normalize_pci_address form
//   temperature_c, util_gpu, memory_used_mb, memory_total_mb, power_draw_w, power_limit_w
//                    real or null (°C, %, MiB, MiB, W, W)
//   throttle_reasons whole-number bit mask (NVML only)
//   throttle_reasons_text   the tool's active clock-event reasons, unparsed (nvidia-smi only)
//   ecc_corrected, ecc_uncorrected   whole number or null (volatile totals)
//   nvlink_errors    map: link number (decimal text key) -> map: counter name -> count;
//                    counters "replay", "crc_flit", "crc_data", "recovery"
//   gpu_lost         true (NVML lost form only)
//   query_error      text (NVML error form only)
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "environment/records.hpp"

namespace corvane::monitoring {

using GpuSnapshot = common::Json;

// The nvidia-smi query of the shell backend: eleven fields per GPU, no header, no units.
// The first form names the active clock reasons as newer tools do; older tools that reject it
// are asked again with the second form.
inline constexpr std::string_view kShellSnapshotCommand =
    "nvidia-smi --query-gpu=index,pci.bus_id,temperature.gpu,utilization.gpu,memory.used,memory.total,"
    "power.draw,power.limit,clocks_event_reasons.active,ecc.errors.corrected.volatile.total,"
    "ecc.errors.uncorrected.volatile.total --format=csv,noheader,nounits";
inline constexpr std::string_view kShellSnapshotLegacyCommand =
    "nvidia-smi --query-gpu=index,pci.bus_id,temperature.gpu,utilization.gpu,memory.used,memory.total,"
    "power.draw,power.limit,clocks_throttle_reasons.active,ecc.errors.corrected.volatile.total,"
    "ecc.errors.uncorrected.volatile.total --format=csv,noheader,nounits";
inline constexpr int kShellSnapshotTimeout = 15;  // seconds

// One text form of a PCI bus id for comparison: surrounding white space removed, lower-cased,
// every "00000000:" removed, and ".0" appended to a three-part id without a function. Bytes
// that are not UTF-8 are dropped. "00000000:3B:00.0" -> "3b:00.0", "0000:3B:00" ->
// "0000:3b:00.0". Never fails.
std::string normalize_pci_address(std::string_view value);
// Null -> ""; text as above; any other value through its text form first (7 -> "7").
std::string normalize_pci_value(const common::Json& value);

// The key under which kernel-log ids and GPU inventory ids of one bus meet: the normalised
// form with the domain written as at least four hex digits (a missing domain is 0000) and the
// function appended. "00000000:3B:00.0", "0000:3b:00" and "3b:00" all give "0000:3b:00.0".
// Text that is no bus id comes back normalised.
std::string canonical_pci_key(std::string_view value);

// One CSV field as a number: white space and surrounding "[" / "]" removed; "", "N/A" (any
// case) and anything that is not a plain decimal number (units, hex) give nullopt; "inf" and
// "nan" read as those values.
std::optional<double> shell_numeric(std::optional<std::string_view> value);

// Snapshots in shell form from the query's output, one per line of at least ten fields whose
// index reads as a whole number, in line order. Fields after the eleventh are ignored.
std::vector<GpuSnapshot> parse_shell_gpu_snapshot(std::string_view output);

// What a supervised run reads of its GPUs before its command starts, from one nvidia-smi call
// where the tool answers in full: the GPU inventory (as environment::detect_gpu_inventory gives
// it) and the shell backend's first reading (as build_shell_gpu_snapshot would give it).
struct StartReading {
  std::vector<environment::GpuInfo> gpus{};
  // Absent when the one call did not give a whole reading of every GPU it listed (a failed or
  // older query, a row short of fields, no GPU row): the telemetry then asks on its own.
  std::optional<std::vector<GpuSnapshot>> snapshots{};
};

// The inventory's fields followed by the rest of the shell reading's, in the newer and the
// older form of the clock reasons' name.
inline constexpr std::string_view kStartReadingExtraFields =
    "utilization.gpu,memory.used,memory.total,power.draw,power.limit,clocks_event_reasons.active,"
    "ecc.errors.corrected.volatile.total,ecc.errors.uncorrected.volatile.total";
inline constexpr std::string_view kStartReadingLegacyExtraFields =
    "utilization.gpu,memory.used,memory.total,power.draw,power.limit,clocks_throttle_reasons.active,"
    "ecc.errors.corrected.volatile.total,ecc.errors.uncorrected.volatile.total";

// Both readings from the answer to the combined query (inventory fields first). A GPU name
// holding commas is read as the inventory reads it, and the shell reading's fields are those
// after it.
StartReading parse_start_reading(std::string_view output);

// nvidia-smi asked once for the inventory's and the shell reading's fields together (15 s), again
// with the older field name when it rejects the query; when neither is answered, the inventory's
// own query as detect_nvidia_inventory asks it. The AMD tools' inventory follows as in
// environment::detect_gpu_inventory. A readable `stop_fd` ends the tool that runs.
StartReading read_start_reading(int stop_fd = -1);

// Runs the query through environment::run_shell (15 s), so the nvidia-smi it asks is the one on
// our own PATH, as for the GPU inventory; an empty list when it fails, times out or
// prints nothing. A rejected query is retried once with the older field name. A readable
// `stop_fd` (a run's stop event) ends the query at once, with an empty list.
std::vector<GpuSnapshot> build_shell_gpu_snapshot(int stop_fd = -1);

}  // namespace corvane::monitoring
