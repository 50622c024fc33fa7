#pragma once
// The interconnect check family: PCIe (link state against the GPU profile, measured host copy
// bandwidth against the link's ceiling, the kernel's AER history), the GPU topology matrix,
// NVLink and peer-to-peer copy bandwidth between the GPUs of a node, the collective benchmark
// programs run on one node, and the placement metadata of the configured cluster topology;
// with the family's catalogue.
//
// Each check_* function runs its commands or Python payload on the node (the local host
// included) through the node shell, on the caller's thread, one after another, and keeps no
// state between calls. Trouble on the node (a missing tool, a failed, silent or timed-out run,
// output that cannot be read, payload rows of the wrong shape) never throws: it gives the
// check's SKIP or WARN. Configuration the check needs and cannot read throws
// environment::ConfigError (a missing `cluster` section where a check reads the expected GPU
// count, a count that is not an integer, a section that is not a map).
//
// The *_result functions hold a check's judgement of a finished run, so that the rules can be
// checked on chosen answers; the check_* functions are the run plus that judgement.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "checks/catalogue/catalogue.hpp"
#include "collectives/records.hpp"
#include "common/json.hpp"
#include "environment/config.hpp"
#include "environment/records.hpp"
#include "profiles/gpu_profiles.hpp"
#include "qualification/node_exec.hpp"
#include "qualification/results.hpp"

