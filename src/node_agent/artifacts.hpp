#pragma once
// The files and host commands of one node agent installation: the fixed names and paths, the
// agent's environment file, its systemd unit and the whole artifact set. Rendering only builds
// texts and lists; it reads, writes and runs nothing.
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::node_agent {

inline constexpr std::string_view kConfigDir = "/etc/corvane";
inline constexpr std::string_view kDataDir = "/var/lib/corvane";
inline constexpr std::string_view kLogDir = "/var/log/corvane";
inline constexpr std::string_view kSystemdUnitPath = "/etc/systemd/system/corvane-agent.service";
inline constexpr std::string_view kAgentConfFilename = "agent.conf";
inline constexpr std::string_view kNodeTokenFilename = "node-token";
// The service's name: the unit file's name and the name given to systemctl and journalctl.
inline constexpr std::string_view kAgentExecutableName = "corvane-agent";
inline constexpr std::string_view kSystemUser = "corvane";
inline constexpr std::string_view kSystemGroup = "corvane";
// The program the service runs when no other is named, and the agent's sub-command.
inline constexpr std::string_view kDefaultProgram = "/usr/local/bin/corvane";
inline constexpr std::string_view kAgentCommandLine = "/usr/local/bin/corvane agent";

// Permission bits of the installed files and of the agent's data and log directories.
inline constexpr int kAgentConfMode = 0640;
inline constexpr int kNodeTokenMode = 0640;
inline constexpr int kUnitMode = 0644;
inline constexpr int kAgentDirMode = 0750;

// /etc/corvane/agent.conf and /etc/corvane/node-token.
std::filesystem::path agent_conf_path();
std::filesystem::path node_token_path();

// One installation: the files in the order to write them (path -> whole content), their
// permission bits (same keys), and the host commands, each one command line of words joined
// by single blanks, holding no quoting.
struct AgentArtifacts {
  std::vector<std::pair<std::filesystem::path, std::string>> files;
  std::map<std::filesystem::path, int> file_modes;
  std::vector<std::string> systemd_actions;
  std::vector<std::string> useradd_actions;

  bool operator==(const AgentArtifacts&) const = default;
};

struct AgentConfFields {
  std::string api_url{};
  std::string org_id{};
  std::string node_id{};
  std::filesystem::path token_file_path = node_token_path();
};

// The six-line environment file, read by the service manager for the agent: CORVANE_API_URL
// (the collector), CORVANE_ORG, CORVANE_NODE_ID and CORVANE_TOKEN_FILE (the node token). Values stand after their "="
// exactly as given (the service manager reads plain KEY=VALUE lines); a value holding a line feed, carriage return or
// NUL would add or cut lines and is refused with std::invalid_argument naming the argument.
std::string render_agent_conf(const AgentConfFields& fields);

struct UnitFields {
  std::string command_line = std::string(kAgentCommandLine);
  std::filesystem::path env_file_path = agent_conf_path();
  std::string user = std::string(kSystemUser);
  std::string group = std::string(kSystemGroup);
};

// The systemd unit of the node agent: `command_line` (the program's `agent` sub-command, which
// takes its collector, node id and node token file from the environment file) as a service of
// `user`, restarted after a failure but given up after 5 failures within 10 minutes, so that a
// node without a usable token does not loop forever. The one unit every installer writes
// (`corvane nodewright` and the bootstrap script): the same fields give the same text.
// Values go in unchanged; one holding a line feed, carriage return or NUL (which would add
// directives to the unit) is refused with std::invalid_argument naming the argument.
std::string render_systemd_unit(const UnitFields& fields = {});

struct ArtifactFields {
  std::string api_url{};
  std::string org_id{};
  std::string node_id{};
  std::string node_token{};
  std::filesystem::path base_dir = "/";
  std::string command_line = std::string(kAgentCommandLine);
};

// The artifact set of one node. File paths lie under `base_dir` ("/" for the host itself, a
// scratch directory for a dry run); the texts inside the files always name the real paths, so
// a dry run's files are byte for byte those of a real installation. The node token file holds
// the token and nothing else.
AgentArtifacts render_agent_artifacts(const ArtifactFields& fields);

// `p` re-rooted at `base_dir`: an absolute path loses its leading "/" and is appended to
// `base_dir` component by component; a relative path is appended as it is.
std::filesystem::path under(const std::filesystem::path& base_dir, const std::filesystem::path& p);

}  // namespace corvane::node_agent
