#pragma once
// DCGM discovery ("dcgmi discovery -l") on this host or any node, optionally making sure the
// DCGM host engine runs first.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "environment/config.hpp"
#include "environment/records.hpp"

namespace corvane::environment {

inline constexpr std::int64_t kDcgmTimeout = 20;  // seconds for the whole probe
inline constexpr const char* kHostEngineLog = "/tmp/corvane-nv-hostengine.log";

// The shell lines that start the DCGM host engine, the one text of the probe below and of the
// node bootstrap script: where systemd runs, the nvidia-dcgm (or nv-hostengine) service; then
// nv-hostengine under nohup, its output in kHostEngineLog, unless a process of that very name
// runs (pgrep -x; without pgrep it is started anyway); then a wait of 2 seconds. Nine lines,
// each indented by four blanks and without its newline; `privilege` comes before each command
// that needs root ("$SUDO " in the bootstrap script, "" in the probe).
std::vector<std::string> hostengine_start_lines(std::string_view privilege);

struct DcgmDiscoveryOptions {
  // When true the probe is a script: a first discovery whose output goes to
  // /tmp/corvane-dcgm-discovery.{out,err}; if it fails and nv-hostengine is installed, start
  // the nvidia-dcgm (or nv-hostengine) systemd service, start nv-hostengine under nohup unless
  // a process of that name runs, wait 2 seconds; then the final discovery, whose outcome is
  // the probe's. The engine log goes to /tmp/corvane-nv-hostengine.log.
  bool ensure_hostengine = false;
  std::int64_t timeout = kDcgmTimeout;  // whole seconds for the whole probe (run_dcgm_discovery)
};

// "dcgmi discovery -l", or the host-engine script (fourteen lines, no trailing newline).
std::string dcgm_discovery_command(const DcgmDiscoveryOptions& options = {});

// Runs the probe: on this host through run_shell when `node_id` is absent or names this host
// (the configuration is then not read; dcgmi is the one on our own PATH), otherwise on the node
// through run_node_shell.
// Throws std::invalid_argument "config is required for remote dcgm discovery" for a remote
// node without a configuration, before anything runs; every other failure is the result.
CommandResult run_dcgm_discovery(const std::optional<std::string>& node_id = std::nullopt,
                                 const std::optional<ConfigView>& config = std::nullopt,
                                 const DcgmDiscoveryOptions& options = {});

}  // namespace corvane::environment
