// The checkpoint storage throughput check: fio command and report reading, the payload's answer,
// and real measurements: fio in a temporary directory (this host and over the loopback sshd),
// the payload over ssh and the in-process path, with awkward directory names.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "support/tempdir.hpp"
#include "testing/host/host_checks.hpp"
#include "testing/host/host_fixture.hpp"
#include "testing/node_routes.hpp"

namespace corvane::qualification::host::test::storage_io_test {
namespace {

using common::Json;
using testing::HasSubstr;
using testing::StartsWith;
using testing_support::TempDir;
namespace fs = std::filesystem;

// Directory names that a shell, fio or Python could each get wrong.
const std::vector<std::string> kAwkwardNames = {
    "plain", "two  spaces", "q\"uo'te", "back\\slash", "caf\xC3\xA9 \xE2\x82\xAC", "ck:pt", "-dash", "$(touch pwned)"};

// Directory iteration has no fixed order, so the names are sorted to make them comparable with a
// literal list.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StorageIo, FioCommandEscapesColonsAndQuotes) {
  // fio separates several paths with colons, so a colon that belongs to a name needs a backslash.
  EXPECT_EQ(fio_path_value("/data/a:b/c:"), "/data/a\\:b/c\\:");
  EXPECT_EQ(storage_io_fio_command("/usr/bin/fio", "/ckpt"),
            "/usr/bin/fio --name=corvane --filename=/ckpt/corvane-fio.bin --directory=/ckpt --rw=randrw "
            "--rwmixread=50 --bs=1M --size=256M --numjobs=1 --iodepth=4 --direct=0 --time_based=0 "
            "--output-format=json");
  // Two layers of quoting meet here. The colon is escaped for fio, and the whole value is then
  // quoted for the shell, whose single quotes keep that backslash intact. The quote in "it's"
  // closes the quoted text, adds a double-quoted ' and opens it again.
  EXPECT_EQ(storage_io_fio_command("fio", "/ck pt:1/it's"),
            "fio --name=corvane --filename='/ck pt\\:1/it'\"'\"'s/corvane-fio.bin' "
            "--directory='/ck pt\\:1/it'\"'\"'s' --rw=randrw --rwmixread=50 --bs=1M --size=256M --numjobs=1 "
            "--iodepth=4 --direct=0 --time_based=0 --output-format=json");
}

TEST(StorageIo, FioReportIsReadAfterNotesOnStandardOutput) {
  EXPECT_EQ(fio_report(R"({"jobs": []})")->dump(), R"({"jobs":[]})");
  // fio may print notes ahead of its JSON even with --output-format=json, so the report has to be
  // found after them.
  EXPECT_EQ(fio_report("note: both iodepth >= 1 and synchronous I/O engine are selected, queue depth will be capped "
                       "at 1\n{\n  \"jobs\" : [ ]\n}\n")
                ->dump(),
            R"({"jobs":[]})");
  // Text without an object and an object that does not parse both give no report, not an
  // exception.
  EXPECT_FALSE(fio_report("fio: failed parsing directory=/x").has_value());
  EXPECT_FALSE(fio_report("note: x\n{ broken").has_value());
  EXPECT_FALSE(fio_report("").has_value());
}

// Builds a report with one job in the newer form, where bw_bytes holds bytes per second.
Json fio_job(double read_bw, double read_iops, double write_bw, double write_iops) {
  return {{"jobs",
           {{{"jobname", "corvane"},
             {"read", {{"bw_bytes", read_bw}, {"iops", read_iops}}},
             {"write", {{"bw_bytes", write_bw}, {"iops", write_iops}}}}}}};
}

// What fio 2.x prints for the storage_io job (trimmed): rates in KiB/s, latencies in
// microseconds, "io_bytes" in KiB, no "bw_bytes" and no "clat_ns".
constexpr const char* kFio2RandRw = R"({
  "fio version" : "fio-2.2.10",
  "timestamp" : 1702912345,
  "time" : "Mon Dec 18 08:12:25 2023",
  "jobs" : [
    {
      "jobname" : "corvane",
      "groupid" : 0,
      "error" : 0,
      "eta" : 0,
      "elapsed" : 2,
      "read" : {
        "io_bytes" : 131072,
        "bw" : 204800,
        "iops" : 200.0,
        "runtime" : 640,
        "total_ios" : 128,
        "short_ios" : 0,
        "drop_ios" : 0,
        "slat" : { "min" : 3, "max" : 41, "mean" : 6.12, "stddev" : 3.80 },
        "clat" : { "min" : 210, "max" : 18231, "mean" : 4890.33, "stddev" : 2210.10,
                   "percentile" : { "1.000000" : 302, "50.000000" : 4896, "99.000000" : 12224, "99.990000" : 18176 } },
        "lat" : { "min" : 215, "max" : 18240, "mean" : 4896.80, "stddev" : 2210.44 },
        "bw_min" : 180224, "bw_max" : 229376, "bw_agg" : 100.00, "bw_mean" : 204800.00, "bw_dev" : 12000.50
      },
      "write" : {
        "io_bytes" : 131072,
        "bw" : 153600,
        "iops" : 150.0,
        "runtime" : 853,
        "total_ios" : 128,
        "short_ios" : 0,
        "drop_ios" : 0,
        "slat" : { "min" : 5, "max" : 60, "mean" : 9.01, "stddev" : 4.41 },
        "clat" : { "min" : 400, "max" : 25012, "mean" : 6501.12, "stddev" : 3011.00,
                   "percentile" : { "1.000000" : 410, "50.000000" : 6432, "99.000000" : 20480, "99.990000" : 25088 } },
        "lat" : { "min" : 406, "max" : 25020, "mean" : 6510.20, "stddev" : 3011.30 },
        "bw_min" : 131072, "bw_max" : 172032, "bw_agg" : 100.00, "bw_mean" : 153600.00, "bw_dev" : 9000.25
      },
      "usr_cpu" : 1.25,
      "sys_cpu" : 6.10,
      "ctx" : 515,
      "majf" : 0,
      "minf" : 11
    }
  ]
})";

