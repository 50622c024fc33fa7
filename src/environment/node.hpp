#pragma once
// Which names mean this host, and running a command text on any node by the configured route:
// on this host, over ssh (ssh.hpp) or as a Slurm job step (slurm_step.hpp).
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "environment/config.hpp"
#include "environment/process.hpp"
#include "environment/records.hpp"

namespace corvane::environment {

// Seconds allowed to probe for a program on a node.
inline constexpr std::int64_t kRemoteProbeTimeout = 12;

// This machine's host name cut before its first "." (empty when it begins with ".").
std::string local_hostname();

// The names of this host: the host name, the short host name, "localhost" and "127.0.0.1".
// Read afresh on every call; nothing is resolved.
std::set<std::string> local_hostnames();

// Exact, case-sensitive membership in local_hostnames().
bool is_local_node(std::string_view node_id);

// Runs `command` on the node. A local node runs it here through run_shell (our own environment
// and PATH, so it finds what command_exists finds) without reading the configuration; any other
// node runs it in a login shell there ("bash -lc"), by remote.mode (trimmed, lower-cased): "ssh"
// runs run_remote_shell, "slurm" runs run_slurm_shell, anything else runs nothing and returns
// returncode 1 with stderr "Node <id> is not local and remote.mode=<mode>" and command
// {"bash", "-lc", command}. Every route answers with a CommandResult; a node id that could be
// read as an option or split into words is refused the same way (see unsafe_remote_name).
// Throws ConfigError for a `remote` entry that is not a map and other unusable configuration,
// and std::filesystem::filesystem_error when the ssh control directory cannot be created.
CommandResult run_node_shell(const std::string& node_id, const ConfigView& config, const std::string& command,
                             std::int64_t timeout = kShellTimeout);

// Whether `name` can be run on the node. Without a node id, or for a local one, the local
// search path decides (command_exists). Otherwise, without a configuration the answer is
// false and nothing runs; with one, "command -v <name>" (name shell-quoted) runs through
// run_node_shell with a 12-second time-out and the answer is returncode == 0.
bool shell_command_exists(std::string_view name, const std::optional<std::string>& node_id = std::nullopt,
                          const std::optional<ConfigView>& config = std::nullopt);

// Why `value` must not be handed to ssh or srun as a host or user name, or nullopt when it may.
// Refused: a leading "-" (ssh would read "-oProxyCommand=..." as an option), and any white
// space, control character or NUL (ssh joins its remote words with blanks). `what` names the
// value in the message, e.g. "node id" or "ssh user (remote.ssh_user)".
std::optional<std::string> unsafe_remote_name(std::string_view value, std::string_view what);

// The result of a command that was refused before anything ran: {"bash", "-lc", command},
// returncode 1, empty stdout, `reason` as stderr.
CommandResult refused_command(const std::string& command, std::string reason);

}  // namespace corvane::environment
