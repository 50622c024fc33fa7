// The doctor run on a host made of fakes: the order and content of the host findings, the GPU,
// DCGM, topology, Python and checkpoint steps, and the overall status.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"
#include "doctor/doctor.hpp"
#include "environment/config.hpp"
#include "fake_host.hpp"
#include "support/env.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::doctor::run_test {
namespace {

namespace fs = std::filesystem;
using common::Json;
using testing::HasSubstr;

// Keeps the report's own order, so comparing the result with a full list catches a missing, an
// extra and a misplaced finding at once.
std::vector<std::string> names_of(const DoctorReport& report) {
  std::vector<std::string> names;
  for (const auto& check : report.checks) names.push_back(check.name);
  return names;
}

// Gives a reference into the report, so the report has to outlive it; on a temporary report it
// holds only to the end of the full expression. The first match wins. A missing name throws, which
// fails the test with that name in the message instead of comparing against an empty record.
const DoctorCheck& finding(const DoctorReport& report, const std::string& name) {
  for (const auto& check : report.checks) {
    if (check.name == name) return check;
  }
  throw std::runtime_error("no finding " + name);
}

// The record is built without a value to show that the key is still written, as an empty string.
// The comparison is on the dumped text, so the order name, status, summary, value counts as well.
TEST(DoctorRecord, MapFormKeepsFieldOrderAndEmptyValue) {
  const DoctorCheck three{.name = "nvidia_smi", .status = "WARN", .summary = "nvidia-smi visibility"};
  EXPECT_EQ(common::dumps(three.to_json()),
            R"({"name": "nvidia_smi", "status": "WARN", "summary": "nvidia-smi visibility", "value": ""})");
  // A canned finding already holds its name, status and summary; with_value supplies the value and
  // leaves the other three as they are.
  EXPECT_EQ(canned::kDcgmMissing.with_value("dcgmi missing"),
            (DoctorCheck{.name = "dcgm", .status = "SKIP", .summary = "DCGM CLI access", .value = "dcgmi missing"}));
  // The name never changes with the outcome.
  EXPECT_EQ(canned::kSshFound.name, canned::kSshMissing.name);
  // Exit code 0 alone passes. The failing codes, negative ones included, grade as WARN and not as
  // FAIL, so a tool that breaks does not by itself turn the whole report into a failure.
  for (const auto& [code, status] :
       std::vector<std::pair<int, std::string>>{{0, "PASS"}, {1, "WARN"}, {127, "WARN"}, {-9, "WARN"}, {255, "WARN"}}) {
    EXPECT_EQ(status_for_result(code), status) << code;
  }
}

// The host has a python3 and no other fake tool. WARN and SKIP rows are therefore expected for the
// GPU side, while the overall status stays PASS.
TEST(DoctorRun, BareHostGivesEightFindingsInOrder) {
  FakeHost host;
  host.python("3.11.7");
  // The checkpoint row is expected to PASS, and a directory on the root file system would get a
  // WARN instead. Without a second file system that expectation cannot hold, so the test skips.
  if (host.off_root().empty()) GTEST_SKIP() << "no file system apart from / (no tmpfs /dev/shm) for the checkpoints";
  // Several levels are missing at once, so the run has to create the parents too, not just the
  // last directory.
  const fs::path checkpoints = host.off_root() / "not" / "there" / "yet";
  const DoctorReport report = run_doctor(Json{{"cluster", Json::object()}}, checkpoints);
  const Json expected = Json::parse(R"({"provider": "generic", "checks": [
      {"name": "python", "status": "PASS", "summary": "Python runtime", "value": "3.11.7"},
      {"name": "pytorch", "status": "WARN", "summary": "PyTorch for the compute probes", "value": "PY"},
      {"name": "provider", "status": "PASS", "summary": "Provider profile active", "value": "generic"},
      {"name": "nvidia_smi", "status": "WARN", "summary": "nvidia-smi visibility", "value": "missing"},
      {"name": "gpu_inventory", "status": "WARN", "summary": "No GPUs detected locally", "value": "0/0"},
      {"name": "dcgm", "status": "SKIP", "summary": "DCGM CLI access", "value": "dcgmi missing"},
      {"name": "topology", "status": "WARN", "summary": "Topology matrix", "value": "unavailable"},
      {"name": "checkpoint_dir", "status": "PASS", "summary": "Checkpoint path was created and is writable",
       "value": "CKPT"}],
      "status": "PASS"})");
  Json want = expected;
  // Two values hold paths that differ from run to run, so they are filled in by index: 1 is the
  // pytorch row and 7 the checkpoint_dir row. A new finding placed before either of them shifts
  // these indices.
  want["checks"][1]["value"] = "not importable by " + (host.tools.bin() / "python3").string();
  want["checks"][7]["value"] = checkpoints.string();
  EXPECT_EQ(report.to_json(), want);
  // The first 24 characters of the text are exactly the provider entry with its comma and blank,
  // which pins provider as the first key of the dumped report.
  EXPECT_EQ(common::dumps(report.to_json()).substr(0, 24), R"({"provider": "generic", )");
  EXPECT_TRUE(fs::is_directory(checkpoints));
  // The write check leaves nothing behind in a directory that it could write.
  EXPECT_FALSE(fs::exists(checkpoints / kWriteCheckFile));
}

