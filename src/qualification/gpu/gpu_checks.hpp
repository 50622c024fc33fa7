#pragma once
// The GPU check family: inventory against expectation, driver, idle temperature, power and
// clocks, NVLink state and error counters, ECC counters, the kernel's Xid reports, DCGM access
// and diagnostics, and GPU memory bandwidth; with the family's catalogue.
//
// Every check asks the node afresh through the node shell (or reads the node's GPU inventory,
// which a run asks once for all of its checks), parses the answer and returns one CheckResult.
// Tool or node trouble (missing nvidia-smi, a failed or timed-out command, an unreachable node,
// unreadable rows) never throws: it gives the check's fixed SKIP (or the inventory's
// "node_access" SKIP). Configuration the check needs and cannot find or convert throws
// environment::ConfigError naming the key, which ends the run.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "checks/catalogue/catalogue.hpp"
#include "common/json.hpp"
#include "environment/config.hpp"
#include "environment/records.hpp"
#include "profiles/gpu_profiles.hpp"
#include "qualification/results.hpp"

namespace corvane::qualification {
using checks::InventoryOnce;
struct JsonAnswer;
struct NodeInventory;
}  // namespace corvane::qualification

namespace corvane::qualification::gpu {

using environment::CommandResult;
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
inline constexpr std::string_view kKernelLogProbeCommand = "dmesg >/dev/null 2>&1 || sudo -n dmesg >/dev/null 2>&1";
// Retired pages of one GPU above this fail the node.
inline constexpr std::int64_t kRetiredPagesRmaLimit = 60;
// Default of test.full.max_ecc_sbe.
inline constexpr std::int64_t kDefaultMaxEccSbe = 5;

// The profile a check was handed by its caller; absent: detected from cluster.gpu_type.
using OptionalProfile = std::optional<profiles::GPUProfile>;

// ---- Inventory checks (node GPU inventory; no command of their own) ---------------------------
// Each reads the run's shared inventory when handed one, else asks the node itself
// (inventory_for_node); a query that throws reaches the caller either way.

// "gpu_visibility": found/expected; FAIL only when fewer GPUs than expected are visible.
CheckResult check_gpu_visibility(const std::string& node_id, const ConfigView& config, std::int64_t expected_count,
                                 InventoryOnce* shared = nullptr);
CheckResult gpu_visibility_result(const NodeInventory& inventory, std::int64_t expected_count);

// "driver_version": the first GPU's driver, "unknown" when it reports none; SKIP without GPUs.
CheckResult check_driver_version(const std::string& node_id, const ConfigView& config, InventoryOnce* shared = nullptr);
CheckResult driver_version_result(const NodeInventory& inventory);

// "idle_temperature": the hottest GPU against test.quick.idle_temp_fail / idle_temp_warn
// (both required, read only when there is a reading), value "41.0C", metric temperature_c.
CheckResult check_idle_temperature(const std::string& node_id, const ConfigView& config,
                                   InventoryOnce* shared = nullptr);
// The judgement of an inventory answer; the thresholds are read from `config` only once there
// is a reading to judge.
CheckResult idle_temperature_result(const NodeInventory& inventory, const ConfigView& config);

// ---- nvidia-smi checks ------------------------------------------------------------------------

// "power_clock_health": WARN when any GPU reports a harmful clock event reason, its value the
// readings of the first two such GPUs and the names of the others ("; also throttled: gpu5,
// gpu7"); a PASS value shows the first two GPUs.
CheckResult check_power_clock_health(const std::string& node_id, const ConfigView& config,
                                     std::int64_t timeout = kPowerClockTimeout);
CheckResult power_clock_health_result(const CommandResult& result);

// "nvlink_status" (stage "interconnect"): FAIL when a link reads inactive or failed, SKIP on a
// single-GPU node (cluster.expected_gpu_count <= 1; the cluster section is required once the
// command succeeded); metric nvlink_bandwidth_gbps = slowest link speed seen. `answered` is the
// node's answer to kNvlinkStatusCommand when the run has asked it already: it is judged instead
// of asking the node again.
CheckResult check_nvlink_status(const std::string& node_id, const ConfigView& config,
                                std::int64_t timeout = kNvlinkStatusTimeout,
                                const OptionalProfile& gpu_profile = std::nullopt,
                                const environment::CommandResult* answered = nullptr);
// The judgement of a finished "nvidia-smi nvlink -s" run (the profile's capability already
// settled); reads cluster.expected_gpu_count once the run succeeded.
CheckResult nvlink_status_result(const CommandResult& result, const ConfigView& config);

// "nvlink_errors" (stage "interconnect"): WARN when the replay/recovery/CRC/error counters sum
// above zero; value "errors=N".
CheckResult check_nvlink_errors(const std::string& node_id, const ConfigView& config,
                                std::int64_t timeout = kNvlinkErrorsTimeout,
                                const OptionalProfile& gpu_profile = std::nullopt);
CheckResult nvlink_errors_result(const CommandResult& result);

// "ecc_health": worst GPU's uncorrectable count against test.quick.ecc_dbe_threshold (required
// once a row was read), worst GPU's retired pages against 60, node's corrected total against
// test.full.max_ecc_sbe (default 5; the full map is required when reached).
CheckResult check_ecc_health(const std::string& node_id, const ConfigView& config,
                             std::int64_t timeout = kEccHealthTimeout,
                             const OptionalProfile& gpu_profile = std::nullopt);
// The judgement of a finished ECC query (the profile's ECC capability already settled); the
// thresholds are read from `config` once a row was read.
CheckResult ecc_health_result(const CommandResult& result, const ConfigView& config);

// "gpu_ecc_counters": volatile/aggregate ECC totals with per-GPU rows; runs only when
// cluster.expected_gpu_count (cluster section required) is above 0.
CheckResult check_gpu_ecc_counters(const std::string& node_id, const ConfigView& config,
                                   std::int64_t timeout = kGpuEccCountersTimeout);
CheckResult gpu_ecc_counters_result(const CommandResult& result);

// ---- Kernel log ---------------------------------------------------------------------------------

// "xid_history": FAIL on a critical Xid code, WARN on any other, PASS on a readable log without
// Xid reports, SKIP when the log cannot be read at all or the answer names no code.
CheckResult check_xid_events(const std::string& node_id, const ConfigView& config, std::int64_t timeout = kXidTimeout);
// The judgement of the filtered kernel-log read `log` and, when that gave no text, of the
// probe whether the log can be read at all (`probe`; absent counts as readable).
CheckResult xid_result(const CommandResult& log, const std::optional<CommandResult>& probe = std::nullopt);
// The text of a kernel-log read: its standard output, else its standard error.
const std::string& xid_log_text(const CommandResult& log);

// ---- Parsing pieces, exposed for tests and fuzzing ----------------------------------------------

// The Xid codes of a kernel-log text in log order (duplicates kept), as decimal texts without
// leading zeros; digits of the "(PCI:...)" device address are never taken for a code.
std::vector<std::string> scan_xid_codes(std::string_view text);
// The same with each report's kernel line (one report per line).
struct XidReport {
  std::string code;
  std::string line;
};
std::vector<XidReport> scan_xid_reports(std::string_view text);

// The judgement of a finished `nvidia-smi nvlink -s` run on a node that should have
// `expected_gpu_count` GPUs (the rules of check_nvlink_status).
CheckResult nvlink_status_result(const environment::CommandResult& result, std::int64_t expected_gpu_count);

// Sum of the last number of every line naming crc, replay, recovery or error (any case), as a
// decimal text of any length.
std::string sum_nvlink_error_counters(std::string_view output);

// ---- DCGM and memory bandwidth ------------------------------------------------------------------
//
// A missing dcgmi, a failed, silent or unreadable run and a payload that cannot run give the
// check's fixed SKIP or WARN. A configuration without the cluster section (where a check reads
// it) throws environment::ConfigError.

inline constexpr std::int64_t kDcgmAccessTimeout = 25;
inline constexpr std::int64_t kDcgmDiagTimeout = 900;
inline constexpr std::int64_t kMemoryBandwidthTimeout = 180;

// Diagnostic run levels, tried in this order.
inline constexpr std::int64_t kDcgmDiagLevels[] = {3, 2, 1};

// Objects and lists nested deeper than this below the node handed to walk_dcgm_statuses are
// not visited (a diagnostic document is a handful of levels deep).
inline constexpr std::size_t kDcgmWalkMaxDepth = 512;

// The skip summary of the bandwidth payload that earns a run under the base interpreter.
inline constexpr std::string_view kTorchCudaUnavailable = "torch.cuda unavailable";

// One object of a diagnostic document that carries a text "status".
struct DcgmStatusEntry {
  std::string test_name{};
  std::string status{};  // the "status" text unchanged
  std::optional<std::string> gpu_id{};

