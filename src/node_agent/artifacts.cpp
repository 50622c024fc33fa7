/*
 * Builds the texts, target paths, permission bits and host commands of an installation without
 * touching the host. render_agent_artifacts drives the rest: it moves the fixed paths under the
 * base directory, has the two renderers produce their texts and gathers everything into one value.
 * Each renderer checks its values before building any text, so a refused value leaves as an
 * exception and no partial set is returned.
 */
#include "node_agent/artifacts.hpp"

#include <stdexcept>

namespace corvane::node_agent {

namespace fs = std::filesystem;

namespace {

// A value that would end its line early (or a C string early) in a line-based file.
void refuse_line_breaks(std::string_view argument, std::string_view value) {
  // The length 3 is spelled out because the set ends in a NUL; measured as a C string it would
  // lose that character.
  if (value.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    throw std::invalid_argument(std::string(argument) + " must not contain a line feed, carriage return or NUL");
  }
}

}  // namespace

fs::path agent_conf_path() { return fs::path(kConfigDir) / kAgentConfFilename; }
fs::path node_token_path() { return fs::path(kConfigDir) / kNodeTokenFilename; }

std::string render_agent_conf(const AgentConfFields& f) {
  const std::string token_file = f.token_file_path.generic_string();
  refuse_line_breaks("api_url", f.api_url);
  refuse_line_breaks("org_id", f.org_id);
  refuse_line_breaks("node_id", f.node_id);
  refuse_line_breaks("token_file_path", token_file);
  std::string text;
  text += "# The corvane node agent's settings. Owned by root, readable by\n";
  text += "# the `" + std::string(kSystemUser) + "` system user via EnvironmentFile=.\n";
  text += "CORVANE_API_URL=" + f.api_url + "\n";
  text += "CORVANE_ORG=" + f.org_id + "\n";
  text += "CORVANE_NODE_ID=" + f.node_id + "\n";
  text += "CORVANE_TOKEN_FILE=" + token_file + "\n";
  return text;
}

std::string render_systemd_unit(const UnitFields& f) {
  const std::string env_file = f.env_file_path.generic_string();
  refuse_line_breaks("command_line", f.command_line);
  refuse_line_breaks("env_file_path", env_file);
  refuse_line_breaks("user", f.user);
  refuse_line_breaks("group", f.group);
  std::string text;
  text += "[Unit]\n";
  text += "Description=Corvane node agent (GPU telemetry to the collector)\n";
  text += "After=network-online.target\n";
  text += "Wants=network-online.target\n";
  // With RestartSec=15 below, five starts that fail at once span about 60 seconds, well inside
  // this 600-second window, so the limit is reached. A RestartSec of several minutes would keep it
  // from taking effect.
  text += "StartLimitIntervalSec=600\n";
  text += "StartLimitBurst=5\n";
  text += "\n";
  text += "[Service]\n";
  text += "Type=simple\n";
  text += "User=" + f.user + "\n";
  text += "Group=" + f.group + "\n";
  text += "SupplementaryGroups=video\n";
  text += "EnvironmentFile=" + env_file + "\n";
  text += "ExecStart=" + f.command_line + "\n";
  text += "Restart=on-failure\n";
  text += "RestartSec=15\n";
  text += "MemoryMax=512M\n";
  text += "CPUWeight=20\n";
  text += "ProtectSystem=strict\n";
  text += "NoNewPrivileges=true\n";
  text += "ReadOnlyPaths=/\n";
  // Reopens the two directories the service writes to, which the read-only settings above would
  // otherwise cover. Both must exist when the service starts.
  text += "ReadWritePaths=" + fs::path(kDataDir).generic_string() + " " + fs::path(kLogDir).generic_string() + "\n";
  text += "\n";
  text += "[Install]\n";
  text += "WantedBy=multi-user.target\n";
  return text;
}

// Appending an absolute path with /= would discard base_dir, so the root component is skipped:
// "/tmp/x" and "/etc/corvane/agent.conf" give "/tmp/x/etc/corvane/agent.conf".
fs::path under(const fs::path& base_dir, const fs::path& p) {
  fs::path out = base_dir;
  bool first = true;
  for (const fs::path& part : p) {
    const bool root = first && part == "/";
    first = false;
    if (root || part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

AgentArtifacts render_agent_artifacts(const ArtifactFields& f) {
  const fs::path token_path = under(f.base_dir, node_token_path());
  const fs::path conf_path = under(f.base_dir, agent_conf_path());
  const fs::path unit_path = under(f.base_dir, kSystemdUnitPath);

  std::string conf = render_agent_conf(
      {.api_url = f.api_url, .org_id = f.org_id, .node_id = f.node_id, .token_file_path = node_token_path()});
  // User and group keep their UnitFields defaults, the same names the account commands below use.
  std::string unit = render_systemd_unit({.command_line = f.command_line, .env_file_path = agent_conf_path()});

  AgentArtifacts a;
  a.files = {{conf_path, std::move(conf)}, {token_path, f.node_token}, {unit_path, std::move(unit)}};
  a.file_modes = {{conf_path, kAgentConfMode}, {token_path, kNodeTokenMode}, {unit_path, kUnitMode}};
  // usermod needs the account, so it follows useradd; -a keeps groups the user already has, which
  // -G alone would replace.
  a.useradd_actions = {
      "useradd --system --shell /usr/sbin/nologin --no-create-home " + std::string(kSystemUser),
      "groupadd --system " + std::string(kSystemGroup),
      "usermod -a -G video " + std::string(kSystemUser),
  };
  // The reload makes systemd read the new unit file before the service is enabled and started.
  a.systemd_actions = {"systemctl daemon-reload", "systemctl enable --now " + std::string(kAgentExecutableName)};
  return a;
}

}  // namespace corvane::node_agent
