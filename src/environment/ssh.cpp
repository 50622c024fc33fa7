#include "environment/ssh.hpp"

#include <sys/stat.h>

#include <unistd.h>

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "common/private_file.hpp"
#include "common/process_identity.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "environment/child_groups.hpp"
#include "environment/node.hpp"

namespace corvane::environment {

namespace fs = std::filesystem;

namespace {

struct SshSettings {
  std::string user;
  std::string port;
  std::string key_path;
  std::vector<std::string> options;
  bool multiplex;
  // Seconds a reachability probe waits for the login to run its command (remote.ssh_login_timeout).
  std::int64_t login_timeout;
};

// remote.ssh_login_timeout: whole seconds, at least 1.
std::int64_t login_timeout_of(const ConfigView& remote) {
  const std::optional<std::int64_t> seconds = find_int(remote, "ssh_login_timeout");
  if (!seconds) return kLoginTimeout;
  if (*seconds < 1) {
    throw invalid_value_error("remote.ssh_login_timeout", "a whole number of seconds, at least 1",
                              *find_value(remote, "ssh_login_timeout"));
  }
  return *seconds;
}

SshSettings read_ssh_settings(const ConfigView& config) {
  const ConfigView remote = section(config, "remote");
  return SshSettings{
      .user = common::strip(get_text(remote, "ssh_user", "")),
      .port = get_text(remote, "ssh_port", "22"),
      .key_path = common::strip(get_text(remote, "ssh_key_path", "")),
      .options = get_text_list(remote, "ssh_options"),
      .multiplex = get_bool(remote, "ssh_multiplex", true),
      .login_timeout = login_timeout_of(remote),
  };
}

// The caller's home directory; its absence is a file-system error like the others of this step.
fs::path home_directory() {
  try {
    return common::home_directory();
  } catch (const std::runtime_error&) {
    throw fs::filesystem_error("cannot find the home directory (HOME is unset and there is no passwd entry)",
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
}

std::string destination(const std::string& user, std::string_view node_id) {
  return user.empty() ? std::string(node_id) : user + "@" + std::string(node_id);
}

// The value of ssh's ControlPath option for sockets in `dir`: ssh expands %-tokens in the
// whole value (a literal '%' is written "%%") and splits an option line at blanks unless the
// value is double-quoted (double quotes and backslashes escaped inside). An ordinary path
// stays unquoted.
std::string control_path_value(const std::string& dir) {
  std::string path = common::replace_all(dir, "%", "%%") + "%C";
  if (path.find_first_of(" \t\n\r\v\f\"'\\") == std::string::npos) return path;
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// What a probe changes in the argument vector.
struct ProbeArguments {
  int connect_timeout = 8;
  bool terminal = false;
};

std::vector<std::string> ssh_argv(const SshSettings& s, const std::string& node_id, const std::string& command,
                                  const ProbeArguments& probe = {}) {
  std::vector<std::string> argv{"ssh",
                                "-o",
                                "BatchMode=yes",
                                "-o",
                                "StrictHostKeyChecking=accept-new",
                                "-o",
                                "ConnectTimeout=" + std::to_string(probe.connect_timeout),
                                "-p",
                                s.port};
  if (probe.terminal) argv.insert(argv.begin() + 1, "-tt");
  if (s.multiplex) {
    argv.insert(argv.end(), {"-o", "ControlMaster=auto", "-o", "ControlPersist=300", "-o",
                             "ControlPath=" + control_path_value(ssh_run_control_dir().string() + "/")});
  }
  if (!s.key_path.empty()) argv.insert(argv.end(), {"-i", s.key_path});
  argv.insert(argv.end(), s.options.begin(), s.options.end());
  argv.push_back(destination(s.user, node_id));
  argv.insert(argv.end(), {"bash", "-lc", common::shell_quote(command)});
  return argv;
}

// The directory of the sockets of this process's last call that shared a connection (empty
// before the first: only such a call can have started a master).
std::mutex g_sockets_mutex;
fs::path g_sockets_dir;

fs::path sockets_dir() {
  std::lock_guard lock(g_sockets_mutex);
  return g_sockets_dir;
}

// How a master of sockets in `dir` names itself once in the background ("ssh: <socket> [mux]").
std::string master_title_prefix(const fs::path& dir) { return "ssh: " + dir.string() + "/"; }

// The empty socket directories that runs which ended without their clean-up (a signal) left.
void remove_empty_directories_of_ended_runs() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(ssh_control_dir(), ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid <= 1 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    fs::remove(entry.path(), ignored);  // only when empty: a socket left beside a live master stays
  }
}

// The checks and the shared-connection set-up of every ssh run; the reason when the names
// are refused.
std::optional<std::string> prepare_ssh(const SshSettings& settings, const std::string& node_id) {
  if (auto why = unsafe_remote_name(node_id, "node id")) return why;
  if (auto why = unsafe_remote_name(settings.user, "ssh user (remote.ssh_user)")) return why;
  if (settings.multiplex) {
    // The control sockets give whoever can reach them the open connections: owner only.
    common::ensure_private_directory(ssh_control_dir());
    const fs::path own = ssh_run_control_dir();
    common::ensure_private_directory(own);
    // A signal that ends this process ends the masters started here too.
    std::lock_guard lock(g_sockets_mutex);
    if (g_sockets_dir != own) {
      g_sockets_dir = own;
      stop_matching_processes_on_signals(master_title_prefix(own));
      remove_empty_directories_of_ended_runs();
    }
  }
  return std::nullopt;
}

CommandResult run_ssh(const SshSettings& settings, const std::string& node_id, const std::string& command,
                      std::int64_t timeout, const ProbeArguments& probe = {}) {
  if (auto why = prepare_ssh(settings, node_id)) return refused_command(command, std::move(*why));
  return run_command(ssh_argv(settings, node_id, command, probe), timeout);
}

}  // namespace

std::vector<long> started_ssh_masters() {
  std::vector<long> pids;
  const fs::path dir = sockets_dir();
  if (dir.empty()) return pids;
  for (const pid_t pid : processes_whose_title_starts_with(master_title_prefix(dir))) {
    pids.push_back(static_cast<long>(pid));
  }
  return pids;
}

std::size_t stop_ssh_masters(double grace_seconds) {
  const fs::path dir = sockets_dir();
  if (dir.empty()) return 0;
  std::vector<common::ProcessIdentity> masters;
  for (const long pid : started_ssh_masters()) {
    if (auto identity = common::process_identity(pid)) masters.push_back(*identity);
  }
  std::size_t stopped = 0;
  for (const auto& m : masters) {
    if (::kill(static_cast<pid_t>(m.pid), SIGTERM) == 0) ++stopped;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(grace_seconds);
  for (const auto& m : masters) {
    while (common::process_is_running(m) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (common::process_is_running(m)) ::kill(static_cast<pid_t>(m.pid), SIGKILL);
  }
  // The directory is this process's alone: a socket a killed master left goes with it.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return stopped;
}

std::int64_t ssh_login_timeout(const ConfigView& config) { return login_timeout_of(section(config, "remote")); }

std::string ssh_target(const ConfigView& config, std::string_view node_id) {
  return destination(common::strip(get_text(section(config, "remote"), "ssh_user", "")), node_id);
}

namespace {

// A Unix socket's path holds at most 107 bytes. Below the control directory come this
// process's directory (its pid), ssh's %C (40 hex digits) and, while a master sets itself up,
// the temporary name ssh gives the socket first ("." and 16 more characters).
constexpr std::size_t kSocketPathLimit = 107;
constexpr std::size_t kSocketNameLength = 40 + 1 + 16;

bool sockets_fit_below(const fs::path& dir) {
  return dir.string().size() + 1 + std::to_string(::getpid()).size() + 1 + kSocketNameLength <= kSocketPathLimit;
}

// The short directory for the sockets when the home directory's path is too long for them:
// /tmp/corvane-ssh-<uid>, this user's alone. /tmp's sticky bit keeps others from moving it; one
// that another user made first (or a link put there) is refused, never used.
fs::path short_control_dir() {
  fs::path dir = fs::path("/tmp") / ("corvane-ssh-" + std::to_string(::geteuid()));
  common::ensure_private_directory(dir);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    throw fs::filesystem_error("the ssh control socket directory is not this user's own private directory", dir,
                               std::make_error_code(std::errc::permission_denied));
  }
  return dir;
}

}  // namespace

fs::path ssh_control_dir() {
  fs::path dir = home_directory() / ".corvane" / "ssh";
  if (sockets_fit_below(dir)) return dir;
  return short_control_dir();
}

fs::path ssh_run_control_dir() { return ssh_control_dir() / std::to_string(::getpid()); }

std::vector<std::string> build_ssh_command(const std::string& node_id, const ConfigView& config,
                                           const std::string& command) {
  return ssh_argv(read_ssh_settings(config), node_id, command);
}

CommandResult run_remote_shell(const std::string& node_id, const ConfigView& config, const std::string& command,
                               std::int64_t timeout) {
  return run_ssh(read_ssh_settings(config), node_id, command, timeout);
}

std::vector<std::string> prepare_remote_shell(const std::string& node_id, const ConfigView& config,
                                              const std::string& command) {
  const SshSettings settings = read_ssh_settings(config);
  if (auto why = prepare_ssh(settings, node_id)) throw std::invalid_argument(*why);
  return ssh_argv(settings, node_id, command);
}

CommandResult probe_remote_shell(const std::string& node_id, const ConfigView& config, int connect_timeout,
                                 std::int64_t timeout) {
  const SshSettings settings = read_ssh_settings(config);
  const std::int64_t whole = timeout > 0 ? timeout : settings.login_timeout;
  return run_ssh(settings, node_id, "true", whole,
                 ProbeArguments{.connect_timeout = static_cast<int>(std::min<std::int64_t>(connect_timeout, whole)),
                                .terminal = true});
}

}  // namespace corvane::environment
