// The compute family's catalogue: its registrations (full runs only) and the bindings of its
// check function names.
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "qualification/compute/compute_checks.hpp"

namespace corvane::qualification::compute {

namespace {

using checks::CheckArgs;
using checks::CheckOutcome;
namespace fn = function_names;

// Both levels are tested because the argument itself may be unset or may refer to an empty
// optional; either way the check receives nullopt and has to find a profile for itself. The
// profile is copied out, so the result does not depend on the lifetime of `args`. The two bindings
// that call this belong to the two rows of kRows with .gpu_profile = true; keep both sides in step
// when a check starts or stops needing a profile.
std::optional<profiles::GPUProfile> profile_of(const CheckArgs& args) {
  if (args.gpu_profile && *args.gpu_profile) return **args.gpu_profile;
  return std::nullopt;
}

// Ties each function name to a lambda that adapts the common CheckArgs to that check's own
// signature and wraps its single CheckResult as a CheckOutcome. The lambdas capture nothing, which
// lets the table be constexpr. Bindings that pass no time-out use the default argument declared in
// the header, the same constant that the matching row gives as .timeout_s; changing one of these
// alone would make the advertised and the applied limits differ.
constexpr std::array kBindings = {
    checks::Binding{fn::kReferenceComputeTask,
                    [](const CheckArgs& a) -> CheckOutcome {
                      // The time-out is spelled out only because the options follow it in the
                      // parameter list. raw_gpu_name stays unset, so without a given profile no
                      // raw name is offered for detection.
                      return {reference_compute_task(a.node_id, a.config, kReferenceComputeTimeout,
                                                     {.gpu_profile = profile_of(a)})};
                    }},
    checks::Binding{fn::kSdcReference,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_sdc_reference(a.node_id, a.config)}; }},
    checks::Binding{fn::kMatmulFlops,
                    [](const CheckArgs& a) -> CheckOutcome {
                      // As with the reference task, the default time-out must be named to reach
                      // the profile parameter after it.
                      return {check_matmul_flops(a.node_id, a.config, kMatmulFlopsTimeout, profile_of(a))};
                    }},
    checks::Binding{
        fn::kAttentionKernelSmoke,
        [](const CheckArgs& a) -> CheckOutcome { return {check_attention_kernel_smoke(a.node_id, a.config)}; }},
    checks::Binding{fn::kGpuBurnStress,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_gpu_burn_stress(a.node_id, a.config)}; }},
    checks::Binding{
        fn::kGpuKernelStraggler,
        [](const CheckArgs& a) -> CheckOutcome { return {check_gpu_kernel_straggler(a.node_id, a.config)}; }},
    checks::Binding{
        fn::kShortTrainingProbe,
        [](const CheckArgs& a) -> CheckOutcome { return {check_short_training_probe(a.node_id, a.config)}; }},
};
// Adding a name to fn::kAll without a binding stops the build here, instead of leaving a name that
// cannot be resolved at run time.
static_assert(checks::binds_every(kBindings, fn::kAll), "a compute check function name has no binding");

// The compute probes run in full qualifications only, after the GPU, host and interconnect
// checks and before the thermal burns: each keeps the GPUs busy for a minute or more.
constexpr std::array kRows = {
    checks::FixedRow{
        "reference_compute",
        {.stage = "gpu",
         .runlevels = checks::kFullOnly,
         .priority = 430,
         .timeout_s = static_cast<int>(kReferenceComputeTimeout),
         .cost_category = "straggler",
         .remediation =
             "Compare the node's compute throughput with others of its GPU class; check clocks and power limits"},
        fn::kReferenceComputeTask,
        {.gpu_profile = true}},
    checks::FixedRow{
        "sdc_reference",
        {.stage = "gpu",
         .runlevels = checks::kFullOnly,
         .priority = 440,
         .timeout_s = static_cast<int>(kSdcReferenceTimeout),
         .cost_category = "silent_corruption",
         .remediation = "Take the node out of service and run the vendor's full diagnostic on the GPU that deviated"},
        fn::kSdcReference,
        {}},
    checks::FixedRow{"matmul_flops",
                     {.stage = "gpu",
                      .runlevels = checks::kFullOnly,
                      .priority = 450,
                      .timeout_s = static_cast<int>(kMatmulFlopsTimeout),
                      .cost_category = "straggler",
                      .remediation = "Check clocks, power limits and throttle reasons of the slow GPU"},
                     fn::kMatmulFlops,
                     {.gpu_profile = true}},
    checks::FixedRow{
        "attention_kernel_smoke",
        {.stage = "gpu",
         .runlevels = checks::kFullOnly,
         .priority = 460,
         .timeout_s = static_cast<int>(kAttentionTimeout),
         .cost_category = "silent_corruption",
         .remediation =
             "Check the CUDA and framework installation; rerun on another node to tell software from hardware"},
        fn::kAttentionKernelSmoke,
        {}},
    checks::FixedRow{"gpu_burn_stress",
                     {.stage = "gpu",
                      .runlevels = checks::kFullOnly,
                      .priority = 470,
                      .timeout_s = static_cast<int>(kGpuBurnTimeout),
                      .cost_category = "node_down",
                      .remediation = "Run the vendor's diagnostic on the failing GPU and check its cooling and power"},
                     fn::kGpuBurnStress,
                     {}},
    checks::FixedRow{"gpu_kernel_straggler",
                     {.stage = "gpu",
                      .runlevels = checks::kFullOnly,
                      .priority = 480,
                      .timeout_s = static_cast<int>(kKernelStragglerTimeout),
                      .cost_category = "straggler",
                      .remediation = "Compare the slow GPU's clocks, temperature and PCIe link with its neighbours"},
                     fn::kGpuKernelStraggler,
                     {}},
    checks::FixedRow{
        "short_training_probe",
        {.stage = "gpu",
         .runlevels = checks::kFullOnly,
         .priority = 490,
         .timeout_s = static_cast<int>(kShortTrainingTimeout),
         .cost_category = "node_down",
         .remediation = "Check the framework installation and the GPUs' memory health, then rerun the probe"},
        fn::kShortTrainingProbe,
        {}},
};

}  // namespace

// The span points into kRows, which has static storage, so it stays valid for the whole program
// and nothing is allocated. The priorities in kRows rise in steps of 10 from 430 to 490, leaving
// room to place a new probe between two existing ones.
std::span<const checks::FixedRow> fixed_catalogue() { return kRows; }

// Builds a new vector on each call, which the caller owns and may change without affecting
// catalogue() or kRows.
std::vector<checks::CatalogueRow> build_catalogue() { return checks::rows_of(kRows); }

const std::vector<checks::CatalogueRow>& catalogue() {
  // Built on the first call and shared afterwards; C++ guarantees that concurrent first callers
  // still initialise it once. The returned reference stays valid until static objects are
  // destroyed at exit.
  static const std::vector<checks::CatalogueRow> rows = build_catalogue();
  return rows;
}

// Rows in kRows name their function by string only; the callables enter the table here.
// Registering the rows alone therefore does not supply the code behind them.
void add_check_functions(checks::CheckFunctionTable& functions) { checks::add_bindings(functions, kBindings); }

}  // namespace corvane::qualification::compute