TEST(DoctorRun, ProviderAndRelativeCheckpointPathAreReportedAsGiven) {
  FakeHost host;
  host.python("3.12.4");
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process. It is changed only around the run and put
  // back before the expectations, so a failing one cannot leave later tests in the temporary
  // directory.
  fs::current_path(host.dir.path());
  const DoctorReport report = run_doctor(Json{{"cluster", {{"provider", "ferolin"}}}}, "ckpt/run1");
  fs::current_path(cwd);
  EXPECT_EQ(report.provider, "ferolin");
  EXPECT_EQ(finding(report, "provider").value, "ferolin");
  // The value is the relative path as it was passed in, not the absolute one it resolves to; the
  // next expectation shows where it really landed.
  EXPECT_EQ(finding(report, "checkpoint_dir").value, "ckpt/run1");
  EXPECT_TRUE(fs::is_directory(host.dir.path() / "ckpt" / "run1"));
}

// A count is a FAIL only when a positive number is expected and fewer are found: 4 of 8 gives
// "4/8", while 10 of 8 passes as "10 x" the name. With an expectation of 0 or below there is
// nothing to fall short of, so finding 2 passes and finding none is a WARN, "0/-1".
TEST(DoctorRun, GpuCountAgainstExpectation) {
  struct Case {
    int expected;
    int found;
    std::string status;
    std::string value;
  };
  const std::string h100 = "NVIDIA H100 80GB HBM3";
  for (const Case& c : std::vector<Case>{{8, 4, "FAIL", "4/8"},
                                         {8, 8, "PASS", "8 x " + h100},
                                         {8, 10, "PASS", "10 x " + h100},
                                         {8, 0, "FAIL", "0/8"},
                                         {0, 2, "PASS", "2 x " + h100},
                                         {-1, 0, "WARN", "0/-1"}}) {
    SCOPED_TRACE(std::to_string(c.expected) + " expected, " + std::to_string(c.found) + " found");
    FakeHost host;
    host.python("3.11.0");
    // Makes the fake list the same name c.found times. With 0 the list is empty but the program
    // still exists, which is why the nvidia_smi row says "available" even when the inventory
    // fails.
    host.nvidia_smi(std::vector<std::string>(c.found, h100));
    const DoctorReport report =
        run_doctor(Json{{"cluster", {{"expected_gpu_count", c.expected}}}}, host.dir.path() / "ckpt");
    EXPECT_EQ(finding(report, "nvidia_smi").value, "available");
    const DoctorCheck& gpus = finding(report, "gpu_inventory");
    EXPECT_EQ(gpus.status, c.status);
    EXPECT_EQ(gpus.value, c.value);
    // The overall status follows FAIL alone: the "0/-1" case has a WARN inventory row and still
    // ends as PASS.
    EXPECT_EQ(report.status, c.status == "FAIL" ? "FAIL" : "PASS");
    EXPECT_EQ(finding(report, "topology").status, "PASS");
  }
}

