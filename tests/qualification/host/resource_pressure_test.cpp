// The resource pressure check: its payload against pressure files written by the test, the
// judgement through a fake python3 answering fixed JSON, and the real /proc/pressure of this host.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "embedded/corvane_qualification_host.hpp"
#include "qualification/host/host_checks.hpp"
#include "qualification/host/host_fixture.hpp"
#include "support/process.hpp"

namespace corvane::qualification::host::test::resource_pressure_test {
namespace {

using common::Json;

// Runs the payload with /proc/pressure replaced by `dir`.
Json run_payload_on(const std::filesystem::path& dir) {
  // The literal is replaced together with its quotes, so the directory becomes the Python string
  // itself; its path must not contain a double quote or a backslash.
  const std::string script =
      common::replace_all(embedded::resource_pressure_probe_py, "\"/proc/pressure\"", "\"" + dir.string() + "\"");
  // If the payload stopped spelling the path this way, the replacement would change nothing and
  // the test would read the host's own pressure files.
  EXPECT_NE(script, std::string(embedded::resource_pressure_probe_py));
  // The absolute path runs the system's python3 whatever PATH holds.
  const auto run = testing_support::run_capture({"/usr/bin/python3", "-c", script}, {});
  // An ASSERT macro cannot be used in a function that returns a value, so a failed run carries on
  // to the parse below, which throws if there is no JSON.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return Json::parse(common::strip(run.out));
}

TEST(ResourcePressure, PayloadReadsThePressureFiles) {
  testing_support::TempDir dir;
  // avg10=abc is no number, so that one field is dropped and the other three of the line are kept.
  dir.write("cpu",
            "some avg10=abc avg60=1.50 avg300=0.75 total=123456\n"
            "full avg10=0.00 avg60=0.00 avg300=0.00 total=0\n");
  // A word without an equals sign, a blank line and the "bogus" line leave no trace in the output.
  // Of the two "full" lines the later one wins, giving avg10 1.25 and total 5.
  dir.write("memory",
            "some avg10=0.25 avg60=0.10 avg300=0.05 total=999 junk\n"
            "\n"
            "bogus nofield x=y\n"
            "full avg10=0.10 avg60=0.00 avg300=0.00 total=4\n"
            "full avg10=1.25 avg60=0.00 avg300=0.00 total=5\n");
  // No io file at all.
  const Json out = run_payload_on(dir.path());
  // There is no "io" key at all, because an absent file is left out and not reported as zeros.
  const Json expected = Json::parse(R"({"pressure": {
      "cpu": {"full": {"avg10": 0.0, "avg300": 0.0, "avg60": 0.0, "total": 0.0},
              "some": {"avg300": 0.75, "avg60": 1.5, "total": 123456.0}},
      "memory": {"full": {"avg10": 1.25, "avg300": 0.0, "avg60": 0.0, "total": 5.0},
                 "some": {"avg10": 0.25, "avg300": 0.05, "avg60": 0.1, "total": 999.0}}}})");
  EXPECT_EQ(out, expected);
  // Even an absent directory is a successful run with an empty map; run_payload_on expects exit
  // code 0 here as well.
  EXPECT_EQ(run_payload_on(dir.path() / "absent"), Json::parse(R"({"pressure": {}})"));
}

// Only avg10 is filled in, as it is the window that gets graded. The full figure for cpu is fixed
// at 99 so that each row built here also shows that it has no influence on the status.
std::string pressure_json(double cpu_some, double mem_some, double mem_full, double io_some, double io_full) {
  const Json j = {{"pressure",
                   {{"cpu", {{"some", {{"avg10", cpu_some}}}, {"full", {{"avg10", 99.0}}}}},
                    {"memory", {{"some", {{"avg10", mem_some}}}, {"full", {{"avg10", mem_full}}}}},
                    {"io", {{"some", {{"avg10", io_some}}}, {"full", {{"avg10", io_full}}}}}}}};
  return j.dump();
}