TEST(StorageIo, FioReportsAndWhatFallsThrough) {
  // The rates shown as MB/s are counted in units of 1048576 bytes.
  constexpr double kMib = 1048576.0;
  struct Row {
    std::string name;
    CommandResult run;
    std::string value, metrics;
  };
  // The value shows rounded rates, while the metrics keep the lower of the two directions
  // unrounded: 200.4 read and 150.6 write give 150.6, and 1 read and 2 write give 1.0. A missing
  // field or direction counts as 0, which then becomes the metric. For fio 2 the KiB/s figures are
  // divided by 1024: 204800 gives 200 and 153600 gives 150.
  const std::vector<Row> rows = {
      {"rates and operations",
       {{}, 0, fio_job(200.4 * kMib, 200.4, 150.6 * kMib, 150.6).dump(), ""},
       "read=200MB/s write=151MB/s riops=200 wiops=151",
       R"({"storage_io_mbps":150.6,"storage_iops":150.6})"},
      {"no jobs",
       {{}, 0, "{}", ""},
       "read=0MB/s write=0MB/s riops=0 wiops=0",
       R"({"storage_io_mbps":0.0,"storage_iops":0.0})"},
      {"missing directions and fields",
       {{}, 0, R"({"jobs": [{"read": {"bw_bytes": 1048576}}]})", ""},
       "read=1MB/s write=0MB/s riops=0 wiops=0",
       R"({"storage_io_mbps":0.0,"storage_iops":0.0})"},
      {"a note before the report",
       {{}, 0, "note: queue depth will be capped at 1\n" + fio_job(kMib, 1, 2 * kMib, 2).dump(), ""},
       "read=1MB/s write=2MB/s riops=1 wiops=2",
       R"({"storage_io_mbps":1.0,"storage_iops":1.0})"},
      // fio 2.x: bw in KiB/s, no bw_bytes; never 0 MB/s for a run that moved data.
      {"fio 2 report",
       {{}, 0, kFio2RandRw, ""},
       "read=200MB/s write=150MB/s riops=200 wiops=150",
       R"({"storage_io_mbps":150.0,"storage_iops":150.0})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = storage_io_fio_result(row.run);
    // Fatal, because the lines below dereference the optional.
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->name, "storage_io");
    EXPECT_EQ(r->stage, "system");
    EXPECT_EQ(r->status, "PASS");
    EXPECT_EQ(r->summary, "fio checkpoint I/O benchmark complete");
    EXPECT_EQ(r->value, row.value);
    // Comparing the whole dump also proves that the details hold nothing besides the metrics.
    EXPECT_EQ(r->details.dump(), R"({"metrics":)" + row.metrics + "}");
  }
  // These runs give no result at all, not a SKIP. The exit code counts even when the report is
  // readable, as in the first entry. An empty job list is refused although an absent one passes
  // with zeros above, and a rate that is text is refused although a missing one counts as 0.
  const std::vector<CommandResult> through = {
      {{}, 1, fio_job(1, 1, 1, 1).dump(), ""},  // failed or timed-out run
      {{}, 0, "", "fio: something"},            // nothing printed
      {{}, 0, "not json", ""},
      {{}, 0, R"({"jobs": []})", ""},
      {{}, 0, "[1]", ""},
      {{}, 0, R"({"jobs": [{"read": {"bw_bytes": "fast"}}]})", ""},
  };
  for (const CommandResult& run : through) EXPECT_FALSE(storage_io_fio_result(run).has_value()) << run.stdout_text;
}

