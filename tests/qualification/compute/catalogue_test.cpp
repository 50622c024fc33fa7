// The compute family's catalogue: its full-run rows, and every function name bound to its check.
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "checks/catalogue/catalogue.hpp"
#include "qualification/compute/compute_checks.hpp"
#include "qualification/compute/compute_fixture.hpp"

namespace corvane::qualification::compute::test::catalogue_test {
namespace {

TEST(ComputeCatalogue, FullRunRowsAndEveryNameBoundToItsCheck) {
  checks::CheckFunctionTable table;
  add_check_functions(table);
  // Seven rows, full runs only, after the interconnect checks (420) and before the thermal ones.
  ASSERT_EQ(catalogue().size(), 7u);
  int previous = 420;
  for (const checks::CatalogueRow& row : catalogue()) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.options.runlevels, (std::set<std::string>{"full"}));
    EXPECT_EQ(row.options.stage, "gpu");
    EXPECT_GT(row.options.priority, previous);
    EXPECT_LT(row.options.priority, 500);
    previous = row.options.priority;
    EXPECT_TRUE(table.contains(row.function));
  }

  // Without GPUs every check answers its own gate SKIP, so each name shows which check it runs;
  // the reference task, which has no gate, gets a profile it cannot size.
  const Json config = gpu_config(0);
  const auto unsized = std::make_shared<const profiles::GPUProfile>(lab_profile(0));
  const std::vector<std::pair<std::string_view, std::string>> expected = {
      {function_names::kReferenceComputeTask, "reference_training_task"},
      {function_names::kMatmulFlops, "matmul_flops"},
      {function_names::kAttentionKernelSmoke, "attention_kernel_smoke"},
      {function_names::kGpuBurnStress, "gpu_burn_stress"},
      {function_names::kGpuKernelStraggler, "gpu_kernel_straggler"},
      {function_names::kShortTrainingProbe, "short_training_probe"},
  };
  for (const auto& [function, name] : expected) {
    ASSERT_TRUE(table.contains(function)) << function;
    const checks::CheckOutcome outcome =
        table.get(function)(checks::CheckArgs{.node_id = kLocal, .config = config, .gpu_profile = unsized});
    ASSERT_EQ(outcome.size(), 1u) << function;
    EXPECT_EQ(outcome[0].name, name);
    EXPECT_EQ(outcome[0].status, "SKIP");
  }
  EXPECT_TRUE(table.contains(function_names::kSdcReference));
  EXPECT_EQ(function_names::kAll.size(), 7u);
}

}  // namespace
}  // namespace corvane::qualification::compute::test::catalogue_test
