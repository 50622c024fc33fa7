// The host family's catalogue: one row per check (registration data and the name of its check
// function) and the bindings of those names to the functions of this family.
#include <array>
#include <set>
#include <string>
#include <vector>

#include "qualification/host/host_checks.hpp"

namespace corvane::qualification::host {

namespace {

using checks::CatalogueRow;
using checks::CheckArgs;
using checks::CheckOutcome;
using checks::MetricSpec;
namespace fn = function_names;

constexpr std::array kBindings = {
    checks::Binding{fn::kHostBasicHealth,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_host_basic_health(a.node_id, a.config)}; }},
    checks::Binding{fn::kFilesystemCapacity,
                    [](const CheckArgs& a) -> CheckOutcome {
                      const std::filesystem::path dir = a.checkpoint_dir.empty()
                                                            ? std::filesystem::path(environment::kDefaultCheckpointDir)
                                                            : a.checkpoint_dir;
                      return {check_filesystem_capacity(a.node_id, a.config, dir)};
                    }},
    checks::Binding{fn::kCpuFrequency,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_cpu_frequency(a.node_id, a.config)}; }},
    checks::Binding{fn::kDimmInventory,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_dimm_inventory(a.node_id, a.config)}; }},
    checks::Binding{fn::kHostEccErrors,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_host_ecc_errors(a.node_id, a.config)}; }},
    checks::Binding{fn::kHugepagesConfig,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_hugepages_config(a.node_id, a.config)}; }},
    checks::Binding{fn::kResourcePressure,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_resource_pressure(a.node_id, a.config)}; }},
    checks::Binding{
        fn::kHostMemoryBandwidth,
        [](const CheckArgs& a) -> CheckOutcome { return {benchmark_host_memory_bandwidth(a.node_id, a.config)}; }},
    checks::Binding{
        fn::kNumaAffinityPenalty,
        [](const CheckArgs& a) -> CheckOutcome { return {check_numa_affinity_penalty(a.node_id, a.config)}; }},
    checks::Binding{fn::kProcessHealth,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_process_health(a.node_id, a.config)}; }},
    checks::Binding{fn::kClockSync,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_clock_sync(a.node_id, a.config)}; }},
    checks::Binding{fn::kIpmiSel,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_ipmi_sel(a.node_id, a.config)}; }},
};
static_assert(checks::binds_every(kBindings, fn::kAll), "a host check function name has no binding");

}  // namespace

std::vector<CatalogueRow> build_catalogue() {
  const std::set<std::string> both = {"quick", "full"};
  const std::set<std::string> full = {"full"};
  std::vector<CatalogueRow> rows;
  rows.push_back({"host_basic_health",
                  {.stage = "host", .runlevels = both, .priority = 70, .cost_category = "node_down"},
                  std::string(fn::kHostBasicHealth),
                  {}});
  // The file system the job's checkpoints go to must have room for them before any run.
  rows.push_back({"filesystem_capacity",
                  {.stage = "host",
                   .runlevels = both,
                   .priority = 75,
                   .cost_category = "node_down",
                   .remediation = "Free space on the checkpoint file system or point paths.checkpoint_dir elsewhere"},
                  std::string(fn::kFilesystemCapacity),
                  {}});
  rows.push_back({"resource_pressure",
                  {.stage = "host", .runlevels = both, .priority = 80, .cost_category = "straggler"},
                  std::string(fn::kResourcePressure),
                  {}});
  rows.push_back({"host_mem_bw",
                  {.stage = "host",
                   .runlevels = full,
                   .priority = 250,
                   .timeout_s = 90,
                   .cost_category = "straggler",
                   .emits_metrics = {MetricSpec{"host_mem_bw_gbps", "GB/s"}}},
                  std::string(fn::kHostMemoryBandwidth),
                  {}});
  rows.push_back({"numa_affinity_penalty",
                  {.stage = "host",
                   .runlevels = full,
                   .priority = 260,
                   .timeout_s = 240,
                   .cost_category = "straggler",
                   .remediation = "Pin GPU workloads to local NUMA node; verify CPU/GPU topology mapping"},
                  std::string(fn::kNumaAffinityPenalty),
                  {}});
  rows.push_back(
      {"process_health", {.stage = "host", .runlevels = full, .priority = 330}, std::string(fn::kProcessHealth), {}});
  rows.push_back({"cpu_frequency",
                  {.stage = "host",
                   .runlevels = full,
                   .priority = 340,
                   .cost_category = "straggler",
                   .remediation = "Pin CPU governor to performance; check for thermal CPU throttling",
                   .emits_metrics = {MetricSpec{"cpu_freq_mhz", "MHz"}}},
                  std::string(fn::kCpuFrequency),
                  {}});
  rows.push_back(
      {"dimm_inventory", {.stage = "host", .runlevels = full, .priority = 350}, std::string(fn::kDimmInventory), {}});
  rows.push_back({"host_ecc_errors",
                  {.stage = "host",
                   .runlevels = full,
                   .priority = 360,
                   .cost_category = "silent_corruption",
                   .remediation = "Inspect mcelog / EDAC; replace failing DIMM"},
                  std::string(fn::kHostEccErrors),
                  {}});
  rows.push_back({"clock_sync",
                  {.stage = "host",
                   .runlevels = full,
                   .priority = 380,
                   .remediation = "Check chronyd / ntpd status; clock skew breaks tracing"},
                  std::string(fn::kClockSync),
                  {}});
  rows.push_back({"hugepages_config",
                  {.stage = "host", .runlevels = full, .priority = 390, .cost_category = "straggler"},
                  std::string(fn::kHugepagesConfig),
                  {}});
  rows.push_back({"ipmi_sel",
                  {.stage = "host",
                   .runlevels = full,
                   .priority = 400,
                   .cost_category = "node_down",
                   .remediation = "Inspect IPMI System Event Log for hardware faults"},
                  std::string(fn::kIpmiSel),
                  {}});
  return rows;
}

const std::vector<CatalogueRow>& catalogue() {
  static const std::vector<CatalogueRow> rows = build_catalogue();
  return rows;
}

void add_check_functions(checks::CheckFunctionTable& functions) { checks::add_bindings(functions, kBindings); }

}  // namespace corvane::qualification::host
