/*
 * Tests how memory error counters become a verdict, first from made-up command results and then by
 * running the embedded Python payload on fixture trees. The payload reports one entry per
 * controller, and host_ecc_errors_result adds the counts up and picks the status. A reply that
 * cannot be used gives SKIP, with the best available piece of output as the value. The payload
 * tests rely on LocalNode putting a python3 first on the path that moves the kernel paths below a
 * temporary root.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/text.hpp"
#include "embedded/corvane_qualification_host.hpp"
#include "qualification/host/host_checks.hpp"
#include "qualification/host/host_fixture.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::qualification::host::test::host_ecc_errors_test {
namespace {

using common::Json;
using testing_support::TempDir;

// Stands in for a finished shell command. The braces fill CommandResult by position, so the order
// of arguments, exit code, stdout and stderr must follow the struct. The argument list is a filler
// that no test here compares.
CommandResult ran(std::string out, std::int64_t rc = 0, std::string err = "") {
  return {{"bash", "-lc", "x"}, rc, std::move(out), std::move(err)};
}

std::string controllers(const Json& list) { return Json{{"status", "ok"}, {"controllers", list}}.dump(); }

TEST(HostEccErrors, TotalsDecideFailThenWarnThenPass) {
  struct Case {
    Json list;
    std::string status;
    std::string summary;
    std::string value;
  };
  // Correctable errors are summed over the controllers and may reach 100: a single 100 passes,
  // while 60 + 41 = 101 warns. One uncorrectable error is enough to fail and is judged first, so
  // 5000 correctable with 1 uncorrectable reports the uncorrectable one. The last row shows that a
  // count sent as the text "7" is still added as 7.
  const std::vector<Case> cases = {
      {Json::array({{{"name", "mc0"}, {"ce", 100}, {"ue", 0}}}), "PASS", "No host memory ECC errors reported",
       "controllers=1 ce=100 ue=0"},
      {Json::array({{{"name", "mc0"}, {"ce", 60}, {"ue", 0}}, {{"name", "mc1"}, {"ce", 41}, {"ue", nullptr}}}), "WARN",
       "Elevated correctable host memory ECC errors (101)", "controllers=2 ce=101 ue=0"},
      {Json::array({{{"name", "mc0"}, {"ce", 5000}, {"ue", 1}}}), "FAIL",
       "Uncorrectable host memory ECC errors present (1)", "controllers=1 ce=5000 ue=1"},
      {Json::array({{{"name", "mc0"}, {"ce", 0}, {"ue", 1}}, {{"name", "mc1"}, {"ce", 0}, {"ue", 2}}}), "FAIL",
       "Uncorrectable host memory ECC errors present (3)", "controllers=2 ce=0 ue=3"},
      // Unreadable counters count as 0 and the controller still counts.
      {Json::array({{{"name", "mc0"}, {"ce", nullptr}, {"ue", nullptr}}, {{"name", "mc1"}, {"ce", 3}, {"ue", 0}}}),
       "PASS", "No host memory ECC errors reported", "controllers=2 ce=3 ue=0"},
      {Json::array({{{"name", "mc0"}}, {{"name", "mc1"}, {"ce", "7"}, {"ue", 0.0}}}), "PASS",
       "No host memory ECC errors reported", "controllers=2 ce=7 ue=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list.dump());
    // The line before the reply imitates a login banner and must be ignored. Text after the reply
    // is treated differently, as the long_line row in SkipRows shows.
    const CheckResult r = host_ecc_errors_result(ran("banner line\n" + controllers(c.list) + "\n"));
    EXPECT_EQ(r.name, "host_ecc_errors");
    EXPECT_EQ(r.stage, "system");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.summary, c.summary);
    EXPECT_EQ(r.value, c.value);
  }
  // Picks the row with null counters by position, so a row inserted above it would change what is
  // compared here. The text comparison also fixes the key order, with the controller count last.
  const CheckResult r = host_ecc_errors_result(ran(controllers(cases[4].list)));
  EXPECT_EQ(r.details.dump(), R"({"metrics":{"host_ecc_ce_total":3,"host_ecc_ue_total":0,"host_ecc_controllers":2}})");
}

TEST(HostEccErrors, SkipRows) {
  const std::string long_error(500, 'e');
  const std::string long_line = "sh: " + std::string(300, 'x');
  struct Case {
    CommandResult run;
    std::string summary;
    std::string value;
  };
  // A non-zero exit code outweighs the reply: a well-formed "ok" with exit code 1 is still
  // unavailable. Once a reply is understood the value stays empty, otherwise it carries evidence,
  // namely stderr or the last line of output, cut to 140 characters. One bad controller entry,
  // such as a count of "many", makes the whole reply unparseable instead of counting as 0.
  const std::vector<Case> cases = {
      {ran("", 127, "bash: line 1: python3: command not found"), "Host ECC telemetry unavailable",
       "bash: line 1: python3: command not found"},
      {ran("", 1, long_error), "Host ECC telemetry unavailable", long_error.substr(0, 140)},
      {ran(R"({"status": "skip", "summary": "EDAC sysfs not present"})", 0, ""), "EDAC sysfs not present", ""},
      {ran("   ", 0, ""), "Host ECC telemetry unavailable", "unavailable"},
      {ran(R"({"status": "ok", "controllers": []})", 1, ""), "Host ECC telemetry unavailable", "unavailable"},
      {ran(controllers(Json::array({{{"name", "mc0"}, {"ce", 1}}})) + "\n" + long_line),
       "Host ECC telemetry unparseable", long_line.substr(0, 140)},
      {ran(R"([1, 2])"), "Host ECC telemetry unparseable", "[1, 2]"},
      {ran(controllers(Json::array({"mc0"}))), "Host ECC telemetry unparseable", controllers(Json::array({"mc0"}))},
      {ran(controllers(Json::array({{{"name", "mc0"}, {"ce", "many"}}}))), "Host ECC telemetry unparseable",
       controllers(Json::array({{{"name", "mc0"}, {"ce", "many"}}}))},
      {ran(R"({"status": "skip"})"), "EDAC unavailable", ""},
      {ran(R"({"status": "ok", "controllers": []})"), "No EDAC memory controllers exposed", ""},
      {ran(R"({"status": "ok"})"), "No EDAC memory controllers exposed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run.stdout_text + " / " + c.run.stderr_text);
    const CheckResult r = host_ecc_errors_result(c.run);
    EXPECT_EQ(r.status, "SKIP");
    EXPECT_EQ(r.summary, c.summary);
    EXPECT_EQ(r.value, c.value);
    EXPECT_EQ(r.details, Json::object());
  }
}

TEST(HostEccErrors, CommandIsAHereDocumentAfterALineBreak) {
  const std::string command = host_ecc_command();
  // The quotes around PY stop the shell from expanding dollar signs and backticks inside the
  // Python source.
  EXPECT_THAT(command, testing::StartsWith("\npython3 - <<'PY'\n"));
  // The closing word must stand alone on its line to end the here-document, so nothing may be
  // appended to it.
  EXPECT_THAT(command, testing::EndsWith("\nPY"));
}

TEST(HostEccErrors, ThisMachineHasNoEdacAndSkips) {
  // With real controllers present the status would depend on this machine's counters, so the fixed
  // expectations below could not hold.
  if (std::filesystem::exists("/sys/devices/system/edac/mc")) GTEST_SKIP() << "this machine exposes EDAC";
  LocalNode node;
  const CheckResult r = check_host_ecc_errors(kLocal, node.config);
  EXPECT_EQ(r.status, "SKIP");
  EXPECT_EQ(r.summary, "EDAC sysfs not present");
  EXPECT_EQ(r.value, "");
}

// An EDAC tree below a fixture root; each controller gets the files given (absent when nullopt).
void add_controller(const TempDir& root, const std::string& name, std::optional<std::string> ce,
                    std::optional<std::string> ue) {
  // size_mb is written in each case, so the controller's directory exists even when both counters
  // are left out.
  const std::string dir = "sys/devices/system/edac/mc/" + name + "/";
  root.write(dir + "size_mb", "16384\n");
  if (ce) root.write(dir + "ce_count", *ce);
  if (ue) root.write(dir + "ue_count", *ue);
}

TEST(HostEccErrors, PayloadReadsControllerTrees) {
  struct Case {
    std::vector<std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>> controllers;
    std::string status;
    std::string value;
  };
  // The same 100 and 101 boundary as above, now read from files. Counters are accepted with or
  // without a trailing newline, and text such as "garbage" or a missing file adds 0 while the
  // controller still counts.
  const std::vector<Case> cases = {
      {{{"mc0", "60\n", "0\n"}, {"mc1", "40\n", "0\n"}}, "PASS", "controllers=2 ce=100 ue=0"},
      {{{"mc0", "60\n", "0\n"}, {"mc1", "41\n", "0\n"}}, "WARN", "controllers=2 ce=101 ue=0"},
      {{{"mc0", "0", "1"}}, "FAIL", "controllers=1 ce=0 ue=1"},
      {{{"mc0", "garbage", std::nullopt}, {"mc1", "3", "0"}}, "PASS", "controllers=2 ce=3 ue=0"},
      {{}, "SKIP", ""},
  };
  for (const auto& c : cases) {
    TempDir root;
    // It also creates the mc directory itself, so the row without controllers reaches "No EDAC
    // memory controllers exposed" and not the "EDAC sysfs not present" answer.
    root.write("sys/devices/system/edac/mc/power/control", "auto\n");  // not a controller
    for (const auto& [name, ce, ue] : c.controllers) add_controller(root, name, ce, ue);
    LocalNode node;
    // Must come before the check, since it swaps the node's python3. The swap rewrites paths that
    // directly follow a double quote, so a payload path written in single quotes would still read
    // the real system.
    node.redirect_kernel_files(root.path());
    const CheckResult r = check_host_ecc_errors(kLocal, node.config);
    SCOPED_TRACE(c.value);
    EXPECT_EQ(r.status, c.status) << r.summary << " " << r.value;
    EXPECT_EQ(r.value, c.value);
    if (c.controllers.empty()) {
      EXPECT_EQ(r.summary, "No EDAC memory controllers exposed");
    }
  }
}

TEST(HostEccErrors, PayloadListsControllersInTextOrder) {
  TempDir root;
  // Created out of order on purpose. Names compare as text, so mc10 sorts between mc1 and mc2.
  for (const std::string name : {"mc2", "mc10", "mc1"}) add_controller(root, name, "1", std::nullopt);
  LocalNode node;
  node.redirect_kernel_files(root.path());
  // Feeds the payload to python3 on stdin without the surrounding shell command, so the raw reply
  // can be compared, including the null for the missing ue_count.
  const auto run = testing_support::run_capture({"python3"}, {.input = std::string(embedded::host_ecc_errors_py)});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(common::strip(run.out), R"({"status": "ok", "controllers": [{"name": "mc1", "ce": 1, "ue": null}, )"
                                    R"({"name": "mc10", "ce": 1, "ue": null}, {"name": "mc2", "ce": 1, "ue": null}]})");
}

}  // namespace
}  // namespace corvane::qualification::host::test::host_ecc_errors_test
