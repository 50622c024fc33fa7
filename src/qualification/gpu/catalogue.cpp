// The GPU family's catalogue: one row per check (registration data and the name of its check
// function) and the bindings of those names to the functions of this family.
#include <array>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "profiles/gpu_profiles.hpp"
#include "qualification/gpu/gpu_checks.hpp"

namespace corvane::qualification::gpu {

namespace {

using checks::CallShape;
using checks::CatalogueRow;
using checks::CheckArgs;
using checks::CheckOutcome;
using checks::MetricSpec;
using checks::Thresholds;
namespace fn = function_names;

OptionalProfile profile_of(const CheckArgs& args) {
  if (args.gpu_profile && *args.gpu_profile) return **args.gpu_profile;
  return std::nullopt;
}

constexpr std::array kBindings = {
    checks::Binding{fn::kGpuVisibility,
                    [](const CheckArgs& a) -> CheckOutcome {
                      return {
                          check_gpu_visibility(a.node_id, a.config, a.expected_count.value_or(0), a.inventory.get())};
                    }},
    checks::Binding{fn::kDriverVersion,
                    [](const CheckArgs& a) -> CheckOutcome {
                      return {check_driver_version(a.node_id, a.config, a.inventory.get())};
                    }},
    checks::Binding{fn::kIdleTemperature,
                    [](const CheckArgs& a) -> CheckOutcome {
                      return {check_idle_temperature(a.node_id, a.config, a.inventory.get())};
                    }},
    checks::Binding{fn::kEccHealth,
                    [](const CheckArgs& a) -> CheckOutcome {
                      return {check_ecc_health(a.node_id, a.config, kEccHealthTimeout, profile_of(a))};
                    }},
    checks::Binding{fn::kPowerClockHealth,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_power_clock_health(a.node_id, a.config)}; }},
    checks::Binding{fn::kXidEvents,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_xid_events(a.node_id, a.config)}; }},
    checks::Binding{fn::kGpuEccCounters,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_gpu_ecc_counters(a.node_id, a.config)}; }},
    checks::Binding{fn::kDcgmAccess,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_dcgm_access(a.node_id, a.config)}; }},
    checks::Binding{fn::kDcgmDiag,
                    [](const CheckArgs& a) -> CheckOutcome { return check_dcgm_diag(a.node_id, a.config); }},
    checks::Binding{fn::kGpuMemoryBandwidth,
                    [](const CheckArgs& a) -> CheckOutcome {
                      return {check_gpu_memory_bandwidth(a.node_id, a.config, kMemoryBandwidthTimeout, profile_of(a))};
                    }},
};
static_assert(checks::binds_every(kBindings, fn::kAll), "a GPU check function name has no binding");

}  // namespace

std::vector<CatalogueRow> build_catalogue() {
  const std::set<std::string> both = {"quick", "full"};
  const std::set<std::string> full = {"full"};
  std::vector<CatalogueRow> rows;
  rows.push_back({"gpu_visibility",
                  {.stage = "gpu",
                   .runlevels = both,
                   .priority = 10,
                   .cost_category = "node_down",
                   .remediation = "Verify nvidia-smi sees expected GPU count; check PCIe enumeration / driver load"},
                  std::string(fn::kGpuVisibility),
                  {.expected_count = true, .inventory = true}});
  rows.push_back({"driver_version",
                  {.stage = "gpu", .runlevels = both, .priority = 20},
                  std::string(fn::kDriverVersion),
                  {.inventory = true}});
  rows.push_back({"idle_temperature",
                  {.stage = "gpu",
                   .runlevels = both,
                   .priority = 30,
                   .cost_category = "node_down",
                   .remediation = "Inspect chassis airflow / inlet temperature; check fan curves",
                   .emits_metrics = {MetricSpec{"temperature_c", "C", false}},
                   .thresholds = Thresholds{{{"warn", 65}, {"fail", 75}}}},
                  std::string(fn::kIdleTemperature),
                  {.inventory = true}});
  rows.push_back({"ecc_health",
                  {.stage = "gpu",
                   .runlevels = both,
                   .requires_ = {"ecc"},
                   .priority = 40,
                   .cost_category = "silent_corruption",
                   .remediation = "Drain node; if DBE rate elevated, RMA / replace GPU"},
                  std::string(fn::kEccHealth),
                  {.gpu_profile = true}});
  rows.push_back({"power_clock_health",
                  {.stage = "gpu",
                   .runlevels = both,
                   .priority = 50,
                   .cost_category = "straggler",
                   .remediation = "Check throttle reasons in nvidia-smi; verify PSU headroom"},
                  std::string(fn::kPowerClockHealth),
                  {}});
  rows.push_back({"dcgm_access",
                  {.stage = "gpu",
                   .runlevels = both,
                   .priority = 60,
                   .cost_category = "node_down",
                   .remediation = "Start nv-hostengine / dcgmi service; check DCGM permissions"},
                  std::string(fn::kDcgmAccess),
                  {}});
  rows.push_back({"dcgm_level3",
                  {.stage = "gpu",
                   .runlevels = full,
                   .priority = 200,
                   .timeout_s = 900,
                   .cost_category = "node_down",
                   .remediation = "Inspect DCGM diag JSON; failed subtests indicate hardware fault"},
                  std::string(fn::kDcgmDiag),
                  {}});
  rows.push_back({"gpu_memory_bandwidth",
                  {.stage = "gpu",
                   .runlevels = full,
                   .priority = 300,
                   .timeout_s = 180,
                   .cost_category = "straggler",
                   .remediation = "Compare against profile reference; if below, drain node",
                   .emits_metrics = {MetricSpec{"gpu_mem_bw_gbps", "GB/s"}}},
                  std::string(fn::kGpuMemoryBandwidth),
                  {.gpu_profile = true}});
  rows.push_back({"xid_history",
                  {.stage = "gpu",
                   .runlevels = full,
                   .priority = 410,
                   .cost_category = "silent_corruption",
                   .remediation = "Critical XID codes (48/74/79/94/95) require draining the node"},
                  std::string(fn::kXidEvents),
                  {}});
  rows.push_back(
      {"gpu_ecc_counters",
       {.stage = "gpu", .runlevels = full, .requires_ = {"ecc"}, .priority = 420, .cost_category = "silent_corruption"},
       std::string(fn::kGpuEccCounters),
       {}});
  return rows;
}

const std::vector<CatalogueRow>& catalogue() {
  static const std::vector<CatalogueRow> rows = build_catalogue();
  return rows;
}

void add_check_functions(checks::CheckFunctionTable& functions) { checks::add_bindings(functions, kBindings); }

}  // namespace corvane::qualification::gpu
