/*
 * Exercises how CheckRegistry accepts, refuses, lists and selects checks, and how
 * compute_runtime_caps turns a profile and a GPU count into capability words. Most tests start
 * from fill(), which registers six checks through check(), with runner_for() supplying the runners
 * and names() reducing a selection to an ordered list of names. The later tests register constexpr
 * FixedOptions through check_fixed(), whose runner comes from a factory, and compare the outcome
 * with an ordinary registration of the same options in a second registry. No registry is shared
 * between tests, so a case can add to its own without affecting another.
 */
#include "checks/base/base.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>

namespace corvane::checks::base_test {
namespace {

// The runner outlives this call, so it captures the name by value. Its summary carries the node
// id, which lets a test show that the context reached the runner: node "gpu-07" gives "ran on
// gpu-07". The result's stage is "gpu" whatever stage the check was registered under.
CheckRunner runner_for(const std::string& name) {
  return [name](const CheckContext& ctx) -> CheckOutcome {
    return {checks::CheckResult{name, "gpu", "PASS", "ran on " + ctx.node_id}};
  };
}

// Keeps the order of the specs, so comparing with an expected list checks the ordering as well as
// the membership.
std::vector<std::string> names(const std::vector<CheckSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.name);
  return out;
}

// A small catalogue shaped like the real one: quick and full levels, requirements,
// and a priority shared between two checks (registration order breaks the tie).
void fill(CheckRegistry& reg) {
  // A lower priority number runs earlier. The quick level therefore comes out as 10, 30, 35, 40,
  // which differs from the order of registration here.
  check(reg, "gpu_visibility", {.stage = "gpu", .runlevels = {"quick", "full"}, .priority = 10},
        runner_for("gpu_visibility"));
  // The option is spelled with a trailing underscore because requires is a keyword since C++20.
  check(reg, "ecc_health", {.stage = "gpu", .runlevels = {"quick", "full"}, .requires_ = {"ecc"}, .priority = 40},
        runner_for("ecc_health"));
  check(reg, "nvlink_status",
        {.stage = "interconnect", .runlevels = {"quick", "full"}, .requires_ = {"nvlink", "multi_gpu"}, .priority = 35},
        runner_for("nvlink_status"));
  // This check and the next both have priority 260, and this one must be registered first: the
  // expected "full" list has host_pcie before ib_bandwidth, and swapping the two calls would turn
  // it round.
  check(reg, "host_pcie", {.stage = "host", .runlevels = {"full"}, .priority = 260}, runner_for("host_pcie"));
  check(reg, "ib_bandwidth", {.stage = "interconnect", .runlevels = {"full"}, .priority = 260},
        runner_for("ib_bandwidth"));
  // Registered last but second by priority, so a selection that merely kept registration order
  // would fail. It is also the one entry here with cost category, remediation, metrics and
  // thresholds, which the next test reads back.
  check(reg, "idle_temperature",
        {.stage = "gpu",
         .runlevels = {"quick", "full"},
         .priority = 30,
         .cost_category = "node_down",
         .remediation = "Inspect chassis airflow",
         .emits_metrics = {MetricSpec{"temperature_c", "C", false}},
         .thresholds = Thresholds{{{"warn", 65}, {"fail", 75}}}},
        runner_for("idle_temperature"));
}

// Reads one check back by name and compares its options, then calls its runner to show that the
// stored function is the one given.
TEST(CheckRegistry, RegistrationKeepsEverythingGiven) {
  CheckRegistry reg;
  fill(reg);
  auto found = reg.find("idle_temperature");
  // An ASSERT, since the lines below dereference the result and a failed lookup has to end the
  // test here.
  ASSERT_TRUE(found);
  EXPECT_EQ(found->options.stage, "gpu");
  EXPECT_EQ(found->options.priority, 30);
  EXPECT_EQ(found->options.cost_category, "node_down");
  ASSERT_EQ(found->options.emits_metrics.size(), 1u);
  EXPECT_EQ(found->options.emits_metrics[0].unit, "C");
  EXPECT_FALSE(found->options.emits_metrics[0].higher_is_better);
  EXPECT_EQ(found->options.thresholds->get("warn"), 65);
  EXPECT_EQ(found->options.thresholds->get("fail"), 75);
  // Pins that thresholds keep the order they were given in; sorting by key would put "fail" before
  // "warn".
  EXPECT_EQ(found->options.thresholds->static_.front().first, "warn");
  // With the third member left out, a metric counts as higher-is-better, which is why the
  // temperature above passes false. The extra parentheses keep the comma inside the braces from
  // splitting the macro's arguments.
  EXPECT_TRUE((MetricSpec{"gpu_mem_bw_gbps", "GB/s"}.higher_is_better));

  CheckContext ctx{.node_id = "gpu-07", .expected_count = 8};
  auto out = found->runner(ctx);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].summary, "ran on gpu-07");
}

