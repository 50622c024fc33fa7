// The built-in catalogues together: selection across the GPU and host families, what each
// runner hands its check function, lookup at call time, failed registrations, the one
// registration call of the front end, and the `checks` listing.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "checks/cli/commands.hpp"
#include "cli/frontend.hpp"
#include "profiles/gpu_profiles.hpp"
#include "qualification/builtin_checks.hpp"
#include "qualification/catalogue_expect.hpp"
#include "qualification/gpu/gpu_checks.hpp"
#include "qualification/host/host_checks.hpp"

namespace corvane::checks::test::builtin_checks_test {
namespace {

using checks::CheckResult;

const std::vector<CatalogueRow>& gpu_catalogue() { return qualification::gpu::catalogue(); }
const std::vector<CatalogueRow>& host_catalogue() { return qualification::host::catalogue(); }
// The returned names are ignored by the tests below, because the recording table they pass has a
// function for every row.
std::vector<std::string> register_gpu_checks(CheckRegistry& registry, const CheckFunctionTable& functions) {
  return register_rows(registry, gpu_catalogue(), functions);
}
std::vector<std::string> register_host_checks(CheckRegistry& registry, const CheckFunctionTable& functions) {
  return register_rows(registry, host_catalogue(), functions);
}

// Keeps the order of the specs, so comparing the result checks the order of the checks as well as
// which ones are present.
std::vector<std::string> names_of(const std::vector<CheckSpec>& specs) {
  std::vector<std::string> out;
  for (const CheckSpec& s : specs) out.push_back(s.name);
  return out;
}

// Works on a copy, so appending the host rows leaves the GPU catalogue itself untouched.
std::vector<CatalogueRow> all_rows() {
  std::vector<CatalogueRow> rows = gpu_catalogue();
  rows.insert(rows.end(), host_catalogue().begin(), host_catalogue().end());
  return rows;
}

// What one call of a fake check function received.
struct Call {
  std::string function;
  std::string node_id;
  common::Json config;
  std::optional<int64_t> expected_count;
  // There are three states: unset when the runner passed no profile argument, set but null when it
  // passed the context's missing profile, and set to a real profile.
  std::optional<std::shared_ptr<const profiles::GPUProfile>> gpu_profile;
};

// A table of fakes that record their calls and return a result naming the function (three
// results for the DCGM diagnostic, like the real one).
struct RecordingTable {
  CheckFunctionTable table;
  std::vector<Call> calls;

  RecordingTable() {
    // Every function named in either catalogue gets a fake, so no registration or call in these
    // tests fails for want of one unless a test removes it.
    for (const CatalogueRow& row : all_rows()) set_recording(row.function);
  }

  void set_recording(const std::string& function) {
    // The fake captures `this` and writes to this object's `calls`, so a RecordingTable must stay
    // where it was built: the fakes in a copied table would still record into the original. The
    // name is captured by value because the parameter is only a reference.
    table.set(function, [this, function](const CheckArgs& a) -> CheckOutcome {
      calls.push_back({function, a.node_id, a.config, a.expected_count, a.gpu_profile});
      return outcome_of(function);
    });
  }

