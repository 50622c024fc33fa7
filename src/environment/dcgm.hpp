#pragma once
// DCGM discovery ("dcgmi discovery -l") on this host or any node, optionally making sure the
// DCGM host engine runs first.
#include <cstdint>
#include <optional>
#include <string>

#include "environment/config.hpp"
#include "environment/records.hpp"

namespace corvane::environment {

inline constexpr std::int64_t kDcgmTimeout = 20;  // seconds for the whole probe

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
