// The host memory bandwidth check through fake stream and dd reports, and the real dd of this host.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "environment/node.hpp"
#include "qualification/host/host_checks.hpp"
#include "qualification/host/host_fixture.hpp"

namespace corvane::qualification::host::test::memory_bandwidth_test {
namespace {

// Feeds prepared stream and dd output to benchmark_host_memory_bandwidth and compares the status,
// summary, printed value and raw metric that come back. stream_report wraps one Triad line in an
// otherwise fixed report, so two stream rows can differ in that figure alone. Each table row adds
// a single fake tool, activates the set and keeps the returned object in a local until the check
// has answered. The last test adds no fake and lets the host's dd run, so it can only ask for a
// plausible result.
std::string stream_report(const std::string& triad_line) {
  return "-------------------------------------------------------------\n"
         "STREAM version $Revision: 5.10 $\n"
         "Function    Best Rate MB/s  Avg time     Min time     Max time\n"
         "Copy:          21540.3     0.007512     0.007428     0.007733\n"
         "Scale:         14234.9     0.011351     0.011240     0.011498\n"
         "Add:           15733.0     0.015401     0.015254     0.015577\n" +
         triad_line +
         "-------------------------------------------------------------\n"
         "Solution Validates: avg error less than 1.000000e-13 on all three arrays\n";
}

// One case: out, err and rc are what the fake tool prints and returns, and the fields after them
// are what the check must make of it.
struct Row {
  std::string name;
  std::string tool;  // "stream" or "dd"
  std::string out, err;
  int rc;
  std::string status, summary, value;
  double gbps;  // checked when status is not SKIP
};

// A stream figure is divided by 1024 and graded against 10 GB/s, while a dd figure passes however
// low it is, as the 0.5 gb/s row shows.
TEST(HostMemoryBandwidth, ParsesStreamAndDdReports) {
  // The local stream probe reads this process's PATH, where only the fake can provide one.
  if (environment::shell_command_exists("stream")) GTEST_SKIP() << "a stream program is installed here";
  const std::string complete = "Host memory bandwidth benchmark complete";
  const std::string fallback = "Fallback dd bandwidth proxy complete";
  const std::string unparsed = "Host memory bandwidth could not be parsed";
  // 10239 / 1024 is 9.999, which prints as 10.00 but still warns. The dd unit picks the summary:
  // GB/s is taken as it stands, while 900 MB/s (900 / 1024 = 0.88) and 8589934592 bytes/sec (8
  // times 2^30) count as the fallback proxy. When no figure is found, the value is the last line
  // printed, even if that line mentions GB/s.
  const std::vector<Row> rows = {
      {"triad 10240", "stream", stream_report("Triad:         10240.0     0.015402     0.015265     0.015561\n"), "", 0,
       "PASS", complete, "10.00 GB/s", 10.0},
      {"triad 10239", "stream", stream_report("Triad:         10239.0     0.015402     0.015265     0.015561\n"), "", 0,
       "WARN", complete, "10.00 GB/s", 10239.0 / 1024.0},
      {"stream without triad", "stream", "Copy: 20000.0\nmemory bus at 40.0 GB/s\n", "", 0, "SKIP", unparsed,
       "memory bus at 40.0 GB/s", 0},
      {"lower-case triad", "stream", "triad:   20480.0   0.1\n", "", 0, "SKIP", unparsed, "triad:   20480.0   0.1", 0},
      {"GNU dd GB/s", "dd",
       "1024+0 records in\n1024+0 records out\n1073741824 bytes (1.1 GB, 1.0 GiB) copied, 0.0934 s, 11.5 GB/s\n", "", 0,
       "PASS", complete, "11.50 GB/s", 11.5},
      {"dd lower-case gb/s", "dd", "copied, 2.0 s, 0.5 gb/s\n", "", 0, "PASS", complete, "0.50 GB/s", 0.5},
      {"dd MB/s", "dd", "1073741824 bytes (1.1 GB, 1.0 GiB) copied, 1.19 s, 900 MB/s\n", "", 0, "PASS", fallback,
       "0.88 GB/s", 900.0 / 1024.0},
      {"BSD dd bytes/sec", "dd", "1073741824 bytes transferred in 0.125000 secs (8589934592 bytes/sec)\n", "", 0,
       "PASS", fallback, "8.00 GB/s", 8.0},
      {"dd figure of dots only", "dd", "copied, 1 s, .. GB/s\n", "", 0, "SKIP", unparsed, "copied, 1 s, .. GB/s", 0},
      {"dd without a figure", "dd", "dd: unrecognised report\n", "", 0, "SKIP", unparsed, "dd: unrecognised report", 0},
      {"failed silently", "dd", "", "", 1, "SKIP", "Host memory bandwidth benchmark unavailable", "", 0},
      {"failed with a message", "stream", "", "stream: cannot allocate arrays", 1, "SKIP", unparsed,
       "stream: cannot allocate arrays", 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeTools tools;
    only_fakes_on_path(tools);
    // Both streams and the exit code are set, because a failure with a message quotes that
    // message, while a silent one has its own summary and an empty value.
    tools.add_canned(row.tool, {.out = row.out, .err = row.err, .exit_code = row.rc});
    auto env = tools.activate();
    const CheckResult result = benchmark_host_memory_bandwidth("localhost", kNoConfig);
    EXPECT_EQ(result.name, "host_mem_bw");
    EXPECT_EQ(result.stage, "system");
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.summary, row.summary);
    EXPECT_EQ(result.value, row.value);
    // Skipped results carry no details, so reading metrics from them would throw.
    if (row.status == "SKIP") {
      EXPECT_TRUE(result.details.empty());
    } else {
      // The metric is the unrounded figure, 9.9990234375 for the 10239 row, where the value string
      // says 10.00.
      EXPECT_DOUBLE_EQ(result.details.at("metrics").at("host_mem_bw_gbps").get<double>(), row.gbps);
    }
  }
}

// PASS can be demanded on hardware of unknown speed because the dd path has no lower limit in the
// table above.
TEST(HostMemoryBandwidth, RealDdOnThisHost) {
  if (environment::shell_command_exists("stream")) GTEST_SKIP() << "a stream program is installed here";
  FakeTools tools;
  auto env = tools.activate();
  const CheckResult result = benchmark_host_memory_bandwidth("localhost", kNoConfig);
  EXPECT_EQ(result.status, "PASS") << result.summary << ": " << result.value;
  EXPECT_GT(result.details.at("metrics").at("host_mem_bw_gbps").get<double>(), 0.0);
  // Only the unit is looked for, since the figure changes from run to run.
  EXPECT_NE(result.value.find(" GB/s"), std::string::npos);
}

}  // namespace
}  // namespace corvane::qualification::host::test::memory_bandwidth_test