  // Depends on nothing but the name, so a test can call it again to get the outcome it should
  // receive from the runner.
  static CheckOutcome outcome_of(const std::string& function) {
    CheckResult r{.name = function, .stage = "gpu", .status = "WARN", .summary = "fake", .value = "v"};
    r.details["metrics"] = {{"m", 1.5}};
    // The three results differ in name or status and come in a fixed order, so a runner that
    // merged, dropped or reordered them would be noticed.
    if (function == "_check_dcgm_diag") {
      CheckResult a = r, b = r;
      a.name = "dcgm_memory_gpu0";
      b.name = "dcgm_pcie_gpu1";
      b.status = "FAIL";
      return {a, b, r};
    }
    return {r};
  }
};

void expect_same_outcome(const CheckOutcome& got, const CheckOutcome& want) {
  // The size is asserted first because the loop indexes both lists. A failed ASSERT leaves only
  // this helper, and the calling test carries on.
  ASSERT_EQ(got.size(), want.size());
  // Comparing the JSON forms covers the nested details along with the plain fields and prints
  // readable differences.
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(checks::to_json(got[i]), checks::to_json(want[i]));
}

TEST(Catalogues, QuickAndFullSelectionAcrossBothCatalogues) {
  RecordingTable fakes;
  CheckRegistry registry;
  register_gpu_checks(registry, fakes.table);
  register_host_checks(registry, fakes.table);
  // All GPU rows were registered before the host rows, yet the lists mix the families, because
  // selection sorts by priority: dcgm_level3 has 200, host_mem_bw 250 and gpu_memory_bandwidth
  // 300.
  EXPECT_EQ(names_of(registry.select("quick")),
            (std::vector<std::string>{"gpu_visibility", "driver_version", "idle_temperature", "ecc_health",
                                      "power_clock_health", "dcgm_access", "host_basic_health", "filesystem_capacity",
                                      "resource_pressure"}));
  EXPECT_EQ(
      names_of(registry.select("full")),
      (std::vector<std::string>{"gpu_visibility",       "driver_version",  "idle_temperature",  "ecc_health",
                                "power_clock_health",   "dcgm_access",     "host_basic_health", "filesystem_capacity",
                                "resource_pressure",    "dcgm_level3",     "host_mem_bw",       "numa_affinity_penalty",
                                "gpu_memory_bandwidth", "process_health",  "cpu_frequency",     "dimm_inventory",
                                "host_ecc_errors",      "clock_sync",      "hugepages_config",  "ipmi_sel",
                                "xid_history",          "gpu_ecc_counters"}));
  // Without ECC the two ECC checks drop out; nothing else has a requirement.
  const auto no_ecc = registry.select("full", {.caps = RuntimeCaps{}});
  // The 22 checks of the full level less ecc_health and gpu_ecc_counters leave 20. A default
  // RuntimeCaps offers no ECC, whereas the selections above passed no capabilities and so filtered
  // nothing by requirement.
  EXPECT_EQ(no_ecc.size(), 20u);
  for (const CheckSpec& s : no_ecc) EXPECT_TRUE(s.options.requires_.empty()) << s.name;
  // Priorities are distinct across the two catalogues.
  std::set<int> priorities;
  // insert() reports false for a value already in the set. Two checks of equal priority would run
  // in registration order, which would make the run order depend on which family is registered
  // first.
  for (const CheckSpec& s : registry.specs()) EXPECT_TRUE(priorities.insert(s.options.priority).second) << s.name;
}

TEST(Catalogues, EachRunnerPassesExactlyItsArgumentsAndReturnsTheOutcomeUnchanged) {
  RecordingTable fakes;
  CheckRegistry registry;
  register_gpu_checks(registry, fakes.table);
  register_host_checks(registry, fakes.table);
  // Held as a shared pointer so that the test can compare addresses and see that the very same
  // profile object is handed on.
  auto profile = std::make_shared<const profiles::GPUProfile>(profiles::GPUProfileFields{.name = "fake-gpu"});
  const common::Json config = {{"cluster", {{"name", "c1"}}}, {"test", {{"quick", {{"idle_temp_warn", 60}}}}}};

  struct Case {
    std::string label;
    std::shared_ptr<const profiles::GPUProfile> profile;
  };
  for (const Case& c : {Case{"with profile", profile}, Case{"without profile", nullptr}}) {
    SCOPED_TRACE(c.label);
    const CheckContext ctx{.node_id = "node-a",
                           .config = config,
                           .raw_gpu_name = "NVIDIA H100",
                           .profile = c.profile,
                           .expected_count = 4};
    for (const CatalogueRow& row : all_rows()) {
      SCOPED_TRACE(row.name);
      // Drops the previous row's call, so exactly one recorded call must belong to this row.
      fakes.calls.clear();
      // The runner is called directly, without a selection, so run levels and requirements play no
      // part here. Dereferencing the result of find() relies on both families having been
      // registered above.
      const CheckOutcome outcome = registry.find(row.name)->runner(ctx);
      expect_same_outcome(outcome, RecordingTable::outcome_of(row.function));
      // Stops the test before calls[0] is read if the runner called nothing, and also catches a
      // runner that calls its function twice.
      ASSERT_EQ(fakes.calls.size(), 1u);
      const Call& call = fakes.calls[0];
      EXPECT_EQ(call.function, row.function);
      EXPECT_EQ(call.node_id, "node-a");
      EXPECT_EQ(call.config, config);
      // Only gpu_visibility hands on the expected count; only ecc_health and
      // gpu_memory_bandwidth pass the profile, as a keyword, absent when the context has none.
      if (row.name == "gpu_visibility") {
        EXPECT_EQ(call.expected_count, std::optional<int64_t>(4));
      } else {
        EXPECT_EQ(call.expected_count, std::nullopt);
      }
      if (row.name == "ecc_health" || row.name == "gpu_memory_bandwidth") {
        // These two rows set the optional in both rounds. In the round without a profile it holds
        // a null pointer, so the next line compares null with null; the other rows leave the
        // optional itself unset.
        ASSERT_TRUE(call.gpu_profile.has_value());
        EXPECT_EQ(call.gpu_profile->get(), c.profile.get());
      } else {
        EXPECT_FALSE(call.gpu_profile.has_value());
      }
    }
  }
}

TEST(Catalogues, RunnersLookTheirFunctionUpAtEveryCall) {
  // The runners go back to this table on each call, so it has to outlive the registry. Declaring
  // it first ensures that, since locals are destroyed in reverse order.
  RecordingTable fakes;
  CheckRegistry registry;
  register_gpu_checks(registry, fakes.table);
  register_host_checks(registry, fakes.table);
  const common::Json config = common::Json::object();
  const CheckContext ctx{.node_id = "n1", .config = config};

  // Replaced after registration: the replacement is the one called.
  fakes.table.set("_check_xid_events", [](const CheckArgs& a) -> CheckOutcome {
    return {CheckResult{.name = "xid_history", .stage = "gpu", .status = "FAIL", .value = a.node_id}};
  });
  const CheckOutcome replaced = registry.find("xid_history")->runner(ctx);
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].status, "FAIL");
  EXPECT_EQ(replaced[0].value, "n1");
  // The fake that was in the table at registration time has recorded nothing, so the runner kept
  // no copy of it.
  EXPECT_TRUE(fakes.calls.empty());

