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

// Two things can be missing here, the handed-in profile and its content, and either one gives
// nullopt. The callee decides what that means: check_ecc_health then detects the profile from
// cluster.gpu_type, while check_gpu_memory_bandwidth has no figure to compare with and passes on
// any reading.
OptionalProfile profile_of(const CheckArgs& args) {
  if (args.gpu_profile && *args.gpu_profile) return **args.gpu_profile;
  return std::nullopt;
}

// Each lambda adapts the uniform CheckArgs to one function's own parameter list and captures
// nothing, so the table can be constant data. Braces wrap a single CheckResult into a
// CheckOutcome; check_dcgm_diag already returns a vector of results and is passed on without them.
// Where no timeout is handed over, the function's default from gpu_checks.hpp applies, so changing
// a row's timeout_s does not change the limit the function itself uses.
constexpr std::array kBindings = {
    checks::Binding{fn::kGpuVisibility,
                    [](const CheckArgs& a) -> CheckOutcome {
                      // Without an expected count, 0 is handed on, and since the check fails only
                      // when fewer GPUs than expected are visible, it can't fail on the count
                      // then. A null inventory pointer makes the check ask the node itself instead
                      // of reading the run's shared answer.
                      return {
                          check_gpu_visibility(a.node_id, a.config, a.expected_count.value_or(0), a.inventory.get())};
                    }},
    checks::Binding{fn::kDriverVersion,
                    [](const CheckArgs& a) -> CheckOutcome {
                      // Shares the run's inventory query when there is one; a null pointer costs a
                      // query of the check's own.
                      return {check_driver_version(a.node_id, a.config, a.inventory.get())};
                    }},
    checks::Binding{fn::kIdleTemperature,
                    [](const CheckArgs& a) -> CheckOutcome {
                      return {check_idle_temperature(a.node_id, a.config, a.inventory.get())};
                    }},
    checks::Binding{fn::kEccHealth,
                    [](const CheckArgs& a) -> CheckOutcome {
                      // The timeout is spelled out only because the profile parameter comes after
                      // it; it is the same constant as the declared default.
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
                      // Here too the timeout stands in front of the profile. The constant is 180,
                      // the same as timeout_s in the gpu_memory_bandwidth row, and the two are
                      // separate values to be changed together.
                      return {check_gpu_memory_bandwidth(a.node_id, a.config, kMemoryBandwidthTimeout, profile_of(a))};
                    }},
};
// Guards the link between names and functions at build time, but only for names listed in
// fn::kAll: a new function name has to be added there as well as to kBindings to be covered.
static_assert(checks::binds_every(kBindings, fn::kAll), "a GPU check function name has no binding");

// The false is higher_is_better, which puts temperature_c among the lower-is-better metrics of the
// fleet ranking. There a value at percentile 97 counts as 100 - 97 = 3, so a hot node is the one
// raised to FAIL.
constexpr std::array<checks::FixedMetric, 1> kIdleTemperatureMetrics = {{{"temperature_c", "C", false}}};
// Leaves the direction at FixedMetric's default, unlike the temperature above.
constexpr std::array<checks::FixedMetric, 1> kGpuMemoryBandwidthMetrics = {{{"gpu_mem_bw_gbps", "GB/s"}}};
// Levels declared with the registration. The check's own judgement takes its limits from
// test.quick.idle_temp_warn and test.quick.idle_temp_fail in the configuration, so editing these
// numbers does not move it.
constexpr std::array<checks::FixedLevel, 2> kIdleTemperatureLevels = {{{"warn", 65}, {"fail", 75}}};

