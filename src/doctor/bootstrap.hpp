#pragma once
// Node bootstrap: a provider's profile applied to the project configuration, and the bash
// script that prepares a freshly provisioned GPU node (root rights, base packages, NVIDIA
// driver check, DCGM and its host engine, a virtual environment with corvane, a doctor run)
// and, on request, installs the corvane agent as a systemd service.
//
// The script inserts the operator's configuration path, collector URL and node id between
// double quotes; values holding anything a shell, printf or systemd would interpret ($, `,
// quotes, \, %), control characters or non-ASCII characters are refused with
// InvalidValueError before any text is produced.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/json_member.hpp"

namespace corvane::bootstrap {

// The request to append the agent installation to the script.
struct AgentInstall {
  std::string collector_url;  // the collector endpoint the agent reports to
  std::string node_id;        // the id under which the node reports

  bool operator==(const AgentInstall&) const = default;
};

// A value that cannot be put into the script; the message names which value it is.
class InvalidValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// A configuration section that apply_provider_profile needs is missing; key() names it.
using common::MissingKeyError;

// A path as the script shows it. A file-system path renders in its generic form; text has
// every backslash replaced by "/". Nothing is expanded, resolved or normalised: "~/c.yaml"
// keeps its "~" and a relative path stays relative.
class ScriptPath {
 public:
  ScriptPath(const std::filesystem::path& path);  // NOLINT(google-explicit-constructor)
  ScriptPath(std::string_view text);              // NOLINT(google-explicit-constructor)
  ScriptPath(const std::string& text);            // NOLINT(google-explicit-constructor)
  ScriptPath(const char* text);                   // NOLINT(google-explicit-constructor)

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// ---- Provider profile application -------------------------------------------------------------

// The operator's choices; each one unset by default. Texts of cluster_name, checkpoint_dir and
// scheduler count only when not empty, as does the node list; ssh_user, ssh_port and
// ssh_key_path count whenever they are set (an empty text too).
struct ProfileChoices {
  std::optional<std::string> cluster_name{};
  std::optional<std::vector<std::string>> nodes{};
  std::optional<std::string> checkpoint_dir{};
  std::optional<std::string> scheduler{};
  std::optional<std::string> ssh_user{};
  std::optional<std::int64_t> ssh_port{};
  std::optional<std::string> ssh_key_path{};
};

// Fills `config` (a map with the sections cluster, paths, remote and bootstrap) from the
// provider's default profile and the choices, in place, and returns it:
//   cluster.provider, cluster.name, cluster.scheduler, cluster.nodes, paths.checkpoint_dir,
//   remote.mode, remote.ssh_user, remote.ssh_port, remote.ssh_key_path,
//   bootstrap.provider_notes
// and, when the profile's scheduler is "slurm", the Slurm defaults that cluster.slurm lacks
// (present keys keep their values; new keys go after the existing ones). Throws
// providers::UnknownProviderError before writing anything; MissingKeyError (or
// InvalidValueError for a section that is not a map) at the first write that needs the
// section, with the earlier writes kept.
common::Json& apply_provider_profile(common::Json& config, const std::string& provider,
                                     const ProfileChoices& choices = {});

// ---- The bootstrap script ---------------------------------------------------------------------

// Where the NVIDIA CUDA repository keyring is downloaded from when no DCGM package is known.
inline constexpr std::string_view kDefaultKeyringHost = "developer.download.nvidia.com";
inline constexpr std::string_view kKeyringPath = "/compute/cuda/repos/ubuntu2204/x86_64/cuda-keyring_1.1-1_all.deb";

inline constexpr std::string_view kDefaultInstallPrefix = "/opt/corvane";

struct ScriptSettings {
  // Host (and optional :port) of the keyring download, always fetched over HTTPS.
  std::string keyring_host = std::string(kDefaultKeyringHost);
  // SHA-256 (64 hexadecimal digits) the downloaded keyring must have; unset: not checked.
  std::optional<std::string> keyring_sha256{};
  // Where the script installs this program (`cmake --install`): PREFIX/bin/corvane, its HTTP
  // listener module in PREFIX/lib/corvane/ and the plug-in package below it. An absolute path
  // that systemd and the shell take literally.
  std::string install_prefix = std::string(kDefaultInstallPrefix);
  // Where the script takes this program's source from, written into it: a git repository (a URL
  // or a path, cloned) or, by its ending (.tar, .tar.gz, .tgz, .tar.xz, .txz, .tar.bz2, .tbz2,
  // .tar.zst), a tar archive on the node (a relative path is taken from the directory the script
  // runs in). The script fetches it once into $CORVANE_SOURCE_DIR (default ./corvane-src) and
  // builds it there. Any text but one holding control characters (InvalidValueError); it
  // stands in the script single-quoted, taken literally. Unset: the script builds the source
  // checkout it runs in, and elsewhere stops before changing anything, saying what it needs.
  std::optional<std::string> source{};
};

// The bootstrap script of `provider`: a header ("#!/usr/bin/env bash", "set -euo pipefail",
// an empty line), the script lines, one final line feed. It builds the program with CMake from
// the settings' source (else from the source checkout it runs in; in $CORVANE_BUILD_DIR, default
// "build" there or the fetched source's "build", configured for $CORVANE_BUILD_TYPE, default
// Release, only when it has no CMakeCache.txt yet), installs it with `cmake --install` into the
// settings' prefix and hands `config_path` to that installed program's `doctor`. Throws
// providers::UnknownProviderError, InvalidValueError for a value that fails its check (configuration path, collector
// URL, node id, settings, provider environment names). Writes and runs nothing.
std::string render_bootstrap_script(const std::string& provider, const ScriptPath& config_path,
                                    const std::optional<AgentInstall>& agent_install = std::nullopt,
                                    const ScriptSettings& settings = {});

// The names of the registered providers, in registration order.
std::vector<std::string> supported_providers();

namespace detail {

// The lines that build this program and install it into `prefix` (from `source`, fetched into
// $CORVANE_SOURCE_DIR, whose value $corvane_source holds; else from the source tree the script
// runs in), ending with the installed program's --version; they set corvane_bin.
std::vector<std::string> render_program_install(const std::string& prefix,
                                                const std::optional<std::string>& source = std::nullopt);

// The lines that stop the script at its start when it has no source to build: without
// `source`, outside a source checkout (unless $CORVANE_BUILD_DIR is configured already); with
// an archive, when the archive is not there. With a source they also set corvane_source.
std::vector<std::string> render_source_check(const std::string& provider, const std::optional<std::string>& source);

// The lines that install and start the node agent as `corvane-agent.service`: the `corvane`
// system user, /etc/corvane/agent.conf (collector, node id, token file), the node token from
// $CORVANE_NODE_TOKEN (or one already in /etc/corvane/node-token; neither stops the script),
// and the unit that `corvane nodewright` writes too, running `PREFIX/bin/corvane agent`; without
// systemd the agent is started under nohup as that user. They use corvane_bin.
std::vector<std::string> render_agent_install(const AgentInstall& spec, const std::string& prefix);

// `value` between double quotes, after the check above; `what` names it in the error.
std::string quoted_value(std::string_view value, std::string_view what);

}  // namespace detail

}  // namespace corvane::bootstrap

namespace corvane::doctor {

// Writes the provider's bootstrap script (without the agent installation) for `config_path`
// to `script_path` with mode 0755, creating missing parent directories first, and gives back
// `script_path` unchanged. Nothing is caught: a rendering error leaves the directories created
// and an existing file as it was.
std::filesystem::path maybe_write_bootstrap_script(const std::string& provider,
                                                   const bootstrap::ScriptPath& config_path,
                                                   const std::filesystem::path& script_path);

// Writes `text` to `script_path` (created or replaced, parents created) and sets mode 0755.
void write_script_file(const std::filesystem::path& script_path, std::string_view text);

}  // namespace corvane::doctor
