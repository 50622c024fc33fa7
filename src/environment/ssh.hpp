#pragma once
// Running a command text on a node through the OpenSSH client, never prompting, with one
// shared connection per destination under ~/.corvane/ssh.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "environment/config.hpp"
#include "environment/process.hpp"
#include "environment/records.hpp"

namespace corvane::environment {

// "<user>@<node>" when remote.ssh_user (trimmed) is not empty, else the node id unchanged.
std::string ssh_target(const ConfigView& config, std::string_view node_id);

// The directory of the shared-connection sockets: .corvane/ssh in the home directory, taken
// from $HOME (the passwd entry when HOME is unset or empty). ssh itself would expand "~" from
// the passwd entry only, so the path is always built here and passed absolute.
std::filesystem::path ssh_control_dir();

// The ssh argument vector for `command` on the node, from the `remote` section:
//   ssh -o BatchMode=yes -o StrictHostKeyChecking=accept-new -o ConnectTimeout=8 -p <port>
//       [-o ControlMaster=auto -o ControlPersist=300 -o ControlPath=<control dir>/%C]
//       [-i <key>] [<ssh_options>...] <destination> bash -lc <command shell-quoted as one word>
// Creates nothing and runs nothing. Throws ConfigError for unusable configuration.
std::vector<std::string> build_ssh_command(const std::string& node_id, const ConfigView& config,
                                           const std::string& command);

// Runs build_ssh_command's vector with `timeout` and returns run_command's result unchanged.
// With sharing on (remote.ssh_multiplex, default true) the control directory is created first;
// a failure there throws std::filesystem::filesystem_error before anything runs. A node id or
// ssh user that could be taken for an option or split into words is refused with returncode 1
// and nothing runs. Throws ConfigError for unusable configuration.
CommandResult run_remote_shell(const std::string& node_id, const ConfigView& config, const std::string& command,
                               std::int64_t timeout = kShellTimeout);

}  // namespace corvane::environment