  // Removed after registration: the call fails naming the function, for either catalogue.
  for (const auto& [check_name, function] : std::vector<std::pair<std::string, std::string>>{
           {"dcgm_level3", "_check_dcgm_diag"}, {"host_mem_bw", "_benchmark_host_memory_bandwidth"}}) {
    // Erasing the function after registration leaves the check registered, so the gap shows up
    // only when its runner is called.
    fakes.table.erase(function);
    try {
      registry.find(check_name)->runner(ctx);
      ADD_FAILURE() << check_name << " ran without its function";
    } catch (const CheckFunctionMissing& e) {
      // The name is searched for with its quotes, so a longer function name that contains it would
      // not pass.
      EXPECT_NE(std::string(e.what()).find("'" + function + "'"), std::string::npos) << e.what();
    }
  }

  // What a check function throws reaches the runner's caller unchanged.
  struct Boom : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  // Boom is local to this test, so catching that type shows that the exception was neither
  // translated nor turned into a failed result.
  fakes.table.set("_check_clock_sync", [](const CheckArgs&) -> CheckOutcome { throw Boom("chrony exploded"); });
  EXPECT_THROW(registry.find("clock_sync")->runner(ctx), Boom);
}

TEST(Catalogues, AFailedRegistrationStopsTheLaterOnes) {
  RecordingTable fakes;
  struct Case {
    std::string taken;  // registered beforehand, so the catalogue's own registration fails
    // Registration is not rolled back: the check registered beforehand comes first, followed by
    // the rows that got in ahead of the clash. With idle_temperature taken, gpu_visibility and
    // driver_version are added, the third row throws, and the rest are never tried. With
    // gpu_visibility taken, the first row already throws and nothing is added.
    std::vector<std::string> after;
    bool gpu;
  };
  const std::vector<Case> cases = {
      {"idle_temperature", {"idle_temperature", "gpu_visibility", "driver_version"}, true},
      {"gpu_visibility", {"gpu_visibility"}, true},
      {"cpu_frequency",
       {"cpu_frequency", "host_basic_health", "filesystem_capacity", "resource_pressure", "host_mem_bw",
        "numa_affinity_penalty", "process_health"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.taken);
    CheckRegistry registry;
    // The name alone causes the clash: cpu_frequency is registered here under stage gpu although
    // its catalogue row is a host check, and the catalogue's registration still throws.
    check(registry, c.taken, {.stage = "gpu", .runlevels = {"full"}, .priority = 1},
          [](const CheckContext&) { return CheckOutcome{}; });
    if (c.gpu) {
      EXPECT_THROW(register_gpu_checks(registry, fakes.table), CheckRegistrationError);
    } else {
      EXPECT_THROW(register_host_checks(registry, fakes.table), CheckRegistrationError);
    }
    EXPECT_EQ(names_of(registry.specs()), c.after);
  }
}

// Checks of one priority keep the order they were registered in, whatever their names; a check
// with several requirements lists them all.
TEST(ChecksCommand, EqualPrioritiesKeepTheirRegistrationOrder) {
  // Three checks share priority 5 and are registered in the order zeta, beta, alpha, which is not
  // alphabetical, so sorting by name would show. The one with priority 7 is registered second but
  // has to be listed last.
  CheckRegistry registry;
  const auto runner = [](const CheckContext&) { return CheckOutcome{}; };
  check(registry, "zeta", {.stage = "gpu", .runlevels = {"full"}, .priority = 5}, runner);
  check(registry, "alpha_of_a_long_name", {.stage = "host", .runlevels = {"quick", "full"}, .priority = 7}, runner);
  // The requirements are given as nvlink, ecc and listed as ecc,nvlink, so the listing does not
  // depend on the order they are written in.
  check(registry, "beta",
        {.stage = "interconnect", .runlevels = {"quick"}, .requires_ = {"nvlink", "ecc"}, .priority = 5}, runner);
  // The run levels are given in the opposite order to alpha_of_a_long_name, and both rows still
  // print quick,full.
  check(registry, "alpha", {.stage = "gpu", .runlevels = {"full", "quick"}, .priority = 5}, runner);
  std::ostringstream all;
  write_check_list(all, registry);
  // The comparison is exact, blanks included. Each column is as wide as its longest cell plus two
  // blanks: the longest name has 20 characters, so STAGE starts after 22. A check without
  // requirements shows "-".
  EXPECT_EQ(all.str(),
            "NAME                  STAGE         RUN LEVELS  PRIORITY  REQUIRES\n"
            "zeta                  gpu           full        5         -\n"
            "beta                  interconnect  quick       5         ecc,nvlink\n"
            "alpha                 gpu           quick,full  5         -\n"
            "alpha_of_a_long_name  host          quick,full  7         -\n");
}

TEST(ChecksCommand, ListsRegisteredChecksInRunOrder) {
  RecordingTable fakes;
  CheckRegistry registry;
  // The host rows go in first here, the reverse of the other tests, yet gpu_visibility still heads
  // the list because its priority of 10 is the lowest.
  register_host_checks(registry, fakes.table);
  register_gpu_checks(registry, fakes.table);
  std::ostringstream quick;
  // Column widths come from the rows actually listed. The longest quick name has 19 characters,
  // while the full list below has one of 21, which moves its STAGE column two places to the right.
  write_check_list(quick, registry, "quick");
  EXPECT_EQ(quick.str(),
            "NAME                 STAGE  RUN LEVELS  PRIORITY  REQUIRES\n"
            "gpu_visibility       gpu    quick,full  10        -\n"
            "driver_version       gpu    quick,full  20        -\n"
            "idle_temperature     gpu    quick,full  30        -\n"
            "ecc_health           gpu    quick,full  40        ecc\n"
            "power_clock_health   gpu    quick,full  50        -\n"
            "dcgm_access          gpu    quick,full  60        -\n"
            "host_basic_health    host   quick,full  70        -\n"
            "filesystem_capacity  host   quick,full  75        -\n"
            "resource_pressure    host   quick,full  80        -\n");
  std::ostringstream all;
  // Without a run level no check is filtered out, so the rows that run only at the full level
  // appear as well.
  write_check_list(all, registry);
  EXPECT_EQ(all.str(),
            "NAME                   STAGE  RUN LEVELS  PRIORITY  REQUIRES\n"
            "gpu_visibility         gpu    quick,full  10        -\n"
            "driver_version         gpu    quick,full  20        -\n"
            "idle_temperature       gpu    quick,full  30        -\n"
            "ecc_health             gpu    quick,full  40        ecc\n"
            "power_clock_health     gpu    quick,full  50        -\n"
            "dcgm_access            gpu    quick,full  60        -\n"
            "host_basic_health      host   quick,full  70        -\n"
            "filesystem_capacity    host   quick,full  75        -\n"
            "resource_pressure      host   quick,full  80        -\n"
            "dcgm_level3            gpu    full        200       -\n"
            "host_mem_bw            host   full        250       -\n"
            "numa_affinity_penalty  host   full        260       -\n"
            "gpu_memory_bandwidth   gpu    full        300       -\n"
            "process_health         host   full        330       -\n"
            "cpu_frequency          host   full        340       -\n"
            "dimm_inventory         host   full        350       -\n"
            "host_ecc_errors        host   full        360       -\n"
            "clock_sync             host   full        380       -\n"
            "hugepages_config       host   full        390       -\n"
            "ipmi_sel               host   full        400       -\n"
            "xid_history            gpu    full        410       -\n"
            "gpu_ecc_counters       gpu    full        420       ecc\n");

  std::ostringstream empty;
  // An empty registry prints a sentence instead of a header with no rows under it.
  write_check_list(empty, CheckRegistry{});
  EXPECT_EQ(empty.str(), "No checks registered.\n");
}

TEST(ChecksCommand, FrontEndListsTheBuiltInChecks) {
  // The front end's one registration call fills the registry the command is handed; every
  // built-in row has its function, so none is left pending.
  CheckRegistry registry;
  EXPECT_TRUE(qualification::register_builtin_checks(registry).empty());
  // Together with the empty pending list above, equal sizes mean that every built-in row became a
  // registered check.
  ASSERT_EQ(registry.size(), qualification::builtin_catalogue().size());
  cli::FrontEnd fe;
  add_commands(fe, registry);

  // The first command line names no run level and is expected to match the listing for "full",
  // which makes that the command's default.
  for (const auto& [argv, level] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"corvane", "checks"}, "full"}, {{"corvane", "checks", "--runlevel", "quick"}, "quick"}}) {
    std::istringstream in;
    std::ostringstream out, err;
    ASSERT_EQ(fe.run(argv, in, out, err).code(), 0) << err.str();
    std::ostringstream want;
    // The expected text comes from the function that the tests above compare with literal
    // listings, so a new built-in check needs no change here.
    write_check_list(want, registry, level);
    EXPECT_EQ(out.str(), want.str());
    for (const CatalogueRow& row : qualification::builtin_catalogue()) {
      // The newline before and the blank after the name make the match cover a whole NAME cell, so
      // a name that is part of a longer one does not count. The header line ensures that even the
      // first row has a newline before it.
      const bool listed = out.str().find("\n" + row.name + " ") != std::string::npos;
      EXPECT_EQ(listed, row.options.runlevels.contains(level)) << row.name;
    }
  }
  std::istringstream in;
  std::ostringstream out, err;
  // On the command line an unknown run level ends in exit code 2, whereas calling write_check_list
  // directly with one throws std::invalid_argument.
  EXPECT_EQ(fe.run({"corvane", "checks", "--runlevel", "burnin"}, in, out, err).code(), 2);
}

