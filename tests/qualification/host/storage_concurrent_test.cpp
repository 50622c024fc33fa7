// The concurrent checkpoint write check: writers and sizes, the free-space guard, the grading of
// fio reports, and runs with a recording fio, a stubbed free-space probe and the real fio in a
// temporary directory (this host and over the loopback sshd).
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "environment/config.hpp"
#include "qualification/host/host_checks.hpp"
#include "qualification/host/host_fixture.hpp"
#include "qualification/node_routes.hpp"
#include "support/tempdir.hpp"

namespace corvane::qualification::host::test::storage_concurrent_test {
namespace {

using common::Json;
using testing::HasSubstr;
using testing_support::TempDir;
namespace fs = std::filesystem;

// Tests the concurrent write check first in pieces and then whole. The GPU count gives the number
// of writers, the free space gives the size per writer, a guard may refuse the run, and otherwise
// a fio command is built and its report graded. The pieces are called directly with plain numbers
// and made-up reports. The whole check then runs with stubbed tools that record their calls, and
// last with the real fio, locally and over ssh, where only the form of the result and the removal
// of the files can be checked.
TEST(StorageConcurrent, WritersAndSizePerWriter) {
  // One writer per GPU, held between 1 and 8: 16 GPUs still give 8 writers, and 0 or -3 give 1.
  const std::vector<std::pair<std::int64_t, std::int64_t>> writers = {{0, 1}, {1, 1}, {4, 4}, {8, 8}, {16, 8}, {-3, 1}};
  for (const auto& [gpus, n] : writers) EXPECT_EQ(concurrent_writers(gpus), n) << gpus;

  struct Row {
    double free_gb;
    std::int64_t writers, size;
  };
  // The size is six tenths of the free space divided by the writers, rounded down and held between
  // 1 and 8 GiB. 100 GiB for 8 writers is 60 / 8 = 7.5, so 7; 13.4 GiB for one writer is 8.04, so
  // 8. Free space of 0 or less gives no usable quotient, and the size is then 2.
  const std::vector<Row> sizes = {
      {100, 8, 7}, {1000, 8, 8}, {5, 8, 1}, {0, 8, 2}, {-1, 8, 2}, {100, 1, 8}, {1, 1, 1}, {0.1, 1, 1}, {13.4, 1, 8},
  };
  for (const Row& row : sizes) {
    EXPECT_EQ(concurrent_size_gib(row.free_gb, row.writers), row.size) << row.free_gb << " GiB, " << row.writers;
  }
}

TEST(StorageConcurrent, FreeSpaceGuard) {
  EXPECT_FALSE(concurrent_space_refusal(100, 8, 7).has_value());  // 56 of a 60 GiB budget
  EXPECT_FALSE(concurrent_space_refusal(1000, 8, 8).has_value());
  // The minimum of 1 GiB per writer can exceed the budget: 8 writers need 8 GiB, but six tenths of
  // 5 GiB is only 3. The size calculation does not prevent this, so the guard has to.
  const auto tight = concurrent_space_refusal(5, 8, 1);
  // The optional is dereferenced below, so the test must stop here if it is empty.
  ASSERT_TRUE(tight.has_value());
  EXPECT_EQ(tight->name, "storage_checkpoint_concurrent");
  EXPECT_EQ(tight->status, "FAIL");
  EXPECT_EQ(tight->summary, "Not enough free space for the concurrent checkpoint writes; nothing was written");
  EXPECT_EQ(tight->value, "writers=8 size=1G needs 8.0 GiB, more than six tenths of the 5.0 GiB free");
  // 0 bytes free is a full file system, not an unknown one.
  const auto full = concurrent_space_refusal(0.0, 1, 2);
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->status, "FAIL");
  EXPECT_EQ(full->summary, "Checkpoint file system is full; concurrent writes not started");
  EXPECT_EQ(full->value, "writers=1 size=2G planned; 0 bytes free");
  // No reading is a SKIP, since nothing is known to be wrong with the file system, while a reading
  // of zero is a FAIL.
  const auto unknown = concurrent_space_refusal(std::nullopt, 1, 2);
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->status, "SKIP");
  EXPECT_EQ(unknown->summary, "Free space of the checkpoint directory is unknown; concurrent writes not started");
  EXPECT_EQ(unknown->value, "writers=1 size=2G");
}

