#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "environment/config.hpp"
#include "environment/node.hpp"
#include "environment/process.hpp"
#include "environment/ssh.hpp"
#include "recovery/recovery.hpp"
#include "recovery/restart_steps.hpp"
#include "registry/registry.hpp"
#include "slurm/control.hpp"
#include "slurm/submission.hpp"

namespace corvane::recovery {

namespace {

using common::Json;

// Long enough to mean "no time-out": a restart may run the whole training job.
constexpr std::int64_t kNoTimeout = std::int64_t{3'153'600'000};

struct Outcome {
  std::int64_t returncode = 0;
  std::string stdout_text, stderr_text;
};

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double epoch_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Writes `text` to a temporary file beside `path` and renames it into place, so a reader
// never sees half a marker and an old marker is replaced whole.
void write_marker(const std::filesystem::path& path, const std::string& text) {
  auto fail = [&](const std::string& reason) {
    return std::runtime_error("cannot write the checkpoint marker " + path.string() + ": " + reason);
  };
  std::error_code ec;
  const std::filesystem::path dir = path.parent_path();
  if (!dir.empty()) {
    std::filesystem::create_directories(dir, ec);
    if (ec) throw fail(ec.message());
  }
  std::random_device random;
  const std::filesystem::path temp =
      (dir.empty() ? std::filesystem::path(".") : dir) /
      ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw fail(std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string reason = std::strerror(errno);
      ::close(fd);
      ::unlink(temp.c_str());
      throw fail(reason);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(temp.c_str());
    throw fail(reason);
  }
}

// The command text through /bin/sh -c, our standard input, both outputs captured.
Outcome run_text(const std::string& text, const char* what) {
  const environment::ProcessOutcome run = environment::run_process(
      {"/bin/sh", "-c", text}, environment::RunOptions{.timeout = kNoTimeout, .inherit_stdin = true});
  if (run.start_error != 0) {
    throw std::runtime_error(std::string("cannot start the ") + what + " command: " + std::strerror(run.start_error));
  }
  if (run.status_lost) throw std::runtime_error(std::string("lost the exit status of the ") + what + " command");
  return {run.returncode, run.stdout_text, run.stderr_text};
}

void log_outcome(std::vector<std::string>& log, const std::string& step, const Outcome& outcome) {
  log.push_back(step + " exit=" + std::to_string(outcome.returncode));
  if (const std::string out = common::strip(outcome.stdout_text); !out.empty()) log.push_back(step + " stdout: " + out);
  if (const std::string err = common::strip(outcome.stderr_text); !err.empty()) log.push_back(step + " stderr: " + err);
}

}  // namespace

std::string checkpoint_marker_text(const RecoveryPlan& plan, double generated_at) {
  Json marker = Json::object();
  marker["job_id"] = plan.job_id;
  marker["node_id"] = plan.node_id;
  marker["replacement_node"] = plan.replacement_node ? Json(*plan.replacement_node) : Json(nullptr);
  marker["generated_at"] = generated_at;
  common::DumpOptions options;
  options.indent = 2;
  return common::dumps(marker, options);
}

bool runs_live(const common::Json& config, bool simulate) {
  if (simulate) return false;
  const environment::ConfigView recovery = environment::section(environment::ConfigView(config), "recovery");
  // Read as a switch, not by truthiness: a quoted "false" must not run commands.
  return environment::get_bool(recovery, "live_execute", false);
}

void check_live_restart(const RecoveryPlan& plan, const common::Json& config, bool simulate) {
  if (!plan.restart_command.empty() || !runs_live(config, simulate)) return;
  std::string what = "give the job's training command with --command TEXT";
  if (plan.scheduler == "slurm") {
    what = "no batch script is recorded for job " + plan.job_id +
           " (jobs submitted with `corvane slurm submit` have one): give the job's command with --command TEXT";
  }
  throw std::invalid_argument("a live recovery needs something to restart, or it would only take " + plan.node_id +
                              " out and leave job " + plan.job_id + " down; " + what);
}

RestartPlacement restart_placement(const RecoveryPlan& plan, const common::Json& config, std::string_view this_host) {
  using Route = RestartPlacement::Route;
  if (plan.scheduler == "slurm") return {Route::scheduler, "through Slurm, without " + plan.node_id};
  if (plan.scheduler == "kubernetes") return {Route::scheduler, "through Kubernetes"};
  if (plan.restart_command.starts_with("sky exec ") || plan.restart_command.starts_with("sky launch ")) {
    return {Route::scheduler, "through SkyPilot"};
  }
  // The training command itself: never beside the faulty node's copy, never on the faulty node.
  const environment::ConfigView root(config);
  const std::string mode = common::to_lower_ascii(common::strip(
      environment::get_text(environment::section(root, "remote"), "mode", "local", environment::Empty::as_absent)));
  const bool has_replacement = plan.replacement_node && !plan.replacement_node->empty();
  if (has_replacement && mode == "ssh") return {Route::replacement, "on " + *plan.replacement_node + " over ssh"};
  if (!this_host.empty() && this_host != plan.node_id && !has_replacement) {
    return {Route::here, "on this host (" + std::string(this_host) + ")"};
  }
  if (has_replacement) {
    return {Route::nowhere, "on " + *plan.replacement_node +
                                ", the standby node chosen (set remote.mode: ssh to let corvane run it there)"};
  }
  return {Route::nowhere, "on a healthy node other than " + plan.node_id + " (no standby node is available)"};
}

namespace {

struct Finish {
  bool live = false;
  bool simulate = true;
  bool failed = false;
  std::string failure{};
  bool prepared = false;    // the restart could run nowhere, or not yet
  std::string held_back{};  // with prepared: why the restart did not run where it could
  std::string ran_where{};
  std::string submitted_job{};   // the Slurm job id the restart was submitted as
  bool already_drained = false;  // the drain found the node out of service already
  std::string stopped{};         // the running job stopped before the restart ("cancelled Slurm job 12")
  int stop_signal = 0;           // the restart was interrupted by this signal
  bool remote_stopped = true;    // with stop_signal: its command was seen to end
  std::size_t output_lines = 0;  // lines the streamed restart printed
};

// The local drain says so when the registry had the node out of service already.
bool says_already_drained(std::string_view drain_output) {
  return drain_output.find(" is already in quarantine; nothing recorded") != std::string_view::npos ||
         drain_output.find(" already left out; nothing recorded") != std::string_view::npos;
}

// "drained gpu-07", or what the drain found.
std::string drain_words(const RecoveryPlan& plan, const Finish& f) {
  return f.already_drained ? plan.node_id + " was already drained" : "drained " + plan.node_id;
}

std::string signal_name(int sig) {
  switch (sig) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(sig);
  }
}

RecoveryResult record_result(RecoveryPlan& plan, registry::TrustRegistry& registry, const Finish& f, double downtime) {
  const bool has_restart = !plan.restart_command.empty();
  const std::string status = f.stop_signal != 0 ? "interrupted"
                             : f.failed         ? "failed"
                             : f.prepared       ? "prepared"
                             : has_restart      ? "completed"
                                                : "drained";
  const std::string stopped = f.stopped.empty() ? "" : ", " + f.stopped;
  std::string summary;
  if (f.stop_signal != 0) {
    summary = "Recovery of " + plan.job_id + " interrupted by " + signal_name(f.stop_signal) + " during the restart " +
              f.ran_where + ": " + drain_words(plan, f) + stopped + ", the restart printed " +
              std::to_string(f.output_lines) + " line" + (f.output_lines == 1 ? "" : "s") + " and was stopped" +
              (f.remote_stopped ? "" : " here; its command on the node could not be confirmed stopped");
  } else if (f.failed) {
    summary = "Recovery of " + plan.job_id + " on " + plan.node_id + " failed (" + f.failure + ")";
  } else if (f.prepared) {
    summary = (f.already_drained ? "Node " + plan.node_id + " was already drained" : "Drained " + plan.node_id) +
              " from " + plan.job_id + stopped +
              "; restart prepared, not run: " + (f.held_back.empty() ? "" : f.held_back + "; ") + "run `" +
              plan.restart_command + "` " + f.ran_where + (f.held_back.empty() ? "" : " once that is resolved");
  } else if (has_restart) {
    // A simulation drained and restarted nothing: its record must not read like a recovery.
    if (!f.live) {
      summary =
          "Simulated: recovered " + plan.job_id + " by isolating " + plan.node_id + " (nothing drained or restarted)";
    } else {
      summary = "Recovered " + plan.job_id + ": " + drain_words(plan, f) + stopped + ", restarted " + f.ran_where +
                (f.submitted_job.empty() ? " (exit 0)" : " as Slurm job " + f.submitted_job);
    }
  } else {
    summary = f.already_drained ? plan.node_id + " was already isolated from " + plan.job_id +
                                      "; nothing restarted (no restart command)"
                                : (f.live ? "Isolated " : "Simulated: isolated ") + plan.node_id + " from " +
                                      plan.job_id + "; nothing restarted (no restart command)";
  }

  Json details = Json::object();
  details["simulate"] = f.simulate;
  details["action_log"] = plan.action_log;
  registry.record_recovery_event({.job_id = plan.job_id,
                                  .node_id = plan.node_id,
                                  .mode = plan.mode,
                                  .status = status,
                                  .summary = summary,
                                  .plan = recovery_plan_map(plan, true),
                                  .details = details,
                                  .replacement_node = plan.replacement_node,
                                  .downtime_seconds = downtime});
  Json event_details = Json::object();
  event_details["replacement_node"] = plan.replacement_node ? Json(*plan.replacement_node) : Json(nullptr);
  event_details["downtime_seconds"] = downtime;
  registry.record_event({.node_id = plan.node_id,
                         .job_id = plan.job_id,
                         .event_type = f.stop_signal != 0 ? "recovery_interrupted"
                                       : f.failed         ? "recovery_failed"
                                       : f.prepared       ? "recovery_prepared"
                                       : has_restart      ? "recovery_complete"
                                                          : "recovery_drained",
                         .severity = f.stop_signal != 0 ? "WARN" : "INFO",
                         .summary = summary,
                         .details = event_details});
  return RecoveryResult{
      .status = status, .summary = summary, .downtime_seconds = downtime, .plan = plan, .stop_signal = f.stop_signal};
}

// What Slurm answers when every node that could take a job is excluded or out of service.
constexpr std::string_view kNoOtherSlurmNode = "Requested node configuration is not available";

// The restart over ssh on the replacement, its output shown as it comes; the node it ran on is
// recorded in the job and the registry.
Outcome restart_on_replacement(RecoveryPlan& plan, const common::Json& config, registry::TrustRegistry& registry,
                               const ExecuteOptions& options, Finish& f) {
  const std::string& node = *plan.replacement_node;
  const steps::StreamedRestart run = steps::run_restart_over_ssh(node, config, plan.restart_command, options.echo);
  registry.add_job_node(plan.job_id, node);
  f.output_lines = run.output.total();
  // An interrupted restart has no exit of its own: ssh ended because it was stopped.
  if (run.stop_signal == 0) plan.action_log.push_back("restart exit=" + std::to_string(run.returncode));
  if (const std::string out = run.output.text(); !out.empty()) plan.action_log.push_back("restart output: " + out);
  if (run.stop_signal != 0) {
    f.stop_signal = run.stop_signal;
    f.remote_stopped = run.remote_stopped;
    const std::size_t lines = run.output.total();
    plan.action_log.push_back("restart interrupted by " + signal_name(run.stop_signal) + " after " +
                              std::to_string(lines) + (lines == 1 ? " line" : " lines") + " of output; " +
                              (run.remote_stopped ? "its command on " + node + " was stopped"
                                                  : "its command on " + node + " could not be confirmed stopped"));
  }
  return {run.returncode, "", ""};
}

// Runs the plan's restart where it belongs and logs it; fills `f`.
void run_restart(RecoveryPlan& plan, const common::Json& config, registry::TrustRegistry& registry,
                 const ExecuteOptions& options, Finish& f) {
  auto& log = plan.action_log;
  const std::string this_host = options.this_host.value_or(environment::local_hostname());
  const RestartPlacement place = restart_placement(plan, config, this_host);
  f.ran_where = place.where;
  using Route = RestartPlacement::Route;
  if (place.route == Route::nowhere) {
    f.prepared = true;
    log.push_back("restart prepared, not run: run it " + place.where);
    return;
  }
  log.push_back("restart runs " + place.where + ": " + plan.restart_command);
  Outcome restart;
  if (place.route == Route::replacement) {
    restart = restart_on_replacement(plan, config, registry, options, f);
    if (f.stop_signal != 0) return;
  } else {
    restart = run_text(plan.restart_command, "restart");
    log_outcome(log, "restart", restart);
  }
  if (plan.scheduler == "slurm" && restart.returncode != 0 &&
      restart.stderr_text.find(kNoOtherSlurmNode) != std::string::npos) {
    f.prepared = true;
    f.held_back = "Slurm has no node other than " + plan.node_id + " that can take it";
    log.push_back("restart prepared, not run: " + f.held_back);
    return;
  }
  if (restart.returncode != 0) {
    f.failed = true;
    f.failure = "drain exit=0, restart exit=" + std::to_string(restart.returncode) + " " + place.where;
    return;
  }
  if (plan.scheduler == "slurm") {
    f.submitted_job = slurm::parse_sbatch_job_id(common::strip(restart.stdout_text));
    if (!f.submitted_job.empty()) {
      log.push_back("restart submitted as Slurm job " + f.submitted_job + "; its output: corvane slurm tail " +
                    f.submitted_job + " --follow");
    }
  }
}

}  // namespace

RecoveryResult execute_recovery(RecoveryPlan& plan, const common::Json& config, registry::TrustRegistry& registry,
                                bool simulate, const ExecuteOptions& options) {
  const auto monotonic = options.monotonic_seconds ? options.monotonic_seconds : steady_seconds;
  const auto wall = options.wall_seconds ? options.wall_seconds : epoch_seconds;
  const double started = monotonic();

  const bool live = runs_live(config, simulate);
  check_live_restart(plan, config, simulate);
  const bool has_restart = !plan.restart_command.empty();

  write_marker(plan.checkpoint_path, checkpoint_marker_text(plan, wall()));

  auto& log = plan.action_log;
  log.push_back("checkpoint attached at " + plan.checkpoint_path);
  log.push_back("drain command prepared: " + plan.drain_command);
  const bool has_replacement = plan.replacement_node && !plan.replacement_node->empty();
  log.push_back(has_replacement ? "replacement selected: " + *plan.replacement_node : kNoStandbyLine);
  log.push_back(has_restart ? "restart command prepared: " + plan.restart_command
                            : std::string("no restart command: the node is isolated and nothing is restarted"));

  Finish f{.live = live, .simulate = simulate};
  if (live) {
    Outcome drain;
    if (plan.scheduler == "slurm") {
      const slurm::DrainResult result =
          slurm::drain_node(plan.node_id, "corvane fault quarantine (job " + plan.job_id + ")");
      drain = {result.returncode, result.stdout_text, result.stderr_text};
    } else {
      drain = run_text(plan.drain_command, "drain");
    }
    log_outcome(log, "drain", drain);
    f.already_drained = drain.returncode == 0 && plan.scheduler != "slurm" && says_already_drained(drain.stdout_text);
    if (drain.returncode != 0) {
      // The faulty node may still be in service: restarting now could put the job back on it.
      f.failed = true;
      f.failure = "drain exit=" + std::to_string(drain.returncode) + "; nothing restarted";
      log.push_back("restart skipped: the drain failed");
    } else if (has_restart && options.defer_restart) {
      log.push_back("restart waits until the job's command has ended");
      const double drained_after = monotonic() - started;
      return RecoveryResult{
          .status = "pending",
          .summary = (f.already_drained ? plan.node_id + " was already drained" : "Drained " + plan.node_id) +
                     "; the restart of " + plan.job_id + " waits until its command has ended",
          .downtime_seconds = drained_after,
          .plan = plan};
    } else if (has_restart) {
      // Never a second copy beside the one still running.
      const steps::JobStop stop = steps::stop_replaced_job(plan.job_id, plan.scheduler, registry, log);
      f.stopped = stop.stopped;
      if (!stop.clear) {
        const std::string this_host = options.this_host.value_or(environment::local_hostname());
        f.prepared = true;
        f.held_back = stop.blocked;
        f.ran_where = restart_placement(plan, config, this_host).where;
        log.push_back("restart prepared, not run: " + stop.blocked);
      } else {
        run_restart(plan, config, registry, options, f);
      }
    }
  } else {
    log.push_back(kSimulatedLine);
  }

  const double downtime = common::round_half_even(monotonic() - started + kDowntimeAllowance, 2);
  return record_result(plan, registry, f, downtime);
}

RecoveryResult restart_recovery(const RecoveryResult& pending, const common::Json& config,
                                registry::TrustRegistry& registry, const ExecuteOptions& options) {
  if (pending.status != "pending") {
    throw std::logic_error("restart_recovery needs a recovery whose restart waits (status pending), not " +
                           pending.status);
  }
  const auto monotonic = options.monotonic_seconds ? options.monotonic_seconds : steady_seconds;
  const double started = monotonic();
  RecoveryPlan plan = pending.plan;
  Finish f{.live = true, .simulate = false};
  for (const std::string& line : plan.action_log) {
    if (line.starts_with("drain stdout: ") && plan.scheduler != "slurm" && says_already_drained(line)) {
      f.already_drained = true;
    }
  }
  run_restart(plan, config, registry, options, f);
  const double downtime =
      common::round_half_even(pending.downtime_seconds + (monotonic() - started) + kDowntimeAllowance, 2);
  return record_result(plan, registry, f, downtime);
}

}  // namespace corvane::recovery