// Each case pairs one dcgmi behaviour with one topology behaviour. The two rows are graded
// independently, and none of these outcomes fails the report.
TEST(DoctorRun, DcgmAndTopologyGrading) {
  struct Case {
    std::string dcgmi;     // bash body of the fake dcgmi
    std::string topology;  // bash body of the fake nvidia-smi
    DoctorCheck dcgm;
    DoctorCheck topo;
  };
  const auto dcgm = [](std::string status, std::string value) {
    return DoctorCheck{
        .name = "dcgm", .status = std::move(status), .summary = "DCGM CLI access", .value = std::move(value)};
  };
  const auto topo = [](std::string status, std::string value) {
    return DoctorCheck{
        .name = "topology", .status = std::move(status), .summary = "Topology matrix", .value = std::move(value)};
  };
  // The value is one stripped line of output: the topology header "\tGPU0\tGPU1" loses its leading
  // tab and becomes "GPU0\tGPU1". For dcgmi, stdout wins over stderr, so "partial" is shown in the
  // last case, and stderr is used when stdout is empty. For the topology, stderr is not shown: it
  // says "unavailable" instead. Exit 0 with no output is still a WARN there, and a nonzero exit
  // with output shows its first line as a WARN.
  const std::vector<Case> cases = {
      {"printf '2 GPUs found.\\n+--------+\\n| GPU ID |\\n'", "printf '\\tGPU0\\tGPU1\\nGPU0\\t X \\tNV18\\n'",
       dcgm("PASS", "2 GPUs found."), topo("PASS", "GPU0\tGPU1")},
      {"echo 'Error: unable to establish a connection to the specified host: localhost' >&2; exit 5", "exit 0",
       dcgm("WARN", "Error: unable to establish a connection to the specified host: localhost"),
       topo("WARN", "unavailable")},
      {"exit 1", "printf 'GPU0 X\\nGPU1 X\\n'; exit 4", dcgm("WARN", "unavailable"), topo("WARN", "GPU0 X")},
      {"echo 'partial'; echo 'and an error' >&2; exit 2", "echo 'NVML: Driver Not Loaded' >&2; exit 9",
       dcgm("WARN", "partial"), topo("WARN", "unavailable")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dcgmi + " / " + c.topology);
    FakeHost host;
    host.python("3.11.7");
    host.tools.add("dcgmi", c.dcgmi);
    // The body runs only for the topo subcommand. Other calls exit 0 and print nothing, so
    // nvidia-smi counts as present while it lists no GPU. A body without its own exit falls
    // through to the final exit 0.
    host.tools.add("nvidia-smi", "if [ \"$1\" = topo ]; then " + c.topology + "; fi; exit 0");
    const DoctorReport report = run_doctor(Json{{"cluster", Json::object()}}, host.dir.path() / "ckpt");
    EXPECT_EQ(finding(report, "dcgm"), c.dcgm);
    EXPECT_EQ(finding(report, "topology"), c.topo);
    EXPECT_EQ(report.status, "PASS");
  }
}

