// The checkpoint storage throughput check: fio command and report reading, the payload's answer,
// and real measurements: fio in a temporary directory (this host and over the loopback sshd),
// the payload over ssh and the in-process path, with awkward directory names.
#include <signal.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "environment/process.hpp"
#include "qualification/host/host_checks.hpp"
#include "qualification/host/host_fixture.hpp"
#include "qualification/node_routes.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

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

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(StorageIo, FioCommandEscapesColonsAndQuotes) {
  EXPECT_EQ(fio_path_value("/data/a:b/c:"), "/data/a\\:b/c\\:");
  EXPECT_EQ(storage_io_fio_command("/usr/bin/fio", "/ckpt"),
            "/usr/bin/fio --name=corvane --filename=/ckpt/corvane-fio.bin --directory=/ckpt --rw=randrw "
            "--rwmixread=50 --bs=1M --size=256M --numjobs=1 --iodepth=4 --direct=0 --time_based=0 "
            "--output-format=json --thread");
  EXPECT_EQ(storage_io_fio_command("fio", "/ck pt:1/it's"),
            "fio --name=corvane --filename='/ck pt\\:1/it'\"'\"'s/corvane-fio.bin' "
            "--directory='/ck pt\\:1/it'\"'\"'s' --rw=randrw --rwmixread=50 --bs=1M --size=256M --numjobs=1 "
            "--iodepth=4 --direct=0 --time_based=0 --output-format=json --thread");
}

TEST(StorageIo, FioReportIsReadAfterNotesOnStandardOutput) {
  EXPECT_EQ(fio_report(R"({"jobs": []})")->dump(), R"({"jobs":[]})");
  EXPECT_EQ(fio_report("note: both iodepth >= 1 and synchronous I/O engine are selected, queue depth will be capped "
                       "at 1\n{\n  \"jobs\" : [ ]\n}\n")
                ->dump(),
            R"({"jobs":[]})");
  EXPECT_FALSE(fio_report("fio: failed parsing directory=/x").has_value());
  EXPECT_FALSE(fio_report("note: x\n{ broken").has_value());
  EXPECT_FALSE(fio_report("").has_value());
}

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
  constexpr double kMib = 1048576.0;
  struct Row {
    std::string name;
    CommandResult run;
    std::string value, metrics;
  };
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
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->name, "storage_io");
    EXPECT_EQ(r->stage, "system");
    EXPECT_EQ(r->status, "PASS");
    EXPECT_EQ(r->summary, "fio checkpoint I/O benchmark complete");
    EXPECT_EQ(r->value, row.value);
    EXPECT_EQ(r->details.dump(), R"({"metrics":)" + row.metrics + "}");
  }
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
  const CheckResult r = storage_io_payload_result(R"({"write_mbps": 128.4, "read_mbps": 1000.5})");
  EXPECT_EQ(r.status, "PASS");
  EXPECT_EQ(r.summary, "Remote checkpoint directory read/write check complete");
  EXPECT_EQ(r.value, "write=128MB/s read=1000MB/s");
  EXPECT_EQ(r.details.dump(), R"({"metrics":{"storage_io_mbps":128.4}})");

  struct Row {
    std::string output, value;
  };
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
  EXPECT_EQ(local.value, "write=128MB/s read=256000000MB/s");
  EXPECT_EQ(local.details["metrics"]["storage_io_mbps"], 128.0);
}

TEST(StorageIo, InProcessMeasurementLeavesNothingBehind) {
  TempDir tmp;
  for (const std::string& name : kAwkwardNames) {
    SCOPED_TRACE(name);
    const fs::path dir = tmp.path() / name / "nested";
    const StorageRates rates = measure_checkpoint_io(dir, 4 * 1048576);
    EXPECT_GT(rates.write_mbps, 0.0);
    EXPECT_GT(rates.read_mbps, 0.0);
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(fs::is_empty(dir));
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "pwned"));
  // A directory that cannot be made, and one that cannot be written, raise the named error.
  tmp.write("file", "x");
  EXPECT_THROW(measure_checkpoint_io(tmp.path() / "file" / "ckpt", 1024), StorageIoError);
  if (::geteuid() != 0) {
    fs::create_directories(tmp.path() / "ro");
    fs::permissions(tmp.path() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_THROW(measure_checkpoint_io(tmp.path() / "ro", 1024), StorageIoError);
  }
}

