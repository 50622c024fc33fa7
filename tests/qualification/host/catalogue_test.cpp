// The host family's catalogue rows and bindings.
#include <gtest/gtest.h>

#include <filesystem>

#include "qualification/catalogue_expect.hpp"
#include "qualification/host/host_checks.hpp"
#include "support/fake_tools.hpp"
#include "support/tempdir.hpp"

namespace corvane::checks::test::catalogue_test {
namespace {

// Compares the host family's catalogue with a second copy of its rows, then registers the checks
// and runs them through the registry. A function table maps a row's function name to code;
// registering joins rows and table, and a row whose function is absent is reported back instead of
// registered. The later tests call the registered runner with a context, so they cover the binding
// from context to check as well as the check itself.
const std::vector<CatalogueRow>& host_catalogue() { return qualification::host::catalogue(); }
void add_host_check_functions(CheckFunctionTable& functions) { qualification::host::add_check_functions(functions); }
// The returned list holds the pending entries, those whose function the table lacks; it is empty
// when every row could be bound.
std::vector<std::string> register_host_checks(CheckRegistry& registry, const CheckFunctionTable& functions) {
  return register_rows(registry, host_catalogue(), functions);
}

const std::set<std::string> kBoth = {"quick", "full"};
const std::set<std::string> kFull = {"full"};

// The rows are built on the first call, made from a test body when kBoth and kFull already exist,
// and the static local keeps the returned reference valid. The last field is the key in the
// function table, so the erase calls below must spell it the same way.
const std::vector<ExpectedRow>& expected_host_rows() {
  // The order is part of what is tested; the fifth field rises from 70 to 400 down the list. A
  // catalogue change needs the same change here, and a new row also changes the count of 12 in the
  // registration test.
  static const std::vector<ExpectedRow> rows = {
      {"host_basic_health",
       "host",
       kBoth,
       {},
       70,
       std::nullopt,
       "node_down",
       std::nullopt,
       {},
       std::nullopt,
       "_check_host_basic_health"},
      {"filesystem_capacity",
       "host",
       kBoth,
       {},
       75,
       std::nullopt,
       "node_down",
       "Free space on the checkpoint file system or point paths.checkpoint_dir elsewhere",
       {},
       std::nullopt,
       "_check_filesystem_capacity"},
      {"resource_pressure",
       "host",
       kBoth,
       {},
       80,
       std::nullopt,
       "straggler",
       std::nullopt,
       {},
       std::nullopt,
       "_check_resource_pressure"},
      {"host_mem_bw",
       "host",
       kFull,
       {},
       250,
       90,
       "straggler",
       std::nullopt,
       {{"host_mem_bw_gbps", "GB/s", true}},
       std::nullopt,
       "_benchmark_host_memory_bandwidth"},
      {"numa_affinity_penalty",
       "host",
       kFull,
       {},
       260,
       240,
       "straggler",
       "Pin GPU workloads to local NUMA node; verify CPU/GPU topology mapping",
       {},
       std::nullopt,
       "_check_numa_affinity_penalty"},
      {"process_health",
       "host",
       kFull,
       {},
       330,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       std::nullopt,
       "_check_process_health"},
      {"cpu_frequency",
       "host",
       kFull,
       {},
       340,
       std::nullopt,
       "straggler",
       "Pin CPU governor to performance; check for thermal CPU throttling",
       {{"cpu_freq_mhz", "MHz", true}},
       std::nullopt,
       "_check_cpu_frequency"},
      {"dimm_inventory",
       "host",
       kFull,
       {},
       350,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       std::nullopt,
       "_check_dimm_inventory"},
      {"host_ecc_errors",
       "host",
       kFull,
       {},
       360,
       std::nullopt,
       "silent_corruption",
       "Inspect mcelog / EDAC; replace failing DIMM",
       {},
       std::nullopt,
       "_check_host_ecc_errors"},
      {"clock_sync",
       "host",
       kFull,
       {},
       380,
       std::nullopt,
       std::nullopt,
       "Check chronyd / ntpd status; clock skew breaks tracing",
       {},
       std::nullopt,
       "_check_clock_sync"},
      {"hugepages_config",
       "host",
       kFull,
       {},
       390,
       std::nullopt,
       "straggler",
       std::nullopt,
       {},
       std::nullopt,
       "_check_hugepages_config"},
      {"ipmi_sel",
       "host",
       kFull,
       {},
       400,
       std::nullopt,
       "node_down",
       "Inspect IPMI System Event Log for hardware faults",
       {},
       std::nullopt,
       "_check_ipmi_sel"},
  };
  return rows;
}

TEST(HostCatalogue, RowsHoldTheTableDataInOrder) { expect_rows(host_catalogue(), expected_host_rows()); }

// Three tables are tried: a complete one of fakes, one with gaps, and the built-in one. The same
// expected rows serve all three, because expect_registration is also given the table and the
// pending list.
TEST(HostCatalogue, RegistersEveryRowWhoseFunctionIsPresent) {
  CheckFunctionTable full;
  fill_with_fakes(full, host_catalogue());
  CheckFunctionTable partial;
  fill_with_fakes(partial, host_catalogue());
  // With the functions of the first and the last row taken out, a gap at either end must not stop
  // the rows between them from registering.
  partial.erase("_check_host_basic_health");
  partial.erase("_check_ipmi_sel");
  CheckFunctionTable builtin;
  add_host_check_functions(builtin);
  for (const CheckFunctionTable* table : {&full, &partial, &builtin}) {
    // Each table gets its own empty registry, so rows registered from one table cannot hide a gap
    // in the next.
    CheckRegistry registry;
    const std::vector<std::string> pending = register_host_checks(registry, *table);
    expect_registration(expected_host_rows(), pending, registry, *table);
  }
  CheckRegistry registry;
  EXPECT_TRUE(register_host_checks(registry, full).empty());
  EXPECT_EQ(registry.size(), 12u);
}

}  // namespace
}  // namespace corvane::checks::test::catalogue_test

