#pragma once
// GPU health checks of one node: inventory against expectation, driver, idle temperature,
// power and clocks, NVLink state and error counters, ECC counters and the kernel's Xid reports.
//
// Every check asks the node afresh through the node shell (or the node's GPU inventory), parses
// the answer and returns one CheckResult. Tool or node trouble (missing nvidia-smi, a failed or
// timed-out command, an unreachable node, unreadable rows) never throws: it gives the check's
// fixed SKIP (or the inventory's "node_access" SKIP). Configuration the check needs and cannot
// find or convert throws environment::ConfigError naming the key, which ends the run.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "environment/config.hpp"
#include "profiles/specfolio.hpp"
#include "testing/results.hpp"

namespace corvane::qualification::gpu {

using environment::ConfigView;

// Default time-outs (seconds) of the checks that run a command of their own.
inline constexpr std::int64_t kPowerClockTimeout = 20;
inline constexpr std::int64_t kNvlinkStatusTimeout = 20;
inline constexpr std::int64_t kNvlinkErrorsTimeout = 30;
inline constexpr std::int64_t kEccHealthTimeout = 20;
inline constexpr std::int64_t kGpuEccCountersTimeout = 30;
inline constexpr std::int64_t kXidTimeout = 20;

// The commands, run unchanged on the node.
inline constexpr std::string_view kPowerClockCommand =
    "nvidia-smi --query-gpu=index,power.draw,power.limit,clocks.gr,clocks.max.gr,clocks_event_reasons.active "
    "--format=csv,noheader,nounits";
inline constexpr std::string_view kNvlinkStatusCommand = "nvidia-smi nvlink -s";
inline constexpr std::string_view kNvlinkErrorsCommand = "nvidia-smi nvlink -e";
inline constexpr std::string_view kEccHealthCommand =
    "nvidia-smi --query-gpu=index,ecc.errors.corrected.volatile.total,ecc.errors.uncorrected.volatile.total,"
    "retired_pages.sbe,retired_pages.dbe,retired_pages.pending --format=csv,noheader,nounits";
inline constexpr std::string_view kGpuEccCountersCommand =
    "nvidia-smi --query-gpu=index,ecc.errors.corrected.volatile.total,ecc.errors.uncorrected.volatile.total,"
    "ecc.errors.corrected.aggregate.total,ecc.errors.uncorrected.aggregate.total --format=csv,noheader,nounits";
// Filter handed to the kernel-log reader by the Xid check.
inline constexpr std::string_view kXidFilter = "NVRM: Xid";
// Exits 0 exactly when the kernel log can be read, directly or through password-less sudo.
inline constexpr std::string_view kKernelLogProbeCommand =
    "dmesg >/dev/null 2>&1 || sudo -n dmesg >/dev/null 2>&1";
// Retired pages of one GPU above this fail the node.
inline constexpr std::int64_t kRetiredPagesRmaLimit = 60;
// Default of test.full.max_ecc_sbe.
inline constexpr std::int64_t kDefaultMaxEccSbe = 5;

// The profile a check was handed by its caller; absent: detected from cluster.gpu_type.
using OptionalProfile = std::optional<profiles::GPUProfile>;

// ---- Inventory checks (node GPU inventory; no command of their own) ---------------------------

// "gpu_visibility": found/expected; FAIL only when fewer GPUs than expected are visible.
CheckResult check_gpu_visibility(const std::string& node_id, const ConfigView& config, std::int64_t expected_count);

// "driver_version": the first GPU's driver, "unknown" when it reports none; SKIP without GPUs.
CheckResult check_driver_version(const std::string& node_id, const ConfigView& config);

// "idle_temperature": the hottest GPU against test.quick.idle_temp_fail / idle_temp_warn
// (both required, read only when there is a reading), value "41.0C", metric temperature_c.
CheckResult check_idle_temperature(const std::string& node_id, const ConfigView& config);

// ---- nvidia-smi checks ------------------------------------------------------------------------

// "power_clock_health": WARN when any GPU reports a harmful clock event reason; value shows the
// first two GPUs.
CheckResult check_power_clock_health(const std::string& node_id, const ConfigView& config,
                                     std::int64_t timeout = kPowerClockTimeout);

// "nvlink_status" (stage "interconnect"): FAIL when a link reads inactive or failed, SKIP on a
// single-GPU node (cluster.expected_gpu_count <= 1; the cluster section is required once the
// command succeeded); metric nvlink_bandwidth_gbps = slowest link speed seen.
CheckResult check_nvlink_status(const std::string& node_id, const ConfigView& config,
                                std::int64_t timeout = kNvlinkStatusTimeout,
                                const OptionalProfile& gpu_profile = std::nullopt);

// "nvlink_errors" (stage "interconnect"): WARN when the replay/recovery/CRC/error counters sum
// above zero; value "errors=N".
CheckResult check_nvlink_errors(const std::string& node_id, const ConfigView& config,
                                std::int64_t timeout = kNvlinkErrorsTimeout,
                                const OptionalProfile& gpu_profile = std::nullopt);

// "ecc_health": worst GPU's uncorrectable count against test.quick.ecc_dbe_threshold (required
// once a row was read), worst GPU's retired pages against 60, node's corrected total against
// test.full.max_ecc_sbe (default 5; the full map is required when reached).
CheckResult check_ecc_health(const std::string& node_id, const ConfigView& config,
                             std::int64_t timeout = kEccHealthTimeout,
                             const OptionalProfile& gpu_profile = std::nullopt);

// "gpu_ecc_counters": volatile/aggregate ECC totals with per-GPU rows; runs only when
// cluster.expected_gpu_count (cluster section required) is above 0.
CheckResult check_gpu_ecc_counters(const std::string& node_id, const ConfigView& config,
                                   std::int64_t timeout = kGpuEccCountersTimeout);

// ---- Kernel log ---------------------------------------------------------------------------------

// "xid_history": FAIL on a critical Xid code, WARN on any other, PASS on a readable log without
// Xid reports, SKIP when the log cannot be read at all or the answer names no code.
CheckResult check_xid_events(const std::string& node_id, const ConfigView& config,
                             std::int64_t timeout = kXidTimeout);

// ---- Parsing pieces, exposed for tests and fuzzing ----------------------------------------------

// The Xid codes of a kernel-log text in log order (duplicates kept), as decimal texts without
// leading zeros; digits of the "(PCI:...)" device address are never taken for a code.
std::vector<std::string> scan_xid_codes(std::string_view text);

// Sum of the last number of every line naming crc, replay, recovery or error (any case), as a
// decimal text of any length.
std::string sum_nvlink_error_counters(std::string_view output);

}  // namespace corvane::qualification::gpu