TEST(StorageIo, PayloadAnswerAndLocalRates) {
  // 1000.5 lies exactly half way and is shown as 1000, as rounding half to even gives.
  const CheckResult r = storage_io_payload_result(R"({"write_mbps": 128.4, "read_mbps": 1000.5})");
  EXPECT_EQ(r.status, "PASS");
  EXPECT_EQ(r.summary, "Remote checkpoint directory read/write check complete");
  EXPECT_EQ(r.value, "write=128MB/s read=1000MB/s");
  // The payload reports no operation counts, so there is no storage_iops here, unlike in a fio
  // result.
  EXPECT_EQ(r.details.dump(), R"({"metrics":{"storage_io_mbps":128.4}})");

  struct Row {
    std::string output, value;
  };
  // The whole output must be one JSON object, so a login greeting ahead of valid JSON makes it
  // unreadable, whereas fio_report() skips such notes. The value then quotes only the last line,
  // or says "no output" when there is none. Numbers given as text are refused as well.
  const std::vector<Row> unreadable = {
      {"Welcome to gpu-b\n{\"write_mbps\": 1.0, \"read_mbps\": 2.0}",
       "not one JSON object: {\"write_mbps\": 1.0, \"read_mbps\": 2.0}"},
      {"", "not one JSON object: no output"},
      {R"({"write_mbps": 1.0})", R"(write_mbps and read_mbps must be numbers: {"write_mbps": 1.0})"},
      {R"({"write_mbps": "1", "read_mbps": 2})",
       R"(write_mbps and read_mbps must be numbers: {"write_mbps": "1", "read_mbps": 2})"},
  };
  for (const Row& row : unreadable) {
    SCOPED_TRACE(row.output);
    const CheckResult u = storage_io_payload_result(row.output);
    EXPECT_EQ(u.name, "storage_io");
    EXPECT_EQ(u.status, "SKIP");
    EXPECT_EQ(u.summary, "Checkpoint storage measurement unreadable");
    EXPECT_EQ(u.value, row.value);
  }

  // 256 MiB in 2 seconds is 128 MiB/s.
  const CheckResult local = storage_io_local_result({.write_mbps = 268435456.0 / 2 / 1048576, .read_mbps = 256e6});
  EXPECT_EQ(local.summary, "Checkpoint directory read/write check complete");
  // The rates are already in MB/s when they arrive, so the large read rate is printed unscaled and
  // without an exponent.
  EXPECT_EQ(local.value, "write=128MB/s read=256000000MB/s");
  EXPECT_EQ(local.details["metrics"]["storage_io_mbps"], 128.0);
}

TEST(StorageIo, InProcessMeasurementLeavesNothingBehind) {
  TempDir tmp;
  for (const std::string& name : kAwkwardNames) {
    SCOPED_TRACE(name);
    // Neither the named directory nor "nested" exists yet, so the measurement has to create the
    // parents too.
    const fs::path dir = tmp.path() / name / "nested";
    const StorageRates rates = measure_checkpoint_io(dir, 4 * 1048576);
    EXPECT_GT(rates.write_mbps, 0.0);
    EXPECT_GT(rates.read_mbps, 0.0);
    EXPECT_TRUE(fs::is_directory(dir));
    // The directory stays, but the file used for measuring must be gone.
    EXPECT_TRUE(fs::is_empty(dir));
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "pwned"));
  // A directory that cannot be made, and one that cannot be written, raise the named error.
  tmp.write("file", "x");
  // "file" is a regular file, so no directory can be made below it.
  EXPECT_THROW(measure_checkpoint_io(tmp.path() / "file" / "ckpt", 1024), StorageIoError);
  // Root is not held back by permission bits, so the read-only case would not fail for it.
  if (::geteuid() != 0) {
    fs::create_directories(tmp.path() / "ro");
    // Read and execute without write still allow entering and listing the directory, so it is
    // creating the file that fails.
    fs::permissions(tmp.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(measure_checkpoint_io(tmp.path() / "ro", 1024), StorageIoError);
  }
}

