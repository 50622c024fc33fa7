// Power and clock health, NVLink status and NVLink error counters through a fake nvidia-smi.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "environment/config.hpp"
#include "profiles/gpu_profiles.hpp"
#include "qualification/gpu/gpu_fixture.hpp"

namespace corvane::qualification::gpu::test::power_nvlink_checks_test {
namespace {

using common::Json;

// Runs the checks against an nvidia-smi whose answers each test sets by query: "power", "nvlink_s"
// for the status and "nvlink_e" for the error counters. The member order matters, since the fake
// is built on the tools and the environment is activated last, once both exist; destruction runs
// the other way round and restores the environment first.
class SmiChecksTest : public testing::Test {
 protected:
  FakeTools tools;
  SmiFake smi{tools};
  testing_support::ScopedEnv env = tools.activate();
};

// One canned answer, as output, error text and exit status, with the outcome it should lead to.
// The power and the error counter tables share it; the link status table needs more columns and
// has its own type.
struct Row {
  std::string name;
  std::string out;
  std::string err;
  int rc;
  std::string status, summary, value;
};

// ---- Power and clocks ------------------------------------------------------------------------

TEST_F(SmiChecksTest, PowerAndClockOutcomes) {
  const std::string idle = "0x0000000000000001";
  std::string h100_idle;
  // Eight healthy lines, one per GPU, as the base case; the variants below change the clock or the
  // throttle mask of chosen GPUs and leave the rest idle.
  for (int i = 0; i < 8; ++i) h100_idle += h100_power_line(i, "210", idle);
  std::string h100_hot;  // GPU 5 in hardware thermal slowdown
  for (int i = 0; i < 8; ++i) h100_hot += h100_power_line(i, "210", i == 5 ? "0x0000000000000040" : idle);
  std::string h100_braked;  // the hardware power brake on GPUs 3, 4 and 7
  for (int i = 0; i < 8; ++i) {
    // Three braked GPUs are one more than the value describes in full, which brings out the "also
    // throttled" ending.
    const bool braked = i == 3 || i == 4 || i == 7;
    h100_braked += h100_power_line(i, braked ? "1980" : "210", braked ? "0x0000000000000080" : idle);
  }
  // A low clock under a software cap is expected to pass: the judgement goes by the throttle mask,
  // not by how far 345 lies below 1980.
  std::string h100_capped;  // software power cap alone, clocks pulled down hard
  for (int i = 0; i < 8; ++i) h100_capped += h100_power_line(i, "345", "0x0000000000000004");
  // A healthy host with eight GPUs is described by its first two only, so this text is the whole
  // value for the idle case.
  const std::string two_idle = "gpu0 210/1980MHz power=68.35/700.00W throttle=" + idle +
                               "; gpu1 210/1980MHz power=68.35/700.00W throttle=" + idle;
  const std::string healthy = "Idle clocks and power rails look healthy";
  const std::string throttled = "Hardware thermal/power throttle active";
  const std::string unavailable = "Power and clock telemetry unavailable";
  // As error text with a failing exit status, this message must reach the value in full and
  // unchanged, so the operator sees the tool's own words.
  const std::string driver_error =
      "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver. Make sure that the latest "
      "NVIDIA driver is installed and running.";

  // Among the masks here, 0x8, 0x40 and 0x80 warn, while 0x0, 0x1 and 0x4 do not. 0x9 is 0x8 plus
  // 0x1, so the idle bit must not hide the hardware one, and a reason given in words warns as
  // well. Clocks round half to even, 1410.5 to 1410 and 1411.5 to 1412. An unreadable clock shows
  // as 0, whereas unreadable power is repeated as printed.
  const std::vector<Row> rows = {
      {"h100 idle", h100_idle, "", 0, "PASS", healthy, two_idle},
      // The finding names the GPU it is about, not the first two.
      {"thermal slowdown on gpu5", h100_hot, "", 0, "WARN", throttled,
       "gpu5 210/1980MHz power=68.35/700.00W throttle=0x0000000000000040"},
      {"three GPUs braked", h100_braked, "", 0, "WARN", throttled,
       "gpu3 1980/1980MHz power=68.35/700.00W throttle=0x0000000000000080; "
       "gpu4 1980/1980MHz power=68.35/700.00W throttle=0x0000000000000080; also throttled: gpu7"},
      {"power brake", h100_power_line(0, "1980", "0x0000000000000080"), "", 0, "WARN", throttled,
       "gpu0 1980/1980MHz power=68.35/700.00W throttle=0x0000000000000080"},
      {"hw slowdown with idle bit", h100_power_line(0, "210", "0x0000000000000009"), "", 0, "WARN", throttled,
       "gpu0 210/1980MHz power=68.35/700.00W throttle=0x0000000000000009"},
      {"sw power cap only", h100_capped, "", 0, "PASS", healthy,
       "gpu0 345/1980MHz power=68.35/700.00W throttle=0x0000000000000004; "
       "gpu1 345/1980MHz power=68.35/700.00W throttle=0x0000000000000004"},
      {"a100 at full clock", "0, 61.27, 400.00, 1410, 1410, 0x0000000000000000\n", "", 0, "PASS", healthy,
       "gpu0 1410/1410MHz power=61.27/400.00W throttle=0x0000000000000000"},
      {"unreadable clocks and power",
       "0, [N/A], [N/A], [N/A], 1980, 0x0000000000000001\n"
       "1, 70.10, 700.00, 210, [N/A], Not Active\n",
       "", 0, "PASS", healthy,
       "gpu0 0/1980MHz power=[N/A]/[N/A]W throttle=0x0000000000000001; "
       "gpu1 210/0MHz power=70.10/700.00W throttle=Not Active"},
      {"fractional clocks round half to even",
       "0, 68.35, 700.00, 1410.5, 1979.6, 0x1\n"
       "1, 68.35, 700.00, 1411.5, 1980.4, 0x1\n",
       "", 0, "PASS", healthy,
       "gpu0 1410/1980MHz power=68.35/700.00W throttle=0x1; gpu1 1412/1980MHz power=68.35/700.00W throttle=0x1"},
      {"five-field line skipped", "0, 68.35, 700.00, 210, 1980\n1, 68.35, 700.00, 210, 1980, 0x1\n", "", 0, "PASS",
       healthy, "gpu1 210/1980MHz power=68.35/700.00W throttle=0x1"},
      // Output without one GPU row is no reading (a driver error printed with exit status 0).
      {"no six-field line", "No devices were found\n", "", 0, "SKIP", "Power and clock telemetry unavailable",
       "unreadable output: No devices were found"},
      {"garbage fields", "a,b,c,d,e,f\n", "", 0, "SKIP", "Power and clock telemetry unavailable",
       "unreadable output: a,b,c,d,e,f"},
      {"readable reason text", "0, 68.35, 700.00, 210, 1980, HW Thermal Slowdown\n", "", 0, "WARN", throttled,
       "gpu0 210/1980MHz power=68.35/700.00W throttle=HW Thermal Slowdown"},
      {"driver not loaded", "", driver_error, 9, "SKIP", unavailable, driver_error},
      {"failure with stdout only", "Unable to determine the device handle for GPU 0000:18:00.0: Unknown Error", "", 15,
       "SKIP", unavailable, "Unable to determine the device handle for GPU 0000:18:00.0: Unknown Error"},
      {"silent success", "", "", 0, "SKIP", unavailable, "unavailable"},
      {"silent failure", "", "", 1, "SKIP", unavailable, "unavailable"},
  };
  const Json config = base_config();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Replaces the answer for the power query before each call, so a row does not see the text or
    // exit status of the one before.
    smi.set("power", row.out, row.err, row.rc);
    const CheckResult r = check_power_clock_health("localhost", config);
    expect_outcome(r, "power_clock_health", "gpu", row.status, row.summary, row.value);
    // This check reports nothing beyond its value, even in the rows that warn.
    EXPECT_EQ(r.details, Json::object());
  }
}

// ---- NVLink status -----------------------------------------------------------------------------

TEST_F(SmiChecksTest, NvlinkStatusOutcomes) {
  std::string h100;
  // Eight GPUs with 18 links each give the 144 active links expected below.
  for (int g = 0; g < 8; ++g) h100 += nvlink_status_gpu(g, "NVIDIA H100 80GB HBM3", 18, "26.562");
  std::string a100_one_down;
  for (int g = 0; g < 8; ++g) a100_one_down += nvlink_status_gpu(g, "NVIDIA A100-SXM4-80GB", 12, "25");
  // Adds a ninth GPU with one link up and one down to 8 times 12 links: 96+1 gives
  // active_links=97. A single inactive link is enough to fail the check, however many others are
  // up.
  a100_one_down += "GPU 8: NVIDIA A100-SXM4-80GB (UUID: GPU-x)\n\t Link 0: 25 GB/s\n\t Link 1: <inactive>\n";

  // Adds the expected GPU count and the metrics to the usual columns, since both change what the
  // link check reports.
  struct NvRow {
    std::string name, out;
    int rc;
    Json expected_gpus;  // null: key left out
    std::string status, summary, value;
    // An empty object is a third case besides null and a speed: the details then do hold a metrics
    // key, with nothing in it, because links were counted but no speed was read.
    Json metrics;  // null: details stay empty
  };
  const std::string active = "NVLink links look active";
  const std::string inactive = "One or more NVLink links are inactive";
  const std::string single = "Single-GPU host does not expose meaningful NVLink fabric state";
  const std::string unavailable = "NVLink status unavailable";
  const Json none = Json::object();
  // The metric is the slowest speed seen, so 50 and 25 give 25.0. The unit may be in either case
  // and needs no space before it, but a bare "12" is no speed, which is why the spelling row
  // counts 3 links and not 4. An expected count of 1, or none, skips even with an inactive link,
  // while 2.7 is still judged as more than one GPU. A failing exit status discards the output,
  // however complete it looks.
  const std::vector<NvRow> rows = {
      // Every line that gives a speed is an active link; "<inactive>" lines are not.
      {"h100 all links up", h100, 0, 8, "PASS", active, "active_links=144", {{"nvlink_bandwidth_gbps", 26.562}}},
      {"a100 with an inactive link",
       a100_one_down,
       0,
       8,
       "FAIL",
       inactive,
       "active_links=97",
       {{"nvlink_bandwidth_gbps", 25.0}}},
      {"slowest of two speeds",
       "Link 0: 50 GB/s\nLink 1: 25 GB/s\n",
       0,
       8,
       "PASS",
       active,
       "active_links=2",
       {{"nvlink_bandwidth_gbps", 25.0}}},
      {"active lines counted, no speed", "GPU 0: X\n Link 0: Active\n Link 1: active\n Link 2: ACTIVE\n", 0, 8, "PASS",
       active, "active_links=3", none},
      {"speed spellings",
       "Link 0: 26.5gb/s\nLink 1: 30 Gb/S\nLink 2: 12\nLink 3: 40\tGB/s",
       0,
       8,
       "PASS",
       active,
       "active_links=3",
       {{"nvlink_bandwidth_gbps", 26.5}}},
      {"failed anywhere",
       "GPU 0: X\n Link 0: 25 GB/s\nNVLink query FAILED for link 1\n",
       0,
       8,
       "FAIL",
       inactive,
       "active_links=1",
       {{"nvlink_bandwidth_gbps", 25.0}}},
      {"single gpu with inactive links",
       "Link 0: <inactive>\nLink 1: 25 GB/s\n",
       0,
       1,
       "SKIP",
       single,
       "active_links=1",
       {{"nvlink_bandwidth_gbps", 25.0}}},
      {"expected count missing",
       h100,
       0,
       nullptr,
       "SKIP",
       single,
       "active_links=144",
       {{"nvlink_bandwidth_gbps", 26.562}}},
      {"expected count as real", h100, 0, 2.7, "PASS", active, "active_links=144", {{"nvlink_bandwidth_gbps", 26.562}}},
      {"two GPUs on a bridge, links 2-3 idle",
       "GPU 0: NVIDIA RTX A6000 (UUID: GPU-1)\n\t Link 0: 14.062 GB/s\n\t Link 1: 14.062 GB/s\n\t Link 2: <inactive>\n"
       "\t Link 3: <inactive>\nGPU 1: NVIDIA RTX A6000 (UUID: GPU-2)\n\t Link 0: 14.062 GB/s\n\t Link 1: 14.062 GB/s\n"
       "\t Link 2: <inactive>\n\t Link 3: <inactive>\n",
       0,
       2,
       "FAIL",
       inactive,
       "active_links=4",
       {{"nvlink_bandwidth_gbps", 14.062}}},
      {"empty output", "", 0, 8, "SKIP", unavailable, "", nullptr},
      {"failure with full output", h100, 3, 8, "SKIP", unavailable, "", nullptr},
      // A driver error printed with exit status 0 names no link: no report, not a pass.
      {"driver error, exit 0",
       "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver. Make sure that the latest "
       "NVIDIA driver is installed and running.\n",
       0, 8, "SKIP", unavailable, "", nullptr},
  };
  for (const NvRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Built anew for each row, because the missing-count case erases a key that later rows need.
    Json config = base_config();
    if (row.expected_gpus.is_null()) {
      config["cluster"].erase("expected_gpu_count");
    } else {
      config["cluster"]["expected_gpu_count"] = row.expected_gpus;
    }
    smi.set("nvlink_s", row.out, "", row.rc);
    const CheckResult r = check_nvlink_status("localhost", config);
    expect_outcome(r, "nvlink_status", "interconnect", row.status, row.summary, row.value);
    // Keeps "no details at all" apart from "details with empty metrics"; comparing the whole
    // object also catches extra keys.
    const Json expected_details = row.metrics.is_null() ? Json::object() : Json{{"metrics", row.metrics}};
    EXPECT_EQ(r.details, expected_details);
  }
}

// The profile is consulted before the node. A profile known to lack NVLink answers by itself,
// while an unknown one has to leave the question to nvidia-smi.
TEST_F(SmiChecksTest, NvlinkProfileDecidesWhetherToAsk) {
  // Both queries are given healthy answers, so a SKIP further down can only come from the profile
  // and not from a silent tool.
  smi.set("nvlink_s", nvlink_status_gpu(0, "NVIDIA H100 80GB HBM3", 18, "26.562"));
  smi.set("nvlink_e", nvlink_errors_gpu(0, "NVIDIA H100 80GB HBM3", 18));
  const std::string absent = "NVLink is not present on this GPU profile";
  Json config = base_config();

  // A given profile without NVLink: no command at all.
  const profiles::GPUProfile rtx = profiles::detect_gpu_profile("NVIDIA GeForce RTX 4090");
  // The timeout is written out, at its named constant, only because the profile is the parameter
  // after it.
  expect_outcome(check_nvlink_status("localhost", config, kNvlinkStatusTimeout, rtx), "nvlink_status", "interconnect",
                 "SKIP", absent, "RTX 4090");
  expect_outcome(check_nvlink_errors("localhost", config, kNvlinkErrorsTimeout, rtx), "nvlink_errors", "interconnect",
                 "SKIP", absent, "RTX 4090");
  // The SKIP alone would not prove that the node was left alone; the empty call list does.
  EXPECT_TRUE(smi.take_calls().empty());

  // Detected from cluster.gpu_type when none is given.
  config["cluster"]["gpu_type"] = "NVIDIA L40S";
  expect_outcome(check_nvlink_status("localhost", config), "nvlink_status", "interconnect", "SKIP", absent, "L40S");
  expect_outcome(check_nvlink_errors("localhost", config), "nvlink_errors", "interconnect", "SKIP", absent, "L40S");
  EXPECT_TRUE(smi.take_calls().empty());

  // NVLink recorded (H100 SXM) or not recorded (generic, no gpu_type): the node is asked.
  config["cluster"]["gpu_type"] = "NVIDIA H100 80GB HBM3";
  EXPECT_EQ(check_nvlink_status("localhost", config).status, "PASS");
  // Without a type there is nothing to detect from, and a missing record must not be read as a
  // missing NVLink.
  config["cluster"].erase("gpu_type");
  EXPECT_EQ(check_nvlink_status("localhost", config).status, "PASS");
  EXPECT_EQ(check_nvlink_errors("localhost", config).status, "PASS");
  // Two status queries and one for the errors, in the order of the three calls above; the four
  // skipped checks have left no trace.
  EXPECT_EQ(smi.take_calls(), (std::vector<std::string>{"nvlink -s", "nvlink -s", "nvlink -e"}));
}

// The expected count is needed only once there is link output to judge, so a broken configuration
// shows up after a good answer and stays unnoticed after a failed command.
TEST_F(SmiChecksTest, NvlinkStatusNeedsTheClusterSectionOnceAnswered) {
  smi.set("nvlink_s", nvlink_status_gpu(0, "NVIDIA H100 80GB HBM3", 18, "26.562"));
  const Json empty = Json::object();
  // The key is present but holds a word, which has to be told apart from a missing section by the
  // path in the error.
  const Json wordy = Json{{"cluster", {{"expected_gpu_count", "eight"}}}};
  try {
    check_nvlink_status("localhost", empty);
    // Reached only when the call returns. Without this line the test would pass silently if the
    // check stopped throwing.
    ADD_FAILURE() << "expected a configuration error";
  } catch (const environment::ConfigError& e) {
    // With the whole section absent, the path names the section and not the key inside it.
    EXPECT_EQ(e.key_path(), "cluster");
  }
  try {
    check_nvlink_status("localhost", wordy);
    ADD_FAILURE() << "expected a configuration error";
  } catch (const environment::ConfigError& e) {
    // Here the section exists, so the path goes down to the key, and the message says which type
    // was wanted.
    EXPECT_EQ(e.key_path(), "cluster.expected_gpu_count");
    EXPECT_NE(std::string(e.what()).find("expected an integer"), std::string::npos) << e.what();
  }
  // A failed command never reads the section.
  smi.set("nvlink_s", "", "nvidia-smi: command failed", 1);
  // Uses the same empty configuration that threw above; the failed command must win, with its
  // usual summary.
  EXPECT_EQ(check_nvlink_status("localhost", empty).summary, "NVLink status unavailable");
}

// ---- NVLink error counters -----------------------------------------------------------------------

TEST_F(SmiChecksTest, NvlinkErrorCounterOutcomes) {
  std::string h100_clean;
  for (int g = 0; g < 8; ++g) h100_clean += nvlink_errors_gpu(g, "NVIDIA H100 80GB HBM3", 18);
  std::string a100_dirty;
  for (int g = 0; g < 8; ++g) a100_dirty += nvlink_errors_gpu(g, "NVIDIA A100-SXM4-80GB", 12);
  // Adds counters of 2, 0 and 5 to otherwise clean GPUs, so the sum is 7. The last one is spelled
  // in lower case, which must not keep it from being counted.
  a100_dirty +=
      "GPU 8: NVIDIA A100-SXM4-80GB (UUID: GPU-x)\n"
      "\t Link 1: Replay Errors: 2\n\t Link 3: Recovery Errors: 0\n\t Link 11: crc errors: 5\n";
  const std::string clean = "NVLink error counters are clean";
  const std::string nonzero = "NVLink error counters are non-zero";
  const std::string unavailable = "NVLink error counters unavailable";
  // A line counts when it has a keyword and a number, and the last free-standing number on it is
  // the counter: "Link 17 lane 3 data crc 12" adds 12, and the 3 in "3x" is passed over. Twice
  // 18446744073709551615 is 36893488147419103230, beyond 64 bits, and must appear in full rather
  // than wrap round. Output with no counter line skips, because zero errors can be claimed only
  // from counters actually read.
  const std::vector<Row> rows = {
      {"h100 clean", h100_clean, "", 0, "PASS", clean, "errors=0"},
      {"a100 with counters 2, 0, 5", a100_dirty, "", 0, "WARN", nonzero, "errors=7"},
      {"keywords in capitals", "Link 0: CRC FLIT ERRORS: 4\nLink 0: REPLAY: 1\n", "", 0, "WARN", nonzero, "errors=5"},
      {"only the last number counts", "Link 17 lane 3 data crc 12\n", "", 0, "WARN", nonzero, "errors=12"},
      {"digits glued to letters are not numbers", "GPU 0: NVIDIA H100 80GB HBM3 crc 3x\nLink 2: replay 9\n", "", 0,
       "WARN", nonzero, "errors=9"},
      // Output without one counter line is no report on the counters.
      {"keyword without a number", "NVLink error counters are not supported on this GPU\n", "", 0, "SKIP", unavailable,
       ""},
      {"no keyword lines", "GPU 3: NVIDIA A100-SXM4-80GB (UUID: GPU-1)\n\t Link 0: 25 GB/s\n", "", 0, "SKIP",
       unavailable, ""},
      {"counters beyond 64 bits",
       "Link 0: CRC Errors: 18446744073709551615\nLink 1: CRC Errors: 18446744073709551615\n", "", 0, "WARN", nonzero,
       "errors=36893488147419103230"},
      {"failure with counters", a100_dirty, "", 2, "SKIP", unavailable, ""},
      {"empty output", "", "", 0, "SKIP", unavailable, ""},
  };
  const Json no_cluster = Json{{"remote", {{"mode", "local"}}}};  // the check reads no cluster key
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Sets the error counter query alone; this check does not depend on the status answer.
    smi.set("nvlink_e", row.out, row.err, row.rc);
    const CheckResult r = check_nvlink_errors("localhost", no_cluster);
    expect_outcome(r, "nvlink_errors", "interconnect", row.status, row.summary, row.value);
    EXPECT_EQ(r.details, Json::object());
  }
}

// Calls the sum directly. It returns decimal text, so the length of a counter does not limit it.
TEST(NvlinkErrorCounterSum, LongDigitRunsAddExactly) {
  // The sum of nothing is "0" here, while the check skips on empty output; telling no counters
  // from clean counters is therefore not left to the sum.
  EXPECT_EQ(sum_nvlink_error_counters(""), "0");
  // Leading zeros are dropped: 7 plus 3 is written as "10", not padded to the width of the inputs.
  EXPECT_EQ(sum_nvlink_error_counters("crc 007\nreplay 0003"), "10");
  // Adding 1 to a run of nines carries through each digit and makes the result one digit longer
  // than its inputs.
  EXPECT_EQ(sum_nvlink_error_counters("error 99999999999999999999999999\nerror 1"), "100000000000000000000000000");
}

}  // namespace
}  // namespace corvane::qualification::gpu::test::power_nvlink_checks_test
