#pragma once
// Host checks: basic health, CPU clock, memory slots, huge pages, memory-controller ECC and the
// free space of the checkpoint file system.
//
// Each check_* function runs one shell script or Python payload on the node (the local host
// included) through the node shell and returns one CheckResult of stage "system". None of them
// raises for what happens on the node: a failed, silent or unreadable run is a SKIP result.
// Configuration errors of the node runner (a `remote` entry that is not a map, ...) and, for
// the local basic-health reading, an unreadable load average or disk usage do reach the caller.
//
// The *_result functions hold each check's judgement of a finished run, so that the rules can be
// checked on chosen answers; the check_* functions are the run plus that judgement.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/json.hpp"
#include "environment/config.hpp"
#include "environment/records.hpp"
#include "testing/node_exec.hpp"
#include "testing/results.hpp"

namespace corvane::qualification {

// ---- Host basic health ("host_basic_health") ------------------------------------------------

// Facts of the node as one informational PASS: value "load=<load1> avail_mem=<GiB>GB
// free_disk=<GiB>GB" with reals in their shortest round-trip form ("2.0"). This host reads
// environment::host_snapshot(); any other node runs a payload through remote_python, whose
// failure result ("remote_python" SKIP) is returned unchanged.
CheckResult check_host_basic_health(const std::string& node_id, const ConfigView& config);

// The PASS line from a snapshot map (load1, memory_available_gb or else memory_gb,
// disk_free_gb). A snapshot lacking a needed figure, or holding one that is not a number,
// gives SKIP "Host basic health unavailable" naming the figure.
CheckResult host_basic_health_result(const common::Json& snapshot);

// The payload's standard output read as a snapshot: the whole text as one JSON object, or else
// its last line that is a JSON object (a login shell may print around it). Output holding no
// object gives SKIP "Host basic health unavailable" with its last line (140 characters at most).
CheckResult host_basic_health_from_output(std::string_view output);

// ---- CPU frequency ("cpu_frequency") --------------------------------------------------------

inline constexpr std::int64_t kCpuFrequencyTimeout = 20;

// Samples the clock of CPU 0 against its maximum (cpufreq, else the /proc/cpuinfo mean) and
// warns when it is below 35 % of the maximum while the one-minute load is above a quarter of the
// processor count (at least 1.0). Never FAIL.
CheckResult check_cpu_frequency(const std::string& node_id, const ConfigView& config,
                                std::int64_t timeout = kCpuFrequencyTimeout);

CheckResult cpu_frequency_result(const JsonAnswer& run);

// ---- DIMM inventory ("dimm_inventory") ------------------------------------------------------

inline constexpr std::int64_t kDimmInventoryTimeout = 30;

// Prints "<slots>,<populated>": dmidecode's memory devices and those with a numeric size, else
// lshw's memory banks with a populated count of 0; exits 2 when neither tool is there.
extern const std::string_view DIMM_INVENTORY_SCRIPT;

// PASS "slots=N populated=M" when the slot count is above 0, otherwise SKIP. Never WARN/FAIL.
CheckResult check_dimm_inventory(const std::string& node_id, const ConfigView& config,
                                 std::int64_t timeout = kDimmInventoryTimeout);

CheckResult dimm_inventory_result(const CommandResult& run);

// ---- Huge pages ("hugepages_config") --------------------------------------------------------

inline constexpr std::int64_t kHugepagesTimeout = 15;

// "python3 - <<'PY'" + payload + "PY".
std::string hugepages_command();

// Transparent huge page mode and pool total; WARN when the bracketed mode is exactly "never".
// details: metrics {hugepages_total, thp_effective (text)}, thp_raw, hugepages (pools).
CheckResult check_hugepages_config(const std::string& node_id, const ConfigView& config,
                                   std::int64_t timeout = kHugepagesTimeout);

CheckResult hugepages_config_result(const CommandResult& run);

// ---- Host ECC ("host_ecc_errors") -----------------------------------------------------------

inline constexpr std::int64_t kHostEccTimeout = 20;

// "\npython3 - <<'PY'\n" + payload + "\nPY".
std::string host_ecc_command();

// FAIL on any uncorrected error of the EDAC memory controllers, WARN above 100 corrected ones.
// value "controllers=N ce=C ue=U"; metrics host_ecc_ce_total, host_ecc_ue_total,
// host_ecc_controllers.
CheckResult check_host_ecc_errors(const std::string& node_id, const ConfigView& config,
                                  std::int64_t timeout = kHostEccTimeout);

CheckResult host_ecc_errors_result(const CommandResult& run);

// ---- Checkpoint file system ("filesystem_capacity") -----------------------------------------

inline constexpr std::int64_t kFilesystemCapacityTimeout = 20;

// The directory as a string literal that Python and JSON read alike: raw UTF-8, `"` and `\`
// escaped, control characters as \n, \t, ... or \u00XX, never "\/" and never a surrogate pair.
// A byte that is not part of well-formed UTF-8 becomes \udcXX, which Python's file functions
// turn back into that same byte, so the node sees exactly the bytes given.
std::string python_text_literal(std::string_view text);

// The payload program with the directory in place. It creates the directory (and parents) and
// prints disk_free_gb, disk_free_pct, disk_total_gb and inode_free_pct.
std::string filesystem_capacity_payload(const std::filesystem::path& checkpoint_dir);

// FAIL below 2 GiB or 2 % free; WARN below 10 GiB, 10 % free or 5 % free inodes; else PASS.
// Creates the directory on the node when it is missing.
CheckResult check_filesystem_capacity(const std::string& node_id, const ConfigView& config,
                                      const std::filesystem::path& checkpoint_dir,
                                      std::int64_t timeout = kFilesystemCapacityTimeout);

CheckResult filesystem_capacity_result(const JsonAnswer& run);

}  // namespace corvane::qualification
