/*
 * Connects the install and remove commands of the node agent to the command line. add_commands
 * takes a snapshot of two environment variables and registers both commands with their options,
 * help and handlers. When a command is run, its handler turns the parsed options into plain
 * values, asks a refusal check whether the request is acceptable on this host, and only then hands
 * over to the installer, whose exit status it returns.
 */
#include "node_agent/cli/commands.hpp"

#include <cstdlib>
#include <string>

#include "cli/frontend.hpp"
#include "hosted/client.hpp"
#include "node_agent/installer.hpp"

namespace corvane::node_agent {

namespace {

// An unset variable and an empty one both give "", since building a string from a null pointer is
// not allowed.
std::string environment_value(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The defaults of --token and --api-url: the environment as it was when the commands were
// added. They are kept here rather than declared with the options so that help never shows
// the token.
struct OptionDefaults {
  std::string token;
  std::string api_url;
};
// Written by add_commands and read by cmd_nodewright; both values are empty until add_commands has
// run.
OptionDefaults option_defaults;

}  // namespace

common::ExitStatus cmd_nodewright(cli::Context& ctx) {
  // Names are looked up with underscores where the options are declared with dashes, so a renamed
  // option must change in both places. value_or falls back only when no value is present. An
  // api_url found neither on the command line nor in the environment is passed on empty; the
  // default address is not filled in here.
  const NodewrightOptions options{.org = ctx.text("org").value_or(""),
                                  .token = ctx.text("token").value_or(option_defaults.token),
                                  .api_url = ctx.text("api_url").value_or(option_defaults.api_url),
                                  .hostname = ctx.text("hostname").value_or(""),
                                  .dry_run = ctx.flag("dry_run"),
                                  .target_dir = ctx.text("target_dir").value_or("")};
  const HostSystem host;
  // A refusal ends the command as a usage error before run_nodewright is called, so the installer
  // never starts on options that were turned down. The check and the run share one host object.
  if (const auto why = nodewright_refusal(options, host)) return cli::usage_error(ctx, *why);
  return run_nodewright(options, host, ctx.out(), ctx.err());
}

common::ExitStatus cmd_unnodewright(cli::Context& ctx) {
  const HostSystem host;
  if (const auto why = unnodewright_refusal(host)) return cli::usage_error(ctx, *why);
  return run_unnodewright(ctx.flag("keep_data"), host, ctx.out(), ctx.err());
}

// The paths, the 0640 mode and the account names are typed out here, not taken from the constants
// in artifacts.hpp, so a change there must be repeated in this text. The exit statuses are
// likewise a promise the handler has to keep.
constexpr const char* kNodewrightHelp =
    "Registers this node with the hosted service under --org (admin token from --token or "
    "CORVANE_TOKEN) and, as root on Linux, installs the node agent: user and group corvane, "
    "/etc/corvane/agent.conf, /etc/corvane/node-token (0640, root:corvane), /var/lib/corvane, "
    "/var/log/corvane and the systemd unit corvane-agent.service, which it enables and starts. "
    "--dry-run (any user, any system) writes the same files under --target-dir or a new private "
    "temporary directory and lists the commands it would run; it still registers the node with the "
    "hosted service (the registration is real, only the installation is not).\n"
    "Exit status: 0 when the agent is installed and running (or the dry run is written), 1 when the "
    "registration, a file or systemd fails, 2 for usage errors (also not root, or not Linux, without "
    "--dry-run).";

constexpr const char* kUnnodewrightHelp =
    "Stops and removes corvane-agent.service and its files, and the data and log directories unless "
    "--keep-data; says so when no agent is installed. The node stays registered with the hosted "
    "service.\n"
    "Exit status: 0 when the agent is removed or none was installed, 2 for usage errors (also not root, "
    "or not Linux).";

// Must run before cmd_nodewright is called: later changes to the environment are not seen, and
// another call replaces both defaults.
void add_commands(cli::FrontEnd& frontend) {
  option_defaults = {.token = environment_value("CORVANE_TOKEN"), .api_url = environment_value("CORVANE_API_URL")};
  frontend.add_command("nodewright", "Install the corvane telemetry agent as a systemd service")
      .footer(kNodewrightHelp)
      .option("--org", {.help = "Org ID (e.g. org_xxx)", .required = true})
      .option("--token", {.help = "Org admin API token (crvn_xxx). Default: $CORVANE_TOKEN"})
      .option("--api-url", {.help = "Backend URL (default: " + std::string(hosted::kDefaultApiUrl) + ")"})
      .option("--hostname", {.help = "Override the hostname reported to the backend (default: short hostname)"})
      .flag("--dry-run",
            "Don't touch /etc; write artifacts under --target-dir (a tempdir by default). The node is still "
            "registered with the hosted service")
      .option("--target-dir", {.help = "With --dry-run, write artifacts here instead of a tempdir"})
      .handler(cmd_nodewright);
  // The handler reads just this one flag, and the refusal check does not receive it, so
  // --keep-data has no influence on whether the removal is allowed.
  frontend.add_command("unnodewright", "Stop the corvane agent and remove its systemd unit and files")
      .footer(kUnnodewrightHelp)
      .flag("--keep-data", "Leave /var/lib/corvane + /var/log/corvane in place")
      .handler(cmd_unnodewright);
}

}  // namespace corvane::node_agent
