/*
 * Defines the `sky` command group and the handlers behind it. The env, clusters and nodes handlers
 * fetch their data from the skypilot functions, then print it as text or, on request, as JSON. The
 * sub-commands under `command` pass a builder to print_command, which prints the resulting text.
 * Exceptions thrown while data is fetched or text is built become a failure status through
 * cli::failure. The handlers share no state beyond the context they are given.
 */
#include "providers/skypilot/cli/commands.hpp"

#include <exception>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/frontend.hpp"
#include "common/json.hpp"
#include "display/formatting.hpp"
#include "providers/skypilot/skypilot.hpp"

namespace corvane::providers::skypilot {

namespace {

void print_json(cli::Context& ctx, const common::Json& value) { ctx.out() << common::output_json(value) << "\n"; }

// Copies the description field by field, so a field added to SkyPilotClusterInfo stays out of the
// --json output until it is added here too.
common::Json info_map(const SkyPilotClusterInfo& info) {
  common::Json out = common::Json::object();
  out["cluster_name"] = info.cluster_name;
  out["num_nodes"] = info.num_nodes;
  out["gpus_per_node"] = info.gpus_per_node;
  out["node_rank"] = info.node_rank;
  out["node_ips"] = info.node_ips;
  out["task_id"] = info.task_id;
  out["metadata"] = info.metadata;
  return out;
}

common::ExitStatus cmd_env(cli::Context& ctx) {
  // Declared outside the try block so that only reading the variables is guarded; a value that
  // does not parse, such as a node count of "two", ends in a failure that names its variable.
  std::optional<SkyPilotClusterInfo> info;
  try {
    info = get_cluster_info();
  } catch (const std::exception& e) {
    return cli::failure(ctx, e.what());
  }
  // An absent cluster is an ordinary result for get_cluster_info, not an exception; it becomes a
  // failure only here.
  if (!info) return cli::failure(ctx, "not inside a SkyPilot cluster (SKYPILOT_CLUSTER_NAME is not set)");
  // Tested before --json, so the overlay wins when both flags are given. The options declared as
  // --task-yaml and --ssh-user are read under the names task_yaml and ssh_user.
  if (ctx.flag("overlay")) {
    print_json(ctx, build_corvane_config_overlay(*info, ctx.text("task_yaml").value_or(""),
                                                 ctx.text("ssh_user").value_or("ubuntu")));
    return common::kExitOk;
  }
  if (ctx.flag("json")) {
    print_json(ctx, info_map(*info));
    return common::kExitOk;
  }
  std::string ips;
  for (const auto& ip : info->node_ips) ips += (ips.empty() ? "" : " ") + ip;
  ctx.out() << "Cluster: " << info->cluster_name << "\n"
            << "Nodes: " << info->num_nodes << " (" << ips << ")\n"
            << "This node's rank: " << info->node_rank << "\n"
            << "GPUs per node: " << info->gpus_per_node << "\n"
            << "Task id: " << info->task_id << "\n";
  return common::kExitOk;
}

// An empty list is a success: without the SDK, --json prints an empty array and the exit status is
// still 0, so a caller cannot tell a missing SDK from having no clusters.
common::ExitStatus cmd_clusters(cli::Context& ctx) {
  std::vector<common::Json> clusters;
  try {
    clusters = list_clusters(ctx.err());
  } catch (const std::exception& e) {
    return cli::failure(ctx, e.what());
  }
  if (ctx.flag("json")) {
    print_json(ctx, common::Json(clusters));
    return common::kExitOk;
  }
  // The column names are the keys of the summaries that list_clusters returns and set the order of
  // the columns; renaming a key in the helper's answer means changing it here as well.
  ctx.out() << display::format_table(clusters, {"name", "status", "num_nodes", "resources", "launched_at"}) << "\n";
  return common::kExitOk;
}

// Plain output is one bare address per line, with no heading, so it can be read line by line.
// Without the SDK it prints nothing and still succeeds.
common::ExitStatus cmd_nodes(cli::Context& ctx) {
  std::vector<std::string> nodes;
  try {
    nodes = cluster_nodes(ctx.text("cluster").value_or(""), ctx.err());
  } catch (const std::exception& e) {
    return cli::failure(ctx, e.what());
  }
  if (ctx.flag("json")) {
    print_json(ctx, common::Json(nodes));
    return common::kExitOk;
  }
  for (const auto& node : nodes) ctx.out() << node << "\n";
  return common::kExitOk;
}

// Prints the command text a builder makes; nothing is run.
template <typename Build>
common::ExitStatus print_command(cli::Context& ctx, Build build) {
  // The builder has to run inside the try block, because it throws std::invalid_argument for a
  // refused value. It returns the whole text before any of it is written, so a refusal leaves no
  // partial command on the output.
  try {
    ctx.out() << build() << "\n";
  } catch (const std::exception& e) {
    return cli::failure(ctx, e.what());
  }
  return common::kExitOk;
}

// Shared as the footer of the `command` group and of each sub-command below it, so its wording has
// to hold for all of them.
constexpr const char* kCommandHelp =
    "Prints the command text for an operator to run; corvane itself runs nothing. Values are "
    "shell-quoted; a node, user, cluster name or task file beginning with \"-\" is refused.\n"
    "Exit status: 0 when the text is printed, 1 for a refused value, 2 for usage errors.";

}  // namespace

void add_commands(cli::FrontEnd& frontend) {
  // Held by reference because the calls below add their sub-commands to this same group.
  auto& group = frontend.add_command("sky", "The SkyPilot orchestrator plug-in (the \"corvane\" cloud)");

  group.add_command("env", "Show the SkyPilot cluster this task runs in, or its configuration overlay")
      .flag("--overlay", "Print the configuration overlay (cluster, remote and skypilot sections) as JSON")
      .option("--task-yaml",
              {.help = "Task file recovery relaunches the task with (overlay; default: none)", .metavar = "F"})
      .option("--ssh-user", {.help = "Login user for the nodes (overlay; default: ubuntu)", .metavar = "U"})
      .flag("--json", "Print the cluster description as JSON")
      .footer(
          "Reads the orchestrator's SKYPILOT_* variables of this task.\n"
          "Exit status: 0 when shown, 1 when this is not a SkyPilot task or a value is refused, 2 for usage "
          "errors.")
      .handler(cmd_env);

  group.add_command("clusters", "List the clusters the SkyPilot orchestrator knows (through its Python SDK)")
      .flag("--json", "Print the cluster summaries as JSON")
      .footer(
          "Asks the orchestrator's Python SDK (python3 on PATH); empty without the SDK.\n"
          "Exit status: 0 when listed, 1 when the status query fails, 2 for usage errors.")
      .handler(cmd_clusters);

  group.add_command("nodes", "List a SkyPilot cluster's node addresses, head node first")
      .positional("cluster", {.help = "The cluster's name"})
      .flag("--json", "Print the addresses as a JSON list")
      .footer(
          "Asks the orchestrator's Python SDK (python3 on PATH); empty without the SDK.\n"
          "Exit status: 0 when listed, 1 when the status query fails, 2 for usage errors.")
      .handler(cmd_nodes);

  auto& command = group.add_command("command",
                                    "Print the sky or ssh command that drains, restarts, relaunches or "
                                    "tears down a SkyPilot cluster");
  command.footer(kCommandHelp);
  command.add_command("drain", "Mark one node as drained (a sentinel file the relaunched task can read)")
      .positional("node", {.help = "The node's address"})
      .option("--ssh-user", {.help = "Login user (default: ubuntu)", .metavar = "U"})
      .option("--cluster", {.help = "The cluster's name (not part of the text)", .metavar = "NAME"})
      .footer(kCommandHelp)
      .handler([](cli::Context& ctx) {
        // Capturing the context by reference is sound because print_command calls the builder
        // before it returns and does not keep it.
        return print_command(ctx, [&] {
          return drain_command(ctx.text("cluster").value_or(""), ctx.text("node").value_or(""),
                               ctx.text("ssh_user").value_or("ubuntu"));
        });
      });
  // Neither option is required. Which of the two is given selects the form of the command in
  // restart_command, and with neither the text holds a placeholder for the task file.
  command.add_command("restart", "Run the task again on the existing cluster")
      .option("--cluster", {.help = "The cluster's name", .metavar = "NAME"})
      .option("--task-yaml", {.help = "The task file", .metavar = "F"})
      .footer(kCommandHelp)
      .handler([](cli::Context& ctx) {
        return print_command(
            ctx, [&] { return restart_command(ctx.text("cluster").value_or(""), ctx.text("task_yaml").value_or("")); });
      });
  command.add_command("relaunch", "Provision a fresh cluster and run the task on it")
      .positional("task_yaml", {.help = "The task file"})
      .option("--cluster",
              {.help = "Name of the cluster to launch (default: retry until capacity is found)", .metavar = "NAME"})
      .footer(kCommandHelp)
      .handler([](cli::Context& ctx) {
        // The cluster is passed on as an optional, without a default, because its absence is what
        // makes relaunch_command choose --retry-until-up.
        return print_command(ctx,
                             [&] { return relaunch_command(ctx.text("task_yaml").value_or(""), ctx.text("cluster")); });
      });
  // The name is positional here, unlike in the restart and relaunch sub-commands, where it is an
  // option.
  command.add_command("down", "Tear the whole cluster down")
      .positional("cluster", {.help = "The cluster's name"})
      .footer(kCommandHelp)
      .handler([](cli::Context& ctx) {
        return print_command(ctx, [&] { return down_command(ctx.text("cluster").value_or("")); });
      });
}

}  // namespace corvane::providers::skypilot