// fio separates several directories with colons, so the colon in the path needs a backslash; the
// single quotes keep the blank and that backslash intact through the shell. The size applies to
// each job, so 8 jobs of 7G write 56 GiB in total.
TEST(StorageConcurrent, FioCommand) {
  EXPECT_EQ(concurrent_fio_command("/usr/bin/fio", "/ck pt:a", 8, 7),
            "/usr/bin/fio --name=corvane-concurrent --directory='/ck pt\\:a' --rw=write --bs=1M --size=7G "
            "--numjobs=8 --iodepth=8 --direct=0 --group_reporting --time_based=0 --fsync_on_close=1 --unlink=1 "
            "--output-format=json --thread");
}

// Builds a report with a single job in newer fio units: bytes per second and nanoseconds. The
// bandwidth argument is in MiB/s, and the check prints that same number as MB/s, so 812.4 comes
// back as 812MB/s.
Json write_report(double bw_mib, double iops, double p50_ns, double p99_ns) {
  return {{"jobs",
           {{{"jobname", "corvane-concurrent"},
             {"write",
              {{"bw_bytes", bw_mib * 1048576.0},
               {"iops", iops},
               {"clat_ns", {{"percentile", {{"50.000000", p50_ns}, {"99.000000", p99_ns}}}}}}}}}}};
}

// Bandwidth below 150 or a p99 above 2 s gives a WARN. When both apply, the summary names the
// latency.
TEST(StorageConcurrent, GradesBandwidthThenLatency) {
  struct Row {
    std::string name;
    // Filled by position in the rows: after the empty first member come the exit code, the output
    // and the error text.
    CommandResult run;
    std::int64_t writers, size;
    std::string status, summary, value;
  };
  const std::string slow = "Concurrent checkpoint write is slow (<150 MB/s aggregate with 8 writers)";
  const std::string late = "Concurrent checkpoint write p99 latency exceeds 2s";
  // Grading uses the unrounded figures: 149.9 warns although it prints as 150MB/s, and 2000000001
  // ns warns although it prints as 2000.0ms. A report without a "jobs" key is graded as zero
  // bandwidth, unlike an empty jobs list, which is skipped. In the fio 2 row, 831897 / 1024 is
  // 812.4 and 15040 microseconds print as 15.0ms.
  const std::vector<Row> rows = {
      {"healthy",
       {{}, 0, write_report(812.4, 812.4, 1234567, 15000000).dump(), ""},
       8,
       7,
       "PASS",
       "8-way concurrent checkpoint write completed",
       "writers=8 size=7G agg_bw=812MB/s iops=812 p50=1.2ms p99=15.0ms"},
      {"just slow",
       {{}, 0, write_report(149.9, 150, 1e6, 1e6).dump(), ""},
       8,
       7,
       "WARN",
       slow,
       "writers=8 size=7G agg_bw=150MB/s iops=150 p50=1.0ms p99=1.0ms"},
      {"exactly 150 is fine",
       {{}, 0, write_report(150, 150, 1e6, 1e6).dump(), ""},
       8,
       7,
       "PASS",
       "8-way concurrent checkpoint write completed",
       "writers=8 size=7G agg_bw=150MB/s iops=150 p50=1.0ms p99=1.0ms"},
      {"p99 of exactly 2 s is fine",
       {{}, 0, write_report(900, 900, 1e6, 2000000000).dump(), ""},
       8,
       7,
       "PASS",
       "8-way concurrent checkpoint write completed",
       "writers=8 size=7G agg_bw=900MB/s iops=900 p50=1.0ms p99=2000.0ms"},
      {"p99 above 2 s",
       {{}, 0, write_report(900, 900, 1e6, 2000000001).dump(), ""},
       8,
       7,
       "WARN",
       late,
       "writers=8 size=7G agg_bw=900MB/s iops=900 p50=1.0ms p99=2000.0ms"},
      {"slow and late: latency wins",
       {{}, 0, write_report(10, 10, 1e6, 3e9).dump(), ""},
       8,
       7,
       "WARN",
       late,
       "writers=8 size=7G agg_bw=10MB/s iops=10 p50=1.0ms p99=3000.0ms"},
      {"no jobs: bandwidth 0",
       {{}, 0, "{}", ""},
       8,
       7,
       "WARN",
       slow,
       "writers=8 size=7G agg_bw=0MB/s iops=0 p50=0.0ms p99=0.0ms"},
      {"a note before the report",
       {{},
        0,
        "note: both iodepth >= 1 and synchronous I/O engine are selected\n" +
            write_report(812.4, 812.4, 1234567, 15000000).dump(2),
        ""},
       1,
       2,
       "PASS",
       "1-way concurrent checkpoint write completed",
       "writers=1 size=2G agg_bw=812MB/s iops=812 p50=1.2ms p99=15.0ms"},
      // fio 2.x: bw in KiB/s, clat percentiles in microseconds.
      {"fio 2 report",
       {{},
        0,
        R"({"fio version": "fio-2.2.10", "jobs": [{"jobname": "corvane-concurrent", "read": {"io_bytes": 0, "bw": 0,)"
        R"( "iops": 0.0}, "write": {"io_bytes": 58720256, "bw": 831897, "iops": 812.4, "runtime": 70600,)"
        R"( "clat": {"min": 90, "max": 2600111, "mean": 9800.5, "percentile": {"50.000000": 1224, "99.000000": 15040}}}}]})",
        ""},
       8,
       7,
       "PASS",
       "8-way concurrent checkpoint write completed",
       "writers=8 size=7G agg_bw=812MB/s iops=812 p50=1.2ms p99=15.0ms"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CheckResult r = storage_concurrent_result(row.run, row.writers, row.size);
    EXPECT_EQ(r.name, "storage_checkpoint_concurrent");
    EXPECT_EQ(r.stage, "system");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.summary, row.summary);
    EXPECT_EQ(r.value, row.value);
  }
  // Uses the first row again, so the healthy case has to stay at the front of the table.
  const CheckResult healthy = storage_concurrent_result(rows[0].run, 8, 7);
  // Comparing the dumped text pins the exact set of metrics and their number types: 15.0 is a
  // float and the writer count an integer.
  EXPECT_EQ(healthy.details.dump(),
            R"({"metrics":{"concurrent_write_mbps":812.4,"concurrent_write_p99_ms":15.0,"concurrent_writers":8}})");
}

