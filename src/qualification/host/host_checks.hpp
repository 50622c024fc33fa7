#pragma once
// The host check family: basic health, CPU clock, memory slots, huge pages, memory-controller
// ECC, the free space of the checkpoint file system, process states, clock synchronisation,
// the IPMI event log, pressure stall information, host memory bandwidth and the NUMA affinity
// penalty of host-to-GPU copies; with the family's catalogue.
//
// Each check_* function runs its shell script or Python payload on the node (the local host
// included) through the node shell, on the caller's thread, and returns one CheckResult; none
// keeps state between calls. Trouble on the node (a missing tool, a failed, silent or timed-out
// run, unreadable output) never throws: it gives the check's SKIP. Configuration errors of the
// node runner (a `remote` entry that is not a map, ...) reach the caller, and so do, for the
// local basic-health reading, an unreadable load average or disk usage, and for the NUMA check
// a missing cluster section or a cluster.expected_gpu_count that is not an integer
// (environment::ConfigError).
//
// The *_result functions hold a check's judgement of a finished run, so that the rules can be
// checked on chosen answers; the check_* functions are the run plus that judgement.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "checks/catalogue/catalogue.hpp"
#include "common/json.hpp"
#include "common/json_member.hpp"
#include "environment/config.hpp"
#include "environment/records.hpp"
#include "qualification/node_exec.hpp"
#include "qualification/results.hpp"