TEST(DoctorRun, PythonRuntimeVersion) {
  struct Case {
    std::string script;  // empty: no python3 at all
    std::string status;
    std::string value;
  };
  // The limit lies between 3.10.14 and 3.11.0. The major number is compared first: 4.0.0 passes
  // although its minor number is below 11, and 2.7.18 does not. Text that is no version, such as
  // "three", is a WARN that shows the text as it came.
  for (const Case& c : std::vector<Case>{{"echo 3.10.14", "WARN", "3.10.14"},
                                         {"echo 3.11.0", "PASS", "3.11.0"},
                                         {"echo 3.13.1", "PASS", "3.13.1"},
                                         {"echo 4.0.0", "PASS", "4.0.0"},
                                         {"echo 2.7.18", "WARN", "2.7.18"},
                                         {"", "WARN", "missing"},
                                         {"echo 'Segmentation fault' >&2; exit 139", "WARN", "Segmentation fault"},
                                         {"echo three", "WARN", "three"}}) {
    SCOPED_TRACE(c.script);
    FakeHost host;
    if (!c.script.empty()) host.tools.add("python3", c.script);
    const DoctorReport report = run_doctor(Json{{"cluster", Json::object()}}, host.dir.path() / "ckpt");
    // Comparing the first row, not one looked up by name, also pins python as the start of the
    // report.
    EXPECT_EQ(report.checks.front(),
              (DoctorCheck{.name = "python", .status = c.status, .summary = "Python runtime", .value = c.value}));
    EXPECT_EQ(report.status, "PASS");
  }
}

// The write check uses a fixed file name, so something else may already sit at that name. Anything
// but a regular file there has to give a FAIL without being followed, removed or waited for.
TEST(DoctorRun, ProbeFileThatIsNotARegularFileFails) {
  FakeHost host;
  host.python("3.11.7");
  const Json config{{"cluster", Json::object()}};

  const fs::path with_dir = host.dir.path() / "a";
  // Creates a directory at the very name the check wants to write, so opening it for writing fails
  // with the system's "Is a directory".
  fs::create_directories(with_dir / kWriteCheckFile);
  const DoctorReport blocked = run_doctor(config, with_dir);
  const DoctorCheck& check = finding(blocked, "checkpoint_dir");
  EXPECT_EQ(check.status, "FAIL");
  EXPECT_EQ(check.summary, "Checkpoint path is not writable");
  EXPECT_THAT(check.value, HasSubstr("Is a directory"));
  // The value names the file that could not be written as well as the error, so the reader can
  // tell it from a problem with the checkpoint directory itself.
  EXPECT_THAT(check.value, HasSubstr((with_dir / kWriteCheckFile).string()));
  EXPECT_EQ(blocked.status, "FAIL");

  // A symbolic link planted in a shared directory does not redirect the write.
  const fs::path shared = host.dir.path() / "shared";
  fs::create_directories(shared);
  const fs::path victim = host.dir.path().string() + "/victim";
  testing_support::write_file(victim, "precious");
  // Following this link would overwrite the file it points to. The expectations below cover the
  // three ways to get this wrong: reporting success, changing the target, and removing the link
  // during clean-up.
  fs::create_symlink(victim, shared / kWriteCheckFile);
  const DoctorReport linked = run_doctor(config, shared);
  EXPECT_EQ(finding(linked, "checkpoint_dir").status, "FAIL");
  EXPECT_EQ(testing_support::read_file(victim), "precious");
  EXPECT_TRUE(fs::is_symlink(shared / kWriteCheckFile));

  // A FIFO neither blocks the run nor counts as written.
  const fs::path piped = host.dir.path() / "piped";
  fs::create_directories(piped);
  // A plain open of a FIFO for writing waits until a reader opens the other end. No reader exists
  // here, so a check that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((piped / kWriteCheckFile).c_str(), 0644), 0);
  EXPECT_EQ(finding(run_doctor(config, piped), "checkpoint_dir").status, "FAIL");

  // A stale regular probe file is simply replaced and removed.
  const fs::path stale = host.dir.path() / "stale";
  testing_support::write_file(stale / kWriteCheckFile, "left over from a crash");
  // Expects "not FAIL" instead of PASS because the temporary directory may lie on the root file
  // system, where a writable checkpoint path is graded WARN.
  EXPECT_NE(finding(run_doctor(config, stale), "checkpoint_dir").status, "FAIL");
  EXPECT_FALSE(fs::exists(stale / kWriteCheckFile));
}

