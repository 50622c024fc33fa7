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

std::optional<profiles::GPUProfile> profile_of(const CheckArgs& args) {
  if (args.gpu_profile && *args.gpu_profile) return **args.gpu_profile;
  return std::nullopt;
}

constexpr std::array kBindings = {
    checks::Binding{fn::kReferenceComputeTask,
                    [](const CheckArgs& a) -> CheckOutcome {
                      return {reference_compute_task(a.node_id, a.config, kReferenceComputeTimeout,
                                                     {.gpu_profile = profile_of(a)})};
                    }},
    checks::Binding{fn::kSdcReference,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_sdc_reference(a.node_id, a.config)}; }},
    checks::Binding{fn::kMatmulFlops,
                    [](const CheckArgs& a) -> CheckOutcome {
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
static_assert(checks::binds_every(kBindings, fn::kAll), "a compute check function name has no binding");

}  // namespace

// The compute probes run in full qualifications only, after the GPU, host and interconnect
// checks and before the thermal burns: each keeps the GPUs busy for a minute or more.
std::vector<checks::CatalogueRow> build_catalogue() {
  struct Row {
    const char* name;
    std::string_view function;
    int priority;
    std::int64_t timeout;
    const char* cost_category;
    const char* remediation;
    bool gpu_profile;
  };
  const Row table[] = {
      {"reference_compute", fn::kReferenceComputeTask, 430, kReferenceComputeTimeout, "straggler",
       "Compare the node's compute throughput with others of its GPU class; check clocks and power limits", true},
      {"sdc_reference", fn::kSdcReference, 440, kSdcReferenceTimeout, "silent_corruption",
       "Take the node out of service and run the vendor's full diagnostic on the GPU that deviated", false},
      {"matmul_flops", fn::kMatmulFlops, 450, kMatmulFlopsTimeout, "straggler",
       "Check clocks, power limits and throttle reasons of the slow GPU", true},
      {"attention_kernel_smoke", fn::kAttentionKernelSmoke, 460, kAttentionTimeout, "silent_corruption",
       "Check the CUDA and framework installation; rerun on another node to tell software from hardware", false},
      {"gpu_burn_stress", fn::kGpuBurnStress, 470, kGpuBurnTimeout, "node_down",
       "Run the vendor's diagnostic on the failing GPU and check its cooling and power", false},
      {"gpu_kernel_straggler", fn::kGpuKernelStraggler, 480, kKernelStragglerTimeout, "straggler",
       "Compare the slow GPU's clocks, temperature and PCIe link with its neighbours", false},
      {"short_training_probe", fn::kShortTrainingProbe, 490, kShortTrainingTimeout, "node_down",
       "Check the framework installation and the GPUs' memory health, then rerun the probe", false},
  };
  std::vector<checks::CatalogueRow> rows;
  for (const Row& row : table) {
    rows.push_back({row.name,
                    {.stage = "gpu",
                     .runlevels = {"full"},
                     .priority = row.priority,
                     .timeout_s = static_cast<int>(row.timeout),
                     .cost_category = row.cost_category,
                     .remediation = row.remediation},
                    std::string(row.function),
                    {.gpu_profile = row.gpu_profile}});
  }
  return rows;
}

const std::vector<checks::CatalogueRow>& catalogue() {
  static const std::vector<checks::CatalogueRow> rows = build_catalogue();
  return rows;
}

void add_check_functions(checks::CheckFunctionTable& functions) { checks::add_bindings(functions, kBindings); }

}  // namespace corvane::qualification::compute