namespace corvane::qualification::host {

using environment::ConfigView;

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
extern const std::string_view kDimmInventoryScript;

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

// The payload program with the directory in place. It creates the directory (and parents) and
// prints disk_free_gb, disk_free_pct, disk_total_gb and inode_free_pct.
std::string filesystem_capacity_payload(const std::filesystem::path& checkpoint_dir);

// FAIL below 2 GiB or 2 % free; WARN below 10 GiB, 10 % free or 5 % free inodes; else PASS.
// Creates the directory on the node when it is missing.
CheckResult check_filesystem_capacity(const std::string& node_id, const ConfigView& config,
                                      const std::filesystem::path& checkpoint_dir,
                                      std::int64_t timeout = kFilesystemCapacityTimeout);

CheckResult filesystem_capacity_result(const JsonAnswer& run);

// ---- Checkpoint storage ("storage_io", "storage_checkpoint_concurrent") ----------------------
//
// Two measurements of the checkpoint directory that no catalogue row runs: `corvane test
// --storage` adds them to each node's run. Both write real data (256 MiB; one file per writer
// of up to 8 GiB each) and remove it again whatever the outcome (success, error, time-out or
// interruption), and neither starts writing into a file system without room for its data: a
// full checkpoint file system fails.

inline constexpr std::int64_t kStorageIoTimeout = 120;
inline constexpr std::int64_t kStorageConcurrentTimeout = 300;
inline constexpr std::int64_t kFioDiscoveryTimeout = 10;
inline constexpr std::int64_t kFreeSpaceProbeTimeout = 15;
// The data set of the throughput measurement: 256 MiB.
inline constexpr std::uint64_t kStorageIoBytes = 268435456;
// The fio job file of storage_io (removed after the run).
inline constexpr std::string_view kFioJobFileName = "corvane-fio.bin";
// Aggregate bandwidth (MiB/s) below which, and p99 completion latency (ms) above which, the
// concurrent writes warn.
inline constexpr double kConcurrentSlowMbps = 150.0;
inline constexpr double kConcurrentP99LimitMs = 2000.0;
// Share of the free space the concurrent writers may fill together.
inline constexpr double kConcurrentFreeShare = 0.6;

// An in-process measurement that could not create, write, sync or read its file; `error_number`
// is the errno of the failed call (ENOSPC for a full file system), 0 when there was none.
struct StorageIoError : std::runtime_error {
  explicit StorageIoError(const std::string& what, int error_number = 0)
      : std::runtime_error(what), error_number(error_number) {}
  int error_number;
};

// Both fio jobs run with --thread: fio's job processes start sessions of their own, which the
// runner's time-out (and Ctrl-C) would not reach; as threads of fio they end with it.
//
// `command` run so that the files it leaves behind are removed however it ends (its exit, an
// error, the runner's time-out or an interruption: the shell removes them on SIGTERM, SIGINT and
// SIGHUP too). `files` is one path, or a directory followed by a file-name pattern
// (`directory`/`pattern`, the pattern unquoted for the shell to expand).
std::string with_file_cleanup(std::string_view command, const std::filesystem::path& file);
std::string with_file_cleanup(std::string_view command, const std::filesystem::path& directory,
                              std::string_view pattern);

// Whether a tool's output says the file system is full ("No space left on device", ENOSPC,
// "Disk quota exceeded"); the line that says so.
std::optional<std::string> no_space_line(std::string_view text);

// Whether a tool's output says the checkpoint directory cannot be written: a read-only file
// system ("fio: pid=0, err=30/file:filesetup.c:150, func=unlink, error=Read-only file system",
// EROFS) or a refused permission ("Permission denied", EACCES, "Operation not permitted"); the
// line that says so.
std::optional<std::string> unwritable_line(std::string_view text);

// Why fio could not write, from its job report: job error 30, 13 or 1 as "fio job error 30
// (Read-only file system)"; nullopt for any other report.
std::optional<std::string> unwritable_job_error(const common::Json& report);

// A path as the value of fio's --filename or --directory: fio reads ":" there as a list
// separator, so each one is written "\:" (the caller still shell-quotes the result).
std::string fio_path_value(std::string_view path);

// fio's JSON report from its standard output: the whole text, or else the document starting at
// the first line that begins with "{" (fio prints notes such as the queue-depth one first).
std::optional<common::Json> fio_report(std::string_view output);

// One direction ("read" or "write") of a fio job report, read in the units of every fio
// release: fio 3 reports bw_bytes (B/s) and clat_ns (ns), fio 2 bw (KiB/s) and clat (µs).
// Members absent give 0; a member of the wrong kind throws std::invalid_argument naming it
// ("\"bw_bytes\" is not a number").
struct FioDirection {
  double mib_per_s = 0.0;
  double iops = 0.0;
  double clat_p50_ms = 0.0;
  double clat_p99_ms = 0.0;
};
FioDirection fio_direction(const common::Json& job, std::string_view direction);

// <fio> --name=corvane --filename=<dir>/corvane-fio.bin --directory=<dir> --rw=randrw ...
std::string storage_io_fio_command(std::string_view fio, const std::filesystem::path& checkpoint_dir);

// The fio result of a finished run ("read=R MB/s write=W MB/s riops=r wiops=w"); FAIL "No room
// in the checkpoint file system for the storage test" when fio ran out of space; nullopt when
// the run failed otherwise, printed nothing or its report cannot be read (the check then
// measures itself).
std::optional<CheckResult> storage_io_fio_result(const CommandResult& run);

// FAIL when `free_gb` (the measured free space, GiB) cannot take the 256 MiB test within six
// tenths of it; nullopt when it can or the free space is unknown.
std::optional<CheckResult> storage_io_space_refusal(std::optional<double> free_gb);

// The payload program with the directory in place.
std::string storage_io_payload(const std::filesystem::path& checkpoint_dir);

// The payload's standard output read as {"write_mbps", "read_mbps"} ({"error", "errno"} when the
// file system was full: FAIL); output that is not exactly that object gives SKIP "Checkpoint
// storage measurement unreadable" with the reason.
CheckResult storage_io_payload_result(std::string_view output);

// Write and read rates in MiB/s (1,048,576 bytes per second).
struct StorageRates {
  double write_mbps = 0.0;
  double read_mbps = 0.0;
};

// The measurement of this host, in this process: creates the directory, writes `bytes` of random
// data into a new file (timed with flush and fsync), reads it back and removes it, whatever
// failed. Each time counts at least one microsecond. Throws StorageIoError.
StorageRates measure_checkpoint_io(const std::filesystem::path& checkpoint_dir, std::uint64_t bytes = kStorageIoBytes);

CheckResult storage_io_local_result(const StorageRates& rates);

// "storage_io" / "system", always PASS when a measurement completes: fio on the node when it
// is there and its report reads, else the payload on another node, else this process. FAIL when
// the checkpoint file system has no room for the test (measured first, or met while writing). A
// failed payload run gives the "remote_python" SKIP unchanged; the in-process measurement throws
// StorageIoError for other failures.
CheckResult check_storage_io(const std::string& node_id, const ConfigView& config,
                             const std::filesystem::path& checkpoint_dir, std::int64_t timeout = kStorageIoTimeout);

// One writer per expected GPU, 1 to 8.
std::int64_t concurrent_writers(std::int64_t expected_gpu_count);

// GiB per writer: floor(max(0.5, 0.6 * free) / writers) within 1..8; 2 when the free space is
// unknown (0 or less).
std::int64_t concurrent_size_gib(double free_gb, std::int64_t writers);

// The free space (GiB) the probe answered for the checkpoint directory; nullopt when it did not.
std::optional<double> checkpoint_free_gb(const std::string& node_id, const ConfigView& config,
                                         const std::filesystem::path& checkpoint_dir);

// The free-space probe program with the directory in place (creates the directory).
std::string storage_free_space_payload(const std::filesystem::path& checkpoint_dir);

// <fio> --name=corvane-concurrent --directory=<dir> --rw=write --bs=1M --size=<S>G --numjobs=<N> ...
std::string concurrent_fio_command(std::string_view fio, const std::filesystem::path& checkpoint_dir,
                                   std::int64_t writers, std::int64_t size_gib);

// SKIP when the free space is unknown; FAIL when writers x size would fill more than six tenths
// of it (a full file system among them); nullopt when the writes may run.
std::optional<CheckResult> concurrent_space_refusal(std::optional<double> free_gb, std::int64_t writers,
                                                    std::int64_t size_gib);

// The judgement of the fio run: aggregate bandwidth and p99 completion latency.
CheckResult storage_concurrent_result(const CommandResult& run, std::int64_t writers, std::int64_t size_gib);

// "storage_checkpoint_concurrent" / "system". Requires the cluster section (ConfigError).
CheckResult check_storage_checkpoint_concurrent(const std::string& node_id, const ConfigView& config,
                                                const std::filesystem::path& checkpoint_dir,
                                                std::int64_t timeout = kStorageConcurrentTimeout);

// ---- Process states, clock sync, IPMI, pressure, memory bandwidth, NUMA ---------------------

// Default time-outs (seconds).
inline constexpr std::int64_t kProcessHealthTimeout = 20;
inline constexpr std::int64_t kClockSyncTimeout = 20;
inline constexpr std::int64_t kIpmiSelTimeout = 25;
inline constexpr std::int64_t kResourcePressureTimeout = 20;
inline constexpr std::int64_t kHostMemoryBandwidthTimeout = 90;
inline constexpr std::int64_t kNumaAffinityTimeout = 240;  // shared by the two bound runs

// Zombie (Z) and uninterruptible-sleep (D) processes, filtered on the node.
inline constexpr std::string_view kProcessStateCommand = "ps -eo stat=,pid=,comm= | awk '$1 ~ /Z|D/ {print $0}'";

// Runs each of chronyc, timedatectl and ntpq found on the node, in this order, and tags each
// report with the tool's exit status ("---RC=<n>", on a line of its own) and a "---SRC=<source>"
// marker line (one "---SRC=none" alone when no tool exists). The tool's error text is kept: it
// says why a daemon did not answer. The check reads the first report that answers: a tool that
// exists but cannot answer (timedatectl without systemd, chronyc without chronyd) gives way to
// the next one.
inline constexpr std::string_view kClockProbeScript =
    "\n"
    "found=\n"
    "if command -v chronyc >/dev/null 2>&1; then\n"
    "    found=1\n"
    "    chronyc tracking 2>&1\n"
    "    printf '\\n---RC=%s\\n---SRC=chrony\\n' \"$?\"\n"
    "fi\n"
    "if command -v timedatectl >/dev/null 2>&1; then\n"
    "    found=1\n"
    "    timedatectl show 2>&1\n"
    "    printf '\\n---RC=%s\\n---SRC=timedatectl\\n' \"$?\"\n"
    "fi\n"
    "if command -v ntpq >/dev/null 2>&1; then\n"
    "    found=1\n"
    "    ntpq -p 2>&1\n"
    "    printf '\\n---RC=%s\\n---SRC=ntp\\n' \"$?\"\n"
    "fi\n"
    "[ -n \"$found\" ] || echo \"---SRC=none\"\n";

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

// "clock_sync" / "system": PASS, WARN (not synchronised, |offset| > 1 s), FAIL (|offset| > 10 s)
// from the first tool that answers (its source in the value); a tool that cannot answer gives
// way to the next. When none answers: WARN when chrony's or ntp's daemon did not answer (with
// the tool's reason), SKIP when no tool exists or only timedatectl could not answer (no
// systemd; its reason in the summary).
CheckResult check_clock_sync(const std::string& node_id, const ConfigView& config,
                             std::int64_t timeout = kClockSyncTimeout);
// The same from the probe's run (kClockProbeScript): its reports, "---RC=" and "---SRC=" lines.
CheckResult clock_sync_result(const CommandResult& run);

// "ipmi_sel" / "system": WARN when the recent entries hold a hardware keyword, PASS otherwise or
// for an empty log; SKIP without ipmitool or when the log could not be read.
CheckResult check_ipmi_sel(const std::string& node_id, const ConfigView& config,
                           std::int64_t timeout = kIpmiSelTimeout);
// The same from the run of kIpmiSelReadCommand, once ipmitool was found (the value: at most 120
// characters of the entry that matters most, or of the reason the log could not be read).
CheckResult ipmi_sel_result(const CommandResult& run);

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

// ---- Catalogue ------------------------------------------------------------------------------

// The names the catalogue rows give their check functions, each bound to its function in
// catalogue.cpp; a name left without a binding fails to build.
namespace function_names {
inline constexpr std::string_view kHostBasicHealth = "_check_host_basic_health";
inline constexpr std::string_view kResourcePressure = "_check_resource_pressure";
inline constexpr std::string_view kHostMemoryBandwidth = "_benchmark_host_memory_bandwidth";
inline constexpr std::string_view kNumaAffinityPenalty = "_check_numa_affinity_penalty";
inline constexpr std::string_view kProcessHealth = "_check_process_health";
inline constexpr std::string_view kCpuFrequency = "_check_cpu_frequency";
inline constexpr std::string_view kDimmInventory = "_check_dimm_inventory";
inline constexpr std::string_view kHostEccErrors = "_check_host_ecc_errors";
inline constexpr std::string_view kClockSync = "_check_clock_sync";
inline constexpr std::string_view kHugepagesConfig = "_check_hugepages_config";
inline constexpr std::string_view kIpmiSel = "_check_ipmi_sel";
inline constexpr std::string_view kFilesystemCapacity = "_check_filesystem_capacity";
inline constexpr std::array kAll = {kHostBasicHealth,     kResourcePressure, kHostMemoryBandwidth,
                                    kNumaAffinityPenalty, kProcessHealth,    kCpuFrequency,
                                    kDimmInventory,       kHostEccErrors,    kClockSync,
                                    kHugepagesConfig,     kIpmiSel,          kFilesystemCapacity};
}  // namespace function_names

// The family's twelve registrations in registration order.
const std::vector<checks::CatalogueRow>& catalogue();
// The same rows as constant data, which the front end registers in place.
std::span<const checks::FixedRow> fixed_catalogue();
// The same rows made anew, for a caller that keeps them.
std::vector<checks::CatalogueRow> build_catalogue();

// Adds the family's check functions to `functions`, keeping entries already there.
void add_check_functions(checks::CheckFunctionTable& functions);

// ---- Shared by the family's checks ----------------------------------------------------------

// A directory as a string literal that Python and JSON read alike: raw UTF-8, `"` and `\`
// escaped, control characters as \n, \t, ... or \u00XX, never "\/" and never a surrogate pair.
// A byte that is not part of well-formed UTF-8 becomes \udcXX, which Python's file functions
// turn back into that same byte, so the node sees exactly the bytes given.
// (detail::with_target writes it into a payload.)
std::string python_text_literal(std::string_view text);

namespace detail {

// Error texts shown in a result's value are cut to this many characters.
inline constexpr std::size_t kValueLimit = 140;

// The last line of the stripped text (Python line breaks), or "" for blank text.
std::string last_line(std::string_view text);

// A JSON number (not a boolean) as a finite double; nullopt for null, missing, other kinds and
// NaN or infinities.
std::optional<double> finite_number(const common::Json* value);

// The entry `key` of a JSON object, nullptr when the value is not an object or has no such key.
using common::member;

// `program` with its line `TARGET = "."` replaced by the directory as a Python text literal.
std::string with_target(std::string_view program, const std::filesystem::path& directory);

}  // namespace detail

}  // namespace corvane::qualification::host
