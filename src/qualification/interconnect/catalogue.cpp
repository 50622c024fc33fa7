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

OptionalProfile profile_of(const CheckArgs& args) {
  if (args.gpu_profile && *args.gpu_profile) return **args.gpu_profile;
  return std::nullopt;
}

// The links inside the node: NVLink, PCIe and the topology.
void add_link_rows(std::vector<CatalogueRow>& rows, const std::string& stage, const std::string& comm) {
  const std::set<std::string> both = {"quick", "full"};
  const std::set<std::string> full = {"full"};
  rows.push_back({"nvlink_status",
                  {.stage = stage,
                   .runlevels = both,
                   .requires_ = {"nvlink"},
                   .priority = 65,
                   .cost_category = comm,
                   .remediation = "Reseat NVLink cabling; check nvidia-smi nvlink -s for link errors"},
                  std::string(fn::kNvlinkStatus),
                  {.gpu_profile = true}});
  rows.push_back({"topology_snapshot",
                  {.stage = stage, .runlevels = full, .priority = 210},
                  std::string(fn::kTopologySnapshot),
                  {}});
  rows.push_back({"topology_placement",
                  {.stage = stage,
                   .runlevels = full,
                   .priority = 215,
                   .cost_category = comm,
                   .remediation = "Keep replacement nodes topology-compatible with the failed node/rank placement"},
                  std::string(fn::kTopologyPlacement),
                  {}});
  rows.push_back({"topology_discovery",
                  {.stage = stage,
                   .runlevels = full,
                   .priority = 216,
                   .remediation = "Parse Slurm/NVIDIA/LLDP/IPMI topology hints into the fleet model"},
                  std::string(net::kTopologyDiscovery),
                  {}});
  rows.push_back({"pcie_link",
                  {.stage = stage,
                   .runlevels = full,
                   .priority = 220,
                   .cost_category = comm,
                   .remediation = "Reseat GPU; verify PCIe gen/width matches expected"},
                  std::string(fn::kPcieLink),
                  {.gpu_profile = true}});
  rows.push_back({"nvlink_errors",
                  {.stage = stage,
                   .runlevels = full,
                   .requires_ = {"nvlink"},
                   .priority = 225,
                   .cost_category = comm,
                   .remediation = "Clear NVLink error counters; if rate persists, drain node"},
                  std::string(fn::kNvlinkErrors),
                  {.gpu_profile = true}});
  rows.push_back({"nvlink_bandwidth",
                  {.stage = stage,
                   .runlevels = full,
                   .requires_ = {"nvlink"},
                   .priority = 226,
                   .timeout_s = 180,
                   .cost_category = comm,
                   .remediation = "Run nvbandwidth; if below profile expected, RMA NVLink",
                   .emits_metrics = {MetricSpec{"nvlink_bw_gbps", "GB/s"}}},
                  std::string(fn::kNvlinkBandwidth),
                  {.gpu_profile = true}});
  rows.push_back({"pcie_aer_history",
                  {.stage = stage,
                   .runlevels = full,
                   .priority = 230,
                   .cost_category = "silent_corruption",
                   .remediation = "Inspect dmesg for PCIe AER; reseat GPU if Correctable rate elevated"},
                  std::string(fn::kPcieAerHistory),
                  {}});
  rows.push_back({"pcie_bandwidth_load",
                  {.stage = stage,
                   .runlevels = full,
                   .priority = 240,
                   .timeout_s = 180,
                   .cost_category = comm,
                   .emits_metrics = {MetricSpec{"pcie_bw_gbps", "GB/s"}}},
                  std::string(fn::kPcieBandwidthLoad),
                  {.gpu_profile = true}});
}