class StorageIoRoutes : public qualification_test::NodeRoutes {};

TEST_P(StorageIoRoutes, RealFioWritesInTheRightDirectoryAndRemovesItsFile) {
  if (!fs::exists("/usr/bin/fio")) GTEST_SKIP() << "fio is not installed (Debian package fio)";
  TempDir tmp;
  fs::create_directories(tmp.path() / "ck:pt");
  fs::create_directories(tmp.path() / "ck");  // where a colon read as a separator would write
  start();
  const CheckResult r = check_storage_io(node_, config_, tmp.path() / "ck:pt");
  EXPECT_EQ(r.status, "PASS") << r.value;
  EXPECT_EQ(r.summary, "fio checkpoint I/O benchmark complete");
  EXPECT_THAT(r.value, testing::MatchesRegex(R"(read=[0-9]+MB/s write=[0-9]+MB/s riops=[0-9]+ wiops=[0-9]+)"));
  EXPECT_GT(r.details["metrics"]["storage_io_mbps"].get<double>(), 0.0);
  EXPECT_TRUE(fs::is_empty(tmp.path() / "ck:pt"));
  EXPECT_TRUE(fs::is_empty(tmp.path() / "ck"));
  EXPECT_EQ(entries(tmp.path()), (std::vector<std::string>{"ck", "ck:pt"}));
}

TEST_P(StorageIoRoutes, WithoutFioAnotherNodeRunsThePayload) {
  only_fakes_on_path(tools_);
  tools_.add("python3", "exec /usr/bin/python3 \"$@\"");
  TempDir tmp;
  const fs::path dir = tmp.path() / "q\"uo'te $(x)" / "ck:pt";
  start();
  const CheckResult r = check_storage_io(node_, config_, dir);
  EXPECT_EQ(r.status, "PASS") << r.value;
  // This host is measured in this process, another node by the payload.
  EXPECT_EQ(r.summary, GetParam() == qualification_test::Route::ssh
                           ? "Remote checkpoint directory read/write check complete"
                           : "Checkpoint directory read/write check complete");
  EXPECT_THAT(r.value, testing::MatchesRegex(R"(write=[0-9]+MB/s read=[0-9]+MB/s)"));
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir));
}

INSTANTIATE_TEST_SUITE_P(Routes, StorageIoRoutes,
                         testing::Values(qualification_test::Route::local, qualification_test::Route::ssh),
                         qualification_test::route_name);

TEST(StorageIo, FailedPayloadRunGivesTheRunnersSkip) {
  const Json config = {{"remote", {{"mode", "local"}}}};
  const CheckResult r = check_storage_io("node-elsewhere", config, "/ckpt");
  EXPECT_EQ(r.name, "remote_python");
  EXPECT_EQ(r.status, "SKIP");
  EXPECT_EQ(r.summary, "Remote python execution failed");
  EXPECT_EQ(r.value, "Node node-elsewhere is not local and remote.mode=local");
}

// ---- A full checkpoint file system ---------------------------------------------------------

// What fio 3.33 prints for the storage_io job on a full file system (trimmed; exit status 1).
constexpr const char* kFioEnospcStdout = R"(fio: ENOSPC on laying out file, stopping
{
  "fio version" : "fio-3.33",
  "jobs" : [
    {
      "jobname" : "corvane",
      "groupid" : 0,
      "error" : 28,
      "read" : { "io_bytes" : 0, "bw_bytes" : 0, "bw" : 0, "iops" : 0.000000, "runtime" : 0 },
      "write" : { "io_bytes" : 0, "bw_bytes" : 0, "bw" : 0, "iops" : 0.000000, "runtime" : 0 }
    }
  ]
})";
constexpr const char* kFioEnospcStderr =
    "fio: pid=0, err=28/file:filesetup.c:240, func=write, error=No space left on device\n";