// Each case gets a freshly filled registry, so an entry wrongly left behind by one case cannot
// change the outcome of the next.
TEST(CheckRegistry, BadRegistrationsAreRefusedAndLeaveNothing) {
  struct Case {
    std::string what;
    std::string name;
    CheckOptions options;
    // Only the last case sets this to false; it then passes an empty CheckRunner along with
    // options that are otherwise valid.
    bool with_runner = true;
  };
  // The name "a" is not among those of fill(), and each row has a single fault, so the exception
  // can only come from the fault the row names.
  const std::vector<Case> cases = {
      {"repeated name", "gpu_visibility", {.stage = "gpu", .runlevels = {"quick"}, .priority = 1}},
      {"unknown stage", "a", {.stage = "system", .runlevels = {"quick"}}},
      {"stage in upper case", "a", {.stage = "GPU", .runlevels = {"quick"}}},
      {"unknown run level", "a", {.stage = "gpu", .runlevels = {"quick", "burnin"}}},
      {"no run level", "a", {.stage = "gpu", .runlevels = {}}},
      {"unknown requirement", "a", {.stage = "gpu", .runlevels = {"full"}, .requires_ = {"infiniband"}}},
      {"empty name", "", {.stage = "gpu", .runlevels = {"full"}}},
      {"no runner", "a", {.stage = "gpu", .runlevels = {"full"}}, false},
  };
  for (const auto& c : cases) {
    CheckRegistry reg;
    fill(reg);
    size_t before = reg.size();
    EXPECT_THROW(check(reg, c.name, c.options, c.with_runner ? runner_for(c.name) : CheckRunner{}),
                 CheckRegistrationError)
        << c.what;
    // The count must still be the six of fill(): a refusal may not leave a partial entry behind.
    EXPECT_EQ(reg.size(), before) << c.what;
  }
}