// Runs the same check against this host and over ssh. Both tests prepare their directories and
// tools first and call start() before they use node_ and config_.
class StorageIoRoutes : public testing_test::NodeRoutes {};

TEST_P(StorageIoRoutes, RealFioLeavesItsJobFileInTheRightDirectory) {
  if (!fs::exists("/usr/bin/fio")) GTEST_SKIP() << "fio is not installed (Debian package fio)";
  TempDir tmp;
  fs::create_directories(tmp.path() / "ck:pt");
  fs::create_directories(tmp.path() / "ck");  // where a colon read as a separator would write
  start();
  const CheckResult r = check_storage_io(node_, config_, tmp.path() / "ck:pt");
  EXPECT_EQ(r.status, "PASS") << r.value;
  EXPECT_EQ(r.summary, "fio checkpoint I/O benchmark complete");
  // The rates depend on the machine, so only the form is fixed. The pattern has to match the whole
  // value.
  EXPECT_THAT(r.value, testing::MatchesRegex(R"(read=[0-9]+MB/s write=[0-9]+MB/s riops=[0-9]+ wiops=[0-9]+)"));
  EXPECT_GT(r.details["metrics"]["storage_io_mbps"].get<double>(), 0.0);
  // fio leaves its job file behind, which shows where it really wrote.
  EXPECT_EQ(entries(tmp.path() / "ck:pt"), std::vector<std::string>{"corvane-fio.bin"});
  EXPECT_TRUE(fs::is_empty(tmp.path() / "ck"));
  // Listing the parent also catches a directory created under a wrongly escaped name, such as one
  // that keeps the backslash.
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"ck", "ck:pt"}));
}

TEST_P(StorageIoRoutes, WithoutFioAnotherNodeRunsThePayload) {
  // With nothing but the fakes on PATH, an installed fio is not found and the check has to measure
  // another way.
  only_fakes_on_path(tools_);
  // The payload still needs Python, so a fake python3 passes its arguments on to the real one.
  tools_.add("python3", "exec /usr/bin/python3 \"$@\"");
  TempDir tmp;
  // Quotes, a space, a command substitution and a colon in one path must survive each layer on the
  // way to the node. Neither level exists beforehand.
  const fs::path dir = tmp.path() / "q\"uo'te $(x)" / "ck:pt";
  start();
  const CheckResult r = check_storage_io(node_, config_, dir);
  EXPECT_EQ(r.status, "PASS") << r.value;
  // This host is measured in this process, another node by the payload.
  EXPECT_EQ(r.summary, GetParam() == testing_test::Route::ssh ? "Remote checkpoint directory read/write check complete"
                                                              : "Checkpoint directory read/write check complete");
  EXPECT_THAT(r.value, testing::MatchesRegex(R"(write=[0-9]+MB/s read=[0-9]+MB/s)"));
  EXPECT_TRUE(fs::is_directory(dir));
  // Unlike the fio run, both of these ways remove their file but keep the directory they made.
  EXPECT_TRUE(fs::is_empty(dir));
}

// Each test above runs once per route, and route_name makes the route part of the test's name.
INSTANTIATE_TEST_SUITE_P(Routes, StorageIoRoutes, testing::Values(testing_test::Route::local, testing_test::Route::ssh),
                         testing_test::route_name);

// When the payload cannot be run, the runner's own result is handed on unchanged. Its name is then
// remote_python, not storage_io, which matters to code that looks results up by name.
TEST(StorageIo, FailedPayloadRunGivesTheRunnersSkip) {
  // Mode "local" together with a node name that is not this host leaves no way to reach the node.
  const Json config = {{"remote", {{"mode", "local"}}}};
  const CheckResult r = check_storage_io("node-elsewhere", config, "/ckpt");
  EXPECT_EQ(r.name, "remote_python");
  EXPECT_EQ(r.status, "SKIP");
  EXPECT_EQ(r.summary, "Remote python execution failed");
  EXPECT_EQ(r.value, "Node node-elsewhere is not local and remote.mode=local");
}

}  // namespace
}  // namespace corvane::qualification::host::test::storage_io_test