TEST(ChecksCommand, ListsTheFixedRowsAsTheirCopiesRegisteredOrdinarily) {
  // The front end registers the constant rows in place; the same rows copied and registered
  // with their options list the same, for every run level, and a list leaves the fixed rows
  // unmade: their runners are made only when a run selects them.
  CheckRegistry fixed;
  EXPECT_TRUE(qualification::register_builtin_checks(fixed).empty());
  CheckRegistry copied;
  // This registry takes the general path through register_rows, with the rows passed as a plain
  // vector, and serves as the reference for the other one.
  EXPECT_TRUE(register_rows(copied, qualification::builtin_catalogue(), check_functions()).empty());
  // An unset level means no filter, which is a case of its own beside the two named levels.
  for (const std::optional<std::string>& level :
       {std::optional<std::string>{}, std::optional<std::string>{"quick"}, std::optional<std::string>{"full"}}) {
    std::ostringstream got, want;
    write_check_list(got, fixed, level);
    write_check_list(want, copied, level);
    EXPECT_EQ(got.str(), want.str()) << level.value_or("all");
  }
  std::ostringstream out;
  // Both registries must reject an unknown run level, so the fixed rows do not bypass that check.
  EXPECT_THROW(write_check_list(out, fixed, "burnin"), std::invalid_argument);
  EXPECT_THROW(write_check_list(out, copied, "burnin"), std::invalid_argument);
  // The fixed rows' specs, once made, are those of the copies.
  const std::vector<CheckSpec> made = fixed.select("full");
  const std::vector<CheckSpec> copies = copied.select("full");
  // The loop indexes both lists by the same position, so a difference in length must end the test
  // here.
  ASSERT_EQ(made.size(), copies.size());
  for (std::size_t i = 0; i < made.size(); ++i) {
    EXPECT_EQ(made[i].name, copies[i].name);
    EXPECT_EQ(made[i].options.remediation, copies[i].options.remediation) << made[i].name;
    EXPECT_EQ(made[i].options.timeout_s, copies[i].options.timeout_s) << made[i].name;
  }
}