// Runs one registry through the filters by run level, capabilities, include and exclude, and
// compares complete ordered lists. The row for "full" with all capabilities, for example, has the
// priorities 10, 30, 35, 40, 260, 260.
TEST(CheckRegistry, SelectFiltersAndOrders) {
  CheckRegistry reg;
  fill(reg);
  RuntimeCaps all{{"ecc", "nvlink", "multi_gpu"}};
  RuntimeCaps single_gpu{{"ecc"}};
  struct Case {
    std::string what;
    std::string level;
    // Unset and empty differ by field. Unset caps turn the requirement filter off and keep four
    // quick checks, while empty caps meet no requirement and keep two; an empty include set acts
    // as if there were none.
    SelectOptions options;
    std::vector<std::string> expected;
  };
  // An unknown name in include ("nope") is ignored rather than refused, and a name in both include
  // and exclude is dropped. Include only narrows a selection: host_pcie, which runs at "full",
  // stays out of "quick" even when asked for.
  const std::vector<Case> cases = {
      {"quick, caps absent: no requirement filter",
       "quick",
       {},
       {"gpu_visibility", "idle_temperature", "nvlink_status", "ecc_health"}},
      {"full, all caps; equal priority keeps registration order",
       "full",
       {.caps = all},
       {"gpu_visibility", "idle_temperature", "nvlink_status", "ecc_health", "host_pcie", "ib_bandwidth"}},
      {"one GPU drops the NVLink check",
       "quick",
       {.caps = single_gpu},
       {"gpu_visibility", "idle_temperature", "ecc_health"}},
      {"empty caps drop every check with a requirement",
       "quick",
       {.caps = RuntimeCaps{}},
       {"gpu_visibility", "idle_temperature"}},
      {"include",
       "full",
       {.caps = all, .include = std::set<std::string>{"ib_bandwidth", "gpu_visibility", "nope"}},
       {"gpu_visibility", "ib_bandwidth"}},
      {"empty include keeps all",
       "quick",
       {.caps = all, .include = std::set<std::string>{}},
       {"gpu_visibility", "idle_temperature", "nvlink_status", "ecc_health"}},
      {"exclude",
       "quick",
       {.caps = all, .exclude = std::set<std::string>{"idle_temperature", "ecc_health"}},
       {"gpu_visibility", "nvlink_status"}},
      {"include and exclude",
       "full",
       {.caps = all,
        .include = std::set<std::string>{"host_pcie", "ib_bandwidth"},
        .exclude = std::set<std::string>{"host_pcie"}},
       {"ib_bandwidth"}},
      {"include cannot bring in another run level", "quick", {.include = std::set<std::string>{"host_pcie"}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(reg.select(c.level, c.options)), c.expected) << c.what;
  // An unknown level throws instead of selecting nothing, and the match is case-sensitive, so
  // "QUICK" is unknown too.
  EXPECT_THROW(reg.select("burnin"), std::invalid_argument);
  EXPECT_THROW(reg.select("QUICK"), std::invalid_argument);
}

// Shows which inputs decide each word: "ecc" follows the profile alone, "multi_gpu" the count
// alone, and "nvlink" needs several GPUs plus support either in the profile or found on the node.
TEST(RuntimeCaps, FollowProfileAndGpuCount) {
  struct Case {
    std::string what;
    ProfileCapabilities profile;
    int64_t expected_count;
    std::set<std::string, std::less<>> holds;
  };
  // The profile's values are, in order, ECC, NVLink, and NVLink found on the node. Thus {true,
  // false, true} with 2 GPUs still holds "nvlink", while {true, true, true} with 1 GPU holds only
  // "ecc". A count of 0 is treated like one GPU, not like many.
  const std::vector<Case> cases = {
      {"generic profile, 8 GPUs", {}, 8, {"ecc", "multi_gpu", "nvlink"}},
      {"no ECC, no NVLink, 8 GPUs", {false, false}, 8, {"multi_gpu"}},
      {"no NVLink in profile but found on node", {true, false, true}, 2, {"ecc", "multi_gpu", "nvlink"}},
      {"one GPU never has NVLink", {true, true, true}, 1, {"ecc"}},
      {"count not configured", {}, 0, {"ecc"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_runtime_caps("n1", common::Json::object(), c.profile, c.expected_count).holds, c.holds) << c.what;
  }
}

TEST(CheckRegistry, RegistriesAreIndependent) {
  // There is no process-wide registry: what one registry holds, another does not see, and the
  // same name may be registered once in each.
  CheckRegistry first, second;
  check(first, "zz_probe", {.stage = "host", .runlevels = {"full"}, .priority = 9999}, runner_for("zz_probe"));
  EXPECT_EQ(names(first.select("full", {.include = std::set<std::string>{"zz_probe"}})),
            std::vector<std::string>{"zz_probe"});
  EXPECT_TRUE(second.select("full").empty());
  check(second, "zz_probe", {.stage = "host", .runlevels = {"full"}}, runner_for("zz_probe"));
  EXPECT_THROW(check(first, "zz_probe", {.stage = "host", .runlevels = {"full"}}, runner_for("zz_probe")),
               CheckRegistrationError);
}

// Fixed options shaped like a built-in catalogue's rows: one with every option, one with none
// of the optional ones, and one with an empty list of thresholds (present, not absent).
constexpr std::array<std::string_view, 2> kBoth = {"quick", "full"};
constexpr std::array<std::string_view, 1> kFull = {"full"};
constexpr std::array<std::string_view, 2> kNvlinkAndMultiGpu = {"nvlink", "multi_gpu"};
// The second metric leaves out its last member, so the comparison further down covers the default
// as well as an explicit false.
constexpr std::array<FixedMetric, 2> kMetrics = {{{"temperature_c", "C", false}, {"power_w", "W"}}};
constexpr std::array<FixedLevel, 2> kLevels = {{{"warn", 65}, {"fail", 75}}};
constexpr std::array<FixedLevel, 0> kNoLevels = {};
constexpr FixedOptions kEverything = {.stage = "interconnect",
                                      .runlevels = kBoth,
                                      .requires_ = kNvlinkAndMultiGpu,
                                      .priority = 35,
                                      .timeout_s = 90,
                                      .cost_category = "comm_bottleneck",
                                      .remediation = "Reseat the NVLink bridge and compare the link counters",
                                      .emits_metrics = kMetrics,
                                      .thresholds = kLevels};
// Shares priority 260 with host_pcie and ib_bandwidth of fill(), which makes the tie between fixed
// and ordinary checks part of the comparison at the "full" level.
constexpr FixedOptions kPlain = {.stage = "host", .runlevels = kFull, .priority = 260};
constexpr FixedOptions kEmptyLevels = {.stage = "gpu", .runlevels = kFull, .priority = 5, .thresholds = kNoLevels};

TEST(CheckRegistry, FixedRegistrationsAreMadeOnlyWhenAskedForAndEqualOrdinaryOnes) {
  // The same three checks registered with fixed options and with the CheckOptions made from
  // them, among the ordinary ones of fill(): a list reads both kinds in place and makes nothing;
  // every other question makes each fixed spec once, equal to the ordinary registration's.
  struct Fixed {
    std::string_view name;
    const FixedOptions* options;
  };
  const std::vector<Fixed> fixed = {
      {"nvlink_bridge", &kEverything}, {"host_numa", &kPlain}, {"gpu_probe_sweep", &kEmptyLevels}};
  CheckRegistry lazy, eager;
  fill(lazy);
  fill(eager);
  // Counts the factory calls by check name. A name gets an entry on its first call, so an empty
  // map means that no fixed runner has been made yet.
  std::map<std::string, int> made;
  for (const Fixed& f : fixed) {
    lazy.check_fixed(f.name, *f.options, [&made, name = std::string(f.name)] {
      ++made[name];
      return runner_for(name);
    });
    // The same FixedOptions converted to CheckOptions, registered in the same order as in lazy, so
    // that position and order numbers can be compared one to one.
    check(eager, std::string(f.name), f.options->options(), runner_for(std::string(f.name)));
  }
  ASSERT_EQ(lazy.size(), eager.size());

  const std::vector<CheckListing> listed = lazy.listing();
  const std::vector<CheckSpec> want = eager.specs();
  ASSERT_EQ(listed.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const CheckListing& l = listed[i];
    const CheckSpec& w = want[i];
    EXPECT_EQ(l.name(), w.name);
    EXPECT_EQ(l.order(), w.order);
    EXPECT_EQ(l.stage(), w.options.stage) << w.name;
    EXPECT_EQ(l.priority(), w.options.priority) << w.name;
    for (const std::string& level : kRunlevels) EXPECT_EQ(l.runs_at(level), w.options.runlevels.contains(level));
    for (const std::string& word : kRequirements) EXPECT_EQ(l.needs(word), w.options.requires_.contains(word));
    // A listing answers false for an unknown level, where select() throws.
    EXPECT_FALSE(l.runs_at("burnin"));
  }
  // Has to stay ahead of the select(), specs() and find() calls below: those make the fixed specs,
  // and the map would no longer be empty.
  EXPECT_TRUE(made.empty());

  for (const std::string& level : kRunlevels) {
    // With "ecc" as the sole capability, nvlink_status and nvlink_bridge are dropped, so the
    // requirement filter is applied to an ordinary and to a fixed check alike.
    EXPECT_EQ(names(lazy.select(level, {.caps = RuntimeCaps{{"ecc"}}})),
              names(eager.select(level, {.caps = RuntimeCaps{{"ecc"}}})))
        << level;
  }
  const std::vector<CheckSpec> got = lazy.specs();
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const CheckOptions& g = got[i].options;
    const CheckOptions& w = want[i].options;
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].order, want[i].order);
    EXPECT_EQ(g.stage, w.stage);
    EXPECT_EQ(g.runlevels, w.runlevels);
    EXPECT_EQ(g.requires_, w.requires_);
    EXPECT_EQ(g.priority, w.priority);
    EXPECT_EQ(g.timeout_s, w.timeout_s);
    EXPECT_EQ(g.cost_category, w.cost_category);
    EXPECT_EQ(g.remediation, w.remediation);
    ASSERT_EQ(g.emits_metrics.size(), w.emits_metrics.size());
    for (std::size_t m = 0; m < w.emits_metrics.size(); ++m) {
      EXPECT_EQ(g.emits_metrics[m].name, w.emits_metrics[m].name);
      EXPECT_EQ(g.emits_metrics[m].unit, w.emits_metrics[m].unit);
      EXPECT_EQ(g.emits_metrics[m].higher_is_better, w.emits_metrics[m].higher_is_better);
    }
    // An ASSERT, because the comparison below dereferences both sides. For gpu_probe_sweep both
    // must be present although the list is empty.
    ASSERT_EQ(g.thresholds.has_value(), w.thresholds.has_value()) << got[i].name;
    if (w.thresholds) {
      EXPECT_EQ(g.thresholds->static_, w.thresholds->static_);
    }
    // Function objects cannot be compared with each other, so this only shows that a runner is
    // set; the one of nvlink_bridge is called further down.
    EXPECT_TRUE(static_cast<bool>(got[i].runner));
  }
  EXPECT_TRUE(kEmptyLevels.options().thresholds.has_value());
  EXPECT_FALSE(kPlain.options().thresholds.has_value());
  EXPECT_FALSE(kPlain.options().cost_category.has_value());

  // Made once each, whatever is asked after; the entries are the specs in place.
  const auto found = lazy.find("nvlink_bridge");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->runner(CheckContext{.node_id = "gpu-03"})[0].summary, "ran on gpu-03");
  const std::vector<const CheckSpec*> entries = lazy.entries();
  // Compares addresses, not contents: two calls of entries() must point at the same stored spec,
  // which a rebuilt or copied one would fail.
  EXPECT_EQ(entries.back(), lazy.entries().back());
  EXPECT_EQ(lazy.listing().back().name(), "gpu_probe_sweep");
  // Each count is still 1 after two selections, specs(), find(), entries() twice and a second
  // listing(), so later questions reuse what the first one made.
  EXPECT_EQ(made, (std::map<std::string, int>{{"gpu_probe_sweep", 1}, {"host_numa", 1}, {"nvlink_bridge", 1}}));
}

