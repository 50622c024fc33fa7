#include "environment/dcgm.hpp"

#include <stdexcept>

#include "environment/node.hpp"
#include "environment/process.hpp"

namespace corvane::environment {
namespace {

// The engine check matches the process name exactly (-x): a pattern match on whole command
// lines (-f) would find the very shell running this script, whose text names the engine,
// and the engine would never be started.
constexpr const char* kHostEngineScript =
    "if ! dcgmi discovery -l >/tmp/corvane-dcgm-discovery.out 2>/tmp/corvane-dcgm-discovery.err; then\n"
    "  if command -v nv-hostengine >/dev/null 2>&1; then\n"
    "    if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then\n"
    "      systemctl start nvidia-dcgm >/dev/null 2>&1 || systemctl start nv-hostengine >/dev/null 2>&1 || true\n"
    "    fi\n"
    "    if command -v pgrep >/dev/null 2>&1; then\n"
    "      pgrep -x nv-hostengine >/dev/null 2>&1 || (nohup nv-hostengine >/tmp/corvane-nv-hostengine.log 2>&1 &)\n"
    "    else\n"
    "      nohup nv-hostengine >/tmp/corvane-nv-hostengine.log 2>&1 &\n"
    "    fi\n"
    "    sleep 2\n"
    "  fi\n"
    "fi\n"
    "dcgmi discovery -l";

}  // namespace

std::string dcgm_discovery_command(const DcgmDiscoveryOptions& options) {
  return options.ensure_hostengine ? std::string(kHostEngineScript) : std::string("dcgmi discovery -l");
}

CommandResult run_dcgm_discovery(const std::optional<std::string>& node_id, const std::optional<ConfigView>& config,
                                 const DcgmDiscoveryOptions& options) {
  const std::string command = dcgm_discovery_command(options);
  if (!node_id || is_local_node(*node_id)) return run_shell(command, options.timeout);
  if (!config) throw std::invalid_argument("config is required for remote dcgm discovery");
  return run_node_shell(*node_id, *config, command, options.timeout);
}

}  // namespace corvane::environment
