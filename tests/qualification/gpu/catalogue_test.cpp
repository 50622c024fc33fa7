// The gpu family's catalogue rows and bindings.
#include <gtest/gtest.h>

#include "qualification/catalogue_expect.hpp"
#include "qualification/gpu/gpu_checks.hpp"

namespace corvane::checks::test::catalogue_test {
namespace {

// Holds the gpu catalogue to a hand-written copy of its rows, then registers those rows and runs
// the resulting checks. Control goes from a CheckFunctionTable, keyed by function name, through
// register_gpu_checks into a CheckRegistry, whose specs carry the runners that the last test
// calls. The expected rows serve both the row comparison and the registration test. Each test
// builds its own tables and registries, so the tests can run in any order.
const std::vector<CatalogueRow>& gpu_catalogue() { return qualification::gpu::catalogue(); }
void add_gpu_check_functions(CheckFunctionTable& functions) { qualification::gpu::add_check_functions(functions); }
// Fills the caller's registry in place and returns the rows left pending because the table has no
// function for them; an empty result means every row was bound.
std::vector<std::string> register_gpu_checks(CheckRegistry& registry, const CheckFunctionTable& functions) {
  return register_rows(registry, gpu_catalogue(), functions);
}

const std::set<std::string> kBoth = {"quick", "full"};
const std::set<std::string> kFull = {"full"};

// The initialisers are positional, so a field added in the middle of ExpectedRow shifts every
// value after it. Rows may stop early: driver_version ends at its function name and leaves the
// trailing flags at their defaults, while gpu_visibility spells both out. The rows stand in
// ascending order of their fifth value, 10 up to 420.
const std::vector<ExpectedRow>& expected_gpu_rows() {
  // Built once, on the first call, and kept for the whole run, so the returned reference stays
  // valid.
  static const std::vector<ExpectedRow> rows = {
      {"gpu_visibility",
       "gpu",
       kBoth,
       {},
       10,
       std::nullopt,
       "node_down",
       "Verify nvidia-smi sees expected GPU count; check PCIe enumeration / driver load",
       {},
       std::nullopt,
       "_check_gpu_visibility",
       true,
       false},
      {"driver_version",
       "gpu",
       kBoth,
       {},
       20,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       std::nullopt,
       "_check_driver_version"},
      {"idle_temperature",
       "gpu",
       kBoth,
       {},
       30,
       std::nullopt,
       "node_down",
       "Inspect chassis airflow / inlet temperature; check fan curves",
       {{"temperature_c", "C", false}},
       std::vector<std::pair<std::string, double>>{{"warn", 65}, {"fail", 75}},
       "_check_idle_temperature"},
      {"ecc_health",
       "gpu",
       kBoth,
       {"ecc"},
       40,
       std::nullopt,
       "silent_corruption",
       "Drain node; if DBE rate elevated, RMA / replace GPU",
       {},
       std::nullopt,
       "_check_ecc_health",
       false,
       true},
      {"power_clock_health",
       "gpu",
       kBoth,
       {},
       50,
       std::nullopt,
       "straggler",
       "Check throttle reasons in nvidia-smi; verify PSU headroom",
       {},
       std::nullopt,
       "_check_power_clock_health"},
      {"dcgm_access",
       "gpu",
       kBoth,
       {},
       60,
       std::nullopt,
       "node_down",
       "Start nv-hostengine / dcgmi service; check DCGM permissions",
       {},
       std::nullopt,
       "_check_dcgm_access"},
      {"dcgm_level3",
       "gpu",
       kFull,
       {},
       200,
       900,
       "node_down",
       "Inspect DCGM diag JSON; failed subtests indicate hardware fault",
       {},
       std::nullopt,
       "_check_dcgm_diag"},
      {"gpu_memory_bandwidth",
       "gpu",
       kFull,
       {},
       300,
       180,
       "straggler",
       "Compare against profile reference; if below, drain node",
       {{"gpu_mem_bw_gbps", "GB/s", true}},
       std::nullopt,
       "_check_gpu_memory_bandwidth",
       false,
       true},
      {"xid_history",
       "gpu",
       kFull,
       {},
       410,
       std::nullopt,
       "silent_corruption",
       "Critical XID codes (48/74/79/94/95) require draining the node",
       {},
       std::nullopt,
       "_check_xid_events"},
      {"gpu_ecc_counters",
       "gpu",
       kFull,
       {"ecc"},
       420,
       std::nullopt,
       "silent_corruption",
       std::nullopt,
       {},
       std::nullopt,
       "_check_gpu_ecc_counters"},
  };
  return rows;
}

// A deliberate change to a catalogue row has to be repeated in the expected rows, or this
// comparison fails.
TEST(GpuCatalogue, RowsHoldTheTableDataInOrder) { expect_rows(gpu_catalogue(), expected_gpu_rows()); }

TEST(GpuCatalogue, RegistersEveryRowWhoseFunctionIsPresent) {
  // A full table registers all ten; a table lacking some functions leaves exactly those rows
  // pending (the built-in table is one such, until every GPU check function has landed).
  CheckFunctionTable full;
  fill_with_fakes(full, gpu_catalogue());
  CheckFunctionTable partial;
  fill_with_fakes(partial, gpu_catalogue());
  // Keys are the function names, not the check names: this one removes the function behind
  // dcgm_level3.
  partial.erase("_check_dcgm_diag");
  partial.erase("_check_gpu_visibility");
  CheckFunctionTable builtin;
  add_gpu_check_functions(builtin);
  for (const CheckFunctionTable* table : {&full, &partial, &builtin}) {
    // A fresh registry for each table keeps the rows bound by one from showing up in the next.
    CheckRegistry registry;
    const std::vector<std::string> pending = register_gpu_checks(registry, *table);
    expect_registration(expected_gpu_rows(), pending, registry, *table);
  }
  CheckRegistry registry;
  // Pins the outcome with fixed numbers, apart from the shared helper: nothing pending and ten
  // checks registered. Adding a catalogue row means raising the count.
  EXPECT_TRUE(register_gpu_checks(registry, full).empty());
  EXPECT_EQ(registry.size(), 10u);
}

TEST(GpuCatalogue, BuiltInFunctionsReachTheGpuChecks) {
  // Every function the built-in table holds is a GPU check of that name. On a remote node that
  // the configuration does not allow reaching, the inventory checks give the inventory's own
  // SKIP and the command checks their SKIP, without running anything.
  CheckFunctionTable builtin;
  add_gpu_check_functions(builtin);
  CheckRegistry registry;
  // The pending list is ignored here, since the built-in table may lack functions; the loop below
  // covers only what was registered.
  register_gpu_checks(registry, builtin);
  const common::Json config = {{"remote", {{"mode", "local"}}}, {"cluster", {{"expected_gpu_count", 8}}}};
  CheckContext ctx{.node_id = "gpu-node-7", .config = config, .expected_count = 8};
  const std::set<std::string> inventory_checks = {"gpu_visibility", "driver_version", "idle_temperature"};
  // Without this, an empty registry would skip the loop and the test would pass having checked
  // nothing.
  ASSERT_GT(registry.size(), 0u);
  for (const CheckSpec& spec : registry.specs()) {
    SCOPED_TRACE(spec.name);
    // Calls the runner directly with no runlevel selection, so the checks listed only for "full"
    // run too.
    const CheckOutcome outcome = spec.runner(ctx);
    // Must stop the test on failure, because the lines below read outcome[0].
    ASSERT_EQ(outcome.size(), 1u);
    if (inventory_checks.contains(spec.name)) {
      EXPECT_EQ(outcome[0].name, "node_access");
    } else if (spec.name == "dcgm_level3") {
      EXPECT_EQ(outcome[0].name, "dcgm_diag");  // the diagnostic reports its own failures under this name
    } else {
      EXPECT_EQ(outcome[0].name, spec.name);
    }
    EXPECT_EQ(outcome[0].status, "SKIP");
  }
}

}  // namespace
}  // namespace corvane::checks::test::catalogue_test
