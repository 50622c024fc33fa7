/*
 * Installs the node agent on a host and takes it off again. An install first checks that the host
 * may be used, then registers the node with the hosted service, and only then renders the agent's
 * files, because they carry the node id and token from the answer. The rendered actions and files
 * go through an FsRunner, which either changes the live host or, in a dry run, writes below a
 * scratch directory and merely records commands. Removal works from the same fixed paths under the
 * install root. Host facts come in through HostSystem, so both directions can be driven against a
 * scratch root.
 */
#include "node_agent/installer.hpp"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <system_error>
#include <vector>

#include "common/failure.hpp"
#include "common/files.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "environment/process.hpp"
#include "hosted/client.hpp"
#include "node_agent/artifacts.hpp"
#include "node_agent/registration.hpp"

namespace corvane::node_agent {

namespace fs = std::filesystem;
using common::Json;

namespace {

// Takes the lowest three bits each round and puts the digit in front: decimal 416 gives 0, then 4,
// then 6, so "640", padded to "0640". The do-while yields a digit for mode 0 too, which ends as
// "0000".
std::string octal(int mode) {
  std::string digits;
  unsigned value = static_cast<unsigned>(mode);
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + (value & 7u)));
    value >>= 3;
  } while (value != 0);
  while (digits.size() < 4) digits.insert(digits.begin(), '0');
  return digits;  // 0640, as chmod and ls take it
}

// A program path systemd runs as it stands: absolute, and nothing it would split, expand or
// unquote.
bool literal_for_systemd(const std::string& path) {
  // The empty test must come first, since front() on an empty string is undefined.
  if (path.empty() || path.front() != '/') return false;
  return std::none_of(path.begin(), path.end(), [](char c) {
    // Where char is signed, bytes of 0x80 and above are negative and would pass the `<= 0x20`
    // test, so a path with UTF-8 letters would be refused without this cast.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f || c == '%' || c == '$' || c == '\\' || c == '"' || c == '\'';
  });
}

// A new directory, owner-only (the dry run writes the live node token into it).
fs::path make_private_dir(const fs::path& dir) {
  // Missing parents are made with the default permissions; just the last directory is made
  // owner-only.
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path());
  // Plain mkdir, not create_directories: it fails with EEXIST when something already stands at the
  // path, so success proves that the directory is new.
  if (::mkdir(dir.c_str(), 0700) != 0) {
    throw fs::filesystem_error("cannot create the directory", dir, std::error_code(errno, std::generic_category()));
  }
  // The umask can take bits away from the mode given to mkdir; this sets exactly 0700.
  if (::chmod(dir.c_str(), 0700) != 0) {
    throw fs::filesystem_error("cannot set the permission bits of", dir,
                               std::error_code(errno, std::generic_category()));
  }
  return dir;
}

// mkdtemp replaces the X's in the buffer it is given and creates the directory with mode 0700, so
// the pattern has to be a writable string and holds the real name afterwards.
fs::path make_temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "corvane-install-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw fs::filesystem_error("cannot create a temporary directory", fs::path(pattern),
                               std::error_code(errno, std::generic_category()));
  }
  return fs::path(pattern);
}

// An empty target gets a fresh temporary directory, an absent one is created owner-only, and one
// that exists is used as it is, with its permissions unchanged. symlink_status looks at the path
// itself, so even a dangling link counts as existing and is not passed to mkdir.
fs::path dry_run_dir(const std::string& target_dir) {
  if (target_dir.empty()) return make_temp_dir();
  fs::path dir(target_dir);
  std::error_code ec;
  if (fs::exists(fs::symlink_status(dir, ec))) return dir;
  return make_private_dir(dir);
}

// Reads one text field of the registration answer, or throws. A null answer arrives here as
// nullopt and fails the first test. The messages name the key and leave the value out, since that
// value can be the node token.
std::string required_text(const std::optional<Json>& answer, const char* key) {
  if (!answer || !answer->is_object()) {
    throw std::runtime_error("the registration answer holds no node record (no node_id / node_token)");
  }
  const auto it = answer->find(key);
  if (it == answer->end()) throw std::runtime_error(std::string("the registration answer has no ") + key);
  if (!it->is_string()) throw std::runtime_error(std::string("the registration answer's ") + key + " is not text");
  return it->get<std::string>();
}

// The service's error answer without the token it may echo.
std::string error_body(const HttpStatusError& e, const std::string& token) {
  std::string text = common::utf8_replace_invalid(e.body());
  if (!token.empty()) text = common::replace_all(text, token, "[redacted]");
  return text;
}

}  // namespace

