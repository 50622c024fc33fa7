// The GPU family's pure judgements on chosen answers: the answers the tools give, and what each
// judgement makes of them, without running anything.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testing/gpu/gpu_fixture.hpp"
#include "testing/node_exec.hpp"

namespace corvane::qualification::gpu::test {
namespace {

using common::Json;

// Stands for a finished tool run. Exit code 0 and an empty error text are the defaults, so a row
// states only what its judgement should react to.
CommandResult ran(std::string out, int rc = 0, std::string err = "") {
  return CommandResult{.command = {}, .returncode = rc, .stdout_text = std::move(out), .stderr_text = std::move(err)};
}

// The result is computed while the table is built, so every judgement has already run when
// expect_rows() starts comparing.
struct Row {
  std::string name;
  CheckResult result;
  std::string status, summary, value;
};

// Non-fatal expectations let the remaining rows run after a mismatch, and the trace names the row
// that failed.
void expect_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.result.status, row.status);
    EXPECT_EQ(row.result.summary, row.summary);
    EXPECT_EQ(row.result.value, row.value);
  }
}

TEST(GpuJudgements, SmiAnswers) {
  // The uncorrectable-error threshold of 0 means that the single error in the ecc row is already
  // enough to fail.
  const Json settings{{"cluster", {{"expected_gpu_count", 8}}},
                      {"test", {{"quick", {{"ecc_dbe_threshold", 0}}}, {"full", Json::object()}}}};
  const environment::ConfigView eight(settings);
  // Values are gathered over all rows of an answer: the nvlink counters 12 and 3 give errors=15,
  // and the ecc row adds corrected 0 + 2 and uncorrectable 1 + 0. An exit code of 0 is not enough
  // for a verdict, since the driver error has one and still ends as SKIP with its text kept in the
  // value. For the ecc counters, a volatile count fails, while an aggregate count with no volatile
  // one only warns.
  expect_rows({
      {"power: idle clocks", power_clock_health_result(ran("0, 71.20, 700.00, 345, 1980, 0x0000000000000001\n")),
       "PASS", "Idle clocks and power rails look healthy",
       "gpu0 345/1980MHz power=71.20/700.00W throttle=0x0000000000000001"},
      {"power: hardware slowdown", power_clock_health_result(ran("0, 701.0, 700.00, 990, 1980, 0x0000000000000008\n")),
       "WARN", "Hardware thermal/power throttle active",
       "gpu0 990/1980MHz power=701.0/700.00W throttle=0x0000000000000008"},
      {"power: driver error with exit 0",
       power_clock_health_result(ran("NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.")),
       "SKIP", "Power and clock telemetry unavailable",
       "unreadable output: NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver."},
      {"nvlink: one link idle",
       nvlink_status_result(ran("GPU 0: H100\n\t Link 0: 26.562 GB/s\n\t Link 1: <inactive>\n"), eight), "FAIL",
       "One or more NVLink links are inactive", "active_links=1"},
      {"nvlink: failed query", nvlink_status_result(ran("", 3), eight), "SKIP", "NVLink status unavailable", ""},
      {"nvlink errors: clean",
       nvlink_errors_result(ran("GPU 0: H100\n\t Link 0: Replay Errors: 0\n\t Link 0: CRC Errors: 0\n")), "PASS",
       "NVLink error counters are clean", "errors=0"},
      {"nvlink errors: counted",
       nvlink_errors_result(ran("GPU 0: H100\n\t Link 3: Replay Errors: 12\n\t Link 3: CRC Errors: 3\n")), "WARN",
       "NVLink error counters are non-zero", "errors=15"},
      {"ecc: an uncorrectable error", ecc_health_result(ran("0, 0, 1, 0, 0, 0\n1, 2, 0, 0, 0, 0\n"), eight), "FAIL",
       "Detected uncorrectable ECC errors", "corrected=2 uncorrectable=1 retired=0"},
      {"ecc: no rows", ecc_health_result(ran("[N/A]\n"), eight), "SKIP", "ECC telemetry unavailable", "no rows"},
      {"ecc counters: volatile uncorrectable", gpu_ecc_counters_result(ran("0, 0, 2, 5, 2\n1, 0, 0, 0, 0\n")), "FAIL",
       "Uncorrectable GPU ECC errors detected (2 volatile)", "ce_vol=0 ue_vol=2 ue_agg=2"},
      {"ecc counters: history only", gpu_ecc_counters_result(ran("0, 0, 0, 0, 4\n")), "WARN",
       "Historical uncorrectable GPU ECC errors present (4 aggregate)", "ce_vol=0 ue_vol=0 ue_agg=4"},
      {"ecc counters: not supported", gpu_ecc_counters_result(ran("0, [N/A], [N/A], [N/A], [N/A]\n")), "SKIP",
       "GPU ECC counters not exposed on this GPU", "not supported"},
  });
}

// These judgements take an inventory that is already gathered, so no tool output is parsed here.
TEST(GpuJudgements, InventoryAnswers) {
  // The second GPU has no driver version and is the hotter one. The driver row must therefore find
  // its version on the first GPU, and the temperature row must take 91.0 from the second. Their
  // mean, 64.5, would pass both limits.
  const NodeInventory two{
      .gpus = {Json{{"name", "NVIDIA H100 80GB HBM3"}, {"driver_version", "550.54.15"}, {"temperature_c", 38.0}},
               Json{{"name", "NVIDIA H100 80GB HBM3"}, {"temperature_c", 91.0}}}};
  // An empty inventory is judged by context: it passes when no GPUs are expected, while the driver
  // and temperature rows become SKIP because there is nothing to read.
  const NodeInventory none{};
  const Json settings{{"test", {{"quick", {{"idle_temp_fail", 90}, {"idle_temp_warn", 80}}}}}};
  const Json empty = Json::object();
  const environment::ConfigView limits(settings);
  expect_rows({
      {"visibility: two of eight", gpu_visibility_result(two, 8), "FAIL", "GPU inventory below expected count", "2/8"},
      {"visibility: two of two", gpu_visibility_result(two, 2), "PASS", "GPU inventory matches expectation", "2/2"},
      {"visibility: none expected", gpu_visibility_result(none, 0), "PASS", "No GPUs expected on this host", "0/0"},
      {"driver", driver_version_result(two), "PASS", "Driver detected", "550.54.15"},
      {"driver: no GPUs", driver_version_result(none), "SKIP", "nvidia-smi unavailable or no GPUs detected", ""},
      {"temperature: the hottest decides", idle_temperature_result(two, limits), "FAIL",
       "Idle GPU temperature above fail threshold", "91.0C"},
      // No reading: the thresholds are not even read.
      {"temperature: no GPUs", idle_temperature_result(none, environment::ConfigView(empty)), "SKIP",
       "No GPU temperature source available", ""},
  });
}

}  // namespace
}  // namespace corvane::qualification::gpu::test