// The checkpoint directory is created when missing and the finding says so; one on the root
// file system (where the job's checkpoints would fill it, and where an unmounted mount point
// lies) WARNs, created or not. Only a FAIL changes the overall status.
TEST(DoctorRun, CheckpointDirectoryCreatedOrOnTheRootFileSystem) {
  FakeHost host;
  host.python("3.11.7");
  const Json config{{"cluster", Json::object()}};
  struct stat root {};
  struct stat tmp {};
  ASSERT_EQ(::stat("/", &root), 0);
  ASSERT_EQ(::stat(host.dir.path().c_str(), &tmp), 0);
  // Both kinds of location are needed: the fake host's directory on the same device as "/", and a
  // second directory on another device. If either is missing, half of the expected rows cannot
  // occur.
  if (host.off_root().empty() || tmp.st_dev != root.st_dev) {
    GTEST_SKIP() << "needs " << host.dir.path() << " on the root file system and a tmpfs /dev/shm beside it";
  }
  const std::string writable = "Checkpoint path is writable";
  const std::string created = "Checkpoint path was created and is writable";
  const std::string on_root =
      "Checkpoint path is writable but on the root file system (checkpoints would fill it; "
      "is its storage mounted?)";
  const std::string created_on_root =
      "Checkpoint path was created on the root file system (checkpoints would fill it; is its storage mounted?)";
  struct Case {
    fs::path dir;
    std::string status;
    std::string summary;
  };
  // Each directory twice: the first run creates it, the second finds it.
  for (const Case& c : std::vector<Case>{{host.off_root() / "ckpt" / "run", "PASS", created},
                                         {host.off_root() / "ckpt" / "run", "PASS", writable},
                                         {host.dir.path() / "mnt" / "checkpoints", "WARN", created_on_root},
                                         {host.dir.path() / "mnt" / "checkpoints", "WARN", on_root}}) {
    SCOPED_TRACE(c.dir.string() + " " + c.summary);
    const DoctorReport report = run_doctor(config, c.dir);
    EXPECT_EQ(
        finding(report, "checkpoint_dir"),
        (DoctorCheck{.name = "checkpoint_dir", .status = c.status, .summary = c.summary, .value = c.dir.string()}));
    // Holds for the WARN cases too: a checkpoint path on the root file system is reported but does
    // not fail the doctor.
    EXPECT_EQ(report.status, "PASS");
    EXPECT_TRUE(fs::is_directory(c.dir));
    const std::vector<std::string> advice = doctor_advice(report);
    // Matches only the start of the advice line, so the rest of its wording can change. The advice
    // has to appear for the WARN rows and stay away for the PASS rows.
    const bool advised = std::any_of(advice.begin(), advice.end(), [](const std::string& line) {
      return line.starts_with("The checkpoint directory lies on the root file system");
    });
    EXPECT_EQ(advised, c.status == "WARN");
  }
}

