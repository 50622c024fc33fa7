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

// Each entry ties a function name to a lambda that adapts the common CheckArgs to that check's own
// parameters and wraps its single result in braces to make a CheckOutcome. The rows in kRows refer
// to these entries by name, not by position, so the two tables may be ordered differently, as they
// are here. The lambdas capture nothing, so all a check gets from its caller has to come through
// CheckArgs.
constexpr std::array kBindings = {
    checks::Binding{fn::kHostBasicHealth,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_host_basic_health(a.node_id, a.config)}; }},
    checks::Binding{fn::kFilesystemCapacity,
                    [](const CheckArgs& a) -> CheckOutcome {
                      // An empty checkpoint_dir falls back to kDefaultCheckpointDir; any other
                      // path is passed on unchanged. The conditional mixes a temporary with a
                      // const member, so its result is a copy that `dir` owns.
                      const std::filesystem::path dir = a.checkpoint_dir.empty()
                                                            ? std::filesystem::path(environment::kDefaultCheckpointDir)
                                                            : a.checkpoint_dir;
                      // This is the one binding that hands over more than the node id and the
                      // configuration.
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
// Checked at compile time, which needs kBindings to be constexpr: a name listed in fn::kAll but
// left out above stops the build instead of surfacing when the check is due to run. The assertion
// looks at names and bindings only, not at the rows below.
static_assert(checks::binds_every(kBindings, fn::kAll), "a host check function name has no binding");

// The three brace levels are the std::array, the plain array inside it and the one metric with its
// name and unit. The host_mem_bw row takes this array as its emits_metrics.
constexpr std::array<checks::FixedMetric, 1> kHostMemBwMetrics = {{{"host_mem_bw_gbps", "GB/s"}}};
// Like the array above, this has to be declared before kRows, whose constant initializer uses it
// in the cpu_frequency row.
constexpr std::array<checks::FixedMetric, 1> kCpuFrequencyMetrics = {{{"cpu_freq_mhz", "MHz"}}};

// A row holds the check's name, its registration data and the name of the function that runs it.
// The two names are separate: "host_mem_bw" runs kHostMemoryBandwidth. Rows stand in ascending
// priority, from 70 to 400, and the three below 100 are the ones that also belong to the quick run
// level. The designated initializers must keep the order in which the members are declared, so
// timeout_s goes before cost_category and remediation before emits_metrics. A member left out,
// such as timeout_s in all but the two rows that set 90 and 240, keeps its default.
constexpr std::array kRows = {
    checks::FixedRow{
        "host_basic_health",
        {.stage = "host", .runlevels = checks::kQuickAndFull, .priority = 70, .cost_category = "node_down"},
        fn::kHostBasicHealth,
        {}},
    checks::FixedRow{
        "filesystem_capacity",
        {.stage = "host",
         .runlevels = checks::kQuickAndFull,
         .priority = 75,
         .cost_category = "node_down",
         .remediation = "Free space on the checkpoint file system or point paths.checkpoint_dir elsewhere"},
        fn::kFilesystemCapacity,
        {}},
    checks::FixedRow{
        "resource_pressure",
        {.stage = "host", .runlevels = checks::kQuickAndFull, .priority = 80, .cost_category = "straggler"},
        fn::kResourcePressure,
        {}},
    checks::FixedRow{"host_mem_bw",
                     {.stage = "host",
                      .runlevels = checks::kFullOnly,
                      .priority = 250,
                      .timeout_s = 90,
                      .cost_category = "straggler",
                      .emits_metrics = kHostMemBwMetrics},
                     fn::kHostMemoryBandwidth,
                     {}},
    checks::FixedRow{"numa_affinity_penalty",
                     {.stage = "host",
                      .runlevels = checks::kFullOnly,
                      .priority = 260,
                      .timeout_s = 240,
                      .cost_category = "straggler",
                      .remediation = "Pin GPU workloads to local NUMA node; verify CPU/GPU topology mapping"},
                     fn::kNumaAffinityPenalty,
                     {}},
    checks::FixedRow{
        "process_health", {.stage = "host", .runlevels = checks::kFullOnly, .priority = 330}, fn::kProcessHealth, {}},
    checks::FixedRow{"cpu_frequency",
                     {.stage = "host",
                      .runlevels = checks::kFullOnly,
                      .priority = 340,
                      .cost_category = "straggler",
                      .remediation = "Pin CPU governor to performance; check for thermal CPU throttling",
                      .emits_metrics = kCpuFrequencyMetrics},
                     fn::kCpuFrequency,
                     {}},
    checks::FixedRow{
        "dimm_inventory", {.stage = "host", .runlevels = checks::kFullOnly, .priority = 350}, fn::kDimmInventory, {}},
    checks::FixedRow{"host_ecc_errors",
                     {.stage = "host",
                      .runlevels = checks::kFullOnly,
                      .priority = 360,
                      .cost_category = "silent_corruption",
                      .remediation = "Inspect mcelog / EDAC; replace failing DIMM"},
                     fn::kHostEccErrors,
                     {}},
    checks::FixedRow{"clock_sync",
                     {.stage = "host",
                      .runlevels = checks::kFullOnly,
                      .priority = 380,
                      .remediation = "Check chronyd / ntpd status; clock skew breaks tracing"},
                     fn::kClockSync,
                     {}},
    checks::FixedRow{"hugepages_config",
                     {.stage = "host", .runlevels = checks::kFullOnly, .priority = 390, .cost_category = "straggler"},
                     fn::kHugepagesConfig,
                     {}},
    checks::FixedRow{"ipmi_sel",
                     {.stage = "host",
                      .runlevels = checks::kFullOnly,
                      .priority = 400,
                      .cost_category = "node_down",
                      .remediation = "Inspect IPMI System Event Log for hardware faults"},
                     fn::kIpmiSel,
                     {}},
};

}  // namespace

// Returns a view of the constant table without copying a row; kRows has static storage, so the
// span stays valid after the call.
std::span<const checks::FixedRow> fixed_catalogue() { return kRows; }

// Converts the fixed rows into a new vector on each call, and the caller owns it. Code that only
// reads the rows can share the one held by catalogue().
std::vector<CatalogueRow> build_catalogue() { return checks::rows_of(kRows); }

// The reference is to a single const vector shared by all callers, so a caller that wants to
// change rows needs a copy of its own.
const std::vector<CatalogueRow>& catalogue() {
  // Built on the first call and kept from then on. The language makes this initialization safe
  // when several threads arrive at once, and if building throws, the next call tries again.
  static const std::vector<CatalogueRow> rows = build_catalogue();
  return rows;
}

// Rows carry only a function's name, so the caller's table needs these entries before a host row's
// name can be turned into a call.
void add_check_functions(checks::CheckFunctionTable& functions) { checks::add_bindings(functions, kBindings); }

}  // namespace corvane::qualification::host