// A run that gives no usable measurement says nothing about the storage, so it is skipped and
// carries no details.
TEST(StorageConcurrent, UnusableRunsSkip) {
  struct Row {
    std::string name;
    CommandResult run;
    std::string summary, value;
  };
  // The exit code is looked at first, so "{}" with exit code 1 is a failed run and not a report.
  // The value is then the last error line, or the last output line if there is no error text, or
  // "failed". Exit code 0 with no output counts as failed too.
  const std::vector<Row> rows = {
      {"failed, nothing said", {{}, 1, "", ""}, "Concurrent fio benchmark failed", "failed"},
      {"failed with several error lines",
       {{}, 1, "{}", "fio: io_u error\nfio: pid=12, err=5/file:io_u.c:1845, func=io_u error, error=Input/output error"},
       "Concurrent fio benchmark failed",
       "fio: pid=12, err=5/file:io_u.c:1845, func=io_u error, error=Input/output error"},
      {"failed, output only", {{}, 1, "line one\nline two", ""}, "Concurrent fio benchmark failed", "line two"},
      {"silent success", {{}, 0, "", ""}, "Concurrent fio benchmark failed", "failed"},
      {"not JSON", {{}, 0, "fio: failed parsing directory=/x", ""}, "fio output was not JSON-parseable", ""},
      {"report that is not an object", {{}, 0, "[1, 2]", ""}, "fio report unreadable", "the report is not an object"},
      {"empty jobs list", {{}, 0, R"({"jobs": []})", ""}, "fio report unreadable", "the report lists no jobs"},
      {"bandwidth that is no number",
       {{}, 0, R"({"jobs": [{"write": {"bw_bytes": "x"}}]})", ""},
       "fio report unreadable",
       "\"bw_bytes\" is not a number"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CheckResult r = storage_concurrent_result(row.run, 1, 2);
    EXPECT_EQ(r.status, "SKIP");
    EXPECT_EQ(r.summary, row.summary);
    EXPECT_EQ(r.value, row.value);
    EXPECT_EQ(r.details, Json::object());
  }
  // fio stopped by a full file system: a FAIL that says so.
  const CheckResult full = storage_concurrent_result(
      {{},
       1,
       "fio: ENOSPC on laying out file, stopping\n{}",
       "fio: pid=0, err=28/file:filesetup.c:240, func=write, error=No space left on device\n"},
      8, 1);
  // The exit code is 1 as in the skipped cases above; the difference is the error text reporting
  // that no space is left. The value is that line without its newline.
  EXPECT_EQ(full.status, "FAIL");
  EXPECT_EQ(full.summary, "Checkpoint file system ran out of space during the concurrent writes");
  EXPECT_EQ(full.value, "fio: pid=0, err=28/file:filesetup.c:240, func=write, error=No space left on device");
}

// This host with a recording fio and a free-space probe that answers `free_gb`.
struct StubbedNode {
  LocalNode node;
  explicit StubbedNode(const std::string& probe_answer, int expected_gpus) {
    // The recorded fio always reports a healthy run, so the stubbed tests depend only on the probe
    // answer and the GPU count.
    node.tools.add_recorder("fio", {.out = write_report(812.4, 812.4, 1234567, 15000000).dump()});
    node.tools.add_recorder("python3", {.out = probe_answer + "\n"});
    node.config = {{"cluster", {{"expected_gpu_count", expected_gpus}}}};
  }
  // Arguments of the latest fio call. If fio was never started the list is empty, so the matchers
  // report a failure and back() is not called on an empty vector.
  std::vector<std::string> fio_args() const {
    const auto calls = node.tools.calls("fio");
    return calls.empty() ? std::vector<std::string>{} : calls.back().args;
  }
};

TEST(StorageConcurrent, SizesFollowTheMeasuredFreeSpace) {
  struct Row {
    std::string answer;
    int gpus;
    std::string size, jobs;
  };
  // 100 GiB for 8 writers gives 7G each, and 16 GPUs give the same because the writers stop at 8.
  // No GPU still means one writer, and six tenths of 3.4 GiB is 2.04, so 2G.
  const std::vector<Row> rows = {
      {R"({"free_gb": 100.0})", 8, "--size=7G", "--numjobs=8"},
      {R"({"free_gb": 1000})", 8, "--size=8G", "--numjobs=8"},
      {R"({"free_gb": 100.0})", 16, "--size=7G", "--numjobs=8"},
      {R"({"free_gb": 3.4})", 0, "--size=2G", "--numjobs=1"},
  };
  TempDir tmp;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.answer + " " + std::to_string(row.gpus));
    StubbedNode stub(row.answer, row.gpus);
    const CheckResult r = check_storage_checkpoint_concurrent(kLocal, stub.node.config, tmp.path() / "ck:pt");
    EXPECT_EQ(r.status, "PASS") << r.summary << " " << r.value;
    const auto args = stub.fio_args();
    EXPECT_THAT(args, testing::Contains(row.size));
    EXPECT_THAT(args, testing::Contains(row.jobs));
    // This is what fio receives after the shell has removed its quotes: the backslash before the
    // colon must still be there.
    EXPECT_THAT(args, testing::Contains("--directory=" + (tmp.path() / "ck\\:pt").string()));
    EXPECT_THAT(args, testing::Contains("--unlink=1"));
  }
}

