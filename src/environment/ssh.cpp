#include "environment/ssh.hpp"

#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "common/private_file.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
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
};

SshSettings read_settings(const ConfigView& config) {
  const ConfigView remote = section(config, "remote");
  return SshSettings{
      .user = common::strip(get_text(remote, "ssh_user", "")),
      .port = get_text(remote, "ssh_port", "22"),
      .key_path = common::strip(get_text(remote, "ssh_key_path", "")),
      .options = get_text_list(remote, "ssh_options"),
      .multiplex = get_bool(remote, "ssh_multiplex", true),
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

std::vector<std::string> assemble(const SshSettings& s, const std::string& node_id, const std::string& command) {
  std::vector<std::string> argv{
      "ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new", "-o", "ConnectTimeout=8", "-p", s.port};
  if (s.multiplex) {
    argv.insert(argv.end(), {"-o", "ControlMaster=auto", "-o", "ControlPersist=300", "-o",
                             "ControlPath=" + control_path_value(ssh_control_dir().string() + "/")});
  }
  if (!s.key_path.empty()) argv.insert(argv.end(), {"-i", s.key_path});
  argv.insert(argv.end(), s.options.begin(), s.options.end());
  argv.push_back(destination(s.user, node_id));
  argv.insert(argv.end(), {"bash", "-lc", common::shell_quote(command)});
  return argv;
}

}  // namespace

std::string ssh_target(const ConfigView& config, std::string_view node_id) {
  return destination(common::strip(get_text(section(config, "remote"), "ssh_user", "")), node_id);
}

fs::path ssh_control_dir() { return home_directory() / ".corvane" / "ssh"; }

std::vector<std::string> build_ssh_command(const std::string& node_id, const ConfigView& config,
                                           const std::string& command) {
  return assemble(read_settings(config), node_id, command);
}

CommandResult run_remote_shell(const std::string& node_id, const ConfigView& config, const std::string& command,
                               std::int64_t timeout) {
  const SshSettings settings = read_settings(config);
  if (auto why = unsafe_remote_name(node_id, "node id")) return refused_command(command, std::move(*why));
  if (auto why = unsafe_remote_name(settings.user, "ssh user (remote.ssh_user)")) {
    return refused_command(command, std::move(*why));
  }
  // The control sockets give whoever can reach them the open connections: owner only.
  if (settings.multiplex) common::ensure_private_directory(ssh_control_dir());
  return run_command(assemble(settings, node_id, command), timeout);
}

}  // namespace corvane::environment