// PyTorch is looked for where the compute probes look: the python3 on PATH, then the
// installation a virtual environment was made from; the Python finding gives the version of
// the interpreter that has it.
TEST(DoctorRun, PyTorchOfTheInterpreterTheProbesRun) {
  FakeHost host;
  const fs::path python = host.tools.bin() / "python3";
  const fs::path base = host.dir.path() / "usr";
  const fs::path base_python = base / "bin" / "python3";
  // An empty torch_on_path or torch_in_base means that the interpreter cannot import PyTorch. The
  // text in what names the case in failures and also goes into its PATH value.
  struct Case {
    const char* what;
    std::optional<std::string> torch_on_path;
    std::optional<std::string> base_version;  // a virtual environment made from `base` when set
    std::optional<std::string> torch_in_base;
    DoctorCheck python;
    DoctorCheck torch;
  };
  const auto python_row = [](const std::string& version, const char* status) {
    return DoctorCheck{.name = "python", .status = status, .summary = "Python runtime", .value = version};
  };
  const auto torch_row = [](const char* status, const std::string& value) {
    return DoctorCheck{
        .name = "pytorch", .status = status, .summary = "PyTorch for the compute probes", .value = value};
  };
  // In the second case the python3 on PATH reports 3.12.3 without PyTorch while its base, 3.11.2,
  // has it, so both rows describe the base. In the third neither has it: the Python row stays with
  // the 3.12.3 found on PATH, not the base's 3.10.12, and the PyTorch row names both interpreters
  // that were tried.
  const Case cases[] = {
      {"torch on PATH", "2.3.1", std::nullopt, std::nullopt, python_row("3.12.3", "PASS"),
       torch_row("PASS", "2.3.1 in " + python.string())},
      {"a virtual environment whose base has it", std::nullopt, "3.11.2", "1.13.0a0", python_row("3.11.2", "PASS"),
       torch_row("PASS", "1.13.0a0 in " + base_python.string())},
      {"neither has it", std::nullopt, "3.10.12", std::nullopt, python_row("3.12.3", "PASS"),
       torch_row("WARN", "not importable by " + python.string() + " or its base " + base_python.string())},
      {"no virtual environment, no torch", std::nullopt, std::nullopt, std::nullopt, python_row("3.12.3", "PASS"),
       torch_row("WARN", "not importable by " + python.string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.base_version) {
      FakeHost::python_at(base_python, *c.base_version, c.torch_in_base);
      // The last argument makes this python3 report base as the installation it came from, which
      // is what leads the doctor on to base_python.
      FakeHost::python_at(python, "3.12.3", c.torch_on_path, base.string());
    } else {
      // Removes the base that an earlier case wrote, so this case cannot find PyTorch through it.
      fs::remove_all(base);
      host.python("3.12.3", c.torch_on_path);
    }
    // A fresh PATH value each time: the installation is asked once per PATH.
    testing_support::ScopedEnv path;
    // The fake bin directory stays first, so its python3 is the one found. The added last entry,
    // for example "/torch on PATH", only makes the value differ from case to case; without it an
    // answer remembered for an earlier PATH would be used again.
    path.set("PATH", host.tools.bin().string() + ":" + std::string(std::getenv("PATH")) + ":/" + c.what);
    const DoctorReport report = run_doctor(Json{{"cluster", Json::object()}}, host.dir.path() / "ckpt");
    EXPECT_EQ(report.checks.at(0), c.python);
    EXPECT_EQ(report.checks.at(1), c.torch);
    EXPECT_EQ(report.status, "PASS");
  }
  // With the interpreter gone the row has a third wording, distinct from an interpreter that
  // exists but cannot import PyTorch.
  fs::remove(python);
  const DoctorReport none = run_doctor(Json{{"cluster", Json::object()}}, host.dir.path() / "ckpt");
  EXPECT_EQ(none.checks.at(1), torch_row("WARN", "no python3 on PATH"));
}

// The same with Debian's own interpreter where it has PyTorch: a virtual environment made from
// /usr/bin/python3 without its packages is the python3 on PATH, and the probes' interpreter is
// /usr/bin/python3.
TEST(DoctorRun, PyTorchOfDebiansPythonBehindAVirtualEnvironment) {
  testing_support::TempDir venv("corvane-doctor-venv");
  // A virtual environment does not see the system's packages unless asked to, so its python3
  // cannot import a PyTorch installed for /usr/bin/python3. That forces the doctor to go on to the
  // base interpreter.
  const auto made =
      testing_support::run_capture({"/usr/bin/python3", "-m", "venv", "--without-pip", venv.path().string()},
                                   {.timeout = std::chrono::seconds(120)});
  const auto torch = testing_support::run_capture({"/usr/bin/python3", "-c", "import torch; print(torch.__version__)"},
                                                  {.timeout = std::chrono::seconds(120)});
  // Both commands are preconditions and not the subject of the test, so a host without them skips
  // and shows their error output.
  if (made.exit_code != 0 || torch.exit_code != 0) {
    GTEST_SKIP() << "needs /usr/bin/python3 with venv and PyTorch (python3-venv, python3-torch): " << made.err
                 << torch.err;
  }
  FakeHost host;
  testing_support::ScopedEnv path;
  // The virtual environment comes first, so its python3 is found ahead of the one in /usr/bin.
  path.set("PATH", (venv.path() / "bin").string() + ":" + host.tools.bin().string() + ":/usr/bin:/bin");
  const DoctorReport report = run_doctor(Json{{"cluster", Json::object()}}, host.dir.path() / "ckpt");
  EXPECT_EQ(report.checks.at(1).name, "pytorch");
  EXPECT_EQ(report.checks.at(1).status, "PASS");
  // The expected version was asked of the real interpreter above; its output ends in a newline,
  // hence the strip. The path has to be the base's, not the virtual environment's.
  EXPECT_EQ(report.checks.at(1).value, common::strip(torch.out) + " in /usr/bin/python3");
}

// A checkpoint path that cannot be a directory is a FAIL row; the report goes on to its end and
// what is at the path stays as it was.
TEST(DoctorRun, CheckpointPathThatCannotBeADirectoryIsAFailRow) {
  FakeHost host;
  host.python("3.11.7");
  const fs::path file = host.dir.write("ckpt", "not a directory");
  const fs::path fifo = host.dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const fs::path dangling = host.dir.path() / "dangling";
  fs::create_symlink(host.dir.path() / "nowhere" / "file", dangling);
  fs::create_symlink(file, host.dir.path() / "to-file");
  // The second element is a substring of the value. A link to a regular file is judged by its
  // target, and a path below a regular file fails while the directory is being created, with the
  // system's "Not a directory".
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {file, "'" + file.string() + "' is a regular file, not a directory"},
      {fifo, "'" + fifo.string() + "' is a FIFO, not a directory"},
      {host.dir.path() / "to-file", "is a regular file, not a directory"},
      {file / "below", "cannot create the directory '" + (file / "below").string() + "': Not a directory"},
  };
  // The ssh mode adds an ssh_client row after checkpoint_dir. That later row is what shows the run
  // did not stop at the failed checkpoint row.
  const Json config{{"cluster", Json::object()}, {"remote", {{"mode", "ssh"}}}};
  host.tools.add("ssh", "exit 0");
  for (const auto& [path, value] : cases) {
    SCOPED_TRACE(path.string());
    const DoctorReport report = run_doctor(config, path);
    const DoctorCheck& check = finding(report, "checkpoint_dir");
    EXPECT_EQ(check.status, "FAIL");
    EXPECT_EQ(check.summary, "Checkpoint path is not writable");
    EXPECT_THAT(check.value, HasSubstr(value));
    EXPECT_EQ(report.status, "FAIL");
    EXPECT_EQ(report.checks.back().name, "ssh_client");  // the run went on to its end
  }
  // A failed row must not have replaced, truncated or removed what the path pointed at.
  EXPECT_EQ(testing_support::read_file(file), "not a directory");
  EXPECT_EQ(fs::status(fifo).type(), fs::file_type::fifo);
}

