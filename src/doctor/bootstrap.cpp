/*
 * Builds the bash script that prepares a GPU node and installs corvane on it, and fills a
 * configuration from a provider's profile. render_bootstrap_script asks the provider for its
 * profile and overrides, renders the parts that check their input, and then joins all parts in the
 * order they run. The parts depend on each other through shell names such as SUDO, apt_with_retry,
 * corvane_source and corvane_bin, each of which must be set before a later part uses it. The
 * functions in the doctor namespace write the finished text to disk and make it executable.
 * apply_provider_profile is separate from the script and edits the JSON configuration in place.
 */
#include "doctor/bootstrap.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>

#include "common/json.hpp"
#include "common/json_value.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "environment/dcgm.hpp"
#include "node_agent/artifacts.hpp"
#include "node_agent/installer.hpp"
#include "providers/base/registry.hpp"

namespace corvane::bootstrap {

using common::Json;

namespace {

constexpr std::string_view kUnitPath = node_agent::kSystemdUnitPath;
// What `cmake --install` puts in place: the program, its HTTP listener module, the plug-in.
constexpr std::string_view kInstalledTargets = "corvane corvane_http_listener corvane_skypilot";
constexpr std::string_view kAgentLog = "/var/log/corvane/agent.log";

// What building this program needs beyond the base packages (Debian names).
constexpr std::string_view kBuildPackages =
    "build-essential cmake ninja-build pkg-config nlohmann-json3-dev libsqlite3-dev libcurl4-openssl-dev "
    "libcpp-httplib-dev libcli11-dev libyaml-cpp-dev libfmt-dev libre2-dev libssl-dev libncurses-dev "
    "libmaxminddb-dev libicu-dev pybind11-dev python3-dev";

// The endings that make a --source an archive (tar reads each compression by itself); any
// other source is a git repository (URL or path).
constexpr std::string_view kArchiveSuffixes[] = {".tar", ".tar.gz",  ".tgz",  ".tar.xz",
                                                 ".txz", ".tar.bz2", ".tbz2", ".tar.zst"};
enum class SourceKind { git, archive };

// Characters a quoted value may not hold (besides control and non-ASCII characters).
constexpr std::string_view kRefused = "$`'\"\\%";

// An empty text passes, so the caller tests the length as well.
bool is_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// A host name or address with an optional port: letters, digits, ".", "-", ":" and the
// brackets of an IPv6 literal. Anything else could change the shell line it stands in.
bool is_plain_host(std::string_view host) {
  // Tested before front() is called below, which needs at least one character.
  if (host.empty()) return false;
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  // A hyphen may stand inside but not in front: "my-mirror:8443" passes, "-mirror" does not. A
  // slash fails in the loop, so no path can be slipped in with the host.
  return host.front() != '-';
}

// A shell variable name: [A-Za-z_][A-Za-z0-9_]*.
bool is_shell_name(std::string_view name) {
  // The name is written into an export line without quotes, so it has to be valid as it stands.
  // "CUDA_HOME" passes; "2FA", "A-B" and an empty name do not.
  if (name.empty() || (name.front() >= '0' && name.front() <= '9')) return false;
  for (const char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// The notes as a JSON string inside shell double quotes, where `$` and backticks would still
// expand: those two are escaped, everything else stays as JSON writes it.
std::string notes_argument(const std::string& notes) {
  const std::string json = common::dumps(Json(notes));
  std::string out;
  out.reserve(json.size());
  for (const char c : json) {
    if (c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

// A section of the configuration that must already exist and be a map.
Json& section(Json& config, const char* name) {
  // Returns a reference into the configuration, so what the caller writes lands there. It only
  // looks up and adds nothing, so references to sections fetched earlier stay valid.
  auto it = config.find(name);
  if (it == config.end()) throw MissingKeyError(name, "the configuration");
  if (!it->is_object())
    throw InvalidValueError(common::wrong_type_text(std::string("configuration key ") + name, "a map", *it));
  return *it;
}

// An empty text counts as no choice, the same as an absent one.
bool given(const std::optional<std::string>& text) { return text && !text->empty(); }

// The keyring download of the DCGM block: into a private directory of mktemp -d, over HTTPS,
// checked against the SHA-256 when one is set; any failure is ignored and installs nothing.
std::string keyring_line(const ScriptSettings& settings) {
  // Checked here because the host goes into a double-quoted shell string as it is.
  if (!is_plain_host(settings.keyring_host)) {
    throw InvalidValueError("invalid keyring host " + common::dumps(Json(settings.keyring_host)) +
                            ": give a host name, optionally with :port");
  }
  std::string check;
  if (settings.keyring_sha256) {
    const std::string& sum = *settings.keyring_sha256;
    // The length is tested along with the digits, since is_hex accepts a text of any length.
    if (sum.size() != 64 || !is_hex(sum)) {
      throw InvalidValueError("invalid keyring SHA-256 " + common::dumps(Json(sum)) + ": give 64 hexadecimal digits");
    }
    // Two blanks between sum and file name are the format sha256sum -c reads. The trailing && puts
    // the check between download and dpkg, so a sum that differs skips the installation. Without a
    // sum this part is left empty.
    check = "echo \"" + common::to_lower_ascii(sum) + "  $keyring_dir/cuda-keyring.deb\" | sha256sum -c --status - && ";
  }
  // The steps are chained with &&, so the first one that fails skips the rest, and "|| true" keeps
  // set -e from ending the script. The last command removes the directory after success and
  // failure alike. It does nothing when mktemp gave no name, and the ":-" form avoids an error
  // under set -u.
  return "      keyring_dir=\"$(mktemp -d)\" && wget -q -O \"$keyring_dir/cuda-keyring.deb\" \"https://" +
         settings.keyring_host + std::string(kKeyringPath) + "\" && " + check +
         "$SUDO dpkg -i \"$keyring_dir/cuda-keyring.deb\" && apt_with_retry $SUDO apt-get update || true; "
         "[ -z \"${keyring_dir:-}\" ] || rm -rf \"$keyring_dir\"";
}

}  // namespace

// generic_string writes forward slashes where the system's own separator is a backslash. On POSIX
// a backslash is an ordinary character of a name and stays.
ScriptPath::ScriptPath(const std::filesystem::path& path) : text_(path.generic_string()) {}
// Text is converted on any platform: "conf\corvane.yaml" becomes "conf/corvane.yaml". The two
// constructors below lead here, and the pointer one needs a text that is not null.
ScriptPath::ScriptPath(std::string_view text) : text_(common::replace_all(text, "\\", "/")) {}
ScriptPath::ScriptPath(const std::string& text) : ScriptPath(std::string_view(text)) {}
ScriptPath::ScriptPath(const char* text) : ScriptPath(std::string_view(text)) {}

// ---- Provider profile application -------------------------------------------------------------

Json& apply_provider_profile(Json& config, const std::string& provider, const ProfileChoices& choices) {
  // The caller's object is changed and returned by reference, not copied. The sections are filled
  // one after another, so an exception from a later one leaves the earlier ones already changed.
  if (!config.is_object())
    throw InvalidValueError(common::wrong_type_text("configuration", "a map at the top level", config));
  // The provider is looked up before the first write, so an exception from here leaves the
  // configuration as it was.
  const auto source = providers::get_provider(provider);
  const providers::ProviderProfile profile = source->default_profile();

  Json& cluster = section(config, "cluster");
  cluster["provider"] = provider;
  // Name and nodes keep what the configuration holds when no choice is given. The scheduler below
  // is different: without a choice it is set to the profile's.
  if (given(choices.cluster_name)) cluster["name"] = *choices.cluster_name;
  cluster["scheduler"] = given(choices.scheduler) ? *choices.scheduler : profile.scheduler;
  if (choices.nodes && !choices.nodes->empty()) cluster["nodes"] = *choices.nodes;

  Json& paths = section(config, "paths");
  paths["checkpoint_dir"] = given(choices.checkpoint_dir) ? *choices.checkpoint_dir : profile.checkpoint_dir;

  Json& remote = section(config, "remote");
  remote["mode"] = profile.remote_mode;
  // Presence alone counts here, so an empty user name that was given replaces the profile's. Port
  // and key path keep their configured values when not given.
  remote["ssh_user"] = choices.ssh_user ? *choices.ssh_user : profile.ssh_user;
  if (choices.ssh_port) remote["ssh_port"] = *choices.ssh_port;
  if (choices.ssh_key_path) remote["ssh_key_path"] = *choices.ssh_key_path;

  section(config, "bootstrap")["provider_notes"] = profile.notes;

  if (profile.scheduler == "slurm") {
    // An existing map is kept, so that the defaults below only fill its gaps.
    if (!cluster.contains("slurm")) cluster["slurm"] = Json::object();
    Json& slurm = cluster["slurm"];
    if (!slurm.is_object())
      throw InvalidValueError(common::wrong_type_text("configuration key cluster.slurm", "a map", slurm));
    // contains() is asked first because operator[] on a missing key would add a null entry to the
    // cluster section. With an expected_gpu_count of 8, gpus_per_node defaults to 8; without one,
    // to 0.
    const Json gpus = cluster.contains("expected_gpu_count") ? cluster["expected_gpu_count"] : Json(0);
    const std::pair<const char*, Json> defaults[] = {
        {"partition", "gpu"},
        {"gpus_per_node", gpus},
        {"account", ""},
        {"qos", ""},
        {"constraint", ""},
        {"extra_args", Json::array()},
        {"queue_timeout", 120},
        {"module_loads", Json::array()},
        {"time_limit", ""},
        {"memory", ""},
        {"output_pattern", ""},
        {"error_pattern", ""},
        {"requeue", false},
        {"signal", ""},
        {"dependency", ""},
        {"poll_interval", 10},
        {"auto_drain_on_quarantine", false},
    };
    // Only missing keys are set, so values a user has entered survive and applying the profile
    // again does not reset them. A map holding just "partition": "a100" keeps that and gains the
    // other keys, such as "queue_timeout": 120.
    for (const auto& [key, value] : defaults) {
      if (!slurm.contains(key)) slurm[key] = value;
    }
  }
  return config;
}

// ---- The script -------------------------------------------------------------------------------

namespace detail {

std::string quoted_value(std::string_view value, std::string_view what) {
  // The value is refused rather than escaped, so what comes back is the same text between double
  // quotes. Blanks are allowed: my nodes becomes "my nodes". An empty value passes and gives a
  // pair of quotes, so callers that need a text must test for it themselves.
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are the parts of multi-byte UTF-8 characters, so testing single bytes is
    // enough to refuse all non-ASCII text.
    if (byte < 0x20 || byte == 0x7f || byte >= 0x80 || kRefused.find(c) != std::string_view::npos) {
      throw InvalidValueError("invalid " + std::string(what) + " " + common::dumps(Json(std::string(value))) +
                              ": it must not contain $, `, ', \", \\, %, control characters or non-ASCII characters");
    }
  }
  return "\"" + std::string(value) + "\"";
}

std::string checked_prefix(const std::string& prefix) {
  // Called only for its checks; the quoted form is dropped and the prefix is returned bare, so
  // callers can append to it or quote it.
  quoted_value(prefix, "install prefix");
  // Blanks are refused here although quoted_value lets them pass. "/opt/corvane" is accepted;
  // "opt/corvane", "/opt/my tools" and an empty prefix are not.
  if (prefix.empty() || prefix.front() != '/' || prefix.find(' ') != std::string::npos) {
    throw InvalidValueError("invalid install prefix " + common::dumps(Json(prefix)) +
                            ": give an absolute path without blanks");
  }
  return prefix;
}

namespace {

SourceKind source_kind(std::string_view source) {
  for (const std::string_view suffix : kArchiveSuffixes) {
    // Only the ending counts, not whether the file exists, and it must follow at least one other
    // character: "corvane.tar.gz" is an archive, a bare ".tar" is not. The comparison is
    // case-sensitive, so "corvane.TAR" is treated as a git source.
    if (source.size() > suffix.size() && source.ends_with(suffix)) return SourceKind::archive;
  }
  return SourceKind::git;
}

std::string quoted_source(std::string_view source) {
  if (source.empty()) throw InvalidValueError("invalid source: give a git URL or the path of a source archive");
  for (const char c : source) {
    // Where char is signed, a byte of a UTF-8 name would be negative without this cast and be
    // refused as a control character. Non-ASCII names are allowed here, unlike in quoted_value.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      throw InvalidValueError("invalid source " + common::dumps(Json(std::string(source))) +
                              ": it must not contain control characters");
    }
  }
  // Quoting by the shell's own rules lets a source hold characters such as $ or quotes that
  // quoted_value refuses.
  return common::shell_quote(source);
}

// The lines that fetch the given source into $corvane_src (once: a later run finds it there) and
// point corvane_src at the directory holding its CMakeLists.txt (an archive may hold one top
// directory). A fetch that fails leaves nothing under the name, so the next run fetches again.
std::vector<std::string> render_source_fetch(const std::string& source) {
  const bool archive = source_kind(source) == SourceKind::archive;
  // The search covers the fetched directory itself and one level below, and %h prints the
  // directory of each match. Sorting puts a path before those that continue it, so with a
  // CMakeLists.txt in both "corvane-src" and "corvane-src/cmake" the first one wins.
  const std::string find_top =
      "corvane_top=\"$(find \"$corvane_src\" -mindepth 1 -maxdepth 2 -name CMakeLists.txt -printf '%h\\n' | sort | "
      "head -n 1)\"";
  // corvane_source must already be set by the lines of render_source_check. Fetching into
  // "$corvane_src.part" and renaming it at the end means the final name appears only after a
  // complete fetch, and the rm clears what an interrupted run left. The "--" keeps git from
  // reading a source with a leading hyphen as an option. The grep then makes sure that the
  // directory found really holds this project before anything is built from it.
  return {
      "corvane_src=\"${CORVANE_SOURCE_DIR:-$PWD/corvane-src}\"",
      "if [ ! -d \"$corvane_src\" ]; then",
      "  rm -rf \"$corvane_src.part\"",
      archive ? "  mkdir -p \"$corvane_src.part\" && tar -xf \"$corvane_source\" -C \"$corvane_src.part\""
              : "  git clone --depth 1 -- \"$corvane_source\" \"$corvane_src.part\"",
      "  mv \"$corvane_src.part\" \"$corvane_src\"",
      "fi",
      find_top,
      "if [ -z \"$corvane_top\" ] || ! grep -qs '^project(corvane ' \"$corvane_top/CMakeLists.txt\"; then",
      "  echo \"No corvane source in $corvane_src (from $corvane_source): remove it and give another --source.\" >&2",
      "  exit 1",
      "fi",
      "corvane_src=\"$corvane_top\"",
  };
}

}  // namespace

std::vector<std::string> render_source_check(const std::string& provider, const std::optional<std::string>& source) {
  // Without a source the script builds in the directory it runs in. A configured build directory
  // or a CMakeLists.txt naming the project is enough to go on.
  if (!source) {
    return {
        "if [ ! -f \"${CORVANE_BUILD_DIR:-build}/CMakeCache.txt\" ] && ! grep -qs '^project(corvane ' CMakeLists.txt; "
        "then",
        "  echo \"This script builds corvane from its source, and $PWD is no corvane source checkout. Run it in one, "
        "or generate it with the source given: corvane bootstrap " +
            provider + " --source GIT-URL-OR-ARCHIVE.\" >&2",
        "  exit 1",
        "fi",
    };
  }
  // Kept in a shell variable, because the fetch lines much later in the script use it again.
  std::vector<std::string> lines = {"corvane_source=" + quoted_source(*source)};
  // An archive is tested at the start of the script, before packages are installed. For a git
  // source nothing is tested here; a clone that fails stops the script later.
  if (source_kind(*source) == SourceKind::archive) {
    lines.insert(lines.end(), {
                                  "if [ ! -f \"$corvane_source\" ]; then",
                                  "  echo \"This script builds corvane from the source archive $corvane_source, which "
                                  "is not here: copy it to this node first.\" >&2",
                                  "  exit 1",
                                  "fi",
                              });
  }
  return lines;
}

std::vector<std::string> render_program_install(const std::string& prefix, const std::optional<std::string>& source) {
  // checked_prefix adds the rules for a path, quoted_value the quotes for the assignment.
  const std::string quoted = quoted_value(checked_prefix(prefix), "install prefix");
  std::vector<std::string> lines = {"corvane_prefix=" + quoted};
  if (source) {
    const std::vector<std::string> fetch = render_source_fetch(*source);
    lines.insert(lines.end(), fetch.begin(), fetch.end());
    // The build directory lies inside the fetched source unless CORVANE_BUILD_DIR names another.
    // This line has to follow the fetch lines, which move corvane_src to the directory with the
    // CMakeLists.txt.
    lines.emplace_back("corvane_build=\"${CORVANE_BUILD_DIR:-$corvane_src/build}\"");
  } else {
    lines.emplace_back("corvane_src=\"$PWD\"");
    // The same default as in render_source_check, which looks for the CMakeCache.txt there.
    lines.emplace_back("corvane_build=\"${CORVANE_BUILD_DIR:-build}\"");
  }
  const std::string configure =
      "  cmake -S \"$corvane_src\" -B \"$corvane_build\" -G Ninja "
      "-DCMAKE_BUILD_TYPE=\"${CORVANE_BUILD_TYPE:-Release}\" "
      "-DCORVANE_TESTS=OFF -DCORVANE_BENCH=OFF";
  // Configuring is skipped when the build directory has a CMakeCache.txt, so a second run keeps
  // its settings, while build and install run each time. Only the install step needs $SUDO.
  // corvane_bin is set here for the doctor and agent lines that follow, and the --version call
  // stops the script under set -e if the installed program cannot run.
  lines.insert(lines.end(), {
                                "if [ ! -f \"$corvane_build/CMakeCache.txt\" ]; then",
                                configure,
                                "fi",
                                "cmake --build \"$corvane_build\" --target " + std::string(kInstalledTargets),
                                "$SUDO cmake --install \"$corvane_build\" --prefix \"$corvane_prefix\"",
                                "corvane_bin=\"$corvane_prefix/bin/corvane\"",
                                "\"$corvane_bin\" --version",
                            });
  return lines;
}

std::vector<std::string> render_agent_install(const AgentInstall& spec, const std::string& prefix) {
  // These two calls are for their checks alone. The bare values are what render_agent_conf gets,
  // and its text reaches the node through a here-document, where shell quotes are not needed.
  const std::string collector = quoted_value(spec.collector_url, "collector URL");
  const std::string node = quoted_value(spec.node_id, "node id");
  (void)collector;
  (void)node;
  // The full path is worked out here rather than taken from $corvane_bin, because the unit is
  // written from a quoted here-document in which the shell expands nothing.
  const std::string program = checked_prefix(prefix) + "/bin/corvane";
  // The configuration names the file that holds the token, not the token itself, which the script
  // takes from the environment when it runs.
  const std::string conf = node_agent::render_agent_conf({.api_url = spec.collector_url,
                                                          .org_id = "",
                                                          .node_id = spec.node_id,
                                                          .token_file_path = node_agent::node_token_path()});
  const std::string unit = node_agent::render_systemd_unit({.command_line = node_agent::agent_command_line(program)});
  const std::string token = node_agent::node_token_path().string();
  const std::string conf_path = node_agent::agent_conf_path().string();
  const std::string group(node_agent::kSystemGroup);
  const std::string user(node_agent::kSystemUser);

  // The token is asked for first, so a node without one stops before users or files are created; a
  // token file that is not empty also counts. Group and user are created only if they are missing,
  // which lets the script run again. Installing /dev/null creates an empty file with its owner and
  // mode, and tee then fills that file without changing them.
  std::vector<std::string> lines = {
      "echo 'Installing corvane agent...'",
      "if [ -z \"${CORVANE_NODE_TOKEN:-}\" ] && ! $SUDO test -s " + token + "; then",
      "  echo 'The agent needs its node token: set CORVANE_NODE_TOKEN or put it into " + token +
          ", then run this script again.' >&2",
      "  exit 1",
      "fi",
      "getent group " + group + " >/dev/null 2>&1 || $SUDO groupadd --system " + group,
      "id -u " + user + " >/dev/null 2>&1 || $SUDO useradd --system --shell /usr/sbin/nologin --no-create-home -g " +
          group + " " + user,
      "$SUDO usermod -a -G video " + user + " 2>/dev/null || true",
      "$SUDO install -d -m 0755 " + std::string(node_agent::kConfigDir),
      "$SUDO install -d -m 0750 -o " + user + " -g " + group + " " + std::string(node_agent::kDataDir) + " " +
          std::string(node_agent::kLogDir),
      "$SUDO install -m 0640 -o root -g " + group + " /dev/null " + conf_path,
      "$SUDO tee " + conf_path + " >/dev/null <<'CORVANE_AGENT_CONF'",
  };
  // The end word is quoted, so $ and backticks in these lines stay as they are. No line may
  // consist of the end word alone, since that would close the document early.
  for (const std::string& line : common::splitlines(conf)) lines.push_back(line);
  // The token file also gets owner and mode while it is still empty. The token goes through a pipe
  // from bash's built-in printf, so it is no argument of a process that ps would list. Without
  // CORVANE_NODE_TOKEN the existing file is left alone. The directory /run/systemd/system exists
  // only while systemd is the running init, so a container that merely has systemctl installed
  // takes the other branch.
  lines.insert(lines.end(), {
                                "CORVANE_AGENT_CONF",
                                "if [ -n \"${CORVANE_NODE_TOKEN:-}\" ]; then",
                                "  $SUDO install -m 0640 -o root -g " + group + " /dev/null " + token,
                                "  printf '%s' \"$CORVANE_NODE_TOKEN\" | $SUDO tee " + token + " >/dev/null",
                                "fi",
                                "if command -v systemctl >/dev/null 2>&1 && [ -d /run/systemd/system ]; then",
                                "  $SUDO tee " + std::string(kUnitPath) + " >/dev/null <<'CORVANE_AGENT_UNIT'",
                            });
  // These lines and the end word stay unindented although they stand inside an "if", because <<
  // accepts its end word only at the start of a line.
  for (const std::string& line : common::splitlines(unit)) lines.push_back(line);
  // Without systemd, "set -a" exports each variable that the sourced configuration sets, so the
  // agent gets them as its environment. setpriv then changes to the agent's user and group before
  // the program starts. The single quotes keep the outer shell from expanding "$0"; it is filled
  // by $corvane_bin, passed as the argument after the command text.
  lines.insert(lines.end(), {
                                "CORVANE_AGENT_UNIT",
                                "  $SUDO systemctl daemon-reload",
                                "  $SUDO systemctl enable --now corvane-agent.service",
                                "  echo 'Corvane agent installed and started via systemd.'",
                                "else",
                                "  # shellcheck disable=SC2016",
                                "  $SUDO sh -c 'set -a; . " + conf_path + "; set +a; exec nohup setpriv --reuid=" +
                                    user + " --regid=" + group + " --init-groups \"$0\" agent >>" +
                                    std::string(kAgentLog) + " 2>&1' \"$corvane_bin\" &",
                                "  echo 'Corvane agent started via nohup. Log: " + std::string(kAgentLog) + "'",
                                "fi",
                            });
  return lines;
}

}  // namespace detail

namespace {

// The script's steps, in the order they run; each gives its lines.

// The banner, the provider's notes and the environment the provider asks for.
std::vector<std::string> opening_lines(const std::string& provider, const providers::ProviderProfile& profile,
                                       const providers::BootstrapOverrides& overrides) {
  std::string environment;
  for (const auto& [name, value] : overrides.extra_env) {
    // A name cannot be quoted in an export line as the value is, so one that does not fit is
    // refused.
    if (!is_shell_name(name)) {
      throw InvalidValueError("provider " + provider + " asks to export " + common::dumps(Json(name)) +
                              ", which is not a shell variable name");
    }
    // All exports share one line: variables A and B give "export A=... && export B=...", with both
    // values shell-quoted. The line follows the DEBIAN_FRONTEND export, so a provider can replace
    // that setting too.
    if (!environment.empty()) environment.append(" && ");
    environment.append("export ").append(name).append("=").append(common::shell_quote(value));
  }
  // Keeps a harmless command in the line's place when the provider asks for no variables.
  if (environment.empty()) environment = "true";
  return {
      "echo 'Corvane bootstrap: " + provider + " profile'",
      "echo " + notes_argument(profile.notes),
      "export DEBIAN_FRONTEND=noninteractive",
      environment,
  };
}

// Root rights: none needed as root, else sudo, else the script stops.
std::vector<std::string> privilege_lines() {
  // For root SUDO is empty, and an unquoted $SUDO then vanishes from the command line, so the same
  // lines serve both cases. It has to be set before the parts that use it, as set -u makes an
  // unset variable an error.
  return {
      "if [ \"$(id -u)\" -eq 0 ]; then",
      "  SUDO=''",
      "elif command -v sudo >/dev/null 2>&1; then",
      "  SUDO='sudo'",
      "else",
      "  echo 'Need root or sudo to install bootstrap dependencies.' >&2",
      "  exit 1",
      "fi",
  };
}

// apt_with_retry: a command run until it succeeds, at most 18 times, 10 s apart.
std::vector<std::string> retry_wrapper_lines() {
  // A command that fails as the condition of "until" does not trigger set -e, which is what makes
  // retrying possible. The 18th failure returns 1 before sleeping, so there are at most 17 pauses,
  // 170 seconds in all, besides the time the command itself takes. That result ends the script
  // unless the caller catches it, as the keyring line does.
  return {
      "apt_with_retry() {",
      "  local attempts=0",
      "  local max_attempts=18",
      "  until \"$@\"; do",
      "    attempts=$((attempts + 1))",
      "    if [ \"$attempts\" -ge \"$max_attempts\" ]; then",
      "      echo \"Command failed after ${max_attempts} attempts: $*\" >&2",
      "      return 1",
      "    fi",
      "    echo \"Package manager busy or command failed, retrying in 10s (${attempts}/${max_attempts})...\" >&2",
      "    sleep 10",
      "  done",
      "}",
  };
}

// The base packages and what building this program needs, where apt-get exists; then the
// driver, without which the script stops.
std::vector<std::string> package_and_driver_lines() {
  // The literal must end in a blank, because the build packages are appended directly after it.
  std::string install =
      "  apt_with_retry $SUDO apt-get install -y python3 python3-venv python3-pip git curl "
      "openssh-client pciutils numactl iproute2 ";
  install.append(kBuildPackages);
  // On a system without apt-get the packages are skipped and the script goes on, so the tools must
  // be there already. The driver is only looked for and not installed.
  return {
      "if command -v apt-get >/dev/null 2>&1; then",
      "  apt_with_retry $SUDO apt-get update",
      install,
      "fi",
      "if ! command -v nvidia-smi >/dev/null 2>&1; then",
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one command line, split over two literals.
      "  echo 'nvidia-smi is missing. Install the NVIDIA driver or use a provider image with GPUs already attached.' "
      ">&2",
      "  exit 1",
      "fi",
  };
}

// DCGM when dcgmi is missing: the first of its packages apt knows (after adding NVIDIA's
// repository when it knows none), else advice.
std::vector<std::string> dcgm_lines(const std::string& keyring) {
  // Gives the condition together with its "; then", ready to stand after "if" or "elif".
  const auto known = [](const char* package) {
    return std::string("command -v apt-cache >/dev/null 2>&1 && apt-cache show ") + package + " >/dev/null 2>&1; then";
  };
  // The repository is added only when apt knows none of the four packages and wget is present. The
  // chain below asks apt again, so packages from a repository just added are found, and the order
  // of the branches sets which one is preferred. When none is known the script prints advice and
  // goes on, since DCGM is not required for the remaining steps.
  return {
      "if ! command -v dcgmi >/dev/null 2>&1; then",
      "  echo 'DCGM CLI not found. Trying package install, including the official NVIDIA CUDA repo if needed.'",
      "  if command -v apt-cache >/dev/null 2>&1 \\",
      "    && ! apt-cache show datacenter-gpu-manager-4-cuda13 >/dev/null 2>&1 \\",
      "    && ! apt-cache show datacenter-gpu-manager-4-cuda12 >/dev/null 2>&1 \\",
      "    && ! apt-cache show datacenter-gpu-manager >/dev/null 2>&1 \\",
      "    && ! apt-cache show nvidia-dcgm >/dev/null 2>&1; then",
      "    if command -v wget >/dev/null 2>&1; then",
      keyring,
      "    fi",
      "  fi",
      "  if " + known("datacenter-gpu-manager-4-cuda13"),
      "    apt_with_retry $SUDO apt-get install -y datacenter-gpu-manager-4-cuda13",
      "  elif " + known("datacenter-gpu-manager-4-cuda12"),
      "    apt_with_retry $SUDO apt-get install -y datacenter-gpu-manager-4-cuda12",
      "  elif " + known("datacenter-gpu-manager"),
      "    apt_with_retry $SUDO apt-get install -y datacenter-gpu-manager",
      "  elif " + known("nvidia-dcgm"),
      "    apt_with_retry $SUDO apt-get install -y nvidia-dcgm",
      "  else",
      "    echo 'Install NVIDIA DCGM from the official NVIDIA repository before running corvane test --full.'",
      "  fi",
      "fi",
  };
}

void append(std::vector<std::string>& lines, const std::vector<std::string>& more) {
  lines.insert(lines.end(), more.begin(), more.end());
}

// The DCGM host engine started when discovery does not answer.
std::vector<std::string> host_engine_lines() {
  // Comes after dcgm_lines, so a DCGM installed a moment ago is started as well. Both programs
  // must exist, and an engine that already answers is left running.
  std::vector<std::string> lines = {
      "if command -v dcgmi >/dev/null 2>&1 && command -v nv-hostengine >/dev/null 2>&1; then",
      "  if ! dcgmi discovery -l >/dev/null 2>&1; then",
  };
  // The argument ends in a blank because it is a prefix for commands. The lines go inside the two
  // open "if" blocks, which the two "fi" below close.
  append(lines, environment::hostengine_start_lines("$SUDO "));
  lines.insert(lines.end(), {"  fi", "fi"});
  return lines;
}

// The virtual environment with the provider's extra arguments, activated.
std::vector<std::string> venv_lines(const providers::BootstrapOverrides& overrides) {
  std::string venv = "python3 -m venv";
  // The arguments stand before the directory name and are quoted one by one, so an argument with a
  // blank stays a single word.
  for (const std::string& arg : overrides.venv_args) venv.append(" ").append(common::shell_quote(arg));
  venv.append(" .venv");
  return {venv, "source .venv/bin/activate"};
}

// The configuration the doctor and the next step read: the one named, written from the
// provider's profile when it is not there yet (a relative one lies in the directory the script
// runs in, and is named by its full path from here on); the installed program's doctor; the
// next step.
std::vector<std::string> doctor_lines(const std::string& provider, const std::string& config) {
  // config arrives already quoted by quoted_value, and a tilde inside quotes is not expanded by
  // the shell, hence the case: "/etc/c.yaml" stays, "~/c.yaml" becomes "$HOME/c.yaml", and
  // "c.yaml" becomes "$PWD/c.yaml". An existing file is not rewritten. The "|| echo" after the
  // doctor keeps a reported problem from ending the script, so the agent lines can still run. %q
  // prints the paths quoted for pasting into a shell.
  return {
      "corvane_config=" + config,
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one command line, split over two literals.
      "case \"$corvane_config\" in /*) ;; \"~\"/*) corvane_config=\"$HOME/${corvane_config#\"~/\"}\" ;; "
      "*) corvane_config=\"$PWD/$corvane_config\" ;; esac",
      "if [ ! -e \"$corvane_config\" ]; then",
      "  mkdir -p -- \"$(dirname -- \"$corvane_config\")\"",
      "  \"$corvane_bin\" --config \"$corvane_config\" init --provider " + common::shell_quote(provider),
      "fi",
      "\"$corvane_bin\" --config \"$corvane_config\" doctor --json || echo 'corvane doctor "
      "reported a problem (see its report above).' >&2",
      "printf 'Bootstrap complete. Next: %q --config %q test --quick\\n' \"$corvane_bin\" "
      "\"$corvane_config\"",
  };
}

}  // namespace

std::string render_bootstrap_script(const std::string& provider, const ScriptPath& config_path,
                                    const std::optional<AgentInstall>& agent_install, const ScriptSettings& settings) {
  const auto source = providers::get_provider(provider);
  const providers::ProviderProfile profile = source->default_profile();
  const providers::BootstrapOverrides overrides = source->bootstrap_overrides();

  // Every value is checked before any text is produced.
  std::vector<std::string> lines = opening_lines(provider, profile, overrides);
  const std::string config = detail::quoted_value(config_path.text(), "configuration path");
  const std::string keyring = keyring_line(settings);
  const std::vector<std::string> source_lines = detail::render_source_check(provider, settings.source);
  // Rendered now although it is placed near the end, so that a bad prefix or source throws before
  // the parts are joined.
  const std::vector<std::string> install_lines =
      detail::render_program_install(settings.install_prefix, settings.source);
  std::vector<std::string> agent_lines;
  // The agent gets the same prefix as the program, so its command line points at the binary
  // installed above.
  if (agent_install) agent_lines = detail::render_agent_install(*agent_install, settings.install_prefix);

  // The order matters to the shell. The source check goes first, so a run in the wrong directory
  // changes nothing on the node. SUDO and apt_with_retry are then defined ahead of the package
  // lines, and the program is installed before the doctor and agent lines, which need corvane_bin.
  append(lines, source_lines);
  append(lines, privilege_lines());
  append(lines, retry_wrapper_lines());
  append(lines, package_and_driver_lines());
  append(lines, dcgm_lines(keyring));
  append(lines, host_engine_lines());
  append(lines, venv_lines(overrides));
  append(lines, install_lines);
  append(lines, doctor_lines(provider, config));
  append(lines, agent_lines);
  // With these options a failing command, an unset variable or a failure inside a pipe ends the
  // script. New lines therefore need "|| true" or a ":-" default wherever such a case is expected.
  return "#!/usr/bin/env bash\nset -euo pipefail\n\n" + common::join(lines, "\n") + "\n";
}

std::vector<std::string> supported_providers() {
  std::vector<std::string> names;
  for (const auto& provider : providers::all_providers()) names.push_back(provider->name());
  return names;
}

}  // namespace corvane::bootstrap

namespace corvane::doctor {

namespace {

void make_parent_directories(const std::filesystem::path& script_path) {
  const std::filesystem::path parent = script_path.parent_path();
  // A bare file name has an empty parent, for which there is nothing to create. Directories that
  // already exist are no error.
  if (!parent.empty()) std::filesystem::create_directories(parent);
}

void write_and_make_executable(const std::filesystem::path& script_path, std::string_view text) {
  // Binary mode keeps the line feeds as they are, and truncating replaces an older script
  // completely.
  std::ofstream out(script_path, std::ios::binary | std::ios::trunc);
  if (!out) {
    throw std::system_error(errno, std::generic_category(), "cannot write " + script_path.string());
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing writes out what is still buffered, so the test after it also catches errors such as a
  // full disk that write() alone may not show.
  out.close();
  if (!out) throw std::system_error(errno, std::generic_category(), "cannot write " + script_path.string());
  // Sets exactly rwxr-xr-x whatever the umask was, and only once the text is completely written.
  std::filesystem::permissions(script_path, std::filesystem::perms(0755), std::filesystem::perm_options::replace);
}

}  // namespace

void write_script_file(const std::filesystem::path& script_path, std::string_view text) {
  make_parent_directories(script_path);
  write_and_make_executable(script_path, text);
}

std::filesystem::path maybe_write_bootstrap_script(const std::string& provider,
                                                   const bootstrap::ScriptPath& config_path,
                                                   const std::filesystem::path& script_path) {
  // The directories are made before the script is rendered, so they may remain when rendering
  // throws; the script file itself is not touched in that case.
  make_parent_directories(script_path);
  // Agent and settings are left at their defaults. A caller that needs others renders the text
  // itself and passes it to write_script_file.
  const std::string text = bootstrap::render_bootstrap_script(provider, config_path);
  write_and_make_executable(script_path, text);
  return script_path;
}

}  // namespace corvane::doctor