TEST(StorageIo, FullFileSystemFails) {
  const std::string kNoRoom = "No room in the checkpoint file system for the storage test";
  struct Row {
    std::string name;
    CommandResult run;
    std::string value;
  };
  const std::vector<Row> rows = {
      {"fio's own words",
       {{}, 1, kFioEnospcStdout, kFioEnospcStderr},
       "fio: pid=0, err=28/file:filesetup.c:240, func=write, error=No space left on device"},
      {"only the note on standard output", {{}, 1, kFioEnospcStdout, ""}, "fio: ENOSPC on laying out file, stopping"},
      {"only the job's errno",
       {{}, 1, R"({"jobs": [{"jobname": "corvane", "error": 28}]})", ""},
       "fio job error 28 (No space left on device)"},
      {"quota",
       {{}, 1, "", "fio: io_u error on file /ckpt/corvane-fio.bin: Disk quota exceeded: write offset=0"},
       "fio: io_u error on file /ckpt/corvane-fio.bin: Disk quota exceeded: write offset=0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = storage_io_fio_result(row.run);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->name, "storage_io");
    EXPECT_EQ(r->status, "FAIL");
    EXPECT_EQ(r->summary, kNoRoom);
    EXPECT_EQ(r->value, row.value);
  }
  // Another failure still falls through to the check's own measurement.
  EXPECT_FALSE(storage_io_fio_result({{}, 1, R"({"jobs": [{"error": 5}]})", "fio: Input/output error"}));

  const CheckResult payload = storage_io_payload_result(R"({"error": "No space left on device", "errno": 28})");
  EXPECT_EQ(payload.status, "FAIL");
  EXPECT_EQ(payload.summary, kNoRoom);
  EXPECT_EQ(payload.value, "No space left on device");

  // Room measured first: the test fills at most six tenths of the free space.
  const auto none = storage_io_space_refusal(0.0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, "FAIL");
  EXPECT_EQ(none->value, "0 MiB free; the 256 MiB test needs at least 427 MiB (it fills at most six tenths)");
  EXPECT_TRUE(storage_io_space_refusal(0.4));
  EXPECT_FALSE(storage_io_space_refusal(0.5));
  EXPECT_FALSE(storage_io_space_refusal(std::nullopt));  // unknown: the run goes ahead
}

// What fio 3.33 prints for the storage_io job on a read-only mount (trimmed; exit status 1).
constexpr const char* kFioErofsStdout = R"({
  "fio version" : "fio-3.33",
  "jobs" : [
    {
      "jobname" : "corvane",
      "groupid" : 0,
      "error" : 30,
      "eta" : 2147483647,
      "elapsed" : 0
    }
  ]
})";
constexpr const char* kFioErofsStderr =
    "fio: pid=0, err=30/file:filesetup.c:150, func=unlink, error=Read-only file system\n";