// Each row joins a check name and its registration data to a function name, and its last braces
// state which optional arguments the function wants. Those flags have to agree with what the
// binding in kBindings reads: expected_count and inventory for gpu_visibility, gpu_profile for
// ecc_health and gpu_memory_bandwidth. Check name and function name need not match, as dcgm_level3
// runs _check_dcgm_diag. Priorities rise in row order, with 10 to 60 for the checks in both
// runlevels and 200 upward for those of the full run only.
constexpr std::array kRows = {
    checks::FixedRow{"gpu_visibility",
                     {.stage = "gpu",
                      .runlevels = checks::kQuickAndFull,
                      .priority = 10,
                      .cost_category = "node_down",
                      .remediation = "Verify nvidia-smi sees expected GPU count; check PCIe enumeration / driver load"},
                     fn::kGpuVisibility,
                     {.expected_count = true, .inventory = true}},
    checks::FixedRow{"driver_version",
                     {.stage = "gpu", .runlevels = checks::kQuickAndFull, .priority = 20},
                     fn::kDriverVersion,
                     {.inventory = true}},
    checks::FixedRow{"idle_temperature",
                     {.stage = "gpu",
                      .runlevels = checks::kQuickAndFull,
                      .priority = 30,
                      .cost_category = "node_down",
                      .remediation = "Inspect chassis airflow / inlet temperature; check fan curves",
                      .emits_metrics = kIdleTemperatureMetrics,
                      .thresholds = kIdleTemperatureLevels},
                     fn::kIdleTemperature,
                     {.inventory = true}},
    checks::FixedRow{"ecc_health",
                     {.stage = "gpu",
                      .runlevels = checks::kQuickAndFull,
                      .requires_ = checks::kNeedsEcc,
                      .priority = 40,
                      .cost_category = "silent_corruption",
                      .remediation = "Drain node; if DBE rate elevated, RMA / replace GPU"},
                     fn::kEccHealth,
                     {.gpu_profile = true}},
    checks::FixedRow{"power_clock_health",
                     {.stage = "gpu",
                      .runlevels = checks::kQuickAndFull,
                      .priority = 50,
                      .cost_category = "straggler",
                      .remediation = "Check throttle reasons in nvidia-smi; verify PSU headroom"},
                     fn::kPowerClockHealth,
                     {}},
    checks::FixedRow{"dcgm_access",
                     {.stage = "gpu",
                      .runlevels = checks::kQuickAndFull,
                      .priority = 60,
                      .cost_category = "node_down",
                      .remediation = "Start nv-hostengine / dcgmi service; check DCGM permissions"},
                     fn::kDcgmAccess,
                     {}},
    checks::FixedRow{"dcgm_level3",
                     {.stage = "gpu",
                      .runlevels = checks::kFullOnly,
                      .priority = 200,
                      .timeout_s = 900,
                      .cost_category = "node_down",
                      .remediation = "Inspect DCGM diag JSON; failed subtests indicate hardware fault"},
                     fn::kDcgmDiag,
                     {}},
    checks::FixedRow{"gpu_memory_bandwidth",
                     {.stage = "gpu",
                      .runlevels = checks::kFullOnly,
                      .priority = 300,
                      .timeout_s = 180,
                      .cost_category = "straggler",
                      .remediation = "Compare against profile reference; if below, drain node",
                      .emits_metrics = kGpuMemoryBandwidthMetrics},
                     fn::kGpuMemoryBandwidth,
                     {.gpu_profile = true}},
    checks::FixedRow{"xid_history",
                     {.stage = "gpu",
                      .runlevels = checks::kFullOnly,
                      .priority = 410,
                      .cost_category = "silent_corruption",
                      .remediation = "Critical XID codes (48/74/79/94/95) require draining the node"},
                     fn::kXidEvents,
                     {}},
    checks::FixedRow{"gpu_ecc_counters",
                     {.stage = "gpu",
                      .runlevels = checks::kFullOnly,
                      .requires_ = checks::kNeedsEcc,
                      .priority = 420,
                      .cost_category = "silent_corruption"},
                     fn::kGpuEccCounters,
                     {}},
};

}  // namespace

// A view of static constant data: nothing is copied, and the span stays valid for the whole
// program.
std::span<const checks::FixedRow> fixed_catalogue() { return kRows; }

// Builds a new vector on each call, so a caller may change or keep its copy without touching the
// rows catalogue() shares.
std::vector<CatalogueRow> build_catalogue() { return checks::rows_of(kRows); }

// The rows are built on the first call and shared by later ones; initialisation of a
// function-local static is thread-safe, so concurrent first callers are fine.
const std::vector<CatalogueRow>& catalogue() {
  static const std::vector<CatalogueRow> rows = build_catalogue();
  return rows;
}

// Rows and functions meet only through the name text, so this has to run on a table before the
// family's function names can be found in it.
void add_check_functions(checks::CheckFunctionTable& functions) { checks::add_bindings(functions, kBindings); }

}  // namespace corvane::qualification::gpu
