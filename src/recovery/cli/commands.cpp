/*
 * Puts two commands on top of the recovery library: one posts a sample status change to the
 * configured webhook, the other plans the recovery of a job and, with --execute, carries it out.
 * add_commands only registers options and handlers; the work happens when the front end later
 * calls a handler with its context. For a recovery, the plan is built from the configuration,
 * checked, and handed by reference to execute_recovery, which extends its action log and returns a
 * result. That result is printed first and turned into an exit status afterwards, so a failed or
 * interrupted recovery still shows what it did.
 */
#include "recovery/cli/commands.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "cli/config_hint.hpp"
#include "cli/frontend.hpp"
#include "cli/run_paths.hpp"
#include "common/exit_status.hpp"
#include "common/json.hpp"
#include "common/stop_signals.hpp"
#include "common/text.hpp"
#include "environment/config.hpp"
#include "recovery/notify.hpp"
#include "recovery/recovery.hpp"
#include "registry/registry.hpp"

namespace corvane::recovery {

namespace {

using common::Json;

// Used when --node is absent. The help of --node in add_commands spells the name out again, so
// change both together.
constexpr const char* kTestNode = "corvane-test";

constexpr const char* kNotifyTestHelp =
    "Posts one node.status_changed document (the node going from ok to quarantine) to "
    "notify.webhook_url of --config, with the summary keys of the node's trust record when "
    "notify.include_node_summary is on (null for a node the registry does not know).\n"
    "Exit status: 0 when the receiver accepted the post, 1 when it failed or no webhook is configured.";

// Reports a missing webhook and a failed post through cli::failure, whose status it returns; it
// writes no recovery or event record.
common::ExitStatus cmd_notify_test(cli::Context& ctx) {
  const std::optional<WebhookSettings> settings = read_webhook_settings(ctx.config());
  if (!settings) {
    return cli::failure(ctx, "notify.webhook_url is not set in the configuration");
  }
  const std::string node = ctx.text("node").value_or(kTestNode);
  // The registry is only read, and only when it exists: a test post creates no registry.
  std::unique_ptr<registry::TrustRegistry> trust;
  // Opens the registry at the first call and keeps it in `trust` for later ones, so a payload that
  // never asks for the node opens nothing. A registry file that does not exist and a node it does
  // not know both give nullopt. The lambda captures locals by reference and must not be kept
  // beyond this function.
  NodeLookup lookup = [&](const std::string& node_id) -> std::optional<Json> {
    if (!trust) {
      if (!std::filesystem::exists(ctx.registry_path())) return std::nullopt;
      trust = std::make_unique<registry::TrustRegistry>(ctx.registry_path());
    }
    const auto detail = trust->get_node(node_id);
    if (!detail) return std::nullopt;
    return detail->to_json();
  };
  // The transition is fixed: the receiver gets ok to quarantine whatever status the registry holds
  // for the node.
  const Json payload = status_changed_payload(*settings, node, "ok", "quarantine", lookup);
  WebhookResult result;
  // Trouble comes in two forms: an exception, caught here, or a result whose ok() is false,
  // checked below. Both end in the same "webhook failed" message.
  try {
    result = post_webhook(settings->url, payload, {.timeout = settings->timeout});
  } catch (const std::exception& e) {
    return cli::failure(ctx, std::string("webhook failed: ") + e.what());
  }
  if (!result.ok()) {
    // The error text wins over the status: with no error and status 500 the message ends in "HTTP
    // 500", with neither it ends in "HTTP 0".
    return cli::failure(
        ctx, "webhook failed: " + result.error.value_or("HTTP " + std::to_string(result.status.value_or(0))));
  }
  ctx.out() << "Webhook delivered (HTTP " << result.status.value_or(0) << ")\n";
  return common::kExitOk;
}

// The exit statuses promised here come from the return and throw paths of cmd_recover, so the two
// change together. The signal ones are 128 plus the signal number: 128 + 2 = 130 for SIGINT, 128 +
// 15 = 143 for SIGTERM.
constexpr const char* kRecoverHelp =
    "Builds the recovery plan for taking NODE out of job JOB: the replacement from "
    "recovery.standby_pool (scored on the topology), the job's checkpoint marker, and the drain and "
    "restart commands for cluster.scheduler (or the SkyPilot orchestrator), from --config. "
    "With --execute the plan is carried out and recorded in the trust registry: simulated unless "
    "recovery.live_execute is true, in which case the drain and restart commands run here, one after "
    "the other, without a time-out; a failed drain stops the recovery before the restart.\n"
    "Without a scheduler the drain runs this program's local-drain against the same --registry and "
    "--config. Before anything of the job is stopped, the restart must be placeable (on Slurm: `sbatch "
    "--test-only` with its arguments is accepted; otherwise: the standby node over ssh, or this host when it is "
    "not the faulty node); when it is not, the job is left as it is and the restart prepared, not run. A job that "
    "still runs is stopped before its restart starts (Slurm: cancelled and waited for until "
    "it has left the running state; a job supervised by `corvane launch` on this host: its supervisor stopped, "
    "once it is verified as that very process: its pid, start time and program); "
    "one that cannot be stopped from here gets its restart prepared, not run. The supervisor is signalled only "
    "when it is the supervisor of this job (its command runs under it) and belongs to this user (any user's for "
    "root). A restart follows only a job that failed by itself or that this recovery stopped: a job that ended "
    "successfully (Slurm: COMPLETED, also when it completes before the cancel takes; the registry: completed), that "
    "an operator or the scheduler ended (CANCELLED, PREEMPTED, TIMEOUT, DEADLINE; the registry: stopped) or whose "
    "end Slurm cannot tell is not restarted, and the summary says why; nor is a job an earlier recovery already "
    "stopped and restarted (the summary says where and when) or that its operator stopped (recorded stopped: a stop "
    "signal reached its command under `corvane launch`). One recovery of a job acts at a time: each takes the job's "
    "claim in the registry before its first step (a supervised run's own hand-over too); a second one meanwhile "
    "changes nothing and says which process on which host recovers the job since when (a claim whose process has ended "
    "is taken over, and the action log says so). When Slurm (a Slurm job id's nodes) or the registry (the job's "
    "recorded nodes) says where JOB runs and NODE is not one of them, nothing is done. A restart over ssh shows its "
    "output "
    "as it comes; the action log keeps its first and last lines. The restart is --command (on Slurm: the batch script "
    "`corvane slurm submit` recorded "
    "for the job, else --command); a live recovery with nothing to restart is refused up front. A recovery that "
    "stopped no job and restarted none has no downtime.\n"
    "Exit status: 0 when the plan was made (and carried out: the job restarted, or only the node isolated when "
    "there is nothing to restart), 1 on a configuration error, when a "
    "live drain or restart command failed (when the job had been stopped for it, the summary says how to start it "
    "again) or when the recovery ran but could not be recorded (full disk, registry deleted: the action log and "
    "summary are shown first); 2 for usage errors (also NODE not one of JOB's nodes); 3 when the restart was not "
    "run: it cannot be placed (nothing of the job was stopped), the job cannot be stopped from here, the job ended in "
    "a way no restart follows or was restarted by an earlier recovery, or another recovery of the job acts; "
    "130 (Ctrl-C), 143 (SIGTERM) or 129 (SIGHUP) when a stop signal came during the drain, the placement test, the "
    "wait for the old job to stop, the restart or the Slurm submission (the running step is stopped, a submission "
    "let finish and looked up; the recovery is recorded as interrupted, costing the node no trust, and its summary "
    "shown; a restart's command on the node is stopped).";

// Serves both JSON outputs: the bare plan, and the "plan" key of an executed recovery, where the
// action log holds the steps that ran. The registry's record is built by recovery_plan_map
// instead, so a key added here does not reach it.
Json plan_json(const RecoveryPlan& plan) {
  Json map = Json::object();
  map["job_id"] = plan.job_id;
  map["node_id"] = plan.node_id;
  map["mode"] = plan.mode;
  map["scheduler"] = plan.scheduler;
  // Without a standby node the keys stay, with null as value, so a reader can count on them being
  // there.
  map["replacement_node"] = plan.replacement_node ? Json(*plan.replacement_node) : Json(nullptr);
  map["replacement_score"] = plan.replacement_score ? Json(*plan.replacement_score) : Json(nullptr);
  map["replacement_reasons"] = plan.replacement_reasons;
  map["checkpoint_path"] = plan.checkpoint_path;
  map["drain_command"] = plan.drain_command;
  map["restart_command"] = plan.restart_command;
  map["verification_steps"] = plan.verification_steps;
  map["action_log"] = plan.action_log;
  return map;
}

// The text form leaves out the action log, which cmd_recover prints after the recovery through
// show_action_log.
void show_plan(std::ostream& out, const RecoveryPlan& plan) {
  out << "Recovery plan for job " << plan.job_id << " on node " << plan.node_id << "\n";
  out << "  mode:         " << plan.mode << "\n";
  out << "  scheduler:    " << plan.scheduler << "\n";
  if (plan.replacement_node) {
    out << "  replacement:  " << *plan.replacement_node;
    // The score and its reasons are shown only beside a node, as in "(score S: first reason;
    // second reason)".
    if (plan.replacement_score) {
      out << " (score " << *plan.replacement_score << ": " << common::join(plan.replacement_reasons, "; ") << ")";
    }
    out << "\n";
  } else {
    out << "  replacement:  none (no standby node available)\n";
  }
  out << "  checkpoint:   " << plan.checkpoint_path << "\n";
  out << "  drain:        " << plan.drain_command << "\n";
  out << "  restart:      "
      << (plan.restart_command.empty() ? "none (nothing to restart: give --command TEXT)" : plan.restart_command)
      << "\n";
  out << "  verification: " << plan.verification_steps << " step" << (plan.verification_steps == 1 ? "" : "s") << "\n";
}

// Leaves in several ways: a restart that was not run is thrown as cli::Failure with kExitNotRun, a
// failure returns the status of cli::failure, and a stop signal goes through exit_after_signal.
common::ExitStatus cmd_recover(cli::Context& ctx) {
  const Json& config = ctx.config();
  RecoveryPlan plan;
  try {
    plan = build_recovery_plan(config, ctx.text("job").value_or(""), ctx.text("node").value_or(""),
                               ctx.text("command").value_or(""), cli::checkpoint_dir(ctx),
                               {.registry_path = ctx.registry_path(), .config_path = ctx.config_path()});
    // The answer is dropped on purpose: the call makes a ConfigError about recovery.live_execute
    // surface inside this try, where it gets the setting hint. check_live_restart reads the same
    // key again further down, outside it.
    if (ctx.flag("execute")) (void)runs_live(config, false);
  } catch (const environment::ConfigError& error) {
    // The key and the YAML to write; without --config, that one is to be given.
    throw cli::setting_failure(error, ctx.config_path().has_value());
  }
  const bool json = ctx.flag("json");
  // Planning alone ends here, before this function opens the registry and before any claim,
  // checkpoint marker or command.
  if (!ctx.flag("execute")) {
    if (json) {
      ctx.out() << common::output_json(plan_json(plan)) << "\n";
    } else {
      show_plan(ctx.out(), plan);
    }
    return common::kExitOk;
  }
  // Before anything is shown, written or run.
  check_live_restart(plan, config, false);
  // Opened after the check above, so a live recovery with nothing to restart is refused first.
  // execute_recovery repeats that check for its other callers.
  registry::TrustRegistry trust(ctx.registry_path());
  // Attached before execute_recovery, so the listeners are in place when it writes its events to
  // this registry object.
  attach_configured_listeners(trust, config);
  // One digit wrong in the node must not take a healthy job down: nothing is done then.
  if (const auto elsewhere = not_the_jobs_node(plan.job_id, plan.node_id, plan.scheduler, trust)) {
    // Thrown before the job's claim is taken or its marker written. Simulated recoveries are held
    // to it too, as the check does not look at recovery.live_execute.
    throw cli::UsageError(*elsewhere);
  }
  if (!json) {
    show_plan(ctx.out(), plan);
    // The steps that follow can last as long as the training job itself, so the plan must not sit
    // in a buffer meanwhile.
    ctx.out().flush();
  }
  // A restart over ssh shows its output as it comes: with --json on standard error, which keeps
  // standard output one document.
  RecoveryResult result;
  // Why the registry lacks this recovery; empty when it was recorded.
  std::optional<std::string> unrecorded;
  // Held until the outcome is shown: a stop signal before the recovery's steps reaches the first
  // of them (which is then stopped and recorded as interrupted); one after its record changes
  // nothing of it and is dropped, so the exit and the output say what the record says.
  std::optional<common::StopSignals> held(std::in_place, common::StopSignals::Afterwards::usual);
  try {
    // The `false` leaves the choice between live and simulated to recovery.live_execute.
    // `standalone` makes execute_recovery watch for stop signals through all live steps and wrap a
    // recording error, with the result, in RecoveryNotRecorded; otherwise that error would arrive
    // bare and what was done could not be shown.
    result = execute_recovery(plan, config, trust, false, {.echo = json ? &ctx.err() : &ctx.out(), .standalone = true});
  } catch (const RecoveryClaimed& error) {
    // Another recovery of the job acts: this one did nothing.
    throw cli::Failure(error.what(), {.exit_code = common::kExitNotRun});
  } catch (const RecoveryNotRecorded& error) {
    // Carried out, not recorded: what was done is shown all the same, before the error.
    result = error.result();
    unrecorded = error.what();
  }
  // Asked even when nothing was thrown, since the registry file can be lost without a write
  // failing. A reason already caught is kept.
  if (!unrecorded) unrecorded = trust.file_lost();
  if (json) {
    Json out = Json::object();
    out["status"] = result.status;
    out["summary"] = result.summary;
    // Null for a live recovery that neither stopped the job nor ran its restart, such as one whose
    // drain failed. A simulation keeps its figure.
    out["downtime_seconds"] = result.downtime_seconds ? Json(*result.downtime_seconds) : Json(nullptr);
    out["plan"] = plan_json(result.plan);
    ctx.out() << common::output_json(out) << "\n";
  } else {
    ctx.out() << "Action log:\n";
    // With `false`, only the first line of an entry is indented: an entry "restart stdout: a"
    // followed by a line "b" prints "b" at the left margin.
    show_action_log(ctx.out(), result.plan.action_log, false);
    ctx.out() << result.summary;
    if (result.downtime_seconds) ctx.out() << " (downtime " << common::text_form(*result.downtime_seconds) << " s)";
    ctx.out() << "\n";
  }
  ctx.out().flush();
  held.reset();
  // A stop signal gives the status "interrupted" even if a step failed, so "failed" here means no
  // signal was involved.
  if (result.status == "failed") {
    // An extra message only: its status is dropped, and the failure below decides the exit.
    if (unrecorded) cli::failure(ctx, "this recovery was not recorded: " + *unrecorded);
    return cli::failure(ctx, result.summary);
  }
  if (unrecorded) {
    const common::ExitStatus code = cli::failure(
        ctx, "the recovery of " + plan.job_id + " was carried out as shown but not recorded: " + *unrecorded);
    // The signal outranks the recording error: after Ctrl-C the exit is 130, not the failure
    // status.
    return result.stop_signal != 0 ? common::exit_after_signal(result.stop_signal) : code;
  }
  // Interrupted: recorded and shown; the exit says which signal ended it.
  if (result.stop_signal != 0) return common::exit_after_signal(result.stop_signal);
  // At most one of this and the next two reasons is set: record_result blanks held_back when
  // unplaceable is filled. The placement is tested before the job is touched, which is why the
  // message can say nothing was stopped.
  if (!result.unplaceable.empty()) {
    throw cli::Failure(
        "the restart of " + plan.job_id + " was not run: " + result.unplaceable + "; nothing of the job was stopped",
        {.exit_code = common::kExitNotRun});
  }
  // The restart had a place to run, but the old job could not be cleared out of its way.
  if (!result.held_back.empty()) {
    throw cli::Failure("the restart of " + plan.job_id + " was not run: " + result.held_back,
                       {.exit_code = common::kExitNotRun});
  }
  // The job had ended in a way no restart follows. The node is drained all the same, and the
  // recovery is recorded as "drained".
  if (!result.not_restarted.empty()) {
    throw cli::Failure("the restart of " + plan.job_id + " was not run: " + result.not_restarted,
                       {.exit_code = common::kExitNotRun});
  }
  // Reached by a completed recovery, live or simulated, and by a simulated one without a restart
  // command; a live one without it was refused earlier.
  return common::kExitOk;
}

}  // namespace

void add_commands(cli::FrontEnd& frontend) {
  auto& notify = frontend.add_command("notify", "Webhook notifications of node status changes");
  auto& test = notify.add_command("test", "Send a test status-change notification to the configured webhook");
  test.footer(kNotifyTestHelp);
  test.option("--node", {.help = "Node id to name in the test post (default: corvane-test)", .metavar = "NODE"})
      .handler(cmd_notify_test);

  auto& recover = frontend.add_command("recover", "Plan (and carry out) the recovery of a job from a faulty node");
  recover.footer(kRecoverHelp);
  // Handlers read these values by name without the dashes, `--job` as ctx.text("job"), so renaming
  // an option here means renaming it there.
  recover.positional("node", {.help = "The faulty node"})
      .option("--job", {.help = "The job to recover", .required = true, .metavar = "JOB"})
      .option("--command",
              {.help = "The job's training command (the restart text of a generic setup)", .metavar = "TEXT"})
      .option("--checkpoint-dir",
              {.help = "The job's checkpoint directory (default: paths.checkpoint_dir, else /tmp)", .metavar = "DIR"})
      .flag("--execute", "Carry the plan out (simulated unless recovery.live_execute is true) and record it")
      .flag("--json", "Print the plan (and the result) as JSON")
      .handler(cmd_recover);
}

}  // namespace corvane::recovery
