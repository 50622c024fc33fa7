#pragma once
// Installing and removing the node agent: what `corvane nodewright` and `corvane
// unnodewright` do, with the host facts they depend on behind one seam.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

#include "common/exit_status.hpp"
#include "node_agent/runners.hpp"

namespace corvane::node_agent {

// The host as the installer sees it. The defaults are the live host; tests replace members to
// drive the real-install path inside a scratch directory.
struct HostSystem {
  std::function<std::string()> system_name = [] { return live_system_name(); };  // uname's sysname
  std::function<std::uint32_t()> effective_uid = [] { return live_effective_uid(); };
  IdLookup group_id = lookup_group_id;
  IdLookup user_id = lookup_user_id;
  std::function<std::string()> host_name = [] { return live_host_name(); };
  // Where a real installation puts its files ("/" on the live host).
  std::filesystem::path install_root = "/";
  // Seconds a host command may take.
  std::int64_t run_timeout = kRunTimeout;
  // The program the service runs (see agent_command_line); empty: this program itself.
  std::string agent_program{};

  static std::string live_system_name();
  static std::uint32_t live_effective_uid();
  static std::string live_host_name();
};

struct NodewrightOptions {
  std::string org{};
  std::string token{};     // the organisation's admin token; may be empty
  std::string api_url{};   // empty: the default hosted service
  std::string hostname{};  // empty: this machine's short host name
  bool dry_run = false;
  std::string target_dir{};  // dry run only; empty: a new private temporary directory
};

// Registers the node, creates the agent's user and group, its data and log directories and
// files, and enables the service (or, in a dry run, writes the files under a scratch directory
// and lists the commands). Progress on `out`, failures reported on `err`. Returns 0 when the
// run went to its end, 1 when registration failed, the agent's group is missing or its service
// could not be started, 2 when a
// real installation is not on Linux or not run as root. Failures after registration that leave
// nothing sensible to report (an answer without node_id / node_token, a refused value, a
// failed write) are thrown.
common::ExitStatus run_nodewright(const NodewrightOptions& options, const HostSystem& host, std::ostream& out,
                                  std::ostream& err);

// Why a real (un)installation may not run on this host, or nullopt: it is not Linux, or not run
// as root (a dry run runs anywhere). The commands report it as a usage error before they start.
std::optional<std::string> nodewright_refusal(const NodewrightOptions& options, const HostSystem& host);
std::optional<std::string> unnodewright_refusal(const HostSystem& host);

// Stops and disables the service, removes the unit, node token and environment file, and
// unless `keep_data` the agent's data and log directories. 2 off Linux or without root, else 0;
// a file that cannot be removed (other than being absent) is thrown.
common::ExitStatus run_unnodewright(bool keep_data, const HostSystem& host, std::ostream& out, std::ostream& err);

// The service's command line: this program itself (its absolute path) when systemd takes that
// literally as ExecStart's program (no white space or control characters, none of % $ \ " '
// which it would expand or unquote), else /usr/local/bin/corvane; then " agent".
std::string agent_command_line();
// The same for a given program path.
std::string agent_command_line(const std::string& program);

}  // namespace corvane::node_agent