// The fabric between GPUs and nodes: NICs, InfiniBand, the network, NCCL and peer-to-peer copies.
void add_fabric_rows(std::vector<CatalogueRow>& rows, const std::string& stage, const std::string& comm) {
  const std::set<std::string> full = {"full"};
  rows.push_back({"nic_link",
                  {.stage = stage,
                   .runlevels = full,
                   .priority = 245,
                   .timeout_s = 30,
                   .cost_category = comm,
                   .remediation = "Check the NIC's cable and switch port; ibstat or ip link show the port state"},
                  std::string(net::kNicLink),
                  {}});
  rows.push_back(
      {"infiniband_bandwidth",
       {.stage = stage,
        .runlevels = full,
        .priority = 260,
        .timeout_s = 30,
        .cost_category = comm,
        .remediation = "Check IB cable, switch port, and OpenSM configuration; verify link negotiated at "
                       "expected rate",
        .emits_metrics = {MetricSpec{"ib_min_link_rate_gbps", "Gb/s"}, MetricSpec{"ib_max_link_rate_gbps", "Gb/s"},
                          MetricSpec{"ib_active_ports", "count"}, MetricSpec{"ib_total_ports", "count"},
                          MetricSpec{"ib_devices", "count"}}},
       std::string(net::kInfinibandBandwidth),
       {}});
  rows.push_back({"inter_node_network",
                  {.stage = stage,
                   .runlevels = full,
                   .priority = 270,
                   .timeout_s = 60,
                   .cost_category = comm,
                   .remediation = "Check routes, firewalls and the fabric between the nodes; iperf3 on both ends "
                                  "measures the TCP throughput"},
                  std::string(net::kInterNodeNetwork),
                  {}});
  rows.push_back({"nccl_collectives",
                  {.stage = stage,
                   .runlevels = full,
                   .requires_ = {"multi_gpu"},
                   .priority = 280,
                   .timeout_s = 240,
                   .cost_category = comm,
                   .remediation = "Run nccl-tests/all_reduce; if below profile expected, check fabric",
                   .emits_metrics = {MetricSpec{"nccl_busbw_gbps", "GB/s"}}},
                  std::string(fn::kNcclCollectives),
                  {.gpu_profile = true}});
  rows.push_back({"gpu_p2p_bandwidth",
                  {.stage = stage,
                   .runlevels = full,
                   .requires_ = {"multi_gpu"},
                   .priority = 290,
                   .timeout_s = 180,
                   .cost_category = comm,
                   .emits_metrics = {MetricSpec{"p2p_bw_gbps", "GB/s"}}},
                  std::string(fn::kGpuP2pBandwidth),
                  {.gpu_profile = true}});
}

constexpr std::array kBindings = {
    checks::Binding{fn::kNvlinkStatus,
                    [](const CheckArgs& a) -> CheckOutcome {
                      return {gpu::check_nvlink_status(a.node_id, a.config, gpu::kNvlinkStatusTimeout, profile_of(a),
                                                       a.nvlink_status.get())};
                    }},
    checks::Binding{fn::kTopologySnapshot,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_topology_snapshot(a.node_id, a.config)}; }},
    checks::Binding{fn::kTopologyPlacement,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_topology_placement(a.node_id, a.config)}; }},
    checks::Binding{fn::kPcieLink,
                    [](const CheckArgs& a) -> CheckOutcome {
                      return {check_pcie_link(a.node_id, a.config, kPcieLinkTimeout, profile_of(a))};
                    }},
    checks::Binding{fn::kNvlinkErrors,
                    [](const CheckArgs& a) -> CheckOutcome {
                      return {gpu::check_nvlink_errors(a.node_id, a.config, gpu::kNvlinkErrorsTimeout, profile_of(a))};
                    }},
    checks::Binding{fn::kNvlinkBandwidth,
                    [](const CheckArgs& a) -> CheckOutcome {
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
                      return check_nccl_collectives(a.node_id, a.config, kNcclCollectivesTimeout, profile_of(a));
                    }},
    checks::Binding{fn::kGpuP2pBandwidth,
                    [](const CheckArgs& a) -> CheckOutcome {
                      return {check_gpu_p2p_bandwidth(a.node_id, a.config, kGpuP2pTimeout, profile_of(a))};
                    }},
};
static_assert(checks::binds_every(kBindings, fn::kAll), "an interconnect check function name has no binding");

}  // namespace

std::vector<CatalogueRow> build_catalogue() {
  const std::string stage = "interconnect";
  const std::string comm = "comm_bottleneck";
  std::vector<CatalogueRow> rows;
  add_link_rows(rows, stage, comm);
  add_fabric_rows(rows, stage, comm);
  return rows;
}

const std::vector<CatalogueRow>& catalogue() {
  static const std::vector<CatalogueRow> rows = build_catalogue();
  return rows;
}

void add_check_functions(checks::CheckFunctionTable& functions) { checks::add_bindings(functions, kBindings); }

}  // namespace corvane::qualification::interconnect
