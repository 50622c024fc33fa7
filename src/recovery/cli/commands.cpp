#include "recovery/cli/commands.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include <CLI/CLI.hpp>

#include "cli/frontend.hpp"
#include "common/json.hpp"
#include "recovery/notify.hpp"
#include "registry/registry.hpp"

namespace corvane::recovery {

namespace {

using common::Json;

constexpr const char* kTestNode = "corvane-test";

constexpr const char* kNotifyTestHelp =
    "Posts one node.status_changed document (the node going from ok to quarantine) to "
    "notify.webhook_url of --config, with the summary keys of the node's trust record when "
    "notify.include_node_summary is on (null for a node the registry does not know).\n"
    "Exit status: 0 when the receiver accepted the post, 1 when it failed or no webhook is configured.";

int cmd_notify_test(cli::Context& ctx) {
  const std::optional<WebhookSettings> settings = read_webhook_settings(ctx.config());
  if (!settings) {
    ctx.err() << "Error: notify.webhook_url is not set in the configuration\n";
    return 1;
  }
  const std::string node = ctx.text("node").value_or(kTestNode);
  // The registry is only read, and only when it exists: a test post creates no registry.
  std::unique_ptr<registry::TrustRegistry> trust;
  NodeLookup lookup = [&](const std::string& node_id) -> std::optional<Json> {
    if (!trust) {
      if (!std::filesystem::exists(ctx.registry_path())) return std::nullopt;
      trust = std::make_unique<registry::TrustRegistry>(ctx.registry_path());
    }
    return trust->get_node(node_id);
  };
  const Json payload = status_changed_payload(*settings, node, "ok", "quarantine", lookup);
  WebhookResult result;
  try {
    result = post_webhook(settings->url, payload, {.timeout = settings->timeout});
  } catch (const std::exception& e) {
    ctx.err() << "Error: webhook failed: " << e.what() << "\n";
    return 1;
  }
  if (!result.ok()) {
    ctx.err() << "Error: webhook failed: " << result.error.value_or("HTTP " + std::to_string(result.status.value_or(0)))
              << "\n";
    return 1;
  }
  ctx.out() << "Webhook delivered (HTTP " << result.status.value_or(0) << ")\n";
  return 0;
}

}  // namespace

void add_commands(cli::FrontEnd& frontend) {
  auto& notify = frontend.add_command("notify", "Webhook notifications of node status changes");
  auto& test = notify.add_command("test", "Send a test status-change notification to the configured webhook");
  test.app().footer(kNotifyTestHelp);
  test.option("--node", {.help = "Node id to name in the test post (default: corvane-test)", .metavar = "NODE"})
      .handler(cmd_notify_test);
}

}  // namespace corvane::recovery
