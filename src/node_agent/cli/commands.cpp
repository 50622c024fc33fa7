#include "node_agent/cli/commands.hpp"

#include <cstdlib>
#include <string>

#include "cli/frontend.hpp"
#include "hosted/client.hpp"
#include "node_agent/installer.hpp"

namespace corvane::node_agent {

namespace {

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
OptionDefaults option_defaults;

}  // namespace

int cmd_nodewright(cli::Context& ctx) {
  const NodewrightOptions options{.org = ctx.text("org").value_or(""),
                                  .token = ctx.text("token").value_or(option_defaults.token),
                                  .api_url = ctx.text("api_url").value_or(option_defaults.api_url),
                                  .hostname = ctx.text("hostname").value_or(""),
                                  .dry_run = ctx.flag("dry_run"),
                                  .target_dir = ctx.text("target_dir").value_or("")};
  return run_nodewright(options, HostSystem{}, ctx.out(), ctx.err());
}

int cmd_unnodewright(cli::Context& ctx) {
  return run_unnodewright(ctx.flag("keep_data"), HostSystem{}, ctx.out(), ctx.err());
}

void add_commands(cli::FrontEnd& frontend) {
  option_defaults = {.token = environment_value("CORVANE_TOKEN"), .api_url = environment_value("CORVANE_API_URL")};
  frontend.add_command("nodewright", "Install the corvane telemetry agent as a systemd service")
      .option("--org", {.help = "Org ID (e.g. org_xxx)", .required = true})
      .option("--token", {.help = "Org admin API token (crvn_xxx). Default: $CORVANE_TOKEN"})
      .option("--api-url", {.help = "Backend URL (default: " + std::string(hosted::kDefaultApiUrl) + ")"})
      .option("--hostname", {.help = "Override the hostname reported to the backend (default: short hostname)"})
      .flag("--dry-run", "Don't touch /etc; write artifacts under --target-dir (a tempdir by default)")
      .option("--target-dir", {.help = "With --dry-run, write artifacts here instead of a tempdir"})
      .handler(cmd_nodewright);
  frontend.add_command("unnodewright", "Stop the corvane agent + remove its systemd unit + config")
      .flag("--keep-data", "Leave /var/lib/corvane + /var/log/corvane in place")
      .handler(cmd_unnodewright);
}

}  // namespace corvane::node_agent
