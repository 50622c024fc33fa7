#include "environment/dcgm.hpp"

#include <stdexcept>

#include "environment/node.hpp"
#include "environment/process.hpp"

namespace corvane::environment {

std::vector<std::string> hostengine_start_lines(std::string_view privilege) {
  const std::string as(privilege);
  // The engine check matches the process name exactly (-x): a pattern match on whole command
  // lines (-f) would find the very shell running the script, whose text names the engine, or a
  // `tail -f` of the engine's log, and the engine would never be started.
  return {
      "    if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then",
      "      " + as + "systemctl start nvidia-dcgm >/dev/null 2>&1 || " + as +
          "systemctl start nv-hostengine >/dev/null 2>&1 || true",
      "    fi",
      "    if command -v pgrep >/dev/null 2>&1; then",
      "      pgrep -x nv-hostengine >/dev/null 2>&1 || (" + as + "nohup nv-hostengine >" + kHostEngineLog + " 2>&1 &)",
      "    else",
      "      " + as + "nohup nv-hostengine >" + kHostEngineLog + " 2>&1 &",
      "    fi",
      "    sleep 2",
  };
}

std::string dcgm_discovery_command(const DcgmDiscoveryOptions& options) {
  if (!options.ensure_hostengine) return "dcgmi discovery -l";
  std::string script =
      "if ! dcgmi discovery -l >/tmp/corvane-dcgm-discovery.out 2>/tmp/corvane-dcgm-discovery.err; then\n"
      "  if command -v nv-hostengine >/dev/null 2>&1; then\n";
  for (const std::string& line : hostengine_start_lines("")) script.append(line).append("\n");
  script.append("  fi\nfi\ndcgmi discovery -l");
  return script;
}

CommandResult run_dcgm_discovery(const std::optional<std::string>& node_id, const std::optional<ConfigView>& config,
                                 const DcgmDiscoveryOptions& options) {
  const std::string command = dcgm_discovery_command(options);
  if (!node_id || is_local_node(*node_id)) return run_shell(command, options.timeout);
  if (!config) throw std::invalid_argument("config is required for remote dcgm discovery");
  return run_node_shell(*node_id, *config, command, options.timeout);
}

}  // namespace corvane::environment