namespace corvane::checks::test::catalogue_test {
namespace {

TEST(HostCatalogue, BuiltInFunctionsReachTheHostChecks) {
  // Every function the built-in table holds is the host check of that name: on a remote node
  // that the configuration does not allow reaching, each gives its SKIP without running
  // anything on the node (the basic health check passes on the failed payload run's own result).
  CheckFunctionTable builtin;
  add_host_check_functions(builtin);
  CheckRegistry registry;
  register_host_checks(registry, builtin);
  const common::Json config = {{"remote", {{"mode", "local"}}}, {"cluster", {{"expected_gpu_count", 8}}}};
  const CheckContext ctx{.node_id = "gpu-node-7", .config = config};
  // An empty registry would let the loop below pass without testing a single check.
  ASSERT_GT(registry.size(), 0u);
  for (const CheckSpec& spec : registry.specs()) {
    SCOPED_TRACE(spec.name);
    const CheckOutcome outcome = spec.runner(ctx);
    // Stops the test before outcome[0] is read from an empty outcome.
    ASSERT_EQ(outcome.size(), 1u);
    EXPECT_EQ(outcome[0].name, spec.name == "host_basic_health" ? "remote_python" : spec.name);
    // The NUMA penalty check reports under the interconnect stage, whatever family lists it.
    EXPECT_EQ(outcome[0].stage, spec.name == "numa_affinity_penalty" ? "interconnect" : "system");
    EXPECT_EQ(outcome[0].status, "SKIP");
  }
}

// The registered filesystem_capacity measures the run's checkpoint directory (made when missing).
TEST(HostCatalogue, FilesystemCapacityMeasuresTheRunsCheckpointDirectory) {
  testing_support::FakeTools tools;
  auto env = tools.activate();
  testing_support::TempDir tmp;
  CheckFunctionTable builtin;
  add_host_check_functions(builtin);
  CheckRegistry registry;
  register_host_checks(registry, builtin);
  const common::Json config = common::Json::object();
  const CheckContext ctx{.node_id = "localhost", .config = config, .checkpoint_dir = tmp.path() / "ckpt"};
  // The runner comes from the registry, so this also shows that the binding hands checkpoint_dir
  // on to the check; the config is empty and names no path.
  const CheckOutcome outcome = registry.find("filesystem_capacity")->runner(ctx);
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_EQ(outcome[0].name, "filesystem_capacity");
  // How full the disk is depends on the machine, so any grade is accepted; only SKIP, which would
  // mean no measurement, is ruled out.
  EXPECT_NE(outcome[0].status, "SKIP") << outcome[0].summary << ": " << outcome[0].value;
  // The test itself only names ckpt and does not create it, so its presence now shows that the
  // check made it.
  EXPECT_TRUE(std::filesystem::is_directory(tmp.path() / "ckpt"));
}

}  // namespace
}  // namespace corvane::checks::test::catalogue_test
