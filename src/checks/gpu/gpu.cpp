/*
 * Holds the rows of the GPU stage and the functions behind them, each a small lambda that unpacks
 * CheckArgs into a call of the qualification code. A row and its function meet only through a name
 * string, so the two lists must agree letter for letter; a row that finds no function is returned
 * as pending. The register_gpu_checks that takes only a registry uses the process's table, while
 * the other works on a table its caller has filled.
 */
#include "checks/gpu/gpu.hpp"

#include "profiles/specfolio.hpp"
#include "testing/gpu/dcgm_checks.hpp"
#include "testing/gpu/gpu_checks.hpp"

namespace corvane::checks {

namespace {

namespace g = qualification::gpu;

// Folds two kinds of absence, a profile that was not passed and one passed as a null pointer, into
// nullopt. The optional has to be tested first, since dereferencing an empty one is undefined.
g::OptionalProfile profile_of(const CheckArgs& args) {
  if (args.gpu_profile && *args.gpu_profile) return **args.gpu_profile;
  return std::nullopt;
}

// Each row gives name, options, function name and call shape by position. No two priorities here
// are equal, so they alone settle the order among these rows: a quick run goes from gpu_visibility
// at 10 to dcgm_access at 60, and a full run goes on to gpu_ecc_counters at 420.
std::vector<CatalogueRow> build_rows() {
  const std::set<std::string> both = {"quick", "full"};
  const std::set<std::string> full = {"full"};
  std::vector<CatalogueRow> rows;
  // The call shape must ask for expected_count: without it the runner leaves the argument empty
  // and the check function is given 0.
  rows.push_back({"gpu_visibility",
                  {.stage = "gpu",
                   .runlevels = both,
                   .priority = 10,
                   .cost_category = "node_down",
                   .remediation = "Verify nvidia-smi sees expected GPU count; check PCIe enumeration / driver load"},
                  "_check_gpu_visibility",
                  {.expected_count = true}});
  rows.push_back({"driver_version", {.stage = "gpu", .runlevels = both, .priority = 20}, "_check_driver_version", {}});
  // The false marks a metric where lower is better, in line with a warn level of 65 below the fail
  // level of 75. CheckArgs has no field for thresholds, so editing these levels does not change
  // what the check function is passed.
  rows.push_back({"idle_temperature",
                  {.stage = "gpu",
                   .runlevels = both,
                   .priority = 30,
                   .cost_category = "node_down",
                   .remediation = "Inspect chassis airflow / inlet temperature; check fan curves",
                   .emits_metrics = {MetricSpec{"temperature_c", "C", false}},
                   .thresholds = Thresholds{{{"warn", 65}, {"fail", 75}}}},
                  "_check_idle_temperature",
                  {}});
  // When a selection carries caps, this row is kept only if they hold "ecc". A profile that does
  // not state its ECC support still counts as having it, so the check stays in.
  rows.push_back({"ecc_health",
                  {.stage = "gpu",
                   .runlevels = both,
                   .requires_ = {"ecc"},
                   .priority = 40,
                   .cost_category = "silent_corruption",
                   .remediation = "Drain node; if DBE rate elevated, RMA / replace GPU"},
                  "_check_ecc_health",
                  {.gpu_profile = true}});
  rows.push_back({"power_clock_health",
                  {.stage = "gpu",
                   .runlevels = both,
                   .priority = 50,
                   .cost_category = "straggler",
                   .remediation = "Check throttle reasons in nvidia-smi; verify PSU headroom"},
                  "_check_power_clock_health",
                  {}});
  rows.push_back({"dcgm_access",
                  {.stage = "gpu",
                   .runlevels = both,
                   .priority = 60,
                   .cost_category = "node_down",
                   .remediation = "Start nv-hostengine / dcgmi service; check DCGM permissions"},
                  "_check_dcgm_access",
                  {}});
  // The check's name and its function's name differ here and in xid_history, so follow the
  // function field, not the check name, to find the code that runs.
  rows.push_back({"dcgm_level3",
                  {.stage = "gpu",
                   .runlevels = full,
                   .priority = 200,
                   .timeout_s = 900,
                   .cost_category = "node_down",
                   .remediation = "Inspect DCGM diag JSON; failed subtests indicate hardware fault"},
                  "_check_dcgm_diag",
                  {}});
  // The metric leaves its third member at the default, higher is better. The 180 is registration
  // data; the time limit handed to the check function is the constant in its lambda below.
  rows.push_back({"gpu_memory_bandwidth",
                  {.stage = "gpu",
                   .runlevels = full,
                   .priority = 300,
                   .timeout_s = 180,
                   .cost_category = "straggler",
                   .remediation = "Compare against profile reference; if below, drain node",
                   .emits_metrics = {MetricSpec{"gpu_mem_bw_gbps", "GB/s"}}},
                  "_check_gpu_memory_bandwidth",
                  {.gpu_profile = true}});
  rows.push_back({"xid_history",
                  {.stage = "gpu",
                   .runlevels = full,
                   .priority = 410,
                   .cost_category = "silent_corruption",
                   .remediation = "Critical XID codes (48/74/79/94/95) require draining the node"},
                  "_check_xid_events",
                  {}});
  rows.push_back({"gpu_ecc_counters",
                  {.stage = "gpu", .runlevels = full, .requires_ = {"ecc"}, .priority = 420,
                   .cost_category = "silent_corruption"},
                  "_check_gpu_ecc_counters",
                  {}});
  return rows;
}

}  // namespace

// The rows are built on the first call, once even if several threads arrive together, and the
// reference stays valid until the program's static objects are destroyed.
const std::vector<CatalogueRow>& gpu_catalogue() {
  static const std::vector<CatalogueRow> rows = build_rows();
  return rows;
}

// Call this before registering rows against the same table. Repeating it changes nothing, and a
// replacement already stored under one of these names is kept.
void add_gpu_check_functions(CheckFunctionTable& functions) {
  // One line per check function that has landed; the rows of the others stay pending.
  functions.set_default("_check_gpu_visibility", [](const CheckArgs& a) -> CheckOutcome {
    return {g::check_gpu_visibility(a.node_id, a.config, a.expected_count.value_or(0))};
  });
  functions.set_default("_check_driver_version", [](const CheckArgs& a) -> CheckOutcome {
    return {g::check_driver_version(a.node_id, a.config)};
  });
  functions.set_default("_check_idle_temperature", [](const CheckArgs& a) -> CheckOutcome {
    return {g::check_idle_temperature(a.node_id, a.config)};
  });
  functions.set_default("_check_ecc_health", [](const CheckArgs& a) -> CheckOutcome {
    // The timeout constant is spelled out because the profile is the argument after it.
    return {g::check_ecc_health(a.node_id, a.config, g::kEccHealthTimeout, profile_of(a))};
  });
  functions.set_default("_check_power_clock_health", [](const CheckArgs& a) -> CheckOutcome {
    return {g::check_power_clock_health(a.node_id, a.config)};
  });
  functions.set_default("_check_xid_events", [](const CheckArgs& a) -> CheckOutcome {
    return {g::check_xid_events(a.node_id, a.config)};
  });
  functions.set_default("_check_gpu_ecc_counters", [](const CheckArgs& a) -> CheckOutcome {
    return {g::check_gpu_ecc_counters(a.node_id, a.config)};
  });
  functions.set_default("_check_dcgm_access", [](const CheckArgs& a) -> CheckOutcome {
    return {g::check_dcgm_access(a.node_id, a.config)};
  });
  functions.set_default("_check_dcgm_diag", [](const CheckArgs& a) -> CheckOutcome {
    // There are no braces here because the call already yields a whole outcome, which may hold
    // several results; the other lambdas wrap a single result in a list.
    return g::check_dcgm_diag(a.node_id, a.config);
  });
  functions.set_default("_check_gpu_memory_bandwidth", [](const CheckArgs& a) -> CheckOutcome {
    return {g::check_gpu_memory_bandwidth(a.node_id, a.config, g::kMemoryBandwidthTimeout, profile_of(a))};
  });
}

std::vector<std::string> register_gpu_checks(CheckRegistry& registry, const CheckFunctionTable& functions) {
  // The catalogue is a const reference, which selects the copying overload of register_rows. The
  // shared rows stay intact and can fill another registry.
  return register_rows(registry, gpu_catalogue(), functions);
}

std::vector<std::string> register_gpu_checks(CheckRegistry& registry) {
  // The functions go in first because a row is tested against the table at the moment it is
  // registered. A second call with the same registry throws CheckRegistrationError at the first
  // repeated name.
  add_gpu_check_functions(check_functions());
  return register_gpu_checks(registry, check_functions());
}

}  // namespace corvane::checks