  bool operator==(const DcgmStatusEntry&) const = default;
};

// Depth-first pre-order of the status-carrying objects under `payload`. `path` is the node's
// position ("results[1]", "tests.gpu"); `gpu_id` the GPU id inherited from enclosing objects.
// A map's GPU id is the first of "gpuId", "gpu_id", "gpu", "gpuIndex", "entityId" that is
// neither null nor "", else "entity_id" when "entity_group" is absent or "GPU", else "gpu_ids"
// (several ids joined with "_"). Its test name is the first truthy "name", "testName", "test",
// "subtest"; else the name of the nearest enclosing map that has one (a "test_summary" map:
// that name + "_summary"); else the path after its last ".", else "dcgm". Never throws.
std::vector<DcgmStatusEntry> walk_dcgm_statuses(const common::Json& payload, std::string_view path = {},
                                                const std::optional<std::string>& gpu_id = std::nullopt);

// Lower-case identifier of a test name: runs of anything but a-z / 0-9 (after Unicode
// lower-casing) become one "_", "_" trimmed at both ends; "dcgm_test" when nothing is left.
std::string sanitize_dcgm_name(std::string_view raw);

// The shell text of one diagnostic level: the host-engine discovery script with its last
// listing silenced, then "dcgmi diag -r L -j -t T[ --gpuList 0,1,...]" (count <= 0: no list).
std::string dcgm_diag_command(std::int64_t level, std::int64_t timeout, std::int64_t expected_gpu_count);

// "dcgm_access": SKIP without dcgmi, WARN when discovery (host engine ensured) fails or
// prints nothing, PASS with the first discovery line.
CheckResult check_dcgm_access(const std::string& node_id, const ConfigView& config,
                              std::int64_t timeout = kDcgmAccessTimeout);
// The judgement of a finished discovery run on a node that has dcgmi (`node_id` is the value
// when the run printed nothing at all).
CheckResult dcgm_access_result(const CommandResult& result, const std::string& node_id);

// The diagnostic at levels 3, 2, 1: one result per status entry of the first level whose
// document has any ("dcgm_<test>[_gpuN]", metric dcgm_level), else one "dcgm_diag" result.
std::vector<CheckResult> check_dcgm_diag(const std::string& node_id, const ConfigView& config,
                                         std::int64_t timeout = kDcgmDiagTimeout);

// What one level's run gave: the results it decides (its sub-tests, or output that is no JSON
// and names no known trouble), or else a note saying why it decided nothing.
struct DcgmLevelOutcome {
  std::vector<CheckResult> results{};
  std::string note{};
};
DcgmLevelOutcome dcgm_diag_level_result(const CommandResult& result, std::int64_t level);
// The one "dcgm_diag" result when no level decided, from the levels' notes in level order.
CheckResult dcgm_diag_notes_result(const std::vector<std::string>& notes);

// "gpu_memory_bandwidth": the slowest GPU's copy bandwidth against the profile's expected
// figure (FAIL below half, WARN below three quarters); metrics and per_gpu in details. No
// profile (it is not detected here): PASS on any reading.
CheckResult check_gpu_memory_bandwidth(const std::string& node_id, const ConfigView& config,
                                       std::int64_t timeout = kMemoryBandwidthTimeout,
                                       const std::optional<profiles::GPUProfile>& gpu_profile = std::nullopt);

// The judgement of the payload's answer: the slowest GPU against `expected_gbps` (the profile's
// figure; 0 when there is none: PASS on any reading).
CheckResult gpu_memory_bandwidth_result(const JsonAnswer& run, double expected_gbps);

// The bandwidth payload sent to the node's python3.
std::string_view memory_bandwidth_payload();

// ---- Catalogue ----------------------------------------------------------------------------------

// The names the catalogue rows give their check functions, each bound to its function in
// catalogue.cpp; a name left without a binding fails to build.
namespace function_names {
inline constexpr std::string_view kGpuVisibility = "_check_gpu_visibility";
inline constexpr std::string_view kDriverVersion = "_check_driver_version";
inline constexpr std::string_view kIdleTemperature = "_check_idle_temperature";
inline constexpr std::string_view kEccHealth = "_check_ecc_health";
inline constexpr std::string_view kPowerClockHealth = "_check_power_clock_health";
inline constexpr std::string_view kDcgmAccess = "_check_dcgm_access";
inline constexpr std::string_view kDcgmDiag = "_check_dcgm_diag";
inline constexpr std::string_view kGpuMemoryBandwidth = "_check_gpu_memory_bandwidth";
inline constexpr std::string_view kXidEvents = "_check_xid_events";
inline constexpr std::string_view kGpuEccCounters = "_check_gpu_ecc_counters";
inline constexpr std::array kAll = {kGpuVisibility, kDriverVersion, kIdleTemperature,    kEccHealth, kPowerClockHealth,
                                    kDcgmAccess,    kDcgmDiag,      kGpuMemoryBandwidth, kXidEvents, kGpuEccCounters};
}  // namespace function_names

// The family's ten registrations in registration order.
const std::vector<checks::CatalogueRow>& catalogue();
// The same rows as constant data, which the front end registers in place.
std::span<const checks::FixedRow> fixed_catalogue();
// The same rows made anew, for a caller that keeps them.
std::vector<checks::CatalogueRow> build_catalogue();

// Adds the family's check functions to `functions`, keeping entries already there.
void add_check_functions(checks::CheckFunctionTable& functions);

}  // namespace corvane::qualification::gpu
