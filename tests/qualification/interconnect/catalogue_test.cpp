// The interconnect catalogue: its fourteen rows, their registration next to the GPU and host
// catalogues (quick 9, full 35), what each runner hands its check function, and the results the
// real functions give through the runners.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qualification/builtin_checks.hpp"
#include "qualification/catalogue_expect.hpp"
#include "qualification/gpu/gpu_checks.hpp"
#include "qualification/host/host_checks.hpp"
#include "qualification/interconnect/interconnect_checks.hpp"

namespace corvane::checks::test::catalogue_test {
namespace {

using checks::CheckResult;

// Pins the interconnect catalogue down by comparing it with a hand-written table, then follows its
// rows through registration, selection and execution. Each test builds its own function table
// first, passes it with the catalogue to register_rows, and only then queries the registry,
// because a row whose function is absent from the table is reported as pending. The middle tests
// look at which rows get registered and in which order selection returns them. The last two call
// the runners, once with recording fakes and once with the built-in functions on a node whose
// configuration rules out remote access.
const std::vector<CatalogueRow>& interconnect_catalogue() { return qualification::interconnect::catalogue(); }

// In the expected table only nvlink_status uses this set, which is why it is the one interconnect
// name in the quick selection further down.
const std::set<std::string> kBoth = {"quick", "full"};
const std::set<std::string> kFull = {"full"};

// Builds a list holding a single metric, for rows that report one bandwidth figure:
// gbps("p2p_bw_gbps") gives one tuple, ("p2p_bw_gbps", "GB/s", true). The infiniband_bandwidth row
// has five metrics in other units and spells its tuples out.
std::vector<std::tuple<std::string, std::string, bool>> gbps(const std::string& name) { return {{name, "GB/s", true}}; }

// This table is written out by hand instead of being derived from the catalogue, so an accidental
// edit to a catalogue row shows up as a difference. A deliberate change to a row has to be made
// here as well. Members are filled by position, so a value inserted in the middle shifts those
// after it.
const std::vector<ExpectedRow>& expected_rows() {
  // Built once, on the first call, and then shared by the tests through a const reference. Rows
  // that stop after the function name leave the remaining members of ExpectedRow at their
  // defaults; the rows that continue with two booleans set them explicitly.
  static const std::vector<ExpectedRow> rows = {
      {"nvlink_status",
       "interconnect",
       kBoth,
       {"nvlink"},
       65,
       std::nullopt,
       "comm_bottleneck",
       "Reseat NVLink cabling; check nvidia-smi nvlink -s for link errors",
       {},
       std::nullopt,
       "_check_nvlink_status",
       false,
       true},
      {"topology_snapshot",
       "interconnect",
       kFull,
       {},
       210,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       std::nullopt,
       "_check_topology_snapshot"},
      {"topology_placement",
       "interconnect",
       kFull,
       {},
       215,
       std::nullopt,
       "comm_bottleneck",
       "Keep replacement nodes topology-compatible with the failed node/rank placement",
       {},
       std::nullopt,
       "_check_topology_placement"},
      {"topology_discovery",
       "interconnect",
       kFull,
       {},
       216,
       std::nullopt,
       std::nullopt,
       "Parse Slurm/NVIDIA/LLDP/IPMI topology hints into the fleet model",
       {},
       std::nullopt,
       "_check_topology_discovery"},
      {"pcie_link",
       "interconnect",
       kFull,
       {},
       220,
       std::nullopt,
       "comm_bottleneck",
       "Reseat GPU; verify PCIe gen/width matches expected",
       {},
       std::nullopt,
       "_check_pcie_link",
       false,
       true},
      {"nvlink_errors",
       "interconnect",
       kFull,
       {"nvlink"},
       225,
       std::nullopt,
       "comm_bottleneck",
       "Clear NVLink error counters; if rate persists, drain node",
       {},
       std::nullopt,
       "_check_nvlink_errors",
       false,
       true},
      {"nvlink_bandwidth",
       "interconnect",
       kFull,
       {"nvlink"},
       226,
       180,
       "comm_bottleneck",
       "Run nvbandwidth; if below profile expected, RMA NVLink",
       gbps("nvlink_bw_gbps"),
       std::nullopt,
       "_check_nvlink_bandwidth",
       false,
       true},
      {"pcie_aer_history",
       "interconnect",
       kFull,
       {},
       230,
       std::nullopt,
       "silent_corruption",
       "Inspect dmesg for PCIe AER; reseat GPU if Correctable rate elevated",
       {},
       std::nullopt,
       "_check_pcie_aer_history"},
      {"pcie_bandwidth_load",
       "interconnect",
       kFull,
       {},
       240,
       180,
       "comm_bottleneck",
       std::nullopt,
       gbps("pcie_bw_gbps"),
       std::nullopt,
       "_check_pcie_bandwidth_load",
       false,
       true},
      {"nic_link",
       "interconnect",
       kFull,
       {},
       245,
       30,
       "comm_bottleneck",
       "Check the NIC's cable and switch port; ibstat or ip link show the port state",
       {},
       std::nullopt,
       "_nic_link_check"},
      {"infiniband_bandwidth",
       "interconnect",
       kFull,
       {},
       260,
       30,
       "comm_bottleneck",
       "Check IB cable, switch port, and OpenSM configuration; verify link negotiated at expected rate",
       {{"ib_min_link_rate_gbps", "Gb/s", true},
        {"ib_max_link_rate_gbps", "Gb/s", true},
        {"ib_active_ports", "count", true},
        {"ib_total_ports", "count", true},
        {"ib_devices", "count", true}},
       std::nullopt,
       "_check_infiniband_bandwidth"},
      {"inter_node_network",
       "interconnect",
       kFull,
       {},
       270,
       60,
       "comm_bottleneck",
       "Check routes, firewalls and the fabric between the nodes; iperf3 on both ends measures the TCP throughput",
       {},
       std::nullopt,
       "_check_inter_node_network"},
      {"nccl_collectives",
       "interconnect",
       kFull,
       {"multi_gpu"},
       280,
       240,
       "comm_bottleneck",
       "Run nccl-tests/all_reduce; if below profile expected, check fabric",
       gbps("nccl_busbw_gbps"),
       std::nullopt,
       "_check_nccl_collectives",
       false,
       true},
      {"gpu_p2p_bandwidth",
       "interconnect",
       kFull,
       {"multi_gpu"},
       290,
       180,
       "comm_bottleneck",
       std::nullopt,
       gbps("p2p_bw_gbps"),
       std::nullopt,
       "_check_gpu_p2p_bandwidth",
       false,
       true},
  };
  return rows;
}

// Keeps the order of the specs, so comparing the result with a list of names checks the sequence
// as well as the membership.
std::vector<std::string> names_of(const std::vector<CheckSpec>& specs) {
  std::vector<std::string> out;
  for (const CheckSpec& s : specs) out.push_back(s.name);
  return out;
}

TEST(InterconnectCatalogue, RowsHoldTheTableDataInOrder) { expect_rows(interconnect_catalogue(), expected_rows()); }

TEST(InterconnectCatalogue, RegistersEveryRowWhoseFunctionIsPresent) {
  // The built-in table (this family's, the GPU family's and the network family's functions)
  // registers all fourteen; without the network family's functions its four rows stay pending.
  CheckFunctionTable builtin;
  qualification::add_builtin_check_functions(builtin);
  CheckFunctionTable own;
  qualification::interconnect::add_check_functions(own);
  CheckFunctionTable fakes;
  fill_with_fakes(fakes, interconnect_catalogue());
  // The loop goes over pointers so that the three tables are not copied. The expected outcome
  // depends on the table: with own, four rows are left pending, with builtin none are, which is
  // why the table is handed to expect_registration too.
  for (const CheckFunctionTable* table : {&builtin, &own, &fakes}) {
    // A fresh registry for each table keeps rows registered in one pass from being counted in the
    // next.
    CheckRegistry registry;
    const std::vector<std::string> pending = register_rows(registry, interconnect_catalogue(), *table);
    expect_registration(expected_rows(), pending, registry, *table);
  }
  CheckRegistry registry;
  // An empty return value means that no row was left pending, so the size check that follows
  // counts the complete catalogue.
  EXPECT_TRUE(register_rows(registry, interconnect_catalogue(), builtin).empty());
  EXPECT_EQ(registry.size(), 14u);
  CheckRegistry partial;
  // The pending names are compared as a vector, so they must come back in catalogue order:
  // topology_discovery (216), nic_link (245), infiniband_bandwidth (260), inter_node_network
  // (270).
  EXPECT_EQ(register_rows(partial, interconnect_catalogue(), own),
            (std::vector<std::string>{"topology_discovery", "nic_link", "infiniband_bandwidth", "inter_node_network"}));
}

TEST(InterconnectCatalogue, QuickNineAndFullThirtyFiveWithTheGpuAndHostCatalogues) {
  CheckFunctionTable builtin;
  qualification::add_builtin_check_functions(builtin);
  CheckRegistry registry;
  // All three catalogues go into one registry, GPU first, then host, then interconnect. None may
  // leave a row pending, since a missing function would otherwise appear below only as a gap in
  // the selected names.
  for (const auto* rows :
       {&qualification::gpu::catalogue(), &qualification::host::catalogue(), &interconnect_catalogue()}) {
    EXPECT_TRUE(register_rows(registry, *rows, builtin).empty());
  }
  // The selection does not follow registration order: nvlink_status comes from the catalogue
  // registered last, yet stands before the host checks.
  EXPECT_EQ(names_of(registry.select("quick")),
            (std::vector<std::string>{"gpu_visibility", "driver_version", "idle_temperature", "ecc_health",
                                      "power_clock_health", "dcgm_access", "nvlink_status", "host_basic_health",
                                      "filesystem_capacity", "resource_pressure"}));
  // The catalogues are interleaved here too: host_mem_bw and numa_affinity_penalty fall between
  // nic_link (245) and infiniband_bandwidth (260), and gpu_memory_bandwidth follows
  // gpu_p2p_bandwidth (290). Within the interconnect family the names keep the rising order of
  // those numbers, so changing a number in a row can move its name in this list.
  EXPECT_EQ(names_of(registry.select("full")), (std::vector<std::string>{"gpu_visibility",
                                                                         "driver_version",
                                                                         "idle_temperature",
                                                                         "ecc_health",
                                                                         "power_clock_health",
                                                                         "dcgm_access",
                                                                         "nvlink_status",
                                                                         "host_basic_health",
                                                                         "filesystem_capacity",
                                                                         "resource_pressure",
                                                                         "dcgm_level3",
                                                                         "topology_snapshot",
                                                                         "topology_placement",
                                                                         "topology_discovery",
                                                                         "pcie_link",
                                                                         "nvlink_errors",
                                                                         "nvlink_bandwidth",
                                                                         "pcie_aer_history",
                                                                         "pcie_bandwidth_load",
                                                                         "nic_link",
                                                                         "host_mem_bw",
                                                                         "numa_affinity_penalty",
                                                                         "infiniband_bandwidth",
                                                                         "inter_node_network",
                                                                         "nccl_collectives",
                                                                         "gpu_p2p_bandwidth",
                                                                         "gpu_memory_bandwidth",
                                                                         "process_health",
                                                                         "cpu_frequency",
                                                                         "dimm_inventory",
                                                                         "host_ecc_errors",
                                                                         "clock_sync",
                                                                         "hugepages_config",
                                                                         "ipmi_sel",
                                                                         "xid_history",
                                                                         "gpu_ecc_counters"}));
  // Nine interconnect checks carry no requirement and stay when no capability holds.
  std::vector<std::string> unconditional;
  // A default RuntimeCaps drops the rows that name a requirement: the three that need nvlink and
  // the two that need multi_gpu.
  for (const CheckSpec& s : registry.select("full", {.caps = RuntimeCaps{}})) {
    // The registry also holds the GPU and host catalogues, so the stage filter is needed to leave
    // just this family's checks.
    if (s.options.stage == "interconnect") unconditional.push_back(s.name);
  }
  EXPECT_EQ(unconditional, (std::vector<std::string>{"topology_snapshot", "topology_placement", "topology_discovery",
                                                     "pcie_link", "pcie_aer_history", "pcie_bandwidth_load", "nic_link",
                                                     "infiniband_bandwidth", "inter_node_network"}));
}

// Fakes for the fourteen function names, recording what each call received.
struct Call {
  std::string function;
  std::string node_id;
  std::optional<int64_t> expected_count;
  // The two layers tell apart two cases: an empty optional means the runner passed no profile
  // argument at all, while an optional holding a null pointer means it passed one but the context
  // had no profile.
  std::optional<std::shared_ptr<const profiles::GPUProfile>> gpu_profile;
};

TEST(InterconnectCatalogue, RunnersPassNodeConfigAndTheProfileAsTheirRowSays) {
  CheckFunctionTable table;
  std::vector<Call> calls;
  for (const CatalogueRow& row : interconnect_catalogue()) {
    // The recorder keeps calls by reference, so that vector has to outlive every runner call,
    // while the function name is copied into each fake. Each fake answers with its function name
    // as the result name, which lets the loop below see which function a row really reached.
    table.set(row.function, [&calls, function = row.function](const CheckArgs& a) -> CheckOutcome {
      calls.push_back({function, a.node_id, a.expected_count, a.gpu_profile});
      return {CheckResult{.name = function, .stage = "fake", .status = "PASS"}};
    });
  }
  CheckRegistry registry;
  // The pending list can be ignored here, because the table was filled from the same rows and so
  // holds a function for each of them.
  register_rows(registry, interconnect_catalogue(), table);
  auto profile = std::make_shared<const profiles::GPUProfile>(profiles::GPUProfileFields{.name = "fake-gpu"});
  const common::Json config = {{"cluster", {{"expected_gpu_count", 8}}}};
  // Runs every row twice, with a real profile and with a null one. The null pass shows that
  // whether the argument is passed depends on the row and not on whether a profile exists.
  for (const auto& p : {profile, std::shared_ptr<const profiles::GPUProfile>()}) {
    // Both the context and the configuration say 8 GPUs, so a runner that forwarded either figure
    // as expected_count would be caught by the nullopt comparison below.
    const CheckContext ctx{
        .node_id = "node-a", .config = config, .raw_gpu_name = "NVIDIA H100", .profile = p, .expected_count = 8};
    for (const ExpectedRow& row : expected_rows()) {
      SCOPED_TRACE(row.name);
      // Cleared for each row so that the size check below means exactly one call by this runner,
      // not a total over earlier rows.
      calls.clear();
      const CheckOutcome outcome = registry.find(row.name)->runner(ctx);
      ASSERT_EQ(outcome.size(), 1u);
      // The result must come back under the name the fake gave it. For the nvlink_status row that
      // is "_check_nvlink_status", so a row wired to another function, or a runner that renames
      // results, fails here.
      EXPECT_EQ(outcome[0].name, row.function);
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].node_id, "node-a");
      EXPECT_EQ(calls[0].expected_count, std::nullopt);  // never the context's count
      EXPECT_EQ(calls[0].gpu_profile.has_value(), row.passes_gpu_profile);
      if (calls[0].gpu_profile) {
        // Compares addresses, not contents: the function must receive the same profile object the
        // context holds. In the second pass both sides are null.
        EXPECT_EQ(calls[0].gpu_profile->get(), p.get());
      }
    }
  }
}

