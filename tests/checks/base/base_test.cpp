#include "checks/base/base.hpp"

#include <gtest/gtest.h>

namespace corvane::checks::base_test {
namespace {

CheckRunner runner_for(const std::string& name) {
  return [name](const CheckContext& ctx) -> CheckOutcome {
    return {checks::CheckResult{name, "gpu", "PASS", "ran on " + ctx.node_id}};
  };
}

std::vector<std::string> names(const std::vector<CheckSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.name);
  return out;
}

// A small catalogue shaped like the real one: quick and full levels, requirements,
// and a priority shared between two checks (registration order breaks the tie).
void fill(CheckRegistry& reg) {
  check(reg, "gpu_visibility", {.stage = "gpu", .runlevels = {"quick", "full"}, .priority = 10},
        runner_for("gpu_visibility"));
  check(reg, "ecc_health", {.stage = "gpu", .runlevels = {"quick", "full"}, .requires_ = {"ecc"}, .priority = 40},
        runner_for("ecc_health"));
  check(reg, "nvlink_status",
        {.stage = "interconnect", .runlevels = {"quick", "full"}, .requires_ = {"nvlink", "multi_gpu"}, .priority = 35},
        runner_for("nvlink_status"));
  check(reg, "host_pcie", {.stage = "host", .runlevels = {"full"}, .priority = 260}, runner_for("host_pcie"));
  check(reg, "ib_bandwidth", {.stage = "interconnect", .runlevels = {"full"}, .priority = 260},
        runner_for("ib_bandwidth"));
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

TEST(CheckRegistry, RegistrationKeepsEverythingGiven) {
  CheckRegistry reg;
  fill(reg);
  auto found = reg.find("idle_temperature");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->options.stage, "gpu");
  EXPECT_EQ(found->options.priority, 30);
  EXPECT_EQ(found->options.cost_category, "node_down");
  ASSERT_EQ(found->options.emits_metrics.size(), 1u);
  EXPECT_EQ(found->options.emits_metrics[0].unit, "C");
  EXPECT_FALSE(found->options.emits_metrics[0].higher_is_better);
  EXPECT_EQ(found->options.thresholds->get("warn"), 65);
  EXPECT_EQ(found->options.thresholds->get("fail"), 75);
  EXPECT_EQ(found->options.thresholds->static_.front().first, "warn");
  EXPECT_TRUE((MetricSpec{"gpu_mem_bw_gbps", "GB/s"}.higher_is_better));

  CheckContext ctx{.node_id = "gpu-07", .expected_count = 8};
  auto out = found->runner(ctx);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].summary, "ran on gpu-07");
}

TEST(CheckRegistry, BadRegistrationsAreRefusedAndLeaveNothing) {
  struct Case {
    std::string what;
    std::string name;
    CheckOptions options;
    bool with_runner = true;
  };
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
    EXPECT_EQ(reg.size(), before) << c.what;
  }
}

TEST(CheckRegistry, SelectFiltersAndOrders) {
  CheckRegistry reg;
  fill(reg);
  RuntimeCaps all{{"ecc", "nvlink", "multi_gpu"}};
  RuntimeCaps single_gpu{{"ecc"}};
  struct Case {
    std::string what;
    std::string level;
    SelectOptions options;
    std::vector<std::string> expected;
  };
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
  EXPECT_THROW(reg.select("burnin"), std::invalid_argument);
  EXPECT_THROW(reg.select("QUICK"), std::invalid_argument);
}

TEST(RuntimeCaps, FollowProfileAndGpuCount) {
  struct Case {
    std::string what;
    ProfileCapabilities profile;
    int64_t expected_count;
    std::set<std::string, std::less<>> holds;
  };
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

}  // namespace
}  // namespace corvane::checks::base_test
