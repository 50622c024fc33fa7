// The thermal family's catalogue: the burn checks run in full qualifications only, after every
// GPU, host and interconnect check (they keep the GPUs busy for minutes).
#include <array>
#include <set>
#include <string>
#include <vector>

#include "qualification/thermal/thermal_checks.hpp"

namespace corvane::qualification::thermal {

namespace {

using checks::CatalogueRow;
using checks::CheckArgs;
using checks::CheckOutcome;
using checks::MetricSpec;
namespace fn = function_names;

// Ties each function name to the code that runs it. The lambdas capture nothing, which lets the
// table be a compile-time constant, and they pass only node and config, so timeouts and burn
// options take the defaults the check functions declare.
constexpr std::array kBindings = {
    checks::Binding{
        fn::kSustainedThermalPower,
        [](const CheckArgs& a) -> CheckOutcome { return {check_sustained_thermal_power(a.node_id, a.config)}; }},
    checks::Binding{fn::kCooldownTau,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_cooldown_tau(a.node_id, a.config)}; }},
    checks::Binding{
        fn::kStructureFunctionCooling,
        [](const CheckArgs& a) -> CheckOutcome { return {check_structure_function_cooling(a.node_id, a.config)}; }},
};
// Stops the build when a name is added to kAll without a binding here, rather than letting the gap
// show up when the check is looked up at run time.
static_assert(checks::binds_every(kBindings, fn::kAll), "a thermal check function name has no binding");

// The metric names must stay equal to the keys the checks write into their details;
// cooldown_tau_s_max, for example, is set in the cooldown check's metrics object.
constexpr std::array<checks::FixedMetric, 1> kSustainedThermalPowerMetrics = {{{"sustained_peak_temp_c", "C", false}}};
constexpr std::array<checks::FixedMetric, 1> kCooldownTauMetrics = {{{"cooldown_tau_s_max", "s", false}}};
constexpr std::array<checks::FixedMetric, 1> kStructureFunctionCoolingMetrics = {
    {{"sf_short_lag_ratio_max", "x", false}}};

// A row reaches its code through the function name, which must be one bound in kBindings. The
// priorities 510, 520 and 530 leave gaps, so a new check can go between two others without
// renumbering. Each timeout comes from the named constant of its check, not from a number repeated
// here.
constexpr std::array kRows = {
    checks::FixedRow{
        "sustained_thermal_power",
        {.stage = "gpu",
         .runlevels = checks::kFullOnly,
         .priority = 510,
         .timeout_s = static_cast<int>(kSustainedTimeout),
         .cost_category = "straggler",
         .remediation = "Check chassis airflow, fan speeds and inlet temperature; reseat or re-paste a GPU "
                        "that throttles while its neighbours do not",
         .emits_metrics = kSustainedThermalPowerMetrics},
        fn::kSustainedThermalPower,
        {}},
    checks::FixedRow{
        "cooldown_tau",
        {.stage = "gpu",
         .runlevels = checks::kFullOnly,
         .priority = 520,
         .timeout_s = static_cast<int>(kCooldownTauTimeout),
         .cost_category = "straggler",
         .remediation = "Inspect the flagged GPU's thermal interface, heatsink and fan; compare slot airflow",
         .emits_metrics = kCooldownTauMetrics},
        fn::kCooldownTau,
        {}},
    checks::FixedRow{
        "structure_function_cooling",
        {.stage = "gpu",
         .runlevels = checks::kFullOnly,
         .priority = 530,
         .timeout_s = static_cast<int>(kStructureTimeout),
         .cost_category = "straggler",
         .remediation = "Check the flagged GPU's fan and its control loop, thermal pads and heatsink contact; "
                        "compare its power draw with its neighbours",
         .emits_metrics = kStructureFunctionCoolingMetrics},
        fn::kStructureFunctionCooling,
        {}},
};

}  // namespace

// The span views a constant with static storage, so it stays valid for the whole program.
std::span<const checks::FixedRow> fixed_catalogue() { return kRows; }

// Makes a new vector on every call; catalogue() keeps one for repeated use.
std::vector<CatalogueRow> build_catalogue() { return checks::rows_of(kRows); }

// The rows are built on the first call, which C++ makes safe between threads, and the returned
// reference stays valid afterwards.
const std::vector<CatalogueRow>& catalogue() {
  static const std::vector<CatalogueRow> rows = build_catalogue();
  return rows;
}

// Adds this family's bindings to the caller's table, through which the function names in the rows
// can be resolved.
void add_check_functions(checks::CheckFunctionTable& functions) { checks::add_bindings(functions, kBindings); }

}  // namespace corvane::qualification::thermal