// Puts the faults of the ordinary registrations to check_fixed(), which must refuse them at
// registration and not put them off until the spec is made.
TEST(CheckRegistry, BadFixedRegistrationsAreRefusedAndLeaveNothing) {
  static constexpr std::array<std::string_view, 1> kBurnin = {"burnin"};
  static constexpr std::array<std::string_view, 1> kInfiniband = {"infiniband"};
  static constexpr FixedOptions kUnknownStage = {.stage = "system", .runlevels = kFull};
  static constexpr FixedOptions kUnknownLevel = {.stage = "gpu", .runlevels = kBurnin};
  // Leaves the run levels out altogether, which is refused just as an empty set is in an ordinary
  // registration.
  static constexpr FixedOptions kNoLevel = {.stage = "gpu"};
  static constexpr FixedOptions kUnknownRequirement = {.stage = "gpu", .runlevels = kFull, .requires_ = kInfiniband};
  const struct {
    std::string what;
    std::string_view name;
    const FixedOptions* options;
    bool with_runner = true;
  } cases[] = {
      {"name registered before", "gpu_visibility", &kPlain},
      {"unknown stage", "a", &kUnknownStage},
      {"unknown run level", "a", &kUnknownLevel},
      {"no run level", "a", &kNoLevel},
      {"unknown requirement", "a", &kUnknownRequirement},
      {"empty name", "", &kPlain},
      {"no runner", "a", &kPlain, false},
  };
  for (const auto& c : cases) {
    CheckRegistry reg;
    fill(reg);
    const size_t before = reg.size();
    // Stays empty when with_runner is false, so what is missing in that case is the factory
    // itself, and the refusal cannot depend on calling it.
    std::function<CheckRunner()> make;
    if (c.with_runner) make = [] { return runner_for("a"); };
    EXPECT_THROW(reg.check_fixed(c.name, *c.options, make), CheckRegistrationError) << c.what;
    EXPECT_EQ(reg.size(), before) << c.what;
  }
  // An ordinary registration of a name registered fixed is refused too.
  CheckRegistry reg;
  reg.check_fixed("host_numa", kPlain, [] { return runner_for("host_numa"); });
  EXPECT_THROW(check(reg, "host_numa", kPlain.options(), runner_for("host_numa")), CheckRegistrationError);
  // The refused call leaves the earlier fixed entry in place and adds nothing beside it.
  EXPECT_EQ(reg.size(), 1u);
}

}  // namespace
}  // namespace corvane::checks::base_test