// A checkpoint directory the job cannot write (read-only, no permission) is a FAIL that says so,
// from fio, from the payload of a remote node and from the check's own measurement alike.
TEST(StorageIo, UnwritableDirectoryFails) {
  const std::string kNotWritable = "Checkpoint directory cannot be written (read-only or permission denied)";
  struct Row {
    std::string name;
    CommandResult run;
    std::string value;
  };
  const std::vector<Row> rows = {
      {"read-only mount",
       {{}, 1, kFioErofsStdout, kFioErofsStderr},
       "fio: pid=0, err=30/file:filesetup.c:150, func=unlink, error=Read-only file system"},
      {"only the job's errno", {{}, 1, kFioErofsStdout, ""}, "fio job error 30 (Read-only file system)"},
      {"permission denied",
       {{},
        1,
        R"({"jobs": [{"jobname": "corvane", "error": 13}]})",
        "fio: pid=0, err=13/file:filesetup.c:805, func=open(/ckpt/corvane-fio.bin), error=Permission denied"},
       "fio: pid=0, err=13/file:filesetup.c:805, func=open(/ckpt/corvane-fio.bin), error=Permission denied"},
      {"permission, job errno only",
       {{}, 1, R"({"jobs": [{"error": 13}]})", ""},
       "fio job error 13 (Permission denied)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = storage_io_fio_result(row.run);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, "FAIL");
    EXPECT_EQ(r->summary, kNotWritable);
    EXPECT_EQ(r->value, row.value);
  }
  const CheckResult payload =
      storage_io_payload_result(R"({"error": "create a file in /ckpt: Read-only file system", "errno": 30})");
  EXPECT_EQ(payload.status, "FAIL");
  EXPECT_EQ(payload.summary, kNotWritable);
  EXPECT_EQ(payload.value, "create a file in /ckpt: Read-only file system");

  const CheckResult concurrent =
      storage_concurrent_result({{}, 2, kFioErofsStdout, std::string(kFioErofsStderr) + kFioErofsStderr}, 8, 1);
  EXPECT_EQ(concurrent.status, "FAIL");
  EXPECT_EQ(concurrent.summary,
            "Checkpoint directory cannot be written (read-only or permission denied); concurrent writes failed");
  EXPECT_EQ(concurrent.value, "fio: pid=0, err=30/file:filesetup.c:150, func=unlink, error=Read-only file system");
}

// A small tmpfs mounted for the test (as root), filled to the last byte, unmounted at the end.
class FullFileSystem : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    mount_point_ = tmp_.path() / "ckpt";
    fs::create_directories(mount_point_);
    if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", 0, "size=8m,mode=0755") != 0) {
      GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    mounted_ = true;
    std::ofstream fill(mount_point_ / "job-checkpoint.pt", std::ios::binary);
    const std::string block(65536, 'c');
    while (fill.write(block.data(), static_cast<std::streamsize>(block.size()))) {
    }
    fill.close();
    ASSERT_EQ(free_bytes(), 0u);
    before_ = listing();
  }
  void TearDown() override {
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);
  }
  std::uint64_t free_bytes() const {
    struct statvfs st {};
    if (::statvfs(mount_point_.c_str(), &st) != 0) return UINT64_MAX;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
  }
  // Names and sizes of what the file system holds, and its free bytes.
  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(mount_point_)) {
      out.push_back(e.path().filename().string() + " " + std::to_string(fs::file_size(e.path())));
    }
    std::sort(out.begin(), out.end());
    out.push_back("free " + std::to_string(free_bytes()));
    return out;
  }

  TempDir tmp_;
  fs::path mount_point_;
  bool mounted_ = false;
  std::vector<std::string> before_;
  // Login shells start from a clean test home (no profile of this host's user).
  FakeTools tools_;
};

// The live processes whose command line names `path` (the test's own fio runs).
std::vector<int> processes_naming(const fs::path& path) {
  std::vector<int> pids;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    try {
      std::ifstream in(entry.path() / "cmdline", std::ios::binary);
      cmdline.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;  // the process ended while its command line was read ("No such process")
    }
    const int pid = std::stoi(name);
    if (cmdline.find(path.string()) != std::string::npos && testing_support::process_alive(pid)) pids.push_back(pid);
  }
  return pids;
}

// None of them left once the runner has stopped the group (each one found is a failure, and is
// stopped by its pid).
void expect_no_process_naming(const fs::path& path) {
  testing_support::wait_until([&] { return processes_naming(path).empty(); }, std::chrono::seconds(3));
  for (const int pid : processes_naming(path)) {
    ADD_FAILURE() << "process " << pid << " outlived its run";
    ::kill(pid, SIGKILL);
  }
}

