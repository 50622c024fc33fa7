// The doctor run: host checks in a fixed order, then the remote-access phase.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include "common/terminal.hpp"
#include "common/text.hpp"
#include "doctor/doctor.hpp"
#include "doctor/text.hpp"
#include "environment/dcgm.hpp"
#include "environment/gpu_inventory.hpp"
#include "environment/node.hpp"
#include "environment/process.hpp"
#include "qualification/node_exec.hpp"

namespace corvane::doctor {

using detail::error_line;
using detail::first_line;

namespace {

namespace fs = std::filesystem;
using environment::ConfigView;

// The interpreter the node payloads start with (the python3 on PATH); the compute probes move
// on to its base interpreter when it cannot import PyTorch.
constexpr const char* kPython = "python3";
constexpr const char* kPythonVersionCode = "import sys; print('%d.%d.%d' % tuple(sys.version_info[:3]))";
constexpr const char* kTorchVersionCode = "import torch; print(torch.__version__)";
// Importing PyTorch reads a few hundred MB of libraries: slow on a busy node.
constexpr std::int64_t kTorchTimeout = 120;
constexpr std::array<std::int64_t, 2> kMinimumPython = {3, 11};
constexpr std::int64_t kPythonTimeout = 15;
constexpr std::int64_t kDcgmTimeout = 25;
constexpr std::int64_t kTopologyTimeout = 20;

std::optional<std::array<std::int64_t, 3>> parse_version(const std::string& text) {
  const auto parts = common::split(text, ".");
  if (parts.size() != 3) return std::nullopt;
  std::array<std::int64_t, 3> numbers{};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string& part = parts[i];
    if (part.empty() || part.size() > 9 ||
        !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return std::nullopt;
    numbers[i] = std::stoll(part);
  }
  return numbers;
}

// The torch version `python` imports; nullopt when it cannot.
std::optional<std::string> torch_version(const std::string& python) {
  const auto result = environment::run_command({python, "-c", kTorchVersionCode}, kTorchTimeout);
  const std::string printed = first_line(result.stdout_text);
  if (result.returncode != 0 || printed.empty()) return std::nullopt;
  return common::terminal_line(printed);
}

// The interpreter the compute probes run on this host, as run_python_json_with_base_fallback and
// the reference task choose it: the python3 on PATH when it imports PyTorch, else its base
// interpreter (the installation a virtual environment was made from) when that one does;
// without PyTorch in either, the python3 on PATH. The torch version when one was found.
struct ProbeInterpreter {
  std::string path{};
  std::optional<std::string> torch{};
  std::vector<std::string> tried{};
};

std::optional<ProbeInterpreter> probe_interpreter() {
  if (!environment::command_exists(kPython)) return std::nullopt;
  const auto described = qualification::current_python_installation();
  // One that cannot say where it lives is still the one the payloads start.
  const qualification::PythonInstallation installation =
      described ? *described : qualification::PythonInstallation{.executable = kPython, .base_prefix = ""};
  ProbeInterpreter chosen{.path = installation.executable, .tried = {installation.executable}};
  chosen.torch = torch_version(installation.executable);
  if (chosen.torch) return chosen;
  if (!described) return chosen;
  const std::string base = installation.base_interpreter();
  std::error_code ec;
  if (base == installation.executable || !fs::exists(base, ec)) return chosen;
  chosen.tried.push_back(base);
  if (auto torch = torch_version(base))
    return ProbeInterpreter{.path = base, .torch = std::move(torch), .tried = chosen.tried};
  return chosen;
}

// The interpreters' paths as Python printed them, made safe to show.
DoctorCheck torch_check(const std::optional<ProbeInterpreter>& interpreter) {
  if (!interpreter) return canned::kTorchMissing.with_value("no python3 on PATH");
  if (interpreter->torch) {
    return canned::kTorchFound.with_value(*interpreter->torch + " in " + common::terminal_line(interpreter->path));
  }
  std::vector<std::string> tried;
  for (const std::string& path : interpreter->tried) tried.push_back(common::terminal_line(path));
  return canned::kTorchMissing.with_value("not importable by " + common::join(tried, " or its base "));
}

DoctorCheck python_check(const std::optional<ProbeInterpreter>& interpreter) {
  DoctorCheck check{.name = "python", .status = std::string(kWarn), .summary = "Python runtime"};
  if (!environment::command_exists(kPython)) {
    check.value = "missing";
    return check;
  }
  const std::string python = interpreter ? interpreter->path : std::string(kPython);
  const auto result = environment::run_command({python, "-c", kPythonVersionCode}, kPythonTimeout);
  const std::string printed = first_line(result.stdout_text);
  const auto version = result.returncode == 0 ? parse_version(printed) : std::nullopt;
  if (!version) {
    const std::string reason = error_line(!result.stderr_text.empty() ? result.stderr_text : result.stdout_text);
    check.value = reason.empty() ? "unavailable" : reason;
    return check;
  }
  check.value = printed;
  const auto& v = *version;
  const bool recent = v[0] > kMinimumPython[0] || (v[0] == kMinimumPython[0] && v[1] >= kMinimumPython[1]);
  if (recent) check.status = std::string(kPass);
  return check;
}

DoctorCheck nvidia_smi_check() {
  const bool found = environment::command_exists("nvidia-smi");
  return {.name = "nvidia_smi",
          .status = std::string(found ? kPass : kWarn),
          .summary = "nvidia-smi visibility",
          .value = found ? "available" : "missing"};
}

DoctorCheck gpu_inventory_check(const ConfigView& cluster) {
  const auto gpus = environment::detect_gpu_inventory();
  const auto found = static_cast<std::int64_t>(gpus.size());
  const std::int64_t expected = environment::get_int(cluster, "expected_gpu_count", 0);
  const std::string ratio = std::to_string(found) + "/" + std::to_string(expected);
  if (expected > 0 && found < expected) return canned::kGpuInventoryFewer.with_value(ratio);
  if (found > 0) return canned::kGpuInventoryFound.with_value(std::to_string(found) + " x " + gpus.front().name);
  return canned::kGpuInventoryNone.with_value(ratio);
}

DoctorCheck dcgm_check() {
  if (!environment::shell_command_exists("dcgmi")) return canned::kDcgmMissing.with_value("dcgmi missing");
  const auto result =
      environment::run_dcgm_discovery(std::nullopt, std::nullopt, {.ensure_hostengine = true, .timeout = kDcgmTimeout});
  std::string value = !result.stdout_text.empty()   ? first_line(result.stdout_text)
                      : !result.stderr_text.empty() ? error_line(result.stderr_text)
                                                    : std::string("unavailable");
  return {.name = "dcgm", .status = status_for_result(result.returncode), .summary = "DCGM CLI access", .value = value};
}

DoctorCheck topology_check() {
  const auto result = environment::run_shell("nvidia-smi topo -m", kTopologyTimeout);
  const bool printed = !result.stdout_text.empty();
  return {.name = "topology",
          .status = std::string(result.returncode == 0 && printed ? kPass : kWarn),
          .summary = "Topology matrix",
          .value = printed ? first_line(result.stdout_text) : std::string("unavailable")};
}

// "cannot write '<path>': Permission denied": the path concerned and the system's reason.
std::string error_text(int error_number, const fs::path& path) {
  return "cannot write '" + path.string() + "': " + std::strerror(error_number);
}

// What a checkpoint path that is there but no directory is, in plain words.
std::string kind_of_file(const fs::file_status& status) {
  switch (status.type()) {
    case fs::file_type::regular:
      return "a regular file";
    case fs::file_type::fifo:
      return "a FIFO";
    case fs::file_type::socket:
      return "a socket";
    case fs::file_type::block:
      return "a block device";
    case fs::file_type::character:
      return "a character device";
    case fs::file_type::symlink:
      return "a dangling symbolic link";
    default:
      return "not a directory";
  }
}

// Writes "ok" to the probe file and removes it again; the error text when either fails. The
// file is opened without following a symbolic link and without blocking on a FIFO, and only a
// regular file is written to, so a shared directory cannot redirect the write.
std::optional<std::string> probe_write(const fs::path& dir) {
  const fs::path probe = dir / kWriteCheckFile;
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return error_text(errno, probe);
  auto fail = [&](int error_number) {
    ::close(fd);
    return error_text(error_number, probe);
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(errno);
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return "not a regular file: '" + probe.string() + "'";
  }
  if (::ftruncate(fd, 0) != 0) return fail(errno);
  constexpr std::string_view kContent = "ok";
  std::size_t done = 0;
  while (done < kContent.size()) {
    const ssize_t n = ::write(fd, kContent.data() + done, kContent.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return error_text(errno, probe);
  if (::unlink(probe.c_str()) != 0 && errno != ENOENT) return error_text(errno, probe);
  return std::nullopt;
}

// Whether `dir` lies on the file system of "/" (the same device). Unknown when either cannot be
// looked at: then it is not said to.
bool on_root_file_system(const fs::path& dir) {
  struct stat here {};
  struct stat root {};
  return ::stat(dir.c_str(), &here) == 0 && ::stat("/", &root) == 0 && here.st_dev == root.st_dev;
}

// A path that cannot be the checkpoint directory (a file, a FIFO, below a file) is a FAIL row
// of the report, like one that cannot be written to; nothing is opened or changed there.
DoctorCheck checkpoint_check(const fs::path& dir) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(dir, ec);
  if (fs::exists(status) && !fs::is_directory(fs::status(dir, ec))) {
    return canned::kCheckpointNotWritable.with_value(
        "'" + dir.string() + "' is " + kind_of_file(fs::is_symlink(status) ? fs::status(dir, ec) : status) +
        ", not a directory");
  }
  const bool created = fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) {
    return canned::kCheckpointNotWritable.with_value("cannot create the directory '" + dir.string() +
                                                     "': " + (ec ? ec.message() : std::string("not a directory")));
  }
  if (auto error = probe_write(dir)) return canned::kCheckpointNotWritable.with_value(*error);
  if (on_root_file_system(dir)) {
    return (created ? canned::kCheckpointCreatedOnRoot : canned::kCheckpointOnRoot).with_value(dir.string());
  }
  return (created ? canned::kCheckpointCreated : canned::kCheckpointWritable).with_value(dir.string());
}

}  // namespace

DoctorReport run_doctor(const common::Json& config, const fs::path& checkpoint_dir, const DoctorOptions& options) {
  const ConfigView root(config);
  const ConfigView cluster = environment::require_section(root, "cluster");
  DoctorReport report;
  auto& findings = report.checks;

  const std::optional<ProbeInterpreter> interpreter = probe_interpreter();
  findings.push_back(python_check(interpreter));
  findings.push_back(torch_check(interpreter));
  report.provider = environment::get_text(cluster, "provider", "generic");
  findings.push_back(canned::kProvider.with_value(report.provider));
  findings.push_back(nvidia_smi_check());
  findings.push_back(gpu_inventory_check(cluster));
  findings.push_back(dcgm_check());
  findings.push_back(topology_check());
  findings.push_back(checkpoint_check(checkpoint_dir));

  const std::string mode =
      common::to_lower_ascii(environment::get_text(environment::section(root, "remote"), "mode", "local"));
  check_remote_access(mode, root, options.all_nodes, findings, options.progress);

  const bool failed =
      std::any_of(findings.begin(), findings.end(), [](const DoctorCheck& c) { return c.status == kFail; });
  report.status = std::string(failed ? kFail : kPass);
  return report;
}

}  // namespace corvane::doctor
