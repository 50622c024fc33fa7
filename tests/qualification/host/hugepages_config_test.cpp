/*
 * Tests the report on transparent hugepages and the hugepage pool, from canned replies first and
 * then by running the check against the real kernel files and a fixture tree. The reply's mode
 * line and pool total become the short value, while the details keep the raw mode line and the
 * separate pools. A disabled mode gives WARN, and a failed command or unusable reply gives SKIP.
 * An absent mode or total is no error and simply shortens the report.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "qualification/host/host_checks.hpp"
#include "qualification/host/host_fixture.hpp"
#include "support/tempdir.hpp"

namespace corvane::qualification::host::test::hugepages_config_test {
namespace {

using common::Json;
using testing_support::TempDir;

CommandResult ran(std::string out, std::int64_t rc = 0, std::string err = "") {
  return {{"bash", "-lc", "x"}, rc, std::move(out), std::move(err)};
}

// Takes Json and not strings or numbers, so that a test can pass null for a mode or total the
// payload could not read.
std::string reply(const Json& thp, const Json& total, const Json& pools = Json::object()) {
  return Json{{"thp", thp}, {"thp_defrag", "[madvise] never"}, {"hugepages", pools}, {"meminfo_hugepages_total", total}}
      .dump();
}

TEST(HugepagesConfig, ModeAndPoolTotal) {
  const std::string long_raw = "always-madvise-never-and-more";
  struct Case {
    Json thp;
    Json total;
    std::string status;
    std::string value;
    std::string effective;
    std::int64_t total_metric;
  };
  // The kernel puts brackets around the active mode, and the first bracketed word wins. Without a
  // usable one, as in "[] madvise", the whole text becomes the mode. WARN needs exactly [never]: a
  // bare never or [Never] passes. The value shows at most 20 characters of the mode, so long_raw
  // appears as always-madvise-never, but thp_effective keeps all of it. A null total is left out
  // of the value and counts as 0 in the metric, whereas a real 0 is printed.
  const std::vector<Case> cases = {
      {"always madvise [never]", 0, "WARN", "thp=never hugepages_total=0", "never", 0},
      {"[always] madvise never", 512, "PASS", "thp=always hugepages_total=512", "always", 512},
      {"always [madvise] never", nullptr, "PASS", "thp=madvise", "madvise", 0},
      {"never", 4, "PASS", "thp=never hugepages_total=4", "never", 4},
      {"always [Never]", 4, "PASS", "thp=Never hugepages_total=4", "Never", 4},
      {"[never] [always]", 4, "WARN", "thp=never hugepages_total=4", "never", 4},
      {long_raw, nullptr, "PASS", "thp=" + long_raw.substr(0, 20), long_raw, 0},
      {"[] madvise", nullptr, "PASS", "thp=[] madvise", "[] madvise", 0},
      {nullptr, nullptr, "PASS", "thp=", "", 0},
      {"", 0, "PASS", "thp= hugepages_total=0", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thp.dump());
    const CheckResult r = hugepages_config_result(ran("Welcome\n" + reply(c.thp, c.total) + "\n"));
    EXPECT_EQ(r.name, "hugepages_config");
    EXPECT_EQ(r.stage, "system");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.summary, c.status == "WARN" ? "Transparent hugepages disabled (may reduce training throughput)"
                                            : "Transparent hugepages and hugepage pool inspected");
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.details["metrics"]["thp_effective"], c.effective);
    EXPECT_EQ(r.details["metrics"]["hugepages_total"], c.total_metric);
    // A null mode turns into an empty string, so readers of thp_raw can rely on getting text.
    EXPECT_EQ(r.details["thp_raw"], c.thp.is_string() ? c.thp : Json(""));
  }
}

TEST(HugepagesConfig, DetailsCarryThePoolsAsReceived) {
  // The larger page size comes second here although it would sort first as text, so the comparison
  // below also shows that the pools keep the order they arrived in.
  const Json pools = {{"hugepages-2048kB", {{"nr", 16}, {"free", 8}}},
                      {"hugepages-1048576kB", {{"nr", 0}, {"free", 0}}}};
  CheckResult r = hugepages_config_result(ran(reply("[always] madvise never", 16, pools)));
  EXPECT_EQ(r.details.dump(),
            R"({"metrics":{"hugepages_total":16,"thp_effective":"always"},"thp_raw":"[always] madvise never",)"
            R"("hugepages":{"hugepages-2048kB":{"nr":16,"free":8},"hugepages-1048576kB":{"nr":0,"free":0}}})");
  r = hugepages_config_result(ran(R"({"thp": "[always]"})"));
  EXPECT_EQ(r.details["hugepages"], Json::object());
}

TEST(HugepagesConfig, SkipRows) {
  const std::string long_error(500, 'e');
  struct Case {
    CommandResult run;
    std::string summary;
    std::string value;
  };
  // Exit code 124 gives SKIP even with a complete reply on stdout. Empty stdout does the same with
  // exit code 0, and then stderr supplies the value. A line after the reply, such as "logout",
  // spoils parsing, and a bare JSON string is valid JSON but not the object needed.
  const std::vector<Case> cases = {
      {ran("", 1, long_error), "Hugepages telemetry unavailable", long_error.substr(0, 140)},
      {ran(reply("[never]", 0), 124, ""), "Hugepages telemetry unavailable", "unavailable"},
      {ran("", 0, "warning only"), "Hugepages telemetry unavailable", "warning only"},
      {ran(reply("[never]", 0) + "\nlogout"), "Hugepages telemetry unparseable", "logout"},
      {ran("\"just text\""), "Hugepages telemetry unparseable", "\"just text\""},
  };
  for (const auto& c : cases) {
    const CheckResult r = hugepages_config_result(c.run);
    EXPECT_EQ(r.status, "SKIP");
    EXPECT_EQ(r.summary, c.summary);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.details, Json::object());
  }
}

TEST(HugepagesConfig, RealSysfs) {
  LocalNode node;
  const CheckResult r = check_hugepages_config(kLocal, node.config);
  // Stops the test here on a SKIP, because the lines below read details that a skipped result does
  // not have.
  ASSERT_NE(r.status, "SKIP") << r.summary << " " << r.value;
  // Stays empty on a kernel without the mode file, and the expectations further down then ask for
  // PASS and a value starting with "thp= ".
  std::string mode;
  if (std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled")) {
    const std::string raw = r.details["thp_raw"].get<std::string>();
    EXPECT_THAT(raw, testing::HasSubstr("["));
    mode = r.details["metrics"]["thp_effective"].get<std::string>();
    EXPECT_THAT(raw, testing::HasSubstr("[" + mode + "]"));
  }
  EXPECT_EQ(r.status, mode == "never" ? "WARN" : "PASS");
  // The total is required, so this expects a kernel that reports a hugepage total. The mode goes
  // into the pattern unescaped, which works for plain words.
  EXPECT_THAT(r.value, testing::MatchesRegex("thp=" + mode + " hugepages_total=[0-9]+"));
  for (const auto& [pool, counts] : r.details["hugepages"].items()) {
    EXPECT_THAT(pool, testing::StartsWith("hugepages-"));
    EXPECT_TRUE(counts["nr"].is_number_integer());
    EXPECT_TRUE(counts["free"].is_number_integer());
  }
}

TEST(HugepagesConfig, PayloadOnAFixtureTree) {
  TempDir root;
  root.write("sys/kernel/mm/transparent_hugepage/enabled", "always madvise [never]\n");
  root.write("sys/kernel/mm/hugepages/hugepages-2048kB/nr_hugepages", "64\n");
  root.write("sys/kernel/mm/hugepages/hugepages-2048kB/free_hugepages", "60\n");
  // One unreadable count drops the whole pool, although its free count of 0 is readable. That is
  // why the details below list the 2048kB pool alone.
  root.write("sys/kernel/mm/hugepages/hugepages-1048576kB/nr_hugepages", "broken\n");
  root.write("sys/kernel/mm/hugepages/hugepages-1048576kB/free_hugepages", "0\n");
  root.write("proc/meminfo", "MemTotal:       1000 kB\nHugePages_Total:      64\nHugePages_Free:       60\n");
  LocalNode node;
  node.redirect_kernel_files(root.path());
  const CheckResult r = check_hugepages_config(kLocal, node.config);
  EXPECT_EQ(r.status, "WARN");
  EXPECT_EQ(r.value, "thp=never hugepages_total=64");
  EXPECT_EQ(r.details["hugepages"].dump(), R"({"hugepages-2048kB":{"nr":64,"free":60}})");

  // No mode file and no pool line: an empty mode that passes.
  TempDir bare;
  bare.write("proc/meminfo", "MemTotal:       1000 kB\n");
  // Replaces the first redirect on the same node. A separate root is used so that none of the
  // earlier files can be found.
  node.redirect_kernel_files(bare.path());
  const CheckResult empty = check_hugepages_config(kLocal, node.config);
  EXPECT_EQ(empty.status, "PASS");
  EXPECT_EQ(empty.value, "thp=");
  EXPECT_EQ(empty.details["hugepages"], Json::object());
}

}  // namespace
}  // namespace corvane::qualification::host::test::hugepages_config_test