// A failing program's text is shown by the line that says what went wrong.
TEST(DoctorRun, MultiLineFailuresShowTheirErrorLine) {
  FakeHost host;
  host.tools.add("python3",
                 "echo 'Traceback (most recent call last):' >&2\n"
                 "echo '  File \"<string>\", line 1, in <module>' >&2\n"
                 "echo \"ModuleNotFoundError: No module named 'encodings'\" >&2\n"
                 "echo >&2\nexit 1\n");
  host.tools.add("dcgmi",
                 "echo 'Error: unable to establish a connection to the specified host: localhost' >&2\n"
                 "echo 'Error: Unable to connect to host engine. Host engine connection invalid/disconnected.' >&2\n"
                 "exit 255\n");
  const DoctorReport report = run_doctor(Json{{"cluster", Json::object()}}, host.dir.path() / "ckpt");
  EXPECT_EQ(finding(report, "python").value, "ModuleNotFoundError: No module named 'encodings'");
  EXPECT_EQ(finding(report, "dcgm").value,
            "Error: Unable to connect to host engine. Host engine connection invalid/disconnected.");
}

// --all-nodes with a remote mode that reaches no node says that nothing remote was checked.
TEST(DoctorRun, AllNodesWithoutARemoteModeSaysNothingRemoteWasChecked) {
  FakeHost host;
  host.python("3.11.7");
  for (const std::string mode : {"local", "none"}) {
    const Json config{{"cluster", {{"nodes", {"gpu-a", "gpu-b"}}}}, {"remote", {{"mode", mode}}}};
    const DoctorReport report = run_doctor(config, host.dir.path() / "ckpt", {.all_nodes = true});
    // The cluster_nodes row comes last, after checkpoint_dir, so back() finds it.
    const DoctorCheck& check = report.checks.back();
    EXPECT_EQ(check.name, "cluster_nodes");
    EXPECT_EQ(check.status, "WARN");
    EXPECT_THAT(check.summary, HasSubstr("no remote node was checked"));
    EXPECT_EQ(check.value, "remote.mode: " + mode);
    // Without --all-nodes nothing is added.
    EXPECT_EQ(run_doctor(config, host.dir.path() / "ckpt").checks.back().name, "checkpoint_dir");
  }
}