// Full pressure on memory or I/O fails from 1.00 upwards. Some pressure warns from 20 for the CPU
// and from 5 for memory or I/O, and a failure outranks a warning.
TEST(ResourcePressure, ThresholdsAndValue) {
  const std::string fail = "Sustained full memory or I/O stall detected";
  const std::string warn = "Short-window CPU, memory, or I/O pressure is elevated";
  const std::string pass = "CPU, memory, and I/O pressure are nominal";
  struct Row {
    std::string name, answer, status, summary, value;
  };
  // The limits are inclusive: 20.00 warns and 19.99 passes, 1.0 fails and 0.99 passes. CPU at 50
  // together with I/O full at 1.5 is a FAIL. The value shows the three "some" figures only, so the
  // first row fails while printing zeros. An absent figure counts as 0, and NaN passes because
  // each ordered comparison with it is false.
  const std::vector<Row> rows = {
      {"memory full 1.00", pressure_json(0, 0, 1.0, 0, 0), "FAIL", fail,
       "cpu_some10=0.00% mem_some10=0.00% io_some10=0.00%"},
      {"memory full 0.99", pressure_json(0, 0, 0.99, 0, 0), "PASS", pass,
       "cpu_some10=0.00% mem_some10=0.00% io_some10=0.00%"},
      {"cpu some 20.00", pressure_json(20.0, 0, 0, 0, 0), "WARN", warn,
       "cpu_some10=20.00% mem_some10=0.00% io_some10=0.00%"},
      {"cpu some 19.99", pressure_json(19.99, 0, 0, 0, 0), "PASS", pass,
       "cpu_some10=19.99% mem_some10=0.00% io_some10=0.00%"},
      {"io full before cpu", pressure_json(50.0, 0, 0, 0, 1.5), "FAIL", fail,
       "cpu_some10=50.00% mem_some10=0.00% io_some10=0.00%"},
      {"memory some 5", pressure_json(1.5, 5.0, 0, 0.25, 0), "WARN", warn,
       "cpu_some10=1.50% mem_some10=5.00% io_some10=0.25%"},
      {"io some 5", pressure_json(0, 0, 0, 5.0, 0.5), "WARN", warn,
       "cpu_some10=0.00% mem_some10=0.00% io_some10=5.00%"},
      {"cpu file only", R"({"pressure": {"cpu": {"some": {"avg10": 1.5, "avg60": 2.0}, "full": {"avg10": 80.0}}}})",
       "PASS", pass, "cpu_some10=1.50% mem_some10=0.00% io_some10=0.00%"},
      {"cpu some without avg10", R"({"pressure": {"cpu": {"some": {"avg60": 30.0}}}})", "PASS", pass,
       "cpu_some10=0.00% mem_some10=0.00% io_some10=0.00%"},
      {"NaN trips nothing", R"({"pressure": {"memory": {"full": {"avg10": NaN}}}})", "PASS", pass,
       "cpu_some10=0.00% mem_some10=0.00% io_some10=0.00%"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeTools tools;
    // The check has to pick the JSON line out of other output, so a line of noise goes first.
    tools.add_canned("python3", {.out = "noise before the answer\n" + row.answer});
    auto env = tools.activate();
    const CheckResult result = check_resource_pressure("localhost", kNoConfig);
    EXPECT_EQ(result.name, "resource_pressure");
    EXPECT_EQ(result.stage, "system");
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.summary, row.summary);
    EXPECT_EQ(result.value, row.value);
    const Json& metrics = result.details.at("metrics");
    // All five metrics are present in every row, including those whose answer mentions nothing but
    // the CPU.
    EXPECT_EQ(metrics.size(), 5u);
    for (const char* key : {"psi_cpu_some_avg10", "psi_memory_some_avg10", "psi_memory_full_avg10", "psi_io_some_avg10",
                            "psi_io_full_avg10"}) {
      EXPECT_TRUE(metrics.contains(key)) << key;
    }
  }
}

// Each of these ends in the same SKIP summary, so only the value tells the operator what went
// wrong.
TEST(ResourcePressure, NoTelemetryIsSkipped) {
  struct Row {
    std::string name, out, err;
    int rc;
    std::string value;
  };
  // "missing" means that the answer held no pressure data, "unreadable" that the data had the
  // wrong shape or type. Otherwise the value is the last line of what was printed: the traceback
  // gives "PermissionError: denied", and "hello" followed by "world" gives "world". With no text
  // at all, a fixed phrase is used.
  const std::vector<Row> rows = {
      {"empty map", R"({"pressure": {}})", "", 0, "missing"},
      {"no pressure key", R"({"other": 1})", "", 0, "missing"},
      {"pressure of the wrong shape", R"({"pressure": [1, 2]})", "", 0, "unreadable"},
      {"figure that is no number", R"({"pressure": {"io": {"full": {"avg10": "high"}}}})", "", 0, "unreadable"},
      {"payload failed", "", "Traceback (most recent call last):\nPermissionError: denied", 1,
       "PermissionError: denied"},
      {"no JSON line", "hello\nworld", "", 0, "world"},
      {"failed silently", "", "", 1, "python execution failed"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeTools tools;
    tools.add_canned("python3", {.out = row.out, .err = row.err, .exit_code = row.rc});
    auto env = tools.activate();
    const CheckResult result = check_resource_pressure("localhost", kNoConfig);
    EXPECT_EQ(result.status, "SKIP");
    EXPECT_EQ(result.summary, "Pressure stall telemetry unavailable");
    EXPECT_EQ(result.value, row.value);
    EXPECT_TRUE(result.details.empty());
  }
}

// No fake is added, so the payload runs under the host's python3 and reads the real files.
TEST(ResourcePressure, RealPressureFilesOfThisHost) {
  FakeTools tools;
  auto env = tools.activate();
  const CheckResult result = check_resource_pressure("localhost", kNoConfig);
  // All three files must be absent for a skip. With just one of them there is something to grade,
  // and the others count as 0.
  if (!std::filesystem::exists("/proc/pressure/cpu") && !std::filesystem::exists("/proc/pressure/memory") &&
      !std::filesystem::exists("/proc/pressure/io")) {
    EXPECT_EQ(result.status, "SKIP");
    EXPECT_EQ(result.value, "missing");
    return;
  }
  // Any grade is accepted because the load on the host is not under the test's control; only the
  // form of the value and the number of metrics are fixed.
  EXPECT_TRUE(result.status == "PASS" || result.status == "WARN" || result.status == "FAIL") << result.summary;
  EXPECT_EQ(result.value.rfind("cpu_some10=", 0), 0u) << result.value;
  EXPECT_EQ(result.details.at("metrics").size(), 5u);
}

}  // namespace
}  // namespace corvane::qualification::host::test::resource_pressure_test
