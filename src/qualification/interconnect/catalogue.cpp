// The interconnect catalogue: one row per check of the interconnect stage (registration data and
// the name of its check function) and the bindings of this family's names to their functions.
#include <array>
#include <set>
#include <string>
#include <vector>

#include "qualification/gpu/gpu_checks.hpp"
#include "qualification/interconnect/interconnect_checks.hpp"
#include "qualification/network/network_checks.hpp"

namespace corvane::qualification::interconnect {

namespace {

using checks::CatalogueRow;
using checks::CheckArgs;
using checks::CheckOutcome;
using checks::MetricSpec;
namespace fn = function_names;
namespace net = network::function_names;

// Holds the interconnect stage's checks as constant tables and hands them out as fixed rows, as
// catalogue rows built from those, and as bindings added to a caller's function table. A row
// carries only the name of its check function; the bindings tie such names to code, so the two
// tables meet through the name constants alone. Four rows name functions of the network family,
// which have no binding here, so a table that is to serve every row also needs that family's
// bindings. Apart from the catalogue vector, built on first use, everything is fixed at compile
// time.
OptionalProfile profile_of(const CheckArgs& args) {
  if (args.gpu_profile && *args.gpu_profile) return **args.gpu_profile;
  return std::nullopt;
}

// Each lambda adapts one check to a common shape, CheckArgs in and CheckOutcome out, because the
// checks take different parameters: some want a timeout and a profile, others just the node and
// the config. The lambdas capture nothing, which lets them sit in a constexpr array; whatever a
// check needs at run time has to come through CheckArgs.
constexpr std::array kBindings = {
    checks::Binding{fn::kNvlinkStatus,
                    [](const CheckArgs& a) -> CheckOutcome {
                      // This is the one binding that also passes a.nvlink_status. The raw pointer
                      // is lent for the call while the arguments keep the object. The function
                      // lives in the gpu family, although its name and row belong to this one.
                      return {gpu::check_nvlink_status(a.node_id, a.config, gpu::kNvlinkStatusTimeout, profile_of(a),
                                                       a.nvlink_status.get())};
                    }},
    checks::Binding{fn::kTopologySnapshot,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_topology_snapshot(a.node_id, a.config)}; }},
    checks::Binding{fn::kTopologyPlacement,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_topology_placement(a.node_id, a.config)}; }},
    checks::Binding{fn::kPcieLink,
                    [](const CheckArgs& a) -> CheckOutcome {
                      // profile_of folds two cases into one: arguments that carry no profile and
                      // arguments whose profile is itself empty both reach the check as nullopt.
                      return {check_pcie_link(a.node_id, a.config, kPcieLinkTimeout, profile_of(a))};
                    }},
    checks::Binding{fn::kNvlinkErrors,
                    [](const CheckArgs& a) -> CheckOutcome {
                      return {gpu::check_nvlink_errors(a.node_id, a.config, gpu::kNvlinkErrorsTimeout, profile_of(a))};
                    }},
    checks::Binding{fn::kNvlinkBandwidth,
                    [](const CheckArgs& a) -> CheckOutcome {
                      // The time limit passed here is the constant, not the timeout_s of the row
                      // further down. The lambda never sees the row, so a changed limit has to be
                      // considered in both places.
                      return {check_nvlink_bandwidth(a.node_id, a.config, kNvlinkBandwidthTimeout, profile_of(a))};
                    }},
    checks::Binding{fn::kPcieAerHistory,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_pcie_aer_history(a.node_id, a.config)}; }},
    checks::Binding{fn::kPcieBandwidthLoad,
                    [](const CheckArgs& a) -> CheckOutcome {
                      return {check_pcie_bandwidth_load(a.node_id, a.config, kPcieBandwidthLoadTimeout, profile_of(a))};
                    }},
    checks::Binding{fn::kNcclCollectives,
                    [](const CheckArgs& a) -> CheckOutcome {
                      // Returned without the braces that the other bindings use to wrap a result,
                      // so the value of this call must itself be a CheckOutcome or convert to one.
                      return check_nccl_collectives(a.node_id, a.config, kNcclCollectivesTimeout, profile_of(a));
                    }},
    checks::Binding{fn::kGpuP2pBandwidth,
                    [](const CheckArgs& a) -> CheckOutcome {
                      // The profile is passed on like in the other bandwidth checks, but
                      // check_gpu_p2p_bandwidth leaves that parameter unnamed and compares with
                      // fixed limits.
                      return {check_gpu_p2p_bandwidth(a.node_id, a.config, kGpuP2pTimeout, profile_of(a))};
                    }},
};
// A name added to fn::kAll without an entry above stops the build here, rather than surfacing when
// the check is looked up. The network names used by some rows are not part of this test.
static_assert(checks::binds_every(kBindings, fn::kAll), "an interconnect check function name has no binding");