TEST(InterconnectCatalogue, RealFunctionsThroughTheRunners) {
  // A node that the configuration does not let us reach: nothing runs, each check gives its
  // own SKIP under its own name and stage.
  CheckFunctionTable builtin;
  qualification::add_builtin_check_functions(builtin);
  CheckRegistry registry;
  register_rows(registry, interconnect_catalogue(), builtin);
  // The cluster section is present but empty, so there is neither an expected GPU count nor a list
  // of peers for the checks to read.
  const common::Json config = {{"remote", {{"mode", "none"}}}, {"cluster", common::Json::object()}};
  const CheckContext ctx{.node_id = "gpu-far-07", .config = config, .expected_count = 8};

  // The collective check ignores the context's count: no cluster.expected_gpu_count, four SKIPs.
  const CheckOutcome nccl = registry.find("nccl_collectives")->runner(ctx);
  // Stops the test when the count is wrong, because the loop below indexes four results. This one
  // row expands into a result per collective, none of which carries the row's own name.
  ASSERT_EQ(nccl.size(), 4u);
  const std::vector<std::string> names = {"nccl_all_reduce", "nccl_all_gather", "nccl_reduce_scatter",
                                          "nccl_broadcast"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(nccl[i].name, names[i]);
    EXPECT_EQ(nccl[i].stage, "interconnect");
    EXPECT_EQ(nccl[i].status, "SKIP");
  }
  // Here check is the catalogue name used for the lookup, while name and stage are what the result
  // must carry. They are kept apart because a result's stage can differ from its row's: pcie_link
  // is catalogued under "interconnect" but reports "system", and inter_node_network reports
  // "network".
  struct Want {
    std::string check, name, stage;
  };
  // These rows each give a single result, unlike nccl_collectives, which is why that one is
  // handled separately above.
  for (const Want& w : std::vector<Want>{{"pcie_link", "pcie_link", "system"},
                                         {"pcie_aer_history", "pcie_aer_history", "system"},
                                         {"pcie_bandwidth_load", "pcie_bandwidth_load", "system"},
                                         {"topology_snapshot", "topology_snapshot", "interconnect"},
                                         {"topology_placement", "topology_placement", "interconnect"},
                                         {"gpu_p2p_bandwidth", "gpu_p2p_bandwidth", "interconnect"},
                                         {"nvlink_status", "nvlink_status", "interconnect"},
                                         // No cluster.peers and no other node: the inter-node check's SKIP.
                                         {"inter_node_network", "inter_node_network", "network"}}) {
    SCOPED_TRACE(w.check);
    const CheckOutcome out = registry.find(w.check)->runner(ctx);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].name, w.name);
    EXPECT_EQ(out[0].stage, w.stage);
    EXPECT_EQ(out[0].status, "SKIP");
  }
}

}  // namespace
}  // namespace corvane::checks::test::catalogue_test
