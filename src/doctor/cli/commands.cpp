#include "doctor/cli/commands.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "cli/frontend.hpp"
#include "common/json.hpp"
#include "display/console.hpp"
#include "display/views.hpp"
#include "doctor/doctor.hpp"
#include "environment/config.hpp"

namespace corvane::doctor {

namespace {

using common::Json;

// As for `corvane test`: --checkpoint-dir, else paths.checkpoint_dir, else /tmp.
constexpr const char* kDefaultCheckpointDir = "/tmp";

constexpr const char* kDoctorDescription = "Check whether this host and its cluster are ready for qualification runs";
constexpr const char* kDoctorHelp =
    "Checks this host (Python runtime, provider, nvidia-smi, GPU count against "
    "cluster.expected_gpu_count, DCGM, GPU topology, a write into the checkpoint directory) and what "
    "remote.mode needs (the ssh client, or the Slurm client tools, partition, time limit and drain "
    "permission). With --all-nodes every remote node of cluster.nodes is asked for its GPUs, one "
    "after another. Missing optional items WARN; the overall status is FAIL only when a check FAILs.\n"
    "Exit status: 0 when the overall status is PASS, 1 when it is FAIL or on any error.";

// Without a configuration file the host checks still run: the `cluster` section is then empty.
Json doctor_config(const cli::Context& ctx) {
  Json config = ctx.config().is_object() ? ctx.config() : Json::object();
  if (!ctx.config_path() && !config.contains("cluster")) config["cluster"] = Json::object();
  return config;
}

std::string checkpoint_dir(const cli::Context& ctx, const Json& config) {
  if (auto dir = ctx.text("checkpoint_dir")) return *dir;
  const auto paths = environment::section(environment::ConfigView(config), "paths");
  std::string dir = environment::get_text(paths, "checkpoint_dir", "", environment::Empty::as_absent);
  return dir.empty() ? kDefaultCheckpointDir : dir;
}

display::Target out_target(const cli::Context& ctx) {
  display::Target target =
      &ctx.out() == &std::cout ? display::terminal_target() : display::plain_target(ctx.out());
  if (ctx.no_color()) target.color = false;
  return target;
}

int cmd_doctor(cli::Context& ctx) {
  const Json config = doctor_config(ctx);
  const std::string dir = checkpoint_dir(ctx, config);
  const bool json = ctx.flag("json");
  DoctorOptions options{.all_nodes = ctx.flag("all_nodes")};
  // The sweep can take a while (up to 45 s a node); show where it is when someone is watching.
  if (options.all_nodes && ::isatty(STDERR_FILENO) == 1) {
    options.progress = [&ctx](const std::string& node, std::size_t index, std::size_t total) {
      ctx.err() << "Querying GPUs on " << node << " (" << index << "/" << total << ")...\n" << std::flush;
    };
  }
  const DoctorReport report = run_doctor(config, dir, options);
  if (json) {
    ctx.out() << common::dumps(report.to_json(), {.indent = 2}) << "\n";
  } else {
    std::vector<Json> checks;
    for (const auto& check : report.checks) checks.push_back(check.to_json());
    display::display_doctor_results(checks, out_target(ctx));
    ctx.out() << "Overall status: " << report.status << " (provider " << report.provider << ")\n";
  }
  return report.status == kPass ? 0 : 1;
}

}  // namespace

void add_commands(cli::FrontEnd& frontend) {
  auto& doctor = frontend.add_command("doctor", kDoctorDescription);
  doctor.app().footer(kDoctorHelp);
  doctor.flag("--json", "Print the result (provider, checks, status) as JSON")
      .flag("--all-nodes", "Also ask every remote node of cluster.nodes for its GPUs")
      .option("--checkpoint-dir",
              {.help = "Directory to test for writing (default: paths.checkpoint_dir, else /tmp)", .metavar = "DIR"})
      .handler(cmd_doctor);
}

}  // namespace corvane::doctor