// Every row of this family is of the interconnect stage; most cost the communication.
constexpr std::string_view kStage = "interconnect";
// Rows that differ spell it out or leave it out: pcie_aer_history uses "silent_corruption", while
// topology_snapshot and topology_discovery set no category.
constexpr std::string_view kComm = "comm_bottleneck";

// The metric arrays stand at namespace scope so that their storage lasts as long as the rows that
// use them. The triple braces are for the std::array, the plain array inside it and the single
// entry.
constexpr std::array<checks::FixedMetric, 1> kNvlinkBandwidthMetrics = {{{"nvlink_bw_gbps", "GB/s"}}};
constexpr std::array<checks::FixedMetric, 1> kPcieBandwidthLoadMetrics = {{{"pcie_bw_gbps", "GB/s"}}};
// Link rates are in gigabits per second, whereas the bandwidth metrics of the other arrays are in
// gigabytes. A rate of 400 Gb/s equals 50 GB/s, so the two kinds must not be compared without the
// factor of 8.
constexpr std::array<checks::FixedMetric, 5> kInfinibandBandwidthMetrics = {{{"ib_min_link_rate_gbps", "Gb/s"},
                                                                             {"ib_max_link_rate_gbps", "Gb/s"},
                                                                             {"ib_active_ports", "count"},
                                                                             {"ib_total_ports", "count"},
                                                                             {"ib_devices", "count"}}};
constexpr std::array<checks::FixedMetric, 1> kNcclCollectivesMetrics = {{{"nccl_busbw_gbps", "GB/s"}}};
constexpr std::array<checks::FixedMetric, 1> kGpuP2pBandwidthMetrics = {{{"p2p_bw_gbps", "GB/s"}}};