TEST(StorageConcurrent, WritesNothingWithoutRoomOrWithoutAFreeSpaceReading) {
  TempDir tmp;
  // An integer 0 and a float 0.0 both mean a full file system. A traceback or a figure given as
  // text means that the space is unknown, which skips instead of failing.
  const std::vector<std::tuple<std::string, std::string, std::string>> rows = {
      {R"({"free_gb": 5.0})", "FAIL",
       "Not enough free space for the concurrent checkpoint writes; nothing was written"},
      {R"({"free_gb": 0})", "FAIL", "Checkpoint file system is full; concurrent writes not started"},
      {R"({"free_gb": 0.0})", "FAIL", "Checkpoint file system is full; concurrent writes not started"},
      {"Traceback (most recent call last):", "SKIP",
       "Free space of the checkpoint directory is unknown; concurrent writes not started"},
      {R"({"free_gb": "lots"})", "SKIP",
       "Free space of the checkpoint directory is unknown; concurrent writes not started"},
  };
  for (const auto& [answer, status, summary] : rows) {
    SCOPED_TRACE(answer);
    StubbedNode stub(answer, 8);
    const CheckResult r = check_storage_checkpoint_concurrent(kLocal, stub.node.config, tmp.path());
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.summary, summary);
    // The status alone would not show that nothing was written; the empty call record does.
    EXPECT_TRUE(stub.node.tools.calls("fio").empty());
  }
}

