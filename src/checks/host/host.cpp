/*
 * Registers the host-stage checks by joining two lists on a shared key text: a fixed catalogue of
 * rows with each check's name, run settings and function key, and a table that maps those keys to
 * callables. The callables wrap functions of qualification and qualification::host and enter the
 * table only as defaults. Registration hands both lists to register_rows, so the table has to be
 * filled first; a row whose key it lacks comes back as pending.
 */
#include "checks/host/host.hpp"

#include "testing/host/host_checks.hpp"
#include "testing/host/host_checks_extra.hpp"

namespace corvane::checks {

namespace {

// Rows are pushed in ascending priority, 70 up to 400, and the push order is the order of the
// catalogue. The key text in each row has to equal, character for character, one used in
// add_host_check_functions: a mistyped key still compiles but leaves its check pending. The
// settings are designated initializers, which C++ accepts only in declaration order; a field left
// out keeps its declared default.
std::vector<CatalogueRow> build_rows() {
  const std::set<std::string> both = {"quick", "full"};
  // Nine of the eleven rows use this set; only host_basic_health and resource_pressure carry the
  // quick level as well.
  const std::set<std::string> full = {"full"};
  std::vector<CatalogueRow> rows;
  rows.push_back({"host_basic_health",
                  {.stage = "host", .runlevels = both, .priority = 70, .cost_category = "node_down"},
                  "_check_host_basic_health",
                  {}});
  rows.push_back({"resource_pressure",
                  {.stage = "host", .runlevels = both, .priority = 80, .cost_category = "straggler"},
                  "_check_resource_pressure",
                  {}});
  // The key starts with _benchmark_ and spells the name out, so a key cannot be derived from the
  // check name by putting _check_ before it.
  rows.push_back({"host_mem_bw",
                  {.stage = "host",
                   .runlevels = full,
                   .priority = 250,
                   .timeout_s = 90,
                   .cost_category = "straggler",
                   .emits_metrics = {MetricSpec{"host_mem_bw_gbps", "GB/s"}}},
                  "_benchmark_host_memory_bandwidth",
                  {}});
  // Its 240 is the longest timeout set in this list. Apart from host_mem_bw with 90, the other
  // rows leave timeout_s at its default.
  rows.push_back({"numa_affinity_penalty",
                  {.stage = "host",
                   .runlevels = full,
                   .priority = 260,
                   .timeout_s = 240,
                   .cost_category = "straggler",
                   .remediation = "Pin GPU workloads to local NUMA node; verify CPU/GPU topology mapping"},
                  "_check_numa_affinity_penalty",
                  {}});
  rows.push_back({"process_health", {.stage = "host", .runlevels = full, .priority = 330}, "_check_process_health", {}});
  rows.push_back({"cpu_frequency",
                  {.stage = "host",
                   .runlevels = full,
                   .priority = 340,
                   .cost_category = "straggler",
                   .remediation = "Pin CPU governor to performance; check for thermal CPU throttling",
                   .emits_metrics = {MetricSpec{"cpu_freq_mhz", "MHz"}}},
                  "_check_cpu_frequency",
                  {}});
  rows.push_back({"dimm_inventory", {.stage = "host", .runlevels = full, .priority = 350}, "_check_dimm_inventory", {}});
  rows.push_back({"host_ecc_errors",
                  {.stage = "host",
                   .runlevels = full,
                   .priority = 360,
                   .cost_category = "silent_corruption",
                   .remediation = "Inspect mcelog / EDAC; replace failing DIMM"},
                  "_check_host_ecc_errors",
                  {}});
  rows.push_back({"clock_sync",
                  {.stage = "host",
                   .runlevels = full,
                   .priority = 380,
                   .remediation = "Check chronyd / ntpd status; clock skew breaks tracing"},
                  "_check_clock_sync",
                  {}});
  rows.push_back({"hugepages_config",
                  {.stage = "host", .runlevels = full, .priority = 390, .cost_category = "straggler"},
                  "_check_hugepages_config",
                  {}});
  rows.push_back({"ipmi_sel",
                  {.stage = "host",
                   .runlevels = full,
                   .priority = 400,
                   .cost_category = "node_down",
                   .remediation = "Inspect IPMI System Event Log for hardware faults"},
                  "_check_ipmi_sel",
                  {}});
  return rows;
}

}  // namespace

const std::vector<CatalogueRow>& host_catalogue() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  // Initialization of a local static is thread-safe in C++.
  static const std::vector<CatalogueRow> rows = build_rows();
  return rows;
}

void add_host_check_functions(CheckFunctionTable& functions) {
  // One line per check function that has landed; the rows of the others stay pending.
  namespace t = qualification;
  // A function already stored under the key stays, so a caller can put its own in place before
  // this runs. The lambda captures nothing: node id and config arrive with each call, and the
  // braces turn the check's result into a CheckOutcome.
  functions.set_default("_check_host_basic_health", [](const CheckArgs& a) -> CheckOutcome {
    return {t::check_host_basic_health(a.node_id, a.config)};
  });
  functions.set_default("_check_cpu_frequency", [](const CheckArgs& a) -> CheckOutcome {
    return {t::check_cpu_frequency(a.node_id, a.config)};
  });
  functions.set_default("_check_dimm_inventory", [](const CheckArgs& a) -> CheckOutcome {
    return {t::check_dimm_inventory(a.node_id, a.config)};
  });
  functions.set_default("_check_host_ecc_errors", [](const CheckArgs& a) -> CheckOutcome {
    return {t::check_host_ecc_errors(a.node_id, a.config)};
  });
  functions.set_default("_check_hugepages_config", [](const CheckArgs& a) -> CheckOutcome {
    return {t::check_hugepages_config(a.node_id, a.config)};
  });
  // The functions from here on sit in qualification::host, those above directly in qualification;
  // the table keys make no such distinction.
  functions.set_default("_check_resource_pressure", [](const CheckArgs& a) -> CheckOutcome {
    return {t::host::check_resource_pressure(a.node_id, a.config)};
  });
  functions.set_default("_benchmark_host_memory_bandwidth", [](const CheckArgs& a) -> CheckOutcome {
    return {t::host::benchmark_host_memory_bandwidth(a.node_id, a.config)};
  });
  functions.set_default("_check_numa_affinity_penalty", [](const CheckArgs& a) -> CheckOutcome {
    return {t::host::check_numa_affinity_penalty(a.node_id, a.config)};
  });
  functions.set_default("_check_process_health", [](const CheckArgs& a) -> CheckOutcome {
    return {t::host::check_process_health(a.node_id, a.config)};
  });
  functions.set_default("_check_clock_sync", [](const CheckArgs& a) -> CheckOutcome {
    return {t::host::check_clock_sync(a.node_id, a.config)};
  });
  functions.set_default("_check_ipmi_sel", [](const CheckArgs& a) -> CheckOutcome {
    return {t::host::check_ipmi_sel(a.node_id, a.config)};
  });
}

std::vector<std::string> register_host_checks(CheckRegistry& registry, const CheckFunctionTable& functions) {
  // The runners keep using `functions` after this returns, so the table must outlive every use of
  // the registered checks.
  return register_rows(registry, host_catalogue(), functions);
}

std::vector<std::string> register_host_checks(CheckRegistry& registry) {
  // Filling comes before registering because a key absent at registration makes its row pending.
  // Both calls work on the process's table, which the runners go on consulting.
  add_host_check_functions(check_functions());
  return register_host_checks(registry, check_functions());
}

}  // namespace corvane::checks