TEST_F(FullFileSystem, CheckFailsAndWritesNothing) {
  auto env = tools_.activate();
  const CheckResult r = check_storage_io("localhost", kNoConfig, mount_point_);
  EXPECT_EQ(r.status, "FAIL") << r.summary << ": " << r.value;
  EXPECT_EQ(r.summary, "No room in the checkpoint file system for the storage test");
  EXPECT_THAT(r.value, StartsWith("0 MiB free"));
  EXPECT_EQ(listing(), before_);
}

// Real fio run into the full file system, as the check runs it: FAIL with fio's words, and the
// job file it had laid out is gone.
TEST_F(FullFileSystem, RealFioRunOutOfSpaceLeavesItAsFound) {
  if (!fs::exists("/usr/bin/fio")) GTEST_SKIP() << "fio is not installed (Debian package fio)";
  auto env = tools_.activate();
  const std::string command =
      with_file_cleanup(storage_io_fio_command("/usr/bin/fio", mount_point_), mount_point_ / kFioJobFileName);
  const CommandResult run = environment::run_shell(command, 60);
  EXPECT_NE(run.returncode, 0);
  expect_no_process_naming(mount_point_);
  const auto r = storage_io_fio_result(run);
  ASSERT_TRUE(r.has_value()) << run.stdout_text << run.stderr_text;
  EXPECT_EQ(r->status, "FAIL");
  EXPECT_THAT(r->value, HasSubstr("No space left on device"));
  EXPECT_EQ(listing(), before_);
}

// Without fio or python the check writes itself: the full file system fails it the same way.
TEST_F(FullFileSystem, OwnWriterFailsAndLeavesNothing) {
  only_fakes_on_path(tools_);
  auto env = tools_.activate();
  const CheckResult r = check_storage_io("localhost", kNoConfig, mount_point_);
  EXPECT_EQ(r.status, "FAIL") << r.summary << ": " << r.value;
  EXPECT_THAT(r.value, HasSubstr("No space left on device"));
  EXPECT_EQ(listing(), before_);
}

// fio cut short by the runner's time-out (SIGTERM to its group, then SIGKILL) leaves no file.
TEST_F(FullFileSystem, TimedOutFioLeavesNoFile) {
  if (!fs::exists("/usr/bin/fio")) GTEST_SKIP() << "fio is not installed (Debian package fio)";
  auto env = tools_.activate();
  fs::remove(mount_point_ / "job-checkpoint.pt");
  const fs::path file = mount_point_ / kFioJobFileName;
  const fs::path started = tmp_.path() / "fio-started";
  // 4 MiB written at 64 KiB/s: a minute's work, stopped after five seconds (room for fio to lay
  // out its file on a loaded machine), once it has begun.
  const std::string fio =
      "touch " + common::shell_quote(started.string()) +
      "; exec /usr/bin/fio --name=slow --filename=" + common::shell_quote(fio_path_value(file.string())) +
      " --rw=write --bs=4k --size=4M --rate=64k --output-format=json --thread";
  const CommandResult run = environment::run_shell(with_file_cleanup("(" + fio + ")", file), 5);
  EXPECT_NE(run.returncode, 0);
  EXPECT_TRUE(fs::exists(started)) << "fio never started: " << run.stderr_text;
  expect_no_process_naming(mount_point_);  // fio's job is a thread of it, not a session of its own
  EXPECT_FALSE(fs::exists(file));
  // The same run without the cleanup leaves fio's file behind: what the shell above removed.
  const CommandResult bare = environment::run_shell("(" + fio + ")", 5);
  EXPECT_NE(bare.returncode, 0);
  expect_no_process_naming(mount_point_);
  EXPECT_TRUE(fs::exists(file));
  fs::remove(file);
  EXPECT_TRUE(fs::is_empty(mount_point_));
}

}  // namespace
}  // namespace corvane::qualification::host::test::storage_io_test
