/*
 * Checks how CPU clock readings become a verdict, a summary and a printed value. Some tests hand
 * finished JSON replies or failed answers straight to cpu_frequency_result, so thresholds and
 * rounding can be pinned exactly. Others run check_cpu_frequency through a LocalNode, either on
 * the machine's own kernel files or on a temporary tree that stands in for them. In the second
 * kind the tree has to be written and redirected before the check runs, since the payload reads
 * the files at that moment.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "qualification/host/host_checks.hpp"
#include "qualification/host/host_fixture.hpp"
#include "support/tempdir.hpp"

namespace corvane::qualification::host::test::cpu_frequency_test {
namespace {

using common::Json;
using testing_support::TempDir;

// The arguments are Json rather than double so that a row can pass nullptr or a string. A null
// argument still leaves its key in the reply, which is a different input from the row that holds
// current_mhz alone.
Json sample(Json max, Json current, Json load, Json cpus) {
  return {{"max_mhz", max}, {"current_mhz", current}, {"loadavg_1m", load}, {"cpu_count", cpus}};
}

// A ratio of at least 0.35 passes whatever the load: 1225/3500 is 0.35, while 1224/3500 warns.
// Below that the load decides, with a limit of a quarter of the CPU count but at least 1.0. For 64
// CPUs the limit is 16.0, so a load of 16.0 counts as parked and 16.01 as slow. A missing load is
// not taken as idle and warns; a null or zero CPU count fits the 1.0 floor.
TEST(CpuFrequency, ClockRatioAndLoad) {
  struct Case {
    Json reply;
    std::string status;
    std::string summary;
    std::string value;
    std::optional<double> load_metric;  // nullopt: no details
    bool load_reported = true;          // false: the details hold the clock ratio alone
  };
  const std::string sampled = "CPU frequency sampled";
  const std::string parked = "CPU cores are parked near idle at sample time";
  const std::string slow = "CPU cores are far below max clock under load";
  const std::vector<Case> cases = {
      {sample(3500.0, 1225.0, 50.0, 8), "PASS", sampled, "1225/3500 MHz", 50.0},  // exactly 0.35
      {sample(3500.0, 1224.0, 50.0, 8), "WARN", slow, "1224/3500 MHz", 50.0},
      {sample(3500.0, 700.0, 16.0, 64), "PASS", parked, "700/3500 MHz", 16.0},
      {sample(3500.0, 700.0, 16.01, 64), "WARN", slow, "700/3500 MHz", 16.01},
      {sample(3500.0, 700.0, 1.0, 2), "PASS", parked, "700/3500 MHz", 1.0},  // threshold 1.0, not 0.5
      {sample(3500.0, 700.0, 1.01, 2), "WARN", slow, "700/3500 MHz", 1.01},
      {sample(3500.0, 700.0, nullptr, 64), "WARN", slow, "700/3500 MHz", 0.0, false},
      {sample(3500.0, 700.0, 0.5, nullptr), "PASS", parked, "700/3500 MHz", 0.5},
      {sample(3500.0, 700.0, 1.5, 0), "WARN", slow, "700/3500 MHz", 1.5},
      {sample(2000.0, 2500.5, 0.1, 4), "PASS", sampled, "2500/2000 MHz", 0.1},  // halves to even
      {sample(2000.0, 1999.5, 0.1, 4), "PASS", sampled, "2000/2000 MHz", 0.1},
      // A current clock that was not reported is no reading, never "0 MHz".
      {sample(3500.0, nullptr, 1.0, 4), "SKIP", "CPU frequency telemetry unavailable",
       "current clock not reported (max 3500 MHz)", std::nullopt},
      {sample(0.0, 1800.4, 1.0, 4), "PASS", sampled, "1800 MHz", std::nullopt},
      {sample(nullptr, 2096.021, 18.1, 8), "PASS", sampled, "2096 MHz", std::nullopt},
      {{{"current_mhz", 1000.0}}, "PASS", sampled, "1000 MHz", std::nullopt},
      {sample(nullptr, nullptr, 1.0, 4), "SKIP", "CPU frequency telemetry unavailable", "unavailable", std::nullopt},
      {Json::object(), "SKIP", "CPU frequency telemetry unavailable", "unavailable", std::nullopt},
      {sample("fast", "slow", 1.0, 4), "SKIP", "CPU frequency telemetry unavailable", "unavailable", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    // No row expects "text" in its value, so the rows also show that the raw output line is not
    // printed when a reply was parsed.
    const CheckResult r = cpu_frequency_result({c.reply, "text"});
    EXPECT_EQ(r.name, "cpu_frequency");
    EXPECT_EQ(r.stage, "system");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.summary, c.summary);
    EXPECT_EQ(r.value, c.value);
    if (c.load_metric) {
      const Json& m = r.details["metrics"];
      // The size tells a load that was left out from one reported as zero. In the row with a null
      // load, the 0.0 in load_metric merely selects this branch and is not compared.
      EXPECT_EQ(m.size(), c.load_reported ? 2u : 1u);
      if (c.load_reported) {
        EXPECT_EQ(m["loadavg_1m"].get<double>(), *c.load_metric);
      }
      // Exact equality of doubles holds here only if the check divides first and multiplies by 100
      // afterwards, as this expression does; another order could differ in the last bit.
      EXPECT_EQ(m["cpu_clock_ratio_pct"].get<double>(),
                c.reply["current_mhz"].get<double>() / c.reply["max_mhz"].get<double>() * 100.0);
    } else {
      // Without both clocks there is no ratio, and then the load is not reported on its own
      // either: details stay an empty object, not null.
      EXPECT_EQ(r.details, Json::object());
    }
  }
}

// Of a multi-line traceback only the final line becomes the value, because that one names the
// error. Empty output falls back to "unavailable".
TEST(CpuFrequency, NoReplySkipsWithTheLastOutputLine) {
  const std::vector<std::pair<JsonAnswer, std::string>> cases = {
      {{std::nullopt, "Traceback (most recent call last):\nFileNotFoundError: '/proc/cpuinfo'"},
       "FileNotFoundError: '/proc/cpuinfo'"},
      {{std::nullopt, "python execution failed"}, "python execution failed"},
      {{std::nullopt, ""}, "unavailable"},
  };
  for (const auto& [run, value] : cases) {
    const CheckResult r = cpu_frequency_result(run);
    EXPECT_EQ(r.status, "SKIP");
    EXPECT_EQ(r.summary, "CPU frequency telemetry unavailable");
    EXPECT_EQ(r.value, value);
  }
}

// The readings depend on the machine, so the test fixes the form of the value and not its numbers.
TEST(CpuFrequency, RealSample) {
  LocalNode node;
  const CheckResult r = check_cpu_frequency(kLocal, node.config);
  const bool cpufreq = std::filesystem::exists("/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq");
  ASSERT_NE(r.status, "SKIP") << r.value;
  if (cpufreq) {
    // MatchesRegex must match the whole string, so a value without the maximum fails here. The
    // status is left open because clock and load vary from run to run.
    EXPECT_THAT(r.value, testing::MatchesRegex("[0-9]+/[0-9]+ MHz"));
  } else {
    // Without cpufreq the processor table gives the current clock alone.
    EXPECT_EQ(r.status, "PASS");
    EXPECT_THAT(r.value, testing::MatchesRegex("[1-9][0-9]* MHz"));
  }
}

// The sysfs files hold kHz, so 3500000 is printed as 3500 MHz. The table's mean is (1000 + 3000) /
// 2 = 2000; its last line, with other capitals and no number, must neither count nor cause a
// failure.
TEST(CpuFrequency, PayloadSources) {
  const std::string cpuinfo =
      "processor\t: 0\ncpu MHz\t\t: 1000.000\nprocessor\t: 1\ncpu MHz\t\t: 3000.000\nCPU MHz: junk\n";
  struct Case {
    std::optional<std::string> max_khz, cur_khz, cpuinfo;
    // An empty status leaves the verdict unchecked. In the first row 1200/3500 is about 0.343,
    // just under 0.35, so the verdict would hang on the load.
    std::string status;
    std::string value;
  };
  const std::vector<Case> cases = {
      {"3500000\n", "1200000\n", cpuinfo, "", "1200/3500 MHz"},
      // A missing current file: the table's mean, even over a sysfs maximum.
      {"3500000\n", std::nullopt, cpuinfo, "", "2000/3500 MHz"},
      // No maximum: the mean replaces the sysfs current value too; the maximum stays unknown.
      {std::nullopt, "1200000", cpuinfo, "PASS", "2000 MHz"},
      // An unreadable maximum stops the sysfs step before the current value is read.
      {"fast", "1200000", cpuinfo, "PASS", "2000 MHz"},
      {std::nullopt, std::nullopt, "processor\t: 0\n", "SKIP", "unavailable"},
  };
  for (const auto& c : cases) {
    // A new root for each row keeps a file written for an earlier row from standing in for one
    // that this row leaves out.
    TempDir root;
    const std::string cpufreq = "sys/devices/system/cpu/cpu0/cpufreq/";
    if (c.max_khz) root.write(cpufreq + "cpuinfo_max_freq", *c.max_khz);
    if (c.cur_khz) root.write(cpufreq + "scaling_cur_freq", *c.cur_khz);
    if (c.cpuinfo) root.write("proc/cpuinfo", *c.cpuinfo);
    LocalNode node;
    node.redirect_kernel_files(root.path());
    const CheckResult r = check_cpu_frequency(kLocal, node.config);
    SCOPED_TRACE(c.value);
    if (!c.status.empty()) {
      EXPECT_EQ(r.status, c.status);
    }
    EXPECT_EQ(r.value, c.value);
  }
  // No /proc/cpuinfo at all: the payload fails and the error shows.
  TempDir empty;
  LocalNode node;
  node.redirect_kernel_files(empty.path());
  const CheckResult r = check_cpu_frequency(kLocal, node.config);
  EXPECT_EQ(r.status, "SKIP");
  EXPECT_THAT(r.value, testing::StartsWith("FileNotFoundError:"));
}

}  // namespace
}  // namespace corvane::qualification::host::test::cpu_frequency_test
