// The thermal family's catalogue rows and bindings.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "qualification/catalogue_expect.hpp"
#include "qualification/thermal/thermal_checks.hpp"

namespace corvane::checks::test::catalogue_test {
namespace {

const std::vector<CatalogueRow>& thermal_catalogue() { return qualification::thermal::catalogue(); }

// The statics are built on the first call and live until the program ends, so the returned
// reference stays valid. The rows are in catalogue order, which the comparison depends on.
const std::vector<ExpectedRow>& expected_thermal_rows() {
  static const std::set<std::string> full = {"full"};
  static const std::vector<ExpectedRow> rows = {
      {"sustained_thermal_power",
       "gpu",
       full,
       {},
       510,
       420,
       "straggler",
       "Check chassis airflow, fan speeds and inlet temperature; reseat or re-paste a GPU that throttles while its "
       "neighbours do not",
       {{"sustained_peak_temp_c", "C", false}},
       std::nullopt,
       "_check_sustained_thermal_power"},
      {"cooldown_tau",
       "gpu",
       full,
       {},
       520,
       240,
       "straggler",
       "Inspect the flagged GPU's thermal interface, heatsink and fan; compare slot airflow",
       {{"cooldown_tau_s_max", "s", false}},
       std::nullopt,
       "_check_cooldown_tau"},
      {"structure_function_cooling",
       "gpu",
       full,
       {},
       530,
       360,
       "straggler",
       "Check the flagged GPU's fan and its control loop, thermal pads and heatsink contact; compare its power draw "
       "with its neighbours",
       {{"sf_short_lag_ratio_max", "x", false}},
       std::nullopt,
       "_check_structure_function_cooling"},
  };
  return rows;
}

TEST(ThermalCatalogue, RowsHoldTheTableDataInOrder) { expect_rows(thermal_catalogue(), expected_thermal_rows()); }

TEST(ThermalCatalogue, RegistersEveryRowWhoseFunctionIsPresent) {
  CheckFunctionTable builtin;
  qualification::thermal::add_check_functions(builtin);
  CheckFunctionTable partial;
  fill_with_fakes(partial, thermal_catalogue());
  // Every row had a fake function until this point; removing one leaves the middle row without its
  // function while the rows around it keep theirs.
  partial.erase("_check_cooldown_tau");
  for (const CheckFunctionTable* table : {&builtin, &partial}) {
    // A new registry for each table keeps the first pass from leaking its registrations into the
    // second.
    CheckRegistry registry;
    const std::vector<std::string> pending = register_rows(registry, thermal_catalogue(), *table);
    expect_registration(expected_thermal_rows(), pending, registry, *table);
  }
}

TEST(ThermalCatalogue, BuiltInFunctionsReachTheThermalChecks) {
  // With no GPUs configured every thermal check skips at once, without running anything.
  CheckFunctionTable builtin;
  qualification::thermal::add_check_functions(builtin);
  CheckRegistry registry;
  register_rows(registry, thermal_catalogue(), builtin);
  const common::Json config = {{"remote", {{"mode", "local"}}}, {"cluster", {{"expected_gpu_count", 0}}}};
  // The context says 8 GPUs while the config says 0. The skip expected below shows that the
  // config's count decides.
  const CheckContext ctx{.node_id = "gpu-node-7", .config = config, .expected_count = 8};
  // Without this check an empty registry would let the loop below pass without testing anything.
  ASSERT_EQ(registry.size(), thermal_catalogue().size());
  for (const CheckSpec& spec : registry.specs()) {
    SCOPED_TRACE(spec.name);
    const CheckOutcome outcome = spec.runner(ctx);
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_EQ(outcome[0].name, spec.name);
    EXPECT_EQ(outcome[0].status, "SKIP");
    // rfind with position 0 tests for a prefix, as the rest of the sentence may differ between
    // checks.
    EXPECT_EQ(outcome[0].summary.rfind("No GPUs detected", 0), 0u) << outcome[0].summary;
    // The stage in the outcome is set by the check itself and need not match the catalogue:
    // structure_function_cooling is listed there under "gpu" but reports "compute".
    EXPECT_EQ(outcome[0].stage, spec.name == "structure_function_cooling" ? "compute" : "gpu");
  }
}

}  // namespace
}  // namespace corvane::checks::test::catalogue_test