namespace corvane::qualification::interconnect {

using environment::ConfigView;

// The profile a check was handed by its caller; absent: detected from cluster.gpu_type.
using OptionalProfile = std::optional<profiles::GPUProfile>;

// Default time-outs (seconds).
inline constexpr std::int64_t kPcieAerTimeout = 20;
inline constexpr std::int64_t kTopologySnapshotTimeout = 20;
inline constexpr std::int64_t kNvlinkBandwidthTimeout = 180;
inline constexpr std::int64_t kGpuP2pTimeout = 180;
inline constexpr std::int64_t kPcieLinkTimeout = 20;
inline constexpr std::int64_t kPcieBandwidthLoadTimeout = 180;
inline constexpr std::int64_t kNcclCollectivesTimeout = 240;
// The topology query of the NVLink check gets at most this long.
inline constexpr std::int64_t kNvlinkTopologyTimeout = 30;
// Each benchmark program search of the collective check gets this long.
inline constexpr std::int64_t kNcclDiscoveryTimeout = 10;

// The commands, run unchanged on the node.
inline constexpr std::string_view kTopologyMatrixCommand = "nvidia-smi topo -m";
inline constexpr std::string_view kPcieLinkCommand =
    "nvidia-smi --query-gpu=pcie.link.gen.current,pcie.link.gen.max,pcie.link.width.current,pcie.link.width.max "
    "--format=csv,noheader,nounits";
// Filter handed to the kernel-log reader by the AER history check.
inline constexpr std::string_view kPcieAerFilter = "pcieport|AER:";
// Exits 0 exactly when the kernel log can be read, directly or through password-less sudo.
inline constexpr std::string_view kKernelLogProbeCommand = "dmesg >/dev/null 2>&1 || sudo -n dmesg >/dev/null 2>&1";

// Error and log texts shown in a result's value are cut to this many characters.
inline constexpr std::size_t kValueLimit = 140;

// ---- PCIe ceiling ---------------------------------------------------------------------------

// Theoretical one-direction bandwidth of a PCIe link in decimal GB/s: the per-lane rate of the
// generation (0.25, 0.5, 0.985, 1.969, 3.938, 7.563 for generations 1 to 6) times the lane
// count, rounded to three decimals. nullopt for any other generation and for width <= 0.
std::optional<double> pcie_theoretical_gbps(std::int64_t gen, std::int64_t width);

// ---- PCIe AER history ("pcie_aer_history", stage "system") ----------------------------------

// PCIe AER and port-driver lines of the kernel log since boot: PASS "0 events" without event
// lines, WARN "Historical ..." when a line names an uncorrected, fatal, surprise-down or
// receiver error, WARN "Correctable ..." for other event lines; the value is the deciding line
// (140 characters at most). A log that cannot be read at all (nor through sudo -n), or a node
// that cannot be reached, is a SKIP rather than a clean history.
CheckResult check_pcie_aer_history(const std::string& node_id, const ConfigView& config,
                                   std::int64_t timeout = kPcieAerTimeout);

// The PASS/WARN judgement of the filtered log text.
CheckResult pcie_aer_history_result(std::string_view log_output);

// ---- Topology placement ("topology_placement", stage "interconnect") ------------------------

// Whether the configured topology places the node (rack, switch, rails), its cluster.nodes
// peers, and a standby replacement from recovery.standby_pool that shares failure domains with
// it. Runs nothing on the node. SKIP without a topology model; WARN for missing metadata or no
// positive-scored replacement; never FAIL.
CheckResult check_topology_placement(const std::string& node_id, const ConfigView& config);

// ---- GPU topology matrix ("topology_snapshot", stage "interconnect") ------------------------

// Ordered GPU pair (row index, column position) -> link cell ("NV18", "SYS", "PIX", ...).
using TopologyPairs = std::map<std::pair<std::int64_t, std::int64_t>, std::string>;

// The GPU-to-GPU cells of an "nvidia-smi topo -m" matrix, escape sequences removed first. The
// GPU columns are the header's leading "GPU<n>" tokens (fewer than two: empty map); NIC columns
// and rows (NIC0, mlx5_0, ...) and the affinity headings are not GPU links. Each row labelled
// "GPU<n>" maps its first n cells after the label, the diagonal left out. Never throws.
TopologyPairs parse_topology_pairs(std::string_view topology_output);

// Captures the matrix: WARN when GPU-to-GPU cells hold SYS links beside NV links, or (two or
// more GPU rows) SYS links and no NV link at all; PASS otherwise (a GPU's path to a NIC is no
// GPU link); SKIP when the matrix is unavailable. The value is the matrix's header line without
// escape sequences.
CheckResult check_topology_snapshot(const std::string& node_id, const ConfigView& config,
                                    std::int64_t timeout = kTopologySnapshotTimeout);

CheckResult topology_snapshot_result(const CommandResult& run);

// ---- NVLink bandwidth ("nvlink_bandwidth", stage "interconnect") ----------------------------

// Copy bandwidth of every ordered GPU pair (payload), the slowest direct NVLink pair (per the
// topology matrix) judged against the profile's NVLink fail and warn figures; without any
// NVLink pair, the slowest of all pairs against an 8 GB/s floor. SKIP when the profile has no
// NVLink, fewer than two GPUs are expected (cluster section required) or the probe cannot run.
CheckResult check_nvlink_bandwidth(const std::string& node_id, const ConfigView& config,
                                   std::int64_t timeout = kNvlinkBandwidthTimeout,
                                   const OptionalProfile& gpu_profile = std::nullopt);

// The judgement of a finished payload run. `read_topology` is called once, only when the
// payload reported at least one usable pair, and returns the matrix text ("" when unavailable).
CheckResult nvlink_bandwidth_result(const JsonAnswer& run, const std::function<std::string()>& read_topology,
                                    const profiles::GPUProfile& profile);

// Fallback floor (GB/s) for a node whose matrix shows no NVLink pair.
inline constexpr double kNvlinkFallbackFloorGbps = 8.0;

// The payload sent to the node's python3.
std::string_view nvlink_bandwidth_payload();

// ---- GPU peer-to-peer bandwidth ("gpu_p2p_bandwidth", stage "interconnect") -----------------

// Device-to-device copy bandwidth of every ordered GPU pair: WARN below 1 GB/s or when the two
// directions of a pair differ by more than 25 % of the faster one; never FAIL. The profile is
// accepted and not read.
CheckResult check_gpu_p2p_bandwidth(const std::string& node_id, const ConfigView& config,
                                    std::int64_t timeout = kGpuP2pTimeout,
                                    const OptionalProfile& gpu_profile = std::nullopt);

CheckResult gpu_p2p_bandwidth_result(const JsonAnswer& run);

inline constexpr std::string_view kGpuP2pSkipSummary = "torch.cuda unavailable or <2 GPUs";
inline constexpr double kP2pFloorGbps = 1.0;
inline constexpr double kP2pAsymmetryLimitPct = 25.0;
inline constexpr std::size_t kP2pDetailPairs = 16;

std::string_view gpu_p2p_bandwidth_payload();

// ---- PCIe link state ("pcie_link", stage "system") ------------------------------------------

// Current PCIe generation and width of every GPU against the profile's expectation: WARN when
// any link runs below it (PASS on a host expecting one GPU or fewer, which is often downtrained
// at idle), PASS otherwise, SKIP without telemetry. Metric pcie_bandwidth_ratio: the worst
// link's share of the expectation in percent. The cluster section is required once the query
// answered.
CheckResult check_pcie_link(const std::string& node_id, const ConfigView& config,
                            std::int64_t timeout = kPcieLinkTimeout, const OptionalProfile& gpu_profile = std::nullopt);

CheckResult pcie_link_result(const CommandResult& run, const profiles::GPUProfile& profile,
                             std::int64_t expected_gpu_count);

// ---- PCIe loaded bandwidth ("pcie_bandwidth_load", stage "system") --------------------------

// Pinned host-to-device and device-to-host copy throughput of every GPU; the slowest figure
// against the theoretical ceiling of the profile's expected link: FAIL below 50 %, WARN below
// 80 %, PASS otherwise (and always without a ceiling). SKIP when no GPU is expected (cluster
// section required) or the benchmark cannot run.
CheckResult check_pcie_bandwidth_load(const std::string& node_id, const ConfigView& config,
                                      std::int64_t timeout = kPcieBandwidthLoadTimeout,
                                      const OptionalProfile& gpu_profile = std::nullopt);

CheckResult pcie_bandwidth_load_result(const JsonAnswer& run, const profiles::GPUProfile& profile);

inline constexpr std::string_view kPcieLoadSkipSummary = "torch.cuda unavailable";

std::string_view pcie_bandwidth_load_payload();

// ---- Collective operations (four results, stage "interconnect") -----------------------------

struct NcclCollective {
  std::string_view result_name;  // "nccl_all_reduce"
  std::string_view program;      // "all_reduce_perf"
  std::string_view label;        // "all_reduce"
};
inline constexpr std::array<NcclCollective, 4> kNcclCollectives = {{
    {"nccl_all_reduce", "all_reduce_perf", "all_reduce"},
    {"nccl_all_gather", "all_gather_perf", "all_gather"},
    {"nccl_reduce_scatter", "reduce_scatter_perf", "reduce_scatter"},
    {"nccl_broadcast", "broadcast_perf", "broadcast"},
}};

// Where a collective's benchmark program is searched, in this order.
std::vector<std::string> nccl_program_candidates(std::string_view program);

// "<quoted path> -b 8192 -e 134217728 -f 16 -g <count>".
std::string nccl_collective_command(std::string_view program_path, std::int64_t gpu_count);

// Runs each collective's benchmark over all expected GPUs of the node and judges its
// largest-message row against the profile's collective bus-bandwidth floors: always four
// results in table order. Fewer than two expected GPUs (cluster section required): four SKIPs,
// nothing run. A missing program costs only its own collective (SKIP); a failed or unreadable
// run is a WARN, except that wrong values in any printed row or an "Out of bounds values : N
// FAILED" line fail the collective whatever the exit status. One result carries the benchmark
// report of all rows ("nccl_report"): the first non-SKIP all-reduce result, else the first
// non-SKIP result.
std::vector<CheckResult> check_nccl_collectives(const std::string& node_id, const ConfigView& config,
                                                std::int64_t timeout = kNcclCollectivesTimeout,
                                                const OptionalProfile& gpu_profile = std::nullopt);

// The result of one collective's finished run; the rows it judged are appended to `all_rows`
// and the count of its "Out of bounds values" line is added to `*out_of_bounds` when given.
CheckResult nccl_collective_result(const NcclCollective& collective, const CommandResult& run,
                                   const profiles::GPUProfile& profile, std::vector<collectives::NcclResult>& all_rows,
                                   std::int64_t* out_of_bounds = nullptr);

// Builds the report of `all_rows` (single host, `gpu_type`, `gpu_count` GPUs, `out_of_bounds`
// values counted out of bounds), finalises its verdict and attaches its map form to the carrier
// among `results`. Nothing when `all_rows` is empty. An override variable that cannot be read
// leaves the results' verdicts as they are (they use the profile's figures): the report then
// holds the reason as its error, the carrier as "threshold_error", and fails only on wrong values.
void attach_nccl_report(std::vector<CheckResult>& results, const std::vector<collectives::NcclResult>& all_rows,
                        const std::string& gpu_type, std::int64_t gpu_count, std::int64_t out_of_bounds = 0);

// ---- Catalogue ------------------------------------------------------------------------------

// The names the catalogue rows give their check functions, each bound to its function in
// catalogue.cpp (the two NVLink names to the GPU family's checks); a name left without a binding
// fails to build. The network family binds the rows' other two names.
namespace function_names {
inline constexpr std::string_view kNvlinkStatus = "_check_nvlink_status";
inline constexpr std::string_view kTopologySnapshot = "_check_topology_snapshot";
inline constexpr std::string_view kTopologyPlacement = "_check_topology_placement";
inline constexpr std::string_view kPcieLink = "_check_pcie_link";
inline constexpr std::string_view kNvlinkErrors = "_check_nvlink_errors";
inline constexpr std::string_view kNvlinkBandwidth = "_check_nvlink_bandwidth";
inline constexpr std::string_view kPcieAerHistory = "_check_pcie_aer_history";
inline constexpr std::string_view kPcieBandwidthLoad = "_check_pcie_bandwidth_load";
inline constexpr std::string_view kNcclCollectives = "_check_nccl_collectives";
inline constexpr std::string_view kGpuP2pBandwidth = "_check_gpu_p2p_bandwidth";
inline constexpr std::array kAll = {kNvlinkStatus,    kTopologySnapshot, kTopologyPlacement, kPcieLink,
                                    kNvlinkErrors,    kNvlinkBandwidth,  kPcieAerHistory,    kPcieBandwidthLoad,
                                    kNcclCollectives, kGpuP2pBandwidth};
}  // namespace function_names

// The twelve registrations of the interconnect stage in registration order: the family's own
// checks, the GPU family's NVLink status and error checks, and the network family's topology
// discovery and InfiniBand checks (bound by that family under its function names).
const std::vector<checks::CatalogueRow>& catalogue();
// The same rows as constant data, which the front end registers in place.
std::span<const checks::FixedRow> fixed_catalogue();
// The same rows made anew, for a caller that keeps them.
std::vector<checks::CatalogueRow> build_catalogue();

// Adds the family's check functions to `functions`, keeping entries already there.
void add_check_functions(checks::CheckFunctionTable& functions);

// ---- Shared by the family's checks ----------------------------------------------------------

namespace detail {

// The profile handed in, else the one detected from cluster.gpu_type (a missing cluster
// section or key reads as the empty name).
profiles::GPUProfile resolve_profile(const ConfigView& config, const OptionalProfile& gpu_profile);

// cluster.expected_gpu_count (default 0) of the required cluster section.
std::int64_t expected_gpu_count(const ConfigView& config);

// The last line of the stripped text (Python line breaks), or "" for blank text.
std::string last_line(std::string_view text);

// `outcome` with the reason as its value, cut to kValueLimit characters: a payload answer the
// check cannot read.
CheckResult unavailable(const FixedOutcome& outcome, std::string_view reason);

// A payload reading as a finite double: a JSON number (booleans as 0/1) or a text that reads as
// one; nullopt for anything else (null, lists, maps, other text, NaN and infinities).
std::optional<double> reading(const common::Json& value);

// A payload device index: a JSON integer, a real truncated toward zero, a boolean as 0/1 or a
// text that reads as an integer; nullopt for anything else.
std::optional<std::int64_t> device_index(const common::Json& value);

}  // namespace detail

}  // namespace corvane::qualification::interconnect