// "SSH" is accepted as ssh and adds the ssh_client row. " ssh" keeps its leading blank, matches no
// remote mode and gives the same rows as "local", without an error. Nodes are configured in each
// case, but no node row appears because all_nodes is not set.
TEST(DoctorRun, RemoteModeIsLowerCasedButNotTrimmed) {
  FakeHost host;
  host.python("3.11.7");
  host.tools.add("ssh", "exit 0");
  for (const auto& [mode, names] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"SSH",
            {"python", "pytorch", "provider", "nvidia_smi", "gpu_inventory", "dcgm", "topology", "checkpoint_dir",
             "ssh_client"}},
           {" ssh",
            {"python", "pytorch", "provider", "nvidia_smi", "gpu_inventory", "dcgm", "topology", "checkpoint_dir"}},
           {"local",
            {"python", "pytorch", "provider", "nvidia_smi", "gpu_inventory", "dcgm", "topology", "checkpoint_dir"}}}) {
    SCOPED_TRACE(mode);
    const Json config{{"cluster", {{"nodes", {"gpu-a", "gpu-b"}}}}, {"remote", {{"mode", mode}}}};
    const DoctorReport report = run_doctor(config, host.dir.path() / "ckpt");
    EXPECT_EQ(names_of(report), names);
    EXPECT_EQ(report.status, "PASS");
  }
}

TEST(DoctorRun, UnusableConfigurationIsAnError) {
  FakeHost host;
  host.python("3.11.7");
  const fs::path dir = host.dir.path() / "ckpt";
  // Covers a cluster that is missing, null or not an object, a GPU count that is null or not a
  // number, and a remote section that is not an object. Each has to throw ConfigError instead of
  // producing a report with a failed row.
  for (const char* text :
       {R"({})", R"({"cluster": null})", R"({"cluster": []})", R"({"cluster": {"expected_gpu_count": null}})",
        R"({"cluster": {"expected_gpu_count": "eight"}})", R"({"cluster": {}, "remote": "ssh"})"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(run_doctor(Json::parse(text), dir), environment::ConfigError);
  }
  EXPECT_THROW(run_doctor(Json::array(), dir), environment::ConfigError);
  // A count given as a string of digits is accepted: "2" is read as 2, and with no GPU on this
  // host the row shows "0/2".
  EXPECT_EQ(finding(run_doctor(Json::parse(R"({"cluster": {"expected_gpu_count": "2"}})"), dir), "gpu_inventory").value,
            "0/2");
}

}  // namespace
}  // namespace corvane::doctor::run_test