// Rows stand in ascending priority, from 65 to 290, with gaps that leave room for new ones. Only
// nvlink_status is in the quick run level as well as the full one. The designated initializers
// must follow the declaration order of the fields, and a field left out takes its default, as
// timeout_s does in pcie_link. The gpu_profile flag in the last braces is set on exactly those
// rows whose binding passes profile_of, so a check that starts or stops using the profile needs
// both places changed. The array length is deduced, so adding a row needs no count.
constexpr std::array kRows = {
    checks::FixedRow{"nvlink_status",
                     {.stage = kStage,
                      .runlevels = checks::kQuickAndFull,
                      .requires_ = checks::kNeedsNvlink,
                      .priority = 65,
                      .cost_category = kComm,
                      .remediation = "Reseat NVLink cabling; check nvidia-smi nvlink -s for link errors"},
                     fn::kNvlinkStatus,
                     {.gpu_profile = true}},
    checks::FixedRow{"topology_snapshot",
                     {.stage = kStage, .runlevels = checks::kFullOnly, .priority = 210},
                     fn::kTopologySnapshot,
                     {}},
    checks::FixedRow{"topology_placement",
                     {.stage = kStage,
                      .runlevels = checks::kFullOnly,
                      .priority = 215,
                      .cost_category = kComm,
                      .remediation = "Keep replacement nodes topology-compatible with the failed node/rank placement"},
                     fn::kTopologyPlacement,
                     {}},
    checks::FixedRow{"topology_discovery",
                     {.stage = kStage,
                      .runlevels = checks::kFullOnly,
                      .priority = 216,
                      .remediation = "Parse Slurm/NVIDIA/LLDP/IPMI topology hints into the fleet model"},
                     net::kTopologyDiscovery,
                     {}},
    checks::FixedRow{"pcie_link",
                     {.stage = kStage,
                      .runlevels = checks::kFullOnly,
                      .priority = 220,
                      .cost_category = kComm,
                      .remediation = "Reseat GPU; verify PCIe gen/width matches expected"},
                     fn::kPcieLink,
                     {.gpu_profile = true}},
    checks::FixedRow{"nvlink_errors",
                     {.stage = kStage,
                      .runlevels = checks::kFullOnly,
                      .requires_ = checks::kNeedsNvlink,
                      .priority = 225,
                      .cost_category = kComm,
                      .remediation = "Clear NVLink error counters; if rate persists, drain node"},
                     fn::kNvlinkErrors,
                     {.gpu_profile = true}},
    checks::FixedRow{"nvlink_bandwidth",
                     {.stage = kStage,
                      .runlevels = checks::kFullOnly,
                      .requires_ = checks::kNeedsNvlink,
                      .priority = 226,
                      .timeout_s = 180,
                      .cost_category = kComm,
                      .remediation = "Run nvbandwidth; if below profile expected, RMA NVLink",
                      .emits_metrics = kNvlinkBandwidthMetrics},
                     fn::kNvlinkBandwidth,
                     {.gpu_profile = true}},
    checks::FixedRow{"pcie_aer_history",
                     {.stage = kStage,
                      .runlevels = checks::kFullOnly,
                      .priority = 230,
                      .cost_category = "silent_corruption",
                      .remediation = "Inspect dmesg for PCIe AER; reseat GPU if Correctable rate elevated"},
                     fn::kPcieAerHistory,
                     {}},
    checks::FixedRow{"pcie_bandwidth_load",
                     {.stage = kStage,
                      .runlevels = checks::kFullOnly,
                      .priority = 240,
                      .timeout_s = 180,
                      .cost_category = kComm,
                      .emits_metrics = kPcieBandwidthLoadMetrics},
                     fn::kPcieBandwidthLoad,
                     {.gpu_profile = true}},
    checks::FixedRow{"nic_link",
                     {.stage = kStage,
                      .runlevels = checks::kFullOnly,
                      .priority = 245,
                      .timeout_s = 30,
                      .cost_category = kComm,
                      .remediation = "Check the NIC's cable and switch port; ibstat or ip link show the port state"},
                     net::kNicLink,
                     {}},
    checks::FixedRow{"infiniband_bandwidth",
                     {.stage = kStage,
                      .runlevels = checks::kFullOnly,
                      .priority = 260,
                      .timeout_s = 30,
                      .cost_category = kComm,
                      .remediation = "Check IB cable, switch port, and OpenSM configuration; verify link negotiated at "
                                     "expected rate",
                      .emits_metrics = kInfinibandBandwidthMetrics},
                     net::kInfinibandBandwidth,
                     {}},
    checks::FixedRow{"inter_node_network",
                     {.stage = kStage,
                      .runlevels = checks::kFullOnly,
                      .priority = 270,
                      .timeout_s = 60,
                      .cost_category = kComm,
                      .remediation = "Check routes, firewalls and the fabric between the nodes; iperf3 on both ends "
                                     "measures the TCP throughput"},
                     net::kInterNodeNetwork,
                     {}},
    checks::FixedRow{"nccl_collectives",
                     {.stage = kStage,
                      .runlevels = checks::kFullOnly,
                      .requires_ = checks::kNeedsMultiGpu,
                      .priority = 280,
                      .timeout_s = 240,
                      .cost_category = kComm,
                      .remediation = "Run nccl-tests/all_reduce; if below profile expected, check fabric",
                      .emits_metrics = kNcclCollectivesMetrics},
                     fn::kNcclCollectives,
                     {.gpu_profile = true}},
    checks::FixedRow{"gpu_p2p_bandwidth",
                     {.stage = kStage,
                      .runlevels = checks::kFullOnly,
                      .requires_ = checks::kNeedsMultiGpu,
                      .priority = 290,
                      .timeout_s = 180,
                      .cost_category = kComm,
                      .emits_metrics = kGpuP2pBandwidthMetrics},
                     fn::kGpuP2pBandwidth,
                     {.gpu_profile = true}},
};

}  // namespace

// The span views the constant table itself, so it stays valid for the whole program and costs no
// copy.
std::span<const checks::FixedRow> fixed_catalogue() { return kRows; }

// Builds a new vector on each call, which the caller owns and may change without touching the
// shared one below.
std::vector<CatalogueRow> build_catalogue() { return checks::rows_of(kRows); }

const std::vector<CatalogueRow>& catalogue() {
  // Built on the first call and kept until the program ends, so references handed out stay valid.
  // The language makes this initialization happen once even when several threads arrive together.
  static const std::vector<CatalogueRow> rows = build_catalogue();
  return rows;
}

// Adds only the bindings above to the caller's table. The names behind topology_discovery,
// nic_link, infiniband_bandwidth and inter_node_network have to come from elsewhere.
void add_check_functions(checks::CheckFunctionTable& functions) { checks::add_bindings(functions, kBindings); }

}  // namespace corvane::qualification::interconnect
