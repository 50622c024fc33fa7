/*
 * Registers the doctor, init and bootstrap commands and carries them out. Each handler reads its
 * options from the cli::Context, leaves the real work to run_doctor or the bootstrap functions,
 * and returns the exit status. The doctor command reports findings as JSON or text, init merges a
 * provider's profile into the configuration file, and bootstrap renders a script. Output is
 * produced last: init writes the file only after its text has been read back and compared, and
 * bootstrap prints or writes only a fully rendered script.
 */
#include "doctor/cli/commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "cli/config_loader.hpp"
#include "cli/frontend.hpp"
#include "cli/run_paths.hpp"
#include "common/json.hpp"
#include "common/private_file.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "config/yaml_subset.hpp"
#include "display/console.hpp"
#include "display/views.hpp"
#include "doctor/bootstrap.hpp"
#include "doctor/doctor.hpp"
#include "environment/config.hpp"
#include "providers/base/registry.hpp"
#include "providers/builtin/builtin.hpp"

namespace corvane::doctor {

namespace {

using common::Json;

// As for `corvane test`: --checkpoint-dir, else paths.checkpoint_dir, else /tmp.

constexpr const char* kDoctorDescription = "Check whether this host and its cluster are ready for qualification runs";
// The exit statuses promised here are decided by the last line of cmd_doctor and by the errors
// thrown before it; keep text and code in step.
constexpr const char* kDoctorHelp =
    "Checks this host (the Python runtime and PyTorch of the interpreter the compute probes run: the "
    "python3 on PATH, else for PyTorch the installation it was made from; provider, nvidia-smi, GPU count "
    "against cluster.expected_gpu_count, DCGM, GPU topology, a write into the checkpoint directory, which "
    "is created when missing and WARNs on the root file system) and what "
    "remote.mode needs (the ssh client, or the Slurm client tools, partition, time limit and drain "
    "permission). With --all-nodes every remote node of cluster.nodes is asked for its GPUs, one "
    "after another. Missing optional items WARN; the overall status is FAIL only when a check FAILs.\n"
    "Exit status: 0 when the overall status is PASS, 1 when it is FAIL or on any error, 2 for usage errors.";

// Without a configuration file the host checks still run: the `cluster` section is then empty.
Json doctor_config(const cli::Context& ctx) {
  // Works on a copy, so the context's own configuration is not changed. Anything that is not a map
  // counts as an empty one.
  Json config = ctx.config().is_object() ? ctx.config() : Json::object();
  // With a configuration path set, a missing section stays missing rather than being replaced by
  // an empty one.
  if (!ctx.config_path() && !config.contains("cluster")) config["cluster"] = Json::object();
  return config;
}

display::Target out_target(const cli::Context& ctx) {
  // Compares the addresses of the streams: only when the context writes to std::cout itself can
  // the terminal target apply. Any other stream, such as a string stream, gets the plain target.
  display::Target target = &ctx.out() == &std::cout ? display::terminal_target() : display::plain_target(ctx.out());
  // Applied last, so that it overrides whatever the chosen target says about colour; the other
  // properties, such as its width, stay.
  if (ctx.no_color()) target.color = false;
  return target;
}

common::ExitStatus cmd_doctor(cli::Context& ctx) {
  const Json config = doctor_config(ctx);
  const std::string dir = cli::checkpoint_dir(ctx);
  // The helper returns the error instead of throwing it. It is thrown here, before run_doctor,
  // because that function needs a cluster section and also creates and writes to the checkpoint
  // directory.
  if (auto missing = cli::missing_cluster_error(ctx)) throw std::move(*missing);
  const bool json = ctx.flag("json");
  DoctorOptions options{.all_nodes = ctx.flag("all_nodes")};
  // The sweep can take a while (up to 45 s a node); show where it is when someone is watching.
  if (options.all_nodes && ::isatty(STDERR_FILENO) == 1) {
    // Capturing ctx by reference is sound because options lives only as long as this call. The
    // index is already 1-based, so the first of four nodes prints (1/4). The flush makes the line
    // visible before the query that may block. Progress goes to the error stream, which keeps the
    // JSON on the output stream parseable.
    options.progress = [&ctx](const std::string& node, std::size_t index, std::size_t total) {
      ctx.err() << "Querying GPUs on " << node << " (" << index << "/" << total << ")...\n" << std::flush;
    };
  }
  const DoctorReport report = run_doctor(config, dir, options);
  if (json) {
    ctx.out() << common::output_json(report.to_json()) << "\n";
  } else {
    std::vector<Json> checks;
    // The view takes JSON maps, so the findings go through the same to_json as the JSON output.
    for (const auto& check : report.checks) checks.push_back(check.to_json());
    const display::Target target = out_target(ctx);
    display::display_doctor_results(checks, target);
    ctx.out() << "Overall status: " << report.status << " (provider " << report.provider << ")\n";
    // Advice belongs to the text output only; the JSON form holds just provider, checks and
    // status.
    const std::vector<std::string> advice = doctor_advice(report);
    if (!advice.empty()) {
      ctx.out() << "Advice:\n";
      // On a terminal each piece of advice is wrapped to its width, continued under its text.
      const std::size_t width = target.styled && target.width > 8 ? target.width - 4 : 0;
      for (const std::string& line : advice) {
        const std::vector<std::string> pieces = display::wrap_text(line, width);
        for (std::size_t i = 0; i < pieces.size(); ++i) ctx.out() << (i == 0 ? "  - " : "    ") << pieces[i] << "\n";
      }
    }
  }
  // Holds for JSON and text alike. WARN and SKIP findings do not change it, since the report's
  // status is FAIL only when a finding failed.
  return report.status == kPass ? common::kExitOk : common::kExitFailed;
}

// ---- corvane init / corvane bootstrap ---------------------------------------------------------

// The sections apply_provider_profile writes into.
constexpr const char* kProfileSections[] = {"cluster", "paths", "remote", "bootstrap"};
// A configuration file that corvane init creates: readable by the owner's group (the agent's,
// say), by nobody else.
constexpr auto kNewConfigMode = std::filesystem::perms(0640);
// The configuration file the bootstrap script hands to `corvane doctor` without --config.
constexpr const char* kDefaultNodeConfig = "corvane.yaml";

// The mode 0640 and the kept mode named here come from kNewConfigMode and the st_mode mask in
// cmd_init; change them together.
constexpr const char* kInitHelp =
    "Applies the provider's profile to the --config file: cluster.provider, cluster.scheduler, "
    "paths.checkpoint_dir, remote.mode, remote.ssh_user and bootstrap.provider_notes from the profile "
    "unless an option overrides them, cluster.name, cluster.nodes and the ssh port and key when given, "
    "and the missing cluster.slurm defaults for a Slurm profile. Other keys are kept. A missing file "
    "is created (mode 0640); an existing one is replaced atomically and keeps its mode. Comments in "
    "the file are not kept.\n"
    "Exit status: 0 when the file is written, 1 for an unknown provider, no --config, a file that is "
    "not a map of sections or cannot be written, 2 for usage errors.";

// Repeats the default corvane.yaml, which the code takes from kDefaultNodeConfig; a change to one
// needs the other.
constexpr const char* kBootstrapHelp =
    "Prints (or writes to --output, mode 0755) the bash script that prepares a new GPU node of the "
    "provider: root or sudo, base and build packages, NVIDIA driver check, DCGM and its host engine, "
    "a .venv, corvane built with CMake from --source (a git URL or repository path, cloned, or a .tar, "
    ".tar.gz, .tgz, .tar.xz, .tar.bz2 or .tar.zst archive on the node; fetched once into "
    "$CORVANE_SOURCE_DIR, default ./corvane-src) or else from the source checkout the script runs in "
    "(without --source, run elsewhere, the script stops before changing anything and says so; "
    "$CORVANE_BUILD_DIR, default build; $CORVANE_BUILD_TYPE, default Release) and installed with `cmake --install` "
    "into --prefix (default /opt/corvane), and "
    "`PREFIX/bin/corvane --config PATH doctor --json`, where PATH is the global --config value "
    "(default corvane.yaml, in the directory the script runs in; the file need not exist here: the "
    "script writes it from the provider's profile with `init` when the node has none), and it "
    "prints the next step, `PREFIX/bin/corvane --config PATH test --quick`. With --agent-collector and --node-id the "
    "script also installs the node agent: the `corvane` system user, /etc/corvane/agent.conf, the "
    "node token from $CORVANE_NODE_TOKEN (or one already in /etc/corvane/node-token) and the "
    "corvane-agent.service unit that `corvane nodewright` writes too (else a nohup process). The "
    "configuration's bootstrap.keyring_host and "
    "bootstrap.keyring_sha256 set where NVIDIA's CUDA repository keyring is downloaded from (HTTPS) "
    "and the SHA-256 it must have.\n"
    "Exit status: 0 when the script is printed or written, 1 for an unknown provider, a value that "
    "cannot go into the script or a file that cannot be written, 2 for usage errors.";

// The first place where two configurations differ, as a dotted key path.
std::string first_difference(const Json& a, const Json& b, const std::string& where) {
  // Called for two values known to differ. Keys of a are searched first, then keys found only in
  // b. With cluster.name "x" on one side and "y" on the other, the call descends through "cluster"
  // and returns "cluster.name". Lists are not descended into: a difference inside one is reported
  // as the path of the list.
  if (a.is_object() && b.is_object()) {
    for (const auto& [key, value] : a.items()) {
      std::string path = where.empty() ? key : where + "." + key;
      if (!b.contains(key)) return path;
      // Equal values are passed over and only an unequal pair is followed, so the returned path
      // leads to a real difference.
      if (value != b.at(key)) return first_difference(value, b.at(key), path);
    }
    // Every key of a is in b with an equal value by now, so what is left to find is a key that b
    // has in addition.
    for (const auto& [key, value] : b.items()) {
      if (!a.contains(key)) return where.empty() ? key : where + "." + key;
    }
  }
  // Reached when at least one side is not a map, for instance a text against a number. The path is
  // empty only if that happens at the root.
  return where.empty() ? std::string("(top level)") : where;
}

common::ExitStatus cmd_init(cli::Context& ctx) {
  const auto& path_text = ctx.config_path();
  // An empty path is refused like an absent one, since there would be no file to write.
  if (!path_text || path_text->empty()) {
    return cli::failure(ctx, "corvane init needs --config PATH, the configuration file to create or update");
  }
  // info holds meaningful data only when exists is true; the mode chosen further down depends on
  // that.
  const std::filesystem::path path(*path_text);
  struct stat info {};
  const bool exists = ::stat(path.c_str(), &info) == 0;

  // The file as written, without the built-in defaults the front end lays under it: only what
  // the operator wrote (and the profile adds) goes back into the file.
  Json config = exists ? cli::load_config_file(path) : Json::object();
  // A list or a plain value at the top must stop here: indexing it by section name below would
  // throw.
  if (!config.is_object()) return cli::failure(ctx, path.string() + ": the configuration must be a map of sections");
  // A section that is absent, or written with no value and so read as null, becomes an empty map
  // for the profile to write into. Sections that hold something are left as they are.
  for (const char* name : kProfileSections) {
    if (!config.contains(name) || config[name].is_null()) config[name] = Json::object();
  }

  // Options not given stay empty optionals, which is how apply_provider_profile can tell "not
  // given" from a chosen value.
  bootstrap::ProfileChoices choices{
      .cluster_name = ctx.text("cluster_name"),
      .nodes = std::nullopt,
      .checkpoint_dir = ctx.text("checkpoint_dir"),
      .scheduler = ctx.text("scheduler"),
      .ssh_user = ctx.text("ssh_user"),
      .ssh_port = ctx.integer("ssh_port"),
      .ssh_key_path = ctx.text("ssh_key"),
  };
  // Set only when --node was used, so that leaving it out does not look like a request for an
  // empty node list.
  if (ctx.has("node")) choices.nodes = ctx.texts("node");
  const std::string provider = ctx.text("provider").value_or("");
  // Changes config in place. An unknown provider name throws UnknownProviderError, which
  // with_known_providers turns into a message; nothing has been written by then.
  bootstrap::apply_provider_profile(config, provider, choices);

  // Written back only when it reads back as the same configuration.
  const std::string text = config::dump_yaml(config) + "\n";
  Json again;
  try {
    // Parses the text from memory, with the path passed along for messages. The file on disk is
    // still untouched, so both failures below leave it as it was.
    again = cli::load_config_text(text, path.string());
  } catch (const cli::ConfigFileError& e) {
    return cli::failure(ctx, "cannot write " + path.string() + " back: the written form does not read back (" +
                                 e.what() + "); edit the file by hand");
  }
  // Text that parses can still mean something else, such as a value that comes back with another
  // type. Comparing the whole configuration catches this, and the message names the first key
  // affected.
  if (again != config) {
    return cli::failure(ctx, "cannot write " + path.string() + " back without changing '" +
                                 first_difference(config, again, "") + "'; edit the file by hand");
  }
  // st_mode also holds the file type, which the mask removes: 0100644 becomes 0644. A file that
  // did not exist gets kNewConfigMode instead.
  const auto mode = exists ? std::filesystem::perms(info.st_mode & 07777) : kNewConfigMode;
  common::write_file_atomically(path, text, mode);

  // Reads the values back from config, so the message shows what was written, whether it came from
  // the profile or from an option. get<std::string>() throws for a value that is not text, so
  // these keys must be strings once the profile is applied.
  ctx.out() << "Applied the " << provider << " profile to " << path.string() << " (scheduler "
            << config["cluster"]["scheduler"].get<std::string>() << ", remote mode "
            << config["remote"]["mode"].get<std::string>() << ").\n";
  const std::string notes = config["bootstrap"]["provider_notes"].get<std::string>();
  if (!notes.empty()) ctx.out() << "Notes: " << notes << "\n";
  return common::kExitOk;
}

// bootstrap.keyring_host / bootstrap.keyring_sha256 of the configuration, when set.
bootstrap::ScriptSettings script_settings(const Json& config) {
  // Starts from the defaults of ScriptSettings and overwrites a field only for non-empty text. An
  // absent key and an empty one therefore both keep the default.
  bootstrap::ScriptSettings settings;
  const auto section = environment::section(environment::ConfigView(config), "bootstrap");
  const std::string host = environment::get_text(section, "keyring_host", "", environment::Empty::as_absent);
  if (!host.empty()) settings.keyring_host = host;
  const std::string sum = environment::get_text(section, "keyring_sha256", "", environment::Empty::as_absent);
  if (!sum.empty()) settings.keyring_sha256 = sum;
  return settings;
}

common::ExitStatus cmd_bootstrap(cli::Context& ctx) {
  const std::string provider = ctx.text("provider").value_or("");
  const auto collector = ctx.text("agent_collector");
  const auto node_id = ctx.text("node_id");
  // Exactly one of the two being given is the error; both or neither is fine. The node_id
  // dereference below relies on this check, as it tests only the collector.
  if (collector.has_value() != node_id.has_value()) {
    return cli::usage_error(ctx, "--agent-collector and --node-id go together");
  }
  std::optional<bootstrap::AgentInstall> agent;
  if (collector) agent = bootstrap::AgentInstall{.collector_url = *collector, .node_id = *node_id};
  const std::string config_path = ctx.config_path().value_or(kDefaultNodeConfig);
  // The configuration's settings come first and the options go on top, so --prefix replaces the
  // install prefix only when it is given.
  bootstrap::ScriptSettings settings = script_settings(ctx.config());
  if (const auto prefix = ctx.text("prefix")) settings.install_prefix = *prefix;
  settings.source = ctx.text("source");
  // Rendering finishes before any output starts, so an unknown provider or a rejected value leaves
  // neither a partial script nor a new file.
  const std::string script = bootstrap::render_bootstrap_script(provider, config_path, agent, settings);
  if (const auto output = ctx.text("output")) {
    write_script_file(*output, script);
    ctx.out() << "Wrote the " << provider << " bootstrap script to " << *output << "\n";
  } else {
    // Prints the script and nothing else, so the output can be redirected to a file or piped to a
    // shell; the confirmation line appears only with --output.
    ctx.out() << script;
  }
  return common::kExitOk;
}

// The command, where a provider name it does not know is an error that lists the known ones.
cli::Handler with_known_providers(common::ExitStatus (*command)(cli::Context&)) {
  // Captures the plain function pointer by value, so the handler stays valid after this function
  // returns.
  return [command](cli::Context& ctx) {
    try {
      return command(ctx);
    } catch (const providers::UnknownProviderError&) {
      // Catches only the unknown provider; other exceptions pass through to the caller. The name
      // is what the user typed, so it goes through common::terminal_line before it is shown.
      return cli::failure(ctx, "unknown provider: " + common::terminal_line(ctx.text("provider").value_or("")) +
                                   " (the providers known are " + common::join(bootstrap::supported_providers(), ", ") +
                                   ")");
    }
  };
}

void add_bootstrap_commands(cli::FrontEnd& frontend) {
  // Registers the built-in providers before the list of supported names is read, as that list goes
  // into the help of both commands.
  providers::register_builtin_providers();
  const std::string provider_list = common::join(bootstrap::supported_providers(), ", ");

  auto& init = frontend.add_command("init", "Apply a GPU provider's profile to the configuration file");
  init.footer(kInitHelp);
  // The configuration may be missing because init is the command that creates it. The port is
  // declared as an integer to match the ctx.integer call in cmd_init.
  init.config_may_be_missing()
      .option("--provider", {.help = "Provider whose profile to apply (" + provider_list + ")", .required = true})
      .option("--cluster-name", {.help = "cluster.name", .metavar = "NAME"})
      .option("--node",
              {.help = "A node of cluster.nodes (repeat for each node)", .repeatable = true, .metavar = "NODE"})
      .option("--checkpoint-dir", {.help = "paths.checkpoint_dir (default: the profile's)", .metavar = "DIR"})
      .option("--scheduler", {.help = "cluster.scheduler (default: the profile's)", .metavar = "NAME"})
      .option("--ssh-user", {.help = "remote.ssh_user (default: the profile's)", .metavar = "USER"})
      .option("--ssh-port", {.help = "remote.ssh_port", .type = cli::ValueType::integer, .metavar = "PORT"})
      .option("--ssh-key", {.help = "remote.ssh_key_path", .metavar = "PATH"})
      .handler(with_known_providers(cmd_init));

  auto& script = frontend.add_command("bootstrap", "Print or write the bootstrap script for a new GPU node");
  script.footer(kBootstrapHelp);
  // The configuration path names a file on the new node, so it need not exist where the script is
  // generated. Neither --agent-collector nor --node-id is marked required; cmd_bootstrap checks
  // that they come as a pair.
  script.config_may_be_missing()
      .positional("provider", {.help = "Provider of the node (" + provider_list + ")"})
      .option("--output",
              {.help = "Write the script to this file (mode 0755) instead of printing it", .metavar = "FILE"})
      .option("--agent-collector",
              {.help = "Also install the agent, reporting to this collector URL", .metavar = "URL"})
      .option("--node-id", {.help = "The node id the agent reports under (with --agent-collector)", .metavar = "ID"})
      .option("--prefix", {.help = "Where the script installs corvane (default " +
                                   std::string(bootstrap::kDefaultInstallPrefix) + ")",
                           .metavar = "DIR"})
      .option("--source", {.help = "Where the script takes corvane's source from: a git URL or repository path, or "
                                   "the path of a tar archive on the node (default: the checkout it runs in)",
                           .metavar = "GIT-URL|ARCHIVE"})
      .handler(with_known_providers(cmd_bootstrap));
}

}  // namespace

void add_commands(cli::FrontEnd& frontend) {
  auto& doctor = frontend.add_command("doctor", kDoctorDescription);
  doctor.footer(kDoctorHelp);
  // Handlers look options up without the leading dashes and with underscores: "--all-nodes" is
  // read as "all_nodes". A renamed option needs the same change in its handler.
  doctor.flag("--json", "Print the result (provider, checks, status) as JSON")
      .flag("--all-nodes", "Also ask every remote node of cluster.nodes for its GPUs")
      .option("--checkpoint-dir",
              {.help = "Directory to test for writing (default: paths.checkpoint_dir, else /tmp)", .metavar = "DIR"})
      .handler(cmd_doctor);
  // Adds init and bootstrap after doctor, through the same front end. Those two are wrapped in
  // with_known_providers because they take a provider name from the command line; doctor takes
  // none.
  add_bootstrap_commands(frontend);
}

}  // namespace corvane::doctor