TEST(StorageConcurrent, ConfigurationAndMissingFio) {
  LocalNode node;
  only_fakes_on_path(node);
  // The path is limited to fakes so that an installed fio stays hidden, and this wrapper passes
  // python3 calls on to the real interpreter.
  node.tools.add("python3", "exec /usr/bin/python3 \"$@\"");
  TempDir tmp;
  // The configuration is as LocalNode leaves it, and that is already an error for this check.
  EXPECT_THROW(check_storage_checkpoint_concurrent(kLocal, node.config, tmp.path()), environment::ConfigError);
  node.config = {{"cluster", {{"expected_gpu_count", "eight"}}}};
  EXPECT_THROW(check_storage_checkpoint_concurrent(kLocal, node.config, tmp.path()), environment::ConfigError);
  // A cluster section without a count is accepted, so the check gets as far as finding that there
  // is no fio.
  node.config = {{"cluster", Json::object()}};
  const CheckResult r = check_storage_checkpoint_concurrent(kLocal, node.config, tmp.path());
  EXPECT_EQ(r.status, "SKIP");
  EXPECT_EQ(r.summary, "fio not installed");
  EXPECT_EQ(r.value, "");
}

// A fixture class of its own gives these tests their own suite name, which the instantiation at
// the end refers to.
class StorageConcurrentRoutes : public qualification_test::NodeRoutes {};

TEST_P(StorageConcurrentRoutes, RealFioWritesAndRemovesItsFiles) {
  if (!fs::exists("/usr/bin/fio")) GTEST_SKIP() << "fio is not installed (Debian package fio)";
  // Free space answered as 2 GiB: one writer of 1 GiB, within six tenths of it.
  tools_.add("python3", "cat >/dev/null; echo '{\"free_gb\": 2.0}'");
  TempDir tmp;
  // The name combines a colon, a blank and both kinds of quote, so it reaches fio unchanged only
  // if the quoting holds for the shell, for the ssh route and for fio's own splitting.
  const fs::path dir = tmp.path() / "ck:pt q\"uo'te";
  fs::create_directories(dir);
  fs::create_directories(tmp.path() / "ck");  // where a colon read as a separator would write
  // The fake python3 and the directories are in place before this call, and config_ and node_ are
  // read only after it.
  start();
  Json config = config_;
  // One GPU means one writer, which keeps the real write down to 1 GiB.
  config["cluster"] = {{"expected_gpu_count", 1}};
  const CheckResult r = check_storage_checkpoint_concurrent(node_, config, dir);
  // PASS and WARN are both fine, as the speed of the disk is unknown. The pattern below rules out
  // a refusal, whose value has a different form.
  EXPECT_NE(r.status, "SKIP") << r.summary << ": " << r.value;
  EXPECT_THAT(r.value,
              testing::MatchesRegex(
                  R"(writers=1 size=1G agg_bw=[0-9]+MB/s iops=[0-9]+ p50=[0-9]+\.[0-9]ms p99=[0-9]+\.[0-9]ms)"));
  EXPECT_EQ(r.details["metrics"]["concurrent_writers"], 1);
  // fio must have removed its files after writing, and nothing may have landed in the directory
  // named by the part before the colon.
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_TRUE(fs::is_empty(tmp.path() / "ck"));
}

// Runs the test once for each route, with route_name supplying the suffix that tells the two apart
// in the output.
INSTANTIATE_TEST_SUITE_P(Routes, StorageConcurrentRoutes,
                         testing::Values(qualification_test::Route::local, qualification_test::Route::ssh),
                         qualification_test::route_name);

}  // namespace
}  // namespace corvane::qualification::host::test::storage_concurrent_test
