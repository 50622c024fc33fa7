/*
 * Decides whether a node name means this host and sends a command down the matching route: local
 * shell, Slurm or ssh. Locality is checked first, and remote.mode matters only for other nodes.
 * Program probes reuse the same routing, so they reach a node just as a real command would.
 */
#include "environment/node.hpp"

#include <unistd.h>
#include <climits>

#include "common/shell.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "environment/slurm_step.hpp"
#include "environment/ssh.hpp"

namespace corvane::environment {

namespace {

std::string read_hostname() {
  char buf[HOST_NAME_MAX + 2] = {};
  // The buffer starts zeroed and its last byte is withheld from gethostname, so the text stays
  // terminated even if the name is cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

// Without a dot, find gives npos and substr keeps the whole name; "node7.cluster" becomes "node7".
std::string short_name(const std::string& host) { return host.substr(0, host.find('.')); }

}  // namespace

std::string local_hostname() { return short_name(read_hostname()); }

std::set<std::string> local_hostnames() {
  const std::string host = read_hostname();
  return {host, short_name(host), "localhost", "127.0.0.1"};
}

bool is_local_node(std::string_view node_id) { return local_hostnames().contains(std::string(node_id)); }

std::optional<std::string> unsafe_remote_name(std::string_view value, std::string_view what) {
  const char* fault = nullptr;
  if (!value.empty() && value.front() == '-') fault = "it begins with '-', which ssh and srun would read as an option";
  // The loop has no increment: utf8_next must advance `i`. The first fault ends the scan, and NUL
  // is tested first to get its own message.
  for (std::size_t i = 0; fault == nullptr && i < value.size();) {
    const char32_t cp = common::utf8_next(value, i);
    if (cp == 0) {
      fault = "it contains a NUL character";
    } else if (common::is_py_space(cp)) {
      fault = "it contains white space";
    } else if (common::is_control_character(cp)) {
      fault = "it contains a control character";
    }
  }
  if (fault == nullptr) return std::nullopt;
  return "Refusing " + std::string(what) + " '" + common::OutsideText(value).byte_escapes() + "': " + fault;
}

CommandResult refused_command(const std::string& command, std::string reason) {
  return CommandResult{{"bash", "-lc", command}, 1, "", std::move(reason)};
}

CommandResult run_node_shell(const std::string& node_id, const ConfigView& config, const std::string& command,
                             std::int64_t timeout) {
  if (is_local_node(node_id)) return run_shell(command, timeout);
  // A missing mode reads as "local", which matches neither route below, so a command for another
  // node is refused.
  const std::string mode = common::to_lower_ascii(common::strip(get_text(section(config, "remote"), "mode", "local")));
  if (mode == "slurm") return run_slurm_shell(node_id, config, command, timeout);
  if (mode == "ssh") return run_remote_shell(node_id, config, command, timeout);
  return refused_command(command, "Node " + node_id + " is not local and remote.mode=" + mode);
}

bool shell_command_exists(std::string_view name, const std::optional<std::string>& node_id,
                          const std::optional<ConfigView>& config) {
  if (!node_id || is_local_node(*node_id)) return command_exists(name);
  if (!config) return false;
  const std::string probe = "command -v " + common::shell_quote(name) + " >/dev/null 2>&1";
  // A refusal, time-out or failed connection also gives a non-zero code, so false does not prove
  // that the program is absent.
  return run_node_shell(*node_id, *config, probe, kRemoteProbeTimeout).returncode == 0;
}

}  // namespace corvane::environment
