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
// the passwd entry only, so the path is always built here and passed absolute. A home whose
// path leaves no room for a socket's name below it (a Unix socket's path holds 107 bytes) gets
// /tmp/corvane-ssh-<uid> instead, made private to this user; one that is not (another user's,
// or a link) is refused with std::filesystem::filesystem_error.
std::filesystem::path ssh_control_dir();

// The ssh argument vector for `command` on the node, from the `remote` section:
//   ssh -o BatchMode=yes -o StrictHostKeyChecking=accept-new -o ConnectTimeout=8 -p <port>
//       [-o ControlMaster=auto -o ControlPersist=300 -o ControlPath=<control dir>/<pid>/%C]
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

// The seconds a reachability probe gives the connection attempt, and by default the whole probe
// (the login included: remote.ssh_login_timeout changes it). A login may well take several
// seconds (directory services, network home directories, a slow profile).
inline constexpr int kProbeConnectTimeout = 8;
inline constexpr std::int64_t kLoginTimeout = 30;

// Whether the node answers over ssh: `true` run there as run_remote_shell runs a command, with
// `timeout` for the whole call (0: remote.ssh_login_timeout, default kLoginTimeout), so that a
// node that takes the connection and then hangs (a login shell that never gets to the command,
// say) costs those seconds and no more; and in a terminal on the node ("-tt"), so that the
// session it hangs in is hung up (SIGHUP) when the probe gives up. Refuses names as
// run_remote_shell does; throws ConfigError for an unusable remote.ssh_login_timeout.
CommandResult probe_remote_shell(const std::string& node_id, const ConfigView& config,
                                 int connect_timeout = kProbeConnectTimeout, std::int64_t timeout = 0);
// remote.ssh_login_timeout (whole seconds, at least 1; kLoginTimeout when not set). Throws
// ConfigError for any other value.
std::int64_t ssh_login_timeout(const ConfigView& config);

// The directory of this process's shared-connection sockets: ssh_control_dir()/<pid>. Each
// destination's first call of this process starts its master, which stays in the background
// (ControlPersist) holding every session the node never ended; the masters of this directory
// are this process's own, and stop_ssh_masters() stops them by their pids. A signal that stops
// the program stops them too (child_groups.hpp).
std::filesystem::path ssh_run_control_dir();
// The pids of the masters of ssh_run_control_dir() (as it was at the last call that shared a
// connection; none before such a call), found by the command line each gives itself ("ssh:
// <socket> [mux]").
std::vector<long> started_ssh_masters();
// Stops them: SIGTERM, SIGKILL after `grace_seconds`; then removes the directory. Called at the
// end of the program. Returns how many were signalled.
std::size_t stop_ssh_masters(double grace_seconds = 2.0);

}  // namespace corvane::environment