TEST(BuiltinChecks, RegistrationMovesFreshRowsEqualToTheCatalogues) {
  // Each family's rows made anew equal its catalogue, and the registry the front end's call
  // fills holds them in catalogue order with every option.
  for (const auto& family : qualification::builtin_families()) {
    // build_catalogue() returns new rows by value, while catalogue() returns a reference to the
    // ones the family keeps. Comparing them shows that using up the fresh rows loses nothing the
    // kept ones have.
    const std::vector<CatalogueRow> fresh = family.build_catalogue();
    const std::vector<CatalogueRow>& kept = family.catalogue();
    ASSERT_EQ(fresh.size(), kept.size()) << family.name;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      EXPECT_EQ(fresh[i].name, kept[i].name);
      EXPECT_EQ(fresh[i].function, kept[i].function);
      EXPECT_EQ(fresh[i].options.priority, kept[i].options.priority) << kept[i].name;
      EXPECT_EQ(fresh[i].options.remediation, kept[i].options.remediation) << kept[i].name;
    }
  }
  // A table lacking one GPU and one host function: both rows are pending, in catalogue order,
  // and every other row is registered with the options of its catalogue row.
  CheckFunctionTable partial;
  qualification::add_builtin_check_functions(partial);
  const std::vector<CatalogueRow> all = qualification::builtin_catalogue();
  // The first GPU row and the last host row are taken, so both families and both ends of a
  // catalogue are covered. The references stay valid because they point into the kept catalogues
  // and not into the copy in `all`.
  const CatalogueRow& gpu_row = gpu_catalogue().front();
  const CatalogueRow& host_row = host_catalogue().back();
  partial.erase(gpu_row.function);
  partial.erase(host_row.function);
  std::vector<std::string> want_pending;
  for (const CatalogueRow& row : all) {
    // Rows are matched by function and not by name, because every row that shares a removed
    // function is left pending.
    if (row.function == gpu_row.function || row.function == host_row.function) want_pending.push_back(row.name);
  }
  CheckRegistry registry;
  // A missing function is reported through the returned names and does not throw, unlike a name
  // that is already taken.
  EXPECT_EQ(qualification::register_builtin_checks(registry, partial), want_pending);
  const std::vector<const CheckSpec*> entries = registry.entries();
  ASSERT_EQ(entries.size(), all.size() - want_pending.size());
  // Position among the registered checks; it moves on only for rows that were not left pending.
  std::size_t at = 0;
  for (const CatalogueRow& row : all) {
    if (std::find(want_pending.begin(), want_pending.end(), row.name) != want_pending.end()) continue;
    const CheckSpec& spec = *entries[at];
    EXPECT_EQ(spec.name, row.name);
    // The order number counts registered checks only, so a pending row leaves no gap: the row
    // after it takes the number it would have had.
    EXPECT_EQ(spec.order, at);
    EXPECT_EQ(spec.options.stage, row.options.stage) << row.name;
    EXPECT_EQ(spec.options.runlevels, row.options.runlevels) << row.name;
    EXPECT_EQ(spec.options.requires_, row.options.requires_) << row.name;
    EXPECT_EQ(spec.options.priority, row.options.priority) << row.name;
    EXPECT_EQ(spec.options.timeout_s, row.options.timeout_s) << row.name;
    EXPECT_EQ(spec.options.cost_category, row.options.cost_category) << row.name;
    EXPECT_EQ(spec.options.remediation, row.options.remediation) << row.name;
    // For the metrics only the number is compared, and for the thresholds on the next line only
    // whether they are present, so a change in their content would not fail here.
    EXPECT_EQ(spec.options.emits_metrics.size(), row.options.emits_metrics.size()) << row.name;
    EXPECT_EQ(spec.options.thresholds.has_value(), row.options.thresholds.has_value()) << row.name;
    // An empty std::function-like runner converts to false, so this checks that something callable
    // was bound without running the real check.
    EXPECT_TRUE(static_cast<bool>(spec.runner)) << row.name;
    ++at;
  }
  // The registry's entries are its specs, in place.
  const std::vector<CheckSpec> copies = registry.specs();
  ASSERT_EQ(copies.size(), entries.size());
  for (std::size_t i = 0; i < copies.size(); ++i) EXPECT_EQ(copies[i].name, entries[i]->name);
}

TEST(BuiltinChecks, FamiliesInDirectoryOrderAndEveryRowBound) {
  std::vector<std::string> families;
  for (const auto& f : qualification::builtin_families()) families.emplace_back(f.name);
  // The names must be in ascending order, which also fixes the order in which the families' rows
  // reach the combined catalogue and the pending list.
  EXPECT_TRUE(std::is_sorted(families.begin(), families.end()));
  // Only these two families are required, so another one can be added without touching this test
  // as long as the names stay sorted.
  for (const char* family : {"gpu", "host"}) {
    EXPECT_NE(std::find(families.begin(), families.end(), family), families.end()) << family;
  }
  CheckFunctionTable builtin;
  qualification::add_builtin_check_functions(builtin);
  for (const CatalogueRow& row : qualification::builtin_catalogue()) {
    // A row whose function is not in the built-in table would be left pending at registration and
    // so be absent from the listing; this names such a row directly.
    EXPECT_TRUE(builtin.contains(row.function)) << row.name;
  }
}

}  // namespace
}  // namespace corvane::checks::test::builtin_checks_test
