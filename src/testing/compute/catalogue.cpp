// The compute family's catalogue: no registration rows yet (the probes are run by name), and the
// bindings of its check function names.
#include <array>
#include <memory>
#include <optional>
#include <vector>

#include "testing/compute/compute_checks.hpp"

namespace corvane::qualification::compute {

namespace {

using checks::CheckArgs;
using checks::CheckOutcome;
namespace fn = function_names;

// The profile sits behind two layers that can each be empty, so both are tested before the double
// dereference. Either one empty gives nullopt, and the check is then called without a profile. The
// caller gets its own copy.
std::optional<profiles::GPUProfile> profile_of(const CheckArgs& args) {
  if (args.gpu_profile && *args.gpu_profile) return **args.gpu_profile;
  return std::nullopt;
}

// Each lambda adapts one check's parameter list to the common CheckArgs form and wraps its single
// result as a CheckOutcome, so checks with different signatures fit one table.
constexpr std::array kBindings = {
    checks::Binding{fn::kReferenceComputeTask,
                    [](const CheckArgs& a) -> CheckOutcome {
                      // The default timeout is spelled out only because the options that carry the
                      // profile come after it in the parameter list.
                      return {reference_compute_task(a.node_id, a.config, kReferenceComputeTimeout,
                                                     {.gpu_profile = profile_of(a)})};
                    }},
    checks::Binding{fn::kSdcReference,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_sdc_reference(a.node_id, a.config)}; }},
    checks::Binding{fn::kMatmulFlops,
                    [](const CheckArgs& a) -> CheckOutcome {
                      return {check_matmul_flops(a.node_id, a.config, kMatmulFlopsTimeout, profile_of(a))};
                    }},
    checks::Binding{fn::kAttentionKernelSmoke,
                    [](const CheckArgs& a) -> CheckOutcome {
                      return {check_attention_kernel_smoke(a.node_id, a.config)};
                    }},
    checks::Binding{fn::kGpuBurnStress,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_gpu_burn_stress(a.node_id, a.config)}; }},
    checks::Binding{fn::kGpuKernelStraggler,
                    [](const CheckArgs& a) -> CheckOutcome {
                      return {check_gpu_kernel_straggler(a.node_id, a.config)};
                    }},
    checks::Binding{fn::kShortTrainingProbe,
                    [](const CheckArgs& a) -> CheckOutcome {
                      return {check_short_training_probe(a.node_id, a.config)};
                    }},
};
// A name added to kAll without an entry above stops the build here instead of surfacing when a
// check is looked up.
static_assert(checks::binds_every(kBindings, fn::kAll), "a compute check function name has no binding");

}  // namespace

// The function-local static is built on the first call and lives until the program ends, so
// callers may keep the reference.
const std::vector<checks::CatalogueRow>& catalogue() {
  static const std::vector<checks::CatalogueRow> rows;
  return rows;
}

void add_check_functions(checks::CheckFunctionTable& functions) { checks::add_bindings(functions, kBindings); }

}  // namespace corvane::qualification::compute