// A failed uname gives an empty name, which the refusal checks treat like any system other than
// Linux.
std::string HostSystem::live_system_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return "";
  return u.sysname;
}

std::uint32_t HostSystem::live_effective_uid() { return static_cast<std::uint32_t>(::geteuid()); }

std::string HostSystem::live_host_name() {
  // The buffer starts zeroed and gethostname is offered one byte less, so the result is terminated
  // even if a long name is cut off at 255 bytes.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// For example, "/opt/corvane/bin/corvane" is kept, while "/opt/my tools/corvane" has a space and
// gives way to the default program.
std::string agent_command_line(const std::string& program) {
  return (literal_for_systemd(program) ? program : std::string(kDefaultProgram)) + " agent";
}

std::string agent_command_line() { return agent_command_line(common::own_program_path().string()); }

namespace {

// An exit status when nodewright may not run here, after reporting why.
std::optional<common::ExitStatus> refused_here(const NodewrightOptions& o, const HostSystem& host, std::ostream& err) {
  const std::optional<std::string> why = nodewright_refusal(o, host);
  if (!why) return std::nullopt;
  return common::report_failure(err, *why, {.exit_code = common::kExitUsage});
}

// The name the node registers under: --hostname, else this host's name without its domain.
std::string registered_host_name(const NodewrightOptions& o, const HostSystem& host) {
  // A name given by option is used whole, dots included; just the host's own name is shortened.
  if (!o.hostname.empty()) return o.hostname;
  const std::string hostname = host.host_name();
  // "gpu7.lab.internal" has its first dot at index 4 and becomes "gpu7". Without a dot, find
  // returns npos and substr keeps the whole name.
  return hostname.substr(0, hostname.find('.'));
}

// Registers the node with the hosted service and keeps its answer (which may hold no record);
// false once a failure to register has been said on `err`.
bool register_with_service(const NodewrightOptions& o, const std::string& api_url, const std::string& hostname,
                           const Json& inventory, std::optional<Json>& answer, std::ostream& err) {
  // Failures that an operator can act on (an error status, no connection, a time-out) become a
  // message and false. Anything else leaves as an exception.
  try {
    const std::optional<std::string> version = agent_version();
    answer = register_node({.api_url = api_url,
                            .org_id = o.org,
                            .admin_token = o.token,
                            .hostname = hostname,
                            .gpu_inventory = inventory,
                            .agent_version = version});
    return true;
  } catch (const HttpStatusError& e) {
    common::report_failure(err, "register failed: HTTP " + std::to_string(e.status()) + " " + error_body(e, o.token));
  } catch (const http::HttpTransportError& e) {
    common::report_failure(err, "could not reach " + api_url + ": " + e.what());
  } catch (const http::HttpAnswerError& e) {
    // An answer that arrived but cannot be used is passed on. The bare throw keeps the exception's
    // own type, such as AnswerTypeError.
    if (!e.timed_out()) throw;
    common::report_failure(err, "no answer from " + api_url + " in time: " + e.what());
  }
  return false;
}

// Where the artifacts go and what writes them: a dry run's directory, or the host's root.
std::unique_ptr<FsRunner> artifact_writer(const NodewrightOptions& o, const HostSystem& host, fs::path& base_dir) {
  // base_dir is an output here: the caller renders the artifact paths from it, so this has to run
  // before the rendering.
  if (o.dry_run) {
    base_dir = dry_run_dir(o.target_dir);
    return std::make_unique<DryRunFs>(base_dir);
  }
  base_dir = host.install_root;
  return std::make_unique<RealFs>(
      RealFsOptions{.group_id = host.group_id, .user_id = host.user_id, .timeout = host.run_timeout});
}

// The agent's user and group, directories, files and service, in that order. An exit status
// when the system group is missing afterwards; `service_failed` when a systemctl step failed.
std::optional<common::ExitStatus> install_artifacts(const NodewrightOptions& o, const HostSystem& host,
                                                    const AgentArtifacts& artifacts, const fs::path& base_dir,
                                                    FsRunner& runner, bool& service_failed, std::ostream& err) {
  for (const std::string& action : artifacts.useradd_actions) {
    const ActionResult r = runner.run(common::split_whitespace(action));
    // useradd and groupadd exit with 9 when the name is taken, so a repeated install passes this
    // step quietly. Other failures are printed and the loop goes on; the group lookup below
    // decides whether the install may continue.
    const bool failed = r.status != 0 && !o.dry_run &&
                        !common::contains(common::to_lower_ascii(r.output), "already exists") && r.status != 9;
    if (failed)
      err << "  useradd step failed (rc=" << r.status << "): " << common::terminal_line(common::strip(r.output))
          << std::endl;
  }

  // Checked before the token is written, because RealFs falls back to group 0 when the lookup
  // finds nothing and would not report the missing group itself.
  if (!o.dry_run && !host.group_id(std::string(kSystemGroup))) {
    const std::string g(kSystemGroup);
    return common::report_failure(err, "system group '" + g +
                                           "' is missing after user/group setup; the node token would be unreadable "
                                           "by the agent. Run 'groupadd --system " +
                                           g + "' and re-run nodewright.");
  }

  // The unit's ReadWritePaths= must exist, or systemd refuses to start the service.
  runner.make_dir(under(base_dir, kDataDir), kAgentDirMode);
  runner.make_dir(under(base_dir, kLogDir), kAgentDirMode);

  // Files come before the systemctl steps, which need the unit on disk. at() throws if a path has
  // no mode, so no file is written with guessed permissions.
  for (const auto& [path, content] : artifacts.files) runner.write(path, content, artifacts.file_modes.at(path));

  service_failed = false;
  for (const std::string& action : artifacts.systemd_actions) {
    const ActionResult r = runner.run(common::split_whitespace(action));
    // A failed step is noted and the later ones still run. The files stay in place, and
    // run_nodewright turns the flag into a failure status at the end.
    if (r.status != 0 && !o.dry_run) {
      err << "  systemctl step failed (rc=" << r.status << "): " << common::terminal_line(common::strip(r.output))
          << std::endl;
      service_failed = true;
    }
  }
  return std::nullopt;
}

// What a dry run wrote and would have run.
void show_dry_run(const AgentArtifacts& artifacts, const fs::path& base_dir, std::ostream& out) {
  out << "\nDry-run: wrote artifacts to " << base_dir.generic_string() << "\n";
  // Sorting a copy of the paths keeps the listing the same from run to run, whatever order the map
  // has.
  std::vector<fs::path> paths;
  for (const auto& entry : artifacts.files) paths.push_back(entry.first);
  std::sort(paths.begin(), paths.end());
  for (const fs::path& p : paths) {
    out << "  " << p.generic_string() << "  (" << octal(artifacts.file_modes.at(p)) << ")\n";
  }
  out << "\n  would run:\n";
  // The same two lists, in the order in which install_artifacts goes through them.
  for (const std::string& action : artifacts.useradd_actions) out << "    " << action << "\n";
  for (const std::string& action : artifacts.systemd_actions) out << "    " << action << "\n";
  out << std::flush;
}

}  // namespace

common::ExitStatus run_nodewright(const NodewrightOptions& o, const HostSystem& host, std::ostream& out,
                                  std::ostream& err) {
  // Refusal comes before registration, so a host that cannot be installed leaves no node record at
  // the service.
  if (const auto refused = refused_here(o, host, err)) return *refused;

  const std::string api_url = o.api_url.empty() ? std::string(hosted::kDefaultApiUrl) : o.api_url;
  const std::string hostname = registered_host_name(o, host);
  const Json inventory = detect_gpu_inventory();
  std::int64_t gpus = 0;
  // The inventory is an empty object when no GPU was found, so a missing count prints as 0. The
  // number serves this progress line alone; the service receives the inventory itself.
  if (const auto it = inventory.find("count"); it != inventory.end() && it->is_number_integer()) {
    gpus = it->get<std::int64_t>();
  }
  out << "Registering node host=" << hostname << " org=" << o.org << " api=" << api_url << " gpus=" << gpus << " ..."
      << std::endl;

  std::optional<Json> answer;
  if (!register_with_service(o, api_url, hostname, inventory, answer, err)) return common::kExitFailed;
  // By now the service has answered with success, so a failure from here on does not undo the
  // registration.
  const std::string node_id = required_text(answer, "node_id");
  const std::string node_token = required_text(answer, "node_token");
  out << "  -> node_id=" << common::terminal_text(node_id) << std::endl;

  fs::path base_dir;
  const std::unique_ptr<FsRunner> runner = artifact_writer(o, host, base_dir);
  // Needs base_dir as artifact_writer has just set it, and the id and token from the answer.
  const AgentArtifacts artifacts = render_agent_artifacts(
      {.api_url = api_url,
       .org_id = o.org,
       .node_id = node_id,
       .node_token = node_token,
       .base_dir = base_dir,
       .command_line = host.agent_program.empty() ? agent_command_line() : agent_command_line(host.agent_program)});

  bool service_failed = false;
  if (const auto failed = install_artifacts(o, host, artifacts, base_dir, *runner, service_failed, err)) return *failed;

  // A dry run has registered the node for real and written its real token; just the host's
  // accounts and services were left alone.
  if (o.dry_run) {
    show_dry_run(artifacts, base_dir, out);
    return common::kExitOk;
  }
  if (service_failed) {
    return common::report_failure(err,
                                  "the agent's files are in place but its service was not started; see "
                                  "`systemctl status " +
                                      std::string(kAgentExecutableName) + "` and `journalctl -u " +
                                      std::string(kAgentExecutableName) + "`.");
  }
  out << "\nAgent installed and started. Tail logs with:\n"
      << "  journalctl -u " << kAgentExecutableName << " -f" << std::endl;
  return common::kExitOk;
}

std::optional<std::string> nodewright_refusal(const NodewrightOptions& options, const HostSystem& host) {
  // A dry run returns before the host is asked anything, which lets it work on any system and for
  // any user.
  if (options.dry_run) return std::nullopt;
  const std::string system = host.system_name();
  if (system != "Linux") {
    return "nodewright runs on Linux only (got " + system +
           "); use --dry-run to inspect the artifacts on this machine.";
  }
  // Tested after the system name, so that nobody is told to retry with sudo on a platform that
  // would be refused anyway.
  if (host.effective_uid() != 0) return "nodewright must run as root (retry with `sudo corvane nodewright ...`).";
  return std::nullopt;
}

std::optional<std::string> unnodewright_refusal(const HostSystem& host) {
  const std::string system = host.system_name();
  if (system != "Linux") return "unnodewright runs on Linux only (got " + system + ").";
  if (host.effective_uid() != 0) return "unnodewright must run as root.";
  return std::nullopt;
}

common::ExitStatus run_unnodewright(bool keep_data, const HostSystem& host, std::ostream& out, std::ostream& err) {
  if (const std::optional<std::string> why = unnodewright_refusal(host)) {
    return common::report_failure(err, *why, {.exit_code = common::kExitUsage});
  }

  const std::vector<fs::path> files = {under(host.install_root, kSystemdUnitPath),
                                       under(host.install_root, node_token_path()),
                                       under(host.install_root, agent_conf_path())};
  // One of the three files is enough to count as installed, so an uninstall that stopped halfway
  // can be finished by running it again. A dangling link counts too.
  const bool installed = std::any_of(files.begin(), files.end(), [](const fs::path& file) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(file, ec));
  });
  if (installed) {
    RealFs runner(RealFsOptions{.group_id = host.group_id, .user_id = host.user_id, .timeout = host.run_timeout});
    const std::vector<std::string> reload = {"systemctl", "daemon-reload"};
    // Runs while the unit file still exists, so systemctl can find what to stop. The result is not
    // examined, so a non-zero status does not block the removal; a time-out still throws, before
    // any file is gone.
    runner.run({"systemctl", "disable", "--now", std::string(kAgentExecutableName)});
    runner.run(reload);
    for (const fs::path& target : files) {
      // ENOENT is accepted because some of the three may be absent already. unlink removes a link
      // itself, not the file it points to.
      if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
        throw fs::filesystem_error("cannot remove", target, std::error_code(errno, std::generic_category()));
      }
    }
    // Forget the removed unit, so no stale definition stays loaded.
    runner.run(reload);
  }

  bool removed_data = false;
  // Done even when no agent was found, so data kept by an earlier --keep-data run goes when the
  // command is repeated without that option.
  if (!keep_data) {
    for (const std::string_view dir : {kDataDir, kLogDir}) {
      std::error_code ignored;
      // The call stands left of `||` so that a true result from the first directory cannot skip
      // the second.
      removed_data = fs::remove_all(under(host.install_root, dir), ignored) > 0 || removed_data;
    }
  }
  if (!installed) {
    out << "No agent is installed on this host (no " << kSystemdUnitPath << "); nothing to uninstall"
        << (removed_data ? " (removed its leftover data and log directories)." : ".") << std::endl;
    return common::kExitOk;
  }
  out << "Agent uninstalled. The node stays registered with the hosted service; remove it from the "
         "organisation's nodes there."
      << std::endl;
  return common::kExitOk;
}

}  // namespace corvane::node_agent
