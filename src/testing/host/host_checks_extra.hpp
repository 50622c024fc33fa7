#pragma once
// Host checks of one node: process states, clock synchronisation, the IPMI event log, pressure
// stall information, host memory bandwidth and the NUMA affinity penalty of host-to-GPU copies.
//
// Each check runs its command(s) on the node through the node shell, on the caller's thread, and
// returns one CheckResult; none keeps state between calls. Trouble on the node (a missing tool,
// a failed or timed-out command, unreadable output) never throws: it gives the check's SKIP.
// Only the NUMA check reads configuration (cluster.expected_gpu_count) and throws
// environment::ConfigError when the cluster section is missing or the count is not an integer.
#include <cstdint>
#include <string>
#include <string_view>

#include "environment/config.hpp"
#include "testing/results.hpp"

namespace corvane::qualification::host {

using environment::ConfigView;

// Default time-outs (seconds).
inline constexpr std::int64_t kProcessHealthTimeout = 20;
inline constexpr std::int64_t kClockSyncTimeout = 20;
inline constexpr std::int64_t kIpmiSelTimeout = 25;
inline constexpr std::int64_t kResourcePressureTimeout = 20;
inline constexpr std::int64_t kHostMemoryBandwidthTimeout = 90;
inline constexpr std::int64_t kNumaAffinityTimeout = 240;  // shared by the two bound runs

// Zombie (Z) and uninterruptible-sleep (D) processes, filtered on the node.
inline constexpr std::string_view kProcessStateCommand = "ps -eo stat=,pid=,comm= | awk '$1 ~ /Z|D/ {print $0}'";

// Runs the first of chronyc, timedatectl and ntpq found on the node and tags its report with a
// "---SRC=<source>" marker line (source "none" when no tool exists).
inline constexpr std::string_view kClockProbeScript =
    "\n"
    "if command -v chronyc >/dev/null 2>&1; then\n"
    "    chronyc tracking 2>/dev/null\n"
    "    echo \"---SRC=chrony\"\n"
    "elif command -v timedatectl >/dev/null 2>&1; then\n"
    "    timedatectl show 2>/dev/null\n"
    "    echo \"---SRC=timedatectl\"\n"
    "elif command -v ntpq >/dev/null 2>&1; then\n"
    "    ntpq -p 2>/dev/null\n"
    "    echo \"---SRC=ntp\"\n"
    "else\n"
    "    echo \"---SRC=none\"\n"
    "fi\n";

// The 20 most recent event-log entries, oldest first. pipefail lets a failed read (no BMC, no
// access to the management controller) show as a non-zero return code, with its message on
// standard error, instead of passing for an empty log.
inline constexpr std::string_view kIpmiSelReadCommand = "set -o pipefail; ipmitool sel elist | tail -n 20";

// The copy proxy run when no STREAM program is installed: 1 GiB through dd, its report on stdout.
inline constexpr std::string_view kDdBandwidthCommand = "dd if=/dev/zero of=/dev/null bs=1M count=1024 2>&1";
// STREAM Triad rate (GB/s) at or above which the node passes.
inline constexpr double kStreamPassGbps = 10.0;

// Absolute near/far penalty below which the two NUMA bindings count as indistinguishable.
inline constexpr double kNumaPenaltyThreshold = 0.03;

// "process_health" / "system": WARN with "zombies=N dstate=M" (each part only when above 0),
// PASS "clean", SKIP when ps/awk could not run.
CheckResult check_process_health(const std::string& node_id, const ConfigView& config,
                                 std::int64_t timeout = kProcessHealthTimeout);

// "clock_sync" / "system": PASS, WARN (not synchronised, |offset| > 1 s), FAIL (|offset| > 10 s);
// SKIP when no tool exists or the tool's report could not be read.
CheckResult check_clock_sync(const std::string& node_id, const ConfigView& config,
                             std::int64_t timeout = kClockSyncTimeout);

// "ipmi_sel" / "system": WARN when the recent entries hold a hardware keyword, PASS otherwise or
// for an empty log; SKIP without ipmitool or when the log could not be read.
CheckResult check_ipmi_sel(const std::string& node_id, const ConfigView& config,
                           std::int64_t timeout = kIpmiSelTimeout);

// "resource_pressure" / "system": avg10 pressure stall figures of /proc/pressure; FAIL for a full
// memory or I/O stall >= 1 %, WARN for some-stall CPU >= 20 % / memory or I/O >= 5 %.
CheckResult check_resource_pressure(const std::string& node_id, const ConfigView& config,
                                    std::int64_t timeout = kResourcePressureTimeout);

// "host_mem_bw" / "system": STREAM Triad rate when `stream` is installed (PASS >= 10 GB/s, else
// WARN), otherwise the dd copy proxy (always PASS).
CheckResult benchmark_host_memory_bandwidth(const std::string& node_id, const ConfigView& config,
                                            std::int64_t timeout = kHostMemoryBandwidthTimeout);

// "numa_affinity_penalty" / "interconnect": host-to-GPU copy throughput of GPU 0 bound to the
// NUMA node near GPU 0 and to a far one; WARN when they differ by less than 3 %, else PASS.
// Each bound run gets timeout / 2. Throws environment::ConfigError (see above).
CheckResult check_numa_affinity_penalty(const std::string& node_id, const ConfigView& config,
                                        std::int64_t timeout = kNumaAffinityTimeout);

}  // namespace corvane::qualification::host
