#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/numbers.hpp"
#include "common/signal_name.hpp"
#include "common/stop_signals.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "common/timeutil.hpp"
#include "environment/config.hpp"
#include "environment/node.hpp"
#include "environment/process.hpp"
#include "environment/ssh.hpp"
#include "recovery/recovery.hpp"
#include "recovery/restart_steps.hpp"
#include "registry/registry.hpp"
#include "registry/sql.hpp"
#include "slurm/control.hpp"
#include "slurm/job_status.hpp"
#include "slurm/submission.hpp"

namespace corvane::recovery {

namespace {

using common::Json;

// Long enough to mean "no time-out": a restart may run the whole training job.
constexpr std::int64_t kNoTimeout = std::int64_t{3'153'600'000};

struct Outcome {
  std::int64_t returncode = 0;
  std::string stdout_text, stderr_text;
  int stop_signal = 0;  // the stop signal that ended the command (it was stopped); 0 if none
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

// How long a command stopped by a stop signal gets between SIGTERM and SIGKILL.
constexpr std::chrono::seconds kStopGrace{10};

// The command text through /bin/sh -c, our standard input, both outputs captured. With `stops`,
// a stop signal taken meanwhile stops the command (its process group) and is returned in the
// outcome.
Outcome run_text(const std::string& text, const char* what, common::StopSignals* stops = nullptr) {
  const environment::ProcessOutcome run = environment::run_process(
      {"/bin/sh", "-c", text}, environment::RunOptions{.timeout = kNoTimeout,
                                                       .term_grace = kStopGrace,
                                                       .inherit_stdin = true,
                                                       .stop_fd = stops != nullptr ? stops->pending_fd() : -1});
  if (run.stopped && stops != nullptr) {
    const int sig = stops->next(-1, 0);
    return {run.returncode, run.stdout_text, run.stderr_text, sig != 0 ? sig : SIGTERM};
  }
  if (run.start_error != 0) {
    throw std::runtime_error(std::string("cannot start the ") + what + " command: " + std::strerror(run.start_error));
  }
  if (run.status_lost) throw std::runtime_error(std::string("lost the exit status of the ") + what + " command");
  return {run.returncode, run.stdout_text, run.stderr_text};
}

// A stop signal taken by now (without waiting); 0 when none, or without `stops`.
int stop_taken(common::StopSignals* stops) { return stops != nullptr ? stops->next(-1, 0) : 0; }

void log_outcome(std::vector<std::string>& log, const std::string& step, const Outcome& outcome) {
  log.push_back(step + " exit=" + std::to_string(outcome.returncode));
  if (const std::string out = common::strip(outcome.stdout_text); !out.empty()) log.push_back(step + " stdout: " + out);
  if (const std::string err = common::strip(outcome.stderr_text); !err.empty()) log.push_back(step + " stderr: " + err);
}

}  // namespace

void show_action_log(std::ostream& out, const std::vector<std::string>& action_log, bool indent_continuations) {
  for (const std::string& entry : action_log) {
    bool first = true;
    for (const std::string& line : common::splitlines(entry)) {
      out << (first || indent_continuations ? "  " : "") << common::OutsideText(line) << "\n";
      first = false;
    }
  }
}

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
  std::string unplaceable{};     // with prepared: why the restart cannot be placed at all
  std::string submitted_job{};   // the Slurm job id the restart was submitted as
  std::string already{};         // what the drain found instead ("already in quarantine"); "" when it drained
  std::string stopped{};         // the running job stopped before the restart ("cancelled Slurm job 12")
  int stop_signal = 0;           // the recovery was interrupted by this signal
  std::string interrupted_stop;  // with stop_signal: how far the stop of the old job had got, when it came then
  bool remote_stopped = true;    // with stop_signal during the restart: its command was seen to end
  std::size_t output_lines = 0;  // lines the streamed restart printed
  bool streamed = false;         // the restart ran over ssh, its output shown as it came
  std::string not_restarted{};   // why the restart was not run: the job's end is none a restart follows
  // The job is down because of this recovery: it was stopped (or its stop begun), or its restart
  // ran. Without that the recovery has no downtime.
  bool job_down = false;
  // With stop_signal, when it came before the old job was stopped: in which step ("during the
  // drain", "during the placement test", "after the drain").
  std::string interrupted_step{};
  // With stop_signal during a Slurm submission: what became of it ("Slurm took it as job 57
  // (PENDING)", or that it did not, with the command to resubmit it).
  std::string submission{};
  std::string restart_host{};            // the host the restart ran on, when known (over ssh, here)
  std::string restart_started_at{};      // when the restart began (UTC ISO 8601)
  common::StopSignals* stops = nullptr;  // the stop signals taken over the whole live recovery, if any
  bool standalone = false;               // ExecuteOptions::standalone
};

// The local drain says so when the registry had the node out of service already: in its own
// words, which the summary repeats ("already in quarantine"); "" when it drained the node.
std::string already_out(std::string_view drain_output) {
  if (drain_output.find(" is already in quarantine; nothing recorded") != std::string_view::npos) {
    return "already in quarantine";
  }
  if (drain_output.find(" already left out; nothing recorded") != std::string_view::npos) {
    return "rma-pending and already left out";
  }
  return "";
}

// What the drain found, as the summary says it: when the node's latest move into quarantine
// came from an event of this very job (a supervised run's own critical finding, recorded just
// before its hand-over), it was not "already" out before the recovery, and the words say whose
// finding put it there.
std::string already_words(const RecoveryPlan& plan, const registry::TrustRegistry& registry,
                          std::string_view drain_output) {
  std::string already = already_out(drain_output);
  if (already != "already in quarantine") return already;
  try {
    const auto changes = registry.list_status_changes(plan.node_id, {.limit = 1});
    if (changes.empty() || changes.front().new_status != "quarantine") return already;
    // The reason an event's move records: "event 12 CRITICAL xid_error".
    const std::vector<std::string> words = common::split_whitespace(changes.front().reason);
    if (words.size() != 4 || words[0] != "event" || words[1].find_first_not_of("0123456789") != std::string::npos) {
      return already;
    }
    const auto rows =
        registry.connect()
            .execute("SELECT job_id FROM events WHERE id = ?", {static_cast<std::int64_t>(std::stoll(words[1]))})
            .fetchall();
    if (rows.empty() || rows.front().text("job_id") != plan.job_id) return already;
    return "put in quarantine by this job's own finding (" + words[3] + ")";
  } catch (const std::exception&) {
    return already;  // what the drain said stands
  }
}

// "drained gpu-07", or what the drain found ("gpu-07 was already in quarantine").
std::string drain_words(const RecoveryPlan& plan, const Finish& f) {
  return f.already.empty() ? "drained " + plan.node_id : plan.node_id + " was " + f.already;
}

// "Drained gpu-07 from job-42", or "Node gpu-07 of job-42 was already in quarantine".
std::string isolated_words(const RecoveryPlan& plan, const Finish& f) {
  return f.already.empty() ? "Drained " + plan.node_id + " from " + plan.job_id
                           : "Node " + plan.node_id + " of " + plan.job_id + " was " + f.already;
}

using common::signal_name;

std::string interrupted_summary(const RecoveryPlan& plan, const Finish& f) {
  const std::string head = "Recovery of " + plan.job_id + " interrupted by " + signal_name(f.stop_signal);
  if (!f.interrupted_step.empty()) {
    const std::string drain = f.interrupted_step == "during the drain"
                                  ? "the drain of " + plan.node_id + " was stopped (the node may not be drained)"
                                  : drain_words(plan, f);
    return head + " " + f.interrupted_step + ": " + drain + "; nothing of job " + plan.job_id +
           " was stopped and the restart did not run";
  }
  if (!f.submission.empty()) {
    const std::string stopped = f.stopped.empty() ? "" : ", " + f.stopped;
    return head + " during the submission " + f.ran_where + ": " + drain_words(plan, f) + stopped + "; " + f.submission;
  }
  if (!f.interrupted_stop.empty()) {
    return head + " while job " + plan.job_id + " was being stopped: " + drain_words(plan, f) + ", " +
           f.interrupted_stop + "; the restart did not run";
  }
  const std::string stopped = f.stopped.empty() ? "" : ", " + f.stopped;
  if (!f.streamed) {
    // A restart run through the shell here (or a scheduler's tool): stopped, and how to run it.
    return head + " during the restart " + f.ran_where + ": " + drain_words(plan, f) + stopped +
           ", the restart was stopped" +
           (f.stopped.empty() ? "" : "; start it again with `" + plan.restart_command + "` " + f.ran_where);
  }
  return head + " during the restart " + f.ran_where + ": " + drain_words(plan, f) + stopped +
         ", the restart printed " + std::to_string(f.output_lines) + " line" + (f.output_lines == 1 ? "" : "s") +
         " and was stopped" + (f.remote_stopped ? "" : " here; its command on the node could not be confirmed stopped");
}

std::string failed_summary(const RecoveryPlan& plan, const Finish& f) {
  std::string summary = "Recovery of " + plan.job_id + " on " + plan.node_id + " failed (" + f.failure + ")";
  // The job was stopped for a restart that did not come: say so, and how to start it again.
  if (!f.stopped.empty()) {
    summary += "; job " + plan.job_id + " is stopped (" + f.stopped + ")";
    summary += plan.scheduler == "slurm" ? ": resubmit it with `" + plan.restart_command + "`"
                                         : ": start it again with `" + plan.restart_command + "` " + f.ran_where;
  }
  return summary;
}

// Runs `record`; for a recovery run by itself an error of it becomes RecoveryNotRecorded with
// `result` (what was done), otherwise it goes on as it is.
void record_or_throw(const Finish& f, const RecoveryResult& result, const std::function<void()>& record) {
  if (!f.standalone) {
    record();
    return;
  }
  try {
    record();
  } catch (const std::exception& error) {
    throw RecoveryNotRecorded(result, error.what());
  }
}

RecoveryResult record_result(RecoveryPlan& plan, registry::TrustRegistry& registry, const Finish& f,
                             std::optional<double> downtime) {
  // A recovery that stopped no job and restarted none took nothing down (a simulation keeps its
  // figure: it stands for the recovery it would have been).
  if (f.live && !f.job_down) downtime = std::nullopt;
  const bool has_restart = !plan.restart_command.empty();
  const std::string status = f.stop_signal != 0                       ? "interrupted"
                             : f.failed                               ? "failed"
                             : f.prepared                             ? "prepared"
                             : has_restart && f.not_restarted.empty() ? "completed"
                                                                      : "drained";
  const std::string stopped = f.stopped.empty() ? "" : ", " + f.stopped;
  std::string summary;
  if (f.stop_signal != 0) {
    summary = interrupted_summary(plan, f);
  } else if (f.failed) {
    summary = failed_summary(plan, f);
  } else if (f.prepared) {
    summary = isolated_words(plan, f) + stopped +
              "; restart prepared, not run: " + (f.held_back.empty() ? "" : f.held_back + "; ") + "run `" +
              plan.restart_command + "` " + f.ran_where + (f.held_back.empty() ? "" : " once that is resolved");
  } else if (!f.not_restarted.empty()) {
    summary = isolated_words(plan, f) + "; not restarted: " + f.not_restarted;
  } else if (has_restart) {
    // A simulation drained and restarted nothing: its record must not read like a recovery.
    if (!f.live) {
      summary =
          "Simulated: recovered " + plan.job_id + " by isolating " + plan.node_id + " (nothing drained or restarted)";
    } else {
      summary = "Recovered " + plan.job_id + ": " + drain_words(plan, f) + stopped + ", restarted " + f.ran_where +
                (f.submitted_job.empty() ? " (exit 0)" : " as Slurm job " + f.submitted_job) +
                (plan.restart_note.empty() ? "" : "; " + plan.restart_note);
    }
  } else {
    summary = !f.already.empty() ? isolated_words(plan, f) + "; nothing restarted (no restart command)"
                                 : (f.live ? "Isolated " : "Simulated: isolated ") + plan.node_id + " from " +
                                       plan.job_id + "; nothing restarted (no restart command)";
  }

  Json details = Json::object();
  details["simulate"] = f.simulate;
  details["action_log"] = plan.action_log;
  // Where the job was restarted, for a later recovery of it (which does not restart it again)
  // and its status.
  if (f.live && status == "completed") {
    Json restart = Json::object();
    restart["where"] = f.ran_where;
    restart["host"] = f.restart_host.empty() ? Json(nullptr) : Json(f.restart_host);
    restart["slurm_job_id"] = f.submitted_job.empty() ? Json(nullptr) : Json(f.submitted_job);
    restart["started_at"] = f.restart_started_at;
    details["restart"] = std::move(restart);
  }
  const auto record_recovery = [&] {
    registry.record_recovery_event({.job_id = plan.job_id,
                                    .node_id = plan.node_id,
                                    .mode = plan.mode,
                                    .status = status,
                                    .summary = summary,
                                    .plan = recovery_plan_map(plan, true),
                                    .details = details,
                                    .replacement_node = plan.replacement_node,
                                    .downtime_seconds = downtime});
  };
  Json event_details = Json::object();
  event_details["replacement_node"] = plan.replacement_node ? Json(*plan.replacement_node) : Json(nullptr);
  event_details["downtime_seconds"] = downtime ? Json(*downtime) : Json(nullptr);
  RecoveryResult result{.status = status,
                        .summary = summary,
                        .downtime_seconds = downtime,
                        .plan = plan,
                        .stop_signal = f.stop_signal,
                        .unplaceable = f.unplaceable,
                        .not_restarted = f.not_restarted,
                        .held_back = f.prepared && f.unplaceable.empty() ? f.held_back : ""};
  record_or_throw(f, result, [&] {
    record_recovery();
    registry.record_event({.node_id = plan.node_id,
                           .job_id = plan.job_id,
                           .event_type = f.stop_signal != 0                       ? "recovery_interrupted"
                                         : f.failed                               ? "recovery_failed"
                                         : f.prepared                             ? "recovery_prepared"
                                         : has_restart && f.not_restarted.empty() ? "recovery_complete"
                                                                                  : "recovery_drained",
                           // An interrupted recovery is the operator's act: recorded, but no fault of the node.
                           .severity = "INFO",
                           .summary = summary,
                           .details = event_details});
  });
  return result;
}

// Whether the restart can be placed where `place` says: somewhere at all, and for Slurm where
// a test submission of the same sbatch arguments (--test-only: nothing is queued) is accepted.
// Logs the test; the reason when it cannot be placed.
std::optional<std::string> placement_refusal(const RecoveryPlan& plan, const RestartPlacement& place,
                                             std::vector<std::string>& log, Finish& f) {
  if (place.route == RestartPlacement::Route::nowhere) return "it can run only " + place.where;
  constexpr std::string_view kSbatch = "sbatch ";
  if (plan.scheduler != "slurm" || !plan.restart_command.starts_with(kSbatch)) return std::nullopt;
  const std::string test = "sbatch --test-only " + plan.restart_command.substr(kSbatch.size());
  log.push_back("placement test: " + test);
  const Outcome outcome = run_text(test, "placement test", f.stops);
  if (outcome.stop_signal != 0) {
    log.push_back("placement test interrupted by " + signal_name(outcome.stop_signal) + "; it was stopped");
    f.stop_signal = outcome.stop_signal;
    f.interrupted_step = "during the placement test";
    return std::nullopt;
  }
  log_outcome(log, "placement test", outcome);
  if (outcome.returncode == 0) return std::nullopt;
  const std::string said = common::strip(outcome.stderr_text).empty() ? common::strip(outcome.stdout_text)
                                                                      : common::strip(outcome.stderr_text);
  const std::string first = said.substr(0, said.find('\n'));
  return "Slurm cannot place it (" +
         (first.empty() ? "sbatch --test-only exit=" + std::to_string(outcome.returncode)
                        : common::terminal_line(first, 300)) +
         ")";
}

// The restart over ssh on the replacement, its output shown as it comes; the node it ran on is
// recorded in the job and the registry.
Outcome restart_on_replacement(RecoveryPlan& plan, const common::Json& config, registry::TrustRegistry& registry,
                               const ExecuteOptions& options, Finish& f) {
  const std::string& node = *plan.replacement_node;
  const steps::StreamedRestart run =
      steps::run_restart_over_ssh(node, config, plan.restart_command, options.echo, f.stops);
  f.streamed = true;
  f.output_lines = run.output.total();
  registry.add_job_node(plan.job_id, node);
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

// A stop signal came while the Slurm submission ran: whether Slurm took it, looked up, and how
// to resubmit it if not.
void interrupted_submission(RecoveryPlan& plan, const Outcome& restart, int sig, Finish& f) {
  f.stop_signal = sig;
  const std::string id = restart.returncode == 0 ? slurm::parse_sbatch_job_id(common::strip(restart.stdout_text)) : "";
  std::string fate;
  if (!id.empty()) {
    f.submitted_job = id;
    const slurm::JobStatus status = slurm::poll_job_status(id);
    const std::string state = status.raw_state.empty() ? status.phase : status.raw_state;
    if (status.phase != slurm::kPhaseUnknown) {
      fate = "Slurm took the restart as job " + id + " (" + common::terminal_line(state, 80) +
             "); its output: corvane slurm tail " + id + " --follow";
    } else {
      fate = "sbatch named job " + id + ", which Slurm does not know (" +
             common::terminal_line(status.reason.empty() ? state : status.reason, 200) +
             "): check it with `squeue -j " + id + "`, and if it is not there resubmit it with `" +
             plan.restart_command + "`";
    }
  } else {
    fate = "Slurm did not take the restart (sbatch exit=" + std::to_string(restart.returncode) +
           "): resubmit it with `" + plan.restart_command + "`";
  }
  plan.action_log.push_back("submission interrupted by " + signal_name(sig) + "; " + fate);
  f.submission = fate;
}

// Runs the plan's restart where `place` says (a placement that passed placement_refusal) and
// logs it; fills `f`.
void run_restart(RecoveryPlan& plan, const common::Json& config, registry::TrustRegistry& registry,
                 const ExecuteOptions& options, const RestartPlacement& place, Finish& f) {
  auto& log = plan.action_log;
  f.ran_where = place.where;
  log.push_back("restart runs " + place.where + ": " + plan.restart_command);
  f.job_down = true;
  f.restart_started_at = common::utc_now_iso();
  if (place.route == RestartPlacement::Route::replacement) f.restart_host = *plan.replacement_node;
  if (place.route == RestartPlacement::Route::here) {
    f.restart_host = options.this_host.value_or(environment::local_hostname());
  }
  Outcome restart;
  const bool submission = plan.scheduler == "slurm";
  if (place.route == RestartPlacement::Route::replacement) {
    restart = restart_on_replacement(plan, config, registry, options, f);
    if (f.stop_signal != 0) return;
  } else if (submission) {
    // A submission is let finish (sbatch is brief, and a stopped one leaves unknown whether
    // Slurm took the job); a stop signal taken meanwhile is dealt with once it has.
    restart = run_text(plan.restart_command, "restart");
    log_outcome(log, "restart", restart);
    if (const int sig = stop_taken(f.stops); sig != 0) {
      interrupted_submission(plan, restart, sig, f);
      return;
    }
  } else {
    restart = run_text(plan.restart_command, "restart", f.stops);
    if (restart.stop_signal != 0) {
      log.push_back("restart interrupted by " + signal_name(restart.stop_signal) + "; it was stopped");
      f.stop_signal = restart.stop_signal;
      return;
    }
    log_outcome(log, "restart", restart);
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

// Holds the restart back when it cannot be placed; true when it did (f says why).
bool hold_back_unplaceable(RecoveryPlan& plan, const RestartPlacement& place, Finish& f) {
  f.ran_where = place.where;
  const auto refused = placement_refusal(plan, place, plan.action_log, f);
  if (f.stop_signal != 0) return true;
  if (!refused) return false;
  f.prepared = true;
  f.unplaceable = *refused;
  if (place.route == RestartPlacement::Route::nowhere) {
    plan.action_log.push_back("restart prepared, not run: run it " + place.where);
  } else {
    f.held_back = *refused + "; job " + plan.job_id + " was not stopped";
    plan.action_log.push_back("restart prepared, not run: " + f.held_back);
  }
  return true;
}

// Stops the job the restart replaces, the stop signals taken meanwhile, then restarts it; fills `f`.
void stop_then_restart(RecoveryPlan& plan, const common::Json& config, registry::TrustRegistry& registry,
                       const ExecuteOptions& options, const RestartPlacement& place, Finish& f) {
  auto& log = plan.action_log;
  steps::JobStop stop;
  int late_signal = 0;
  {
    // Ctrl-C while the old job is waited for ends the wait, and the recovery is recorded as
    // interrupted (a signal that comes once the job has stopped, before the restart, too).
    std::optional<common::StopSignals> own;
    common::StopSignals& stops = f.stops != nullptr ? *f.stops : own.emplace(common::StopSignals::Afterwards::usual);
    stop = steps::stop_replaced_job(plan.job_id, plan.scheduler, registry, log, steps::kStopWaitSeconds, &stops);
    if (stop.stop_signal == 0) late_signal = stops.next(-1, 0);
  }
  f.stopped = stop.stopped;
  f.job_down = stop.sent;
  if (stop.stop_signal != 0) {
    f.stop_signal = stop.stop_signal;
    f.interrupted_stop = stop.interrupted;
    return;
  }
  if (late_signal != 0) {
    f.stop_signal = late_signal;
    f.interrupted_stop = stop.stopped.empty() ? "nothing of it was running" : stop.stopped;
    log.push_back("interrupted by " + signal_name(late_signal) + " before the restart");
    return;
  }
  if (!stop.ended.empty()) {
    // The job ended by itself in a way no restart follows: it is left as it ended.
    f.not_restarted = stop.ended;
    f.ran_where = place.where;
    log.push_back("not restarted: " + stop.ended);
    return;
  }
  if (!stop.clear) {
    f.prepared = true;
    f.held_back = stop.blocked;
    f.ran_where = place.where;
    log.push_back("restart prepared, not run: " + stop.blocked);
    return;
  }
  run_restart(plan, config, registry, options, place, f);
}

// The job's recovery claim while this recovery holds it: given up when it goes out of scope,
// unless kept for the second half of a deferred recovery. A registry that refuses the release
// leaves the claim to be taken over once this process has ended.
class HeldClaim {
 public:
  HeldClaim(registry::TrustRegistry& registry, std::string job_id) : registry_(registry), job_id_(std::move(job_id)) {}
  ~HeldClaim() {
    if (!held_) return;
    try {
      registry_.release_recovery(job_id_);
    } catch (const std::exception&) {
      // Taken over later: its holder is gone by then.
    }
  }
  HeldClaim(const HeldClaim&) = delete;
  HeldClaim& operator=(const HeldClaim&) = delete;
  void keep() { held_ = false; }

 private:
  registry::TrustRegistry& registry_;
  std::string job_id_;
  bool held_ = true;
};

// Takes the job's recovery claim (RecoveryClaimed when another process holds it); the claim
// taken over from a process that is gone, if any.
std::optional<registry::RecoveryClaim> claim_job(const RecoveryPlan& plan, registry::TrustRegistry& registry) {
  registry::ClaimOutcome claim = registry.claim_recovery(plan.job_id, plan.node_id);
  if (!claim.taken) {
    throw RecoveryClaimed(claim.held_by ? claim.held_by->held_text()
                                        : "job " + plan.job_id + " is being recovered by another process");
  }
  return std::move(claim.taken_over);
}

void log_taken_over(std::vector<std::string>& log, const std::optional<registry::RecoveryClaim>& taken_over) {
  if (!taken_over) return;
  log.push_back("took over the recovery claim of " + std::to_string(taken_over->holder.pid) + " on " +
                common::terminal_line(taken_over->holder.host, 200) + " since " +
                common::terminal_line(taken_over->claimed_at, 64) + ": that process has ended");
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

  // The one recovery of the job from here on, before its first action.
  const std::optional<registry::RecoveryClaim> taken_over = claim_job(plan, registry);
  HeldClaim claim(registry, plan.job_id);

  write_marker(plan.checkpoint_path, checkpoint_marker_text(plan, wall()));

  auto& log = plan.action_log;
  log_taken_over(log, taken_over);
  log.push_back("checkpoint attached at " + plan.checkpoint_path);
  log.push_back("drain command prepared: " + plan.drain_command);
  const bool has_replacement = plan.replacement_node && !plan.replacement_node->empty();
  log.push_back(has_replacement ? "replacement selected: " + *plan.replacement_node : kNoStandbyLine);
  log.push_back(has_restart ? "restart command prepared: " + plan.restart_command
                            : std::string("no restart command: the node is isolated and nothing is restarted"));

  Finish f{.live = live, .simulate = simulate, .standalone = options.standalone};
  // Run by itself, a live recovery takes the stop signals from here to its end: whichever step one
  // comes in, what had run is recorded.
  std::optional<common::StopSignals> stops;
  if (live && options.standalone) f.stops = &stops.emplace(common::StopSignals::Afterwards::usual);
  if (live) {
    Outcome drain;
    if (plan.scheduler == "slurm") {
      const slurm::DrainResult result =
          slurm::drain_node(plan.node_id, "corvane fault quarantine (job " + plan.job_id + ")");
      drain = {result.returncode, result.stdout_text, result.stderr_text};
    } else {
      drain = run_text(plan.drain_command, "drain", f.stops);
    }
    if (drain.stop_signal != 0) {
      log.push_back("drain interrupted by " + signal_name(drain.stop_signal) + "; it was stopped");
      f.stop_signal = drain.stop_signal;
      f.interrupted_step = "during the drain";
    } else {
      log_outcome(log, "drain", drain);
      if (const int sig = stop_taken(f.stops); sig != 0) {
        log.push_back("interrupted by " + signal_name(sig) + " after the drain");
        f.stop_signal = sig;
        f.interrupted_step = "after the drain";
      }
    }
    if (drain.returncode == 0 && plan.scheduler != "slurm")
      f.already = already_words(plan, registry, drain.stdout_text);
    if (f.stop_signal != 0) {
      // Recorded below as interrupted, with what had run.
    } else if (drain.returncode != 0) {
      // The faulty node may still be in service: restarting now could put the job back on it.
      f.failed = true;
      f.failure = "drain exit=" + std::to_string(drain.returncode) + "; nothing restarted";
      log.push_back("restart skipped: the drain failed");
    } else if (has_restart && options.defer_restart) {
      log.push_back("restart waits until the job's command has ended");
      claim.keep();  // held until the restart_recovery or finish_without_restart
      const double drained_after = monotonic() - started;
      return RecoveryResult{
          .status = "pending",
          .summary = (f.already.empty() ? "Drained " + plan.node_id : plan.node_id + " was " + f.already) +
                     "; the restart of " + plan.job_id + " waits until its command has ended",
          .downtime_seconds = drained_after,
          .plan = plan};
    } else if (has_restart) {
      // Never a second copy beside the one still running, and never the only copy stopped for
      // a restart that cannot be placed.
      const RestartPlacement place =
          restart_placement(plan, config, options.this_host.value_or(environment::local_hostname()));
      if (!hold_back_unplaceable(plan, place, f)) {
        // One that came before anything of the job is stopped leaves the job alone.
        if (const int sig = stop_taken(f.stops); sig != 0) {
          log.push_back("interrupted by " + signal_name(sig) + " before the job was stopped");
          f.stop_signal = sig;
          f.interrupted_step = "before the job was stopped";
        } else {
          stop_then_restart(plan, config, registry, options, place, f);
        }
      }
    }
  } else {
    log.push_back(kSimulatedLine);
  }

  const double downtime = common::round_half_even(monotonic() - started + kDowntimeAllowance, 2);
  return record_result(plan, registry, f, downtime);
}

namespace {

void check_pending(const RecoveryResult& pending, const char* what) {
  if (pending.status != "pending") {
    throw std::logic_error(std::string(what) + " needs a recovery whose restart waits (status pending), not " +
                           pending.status);
  }
}

// What the first half of a deferred recovery found, read back from its log.
Finish pending_finish(const RecoveryPlan& plan, const registry::TrustRegistry& registry) {
  Finish f{.live = true, .simulate = false};
  for (const std::string& line : plan.action_log) {
    if (line.starts_with("drain stdout: ") && plan.scheduler != "slurm" && f.already.empty())
      f.already = already_words(plan, registry, line);
  }
  return f;
}

}  // namespace

RecoveryResult restart_recovery(const RecoveryResult& pending, const common::Json& config,
                                registry::TrustRegistry& registry, const ExecuteOptions& options) {
  check_pending(pending, "restart_recovery");
  const auto monotonic = options.monotonic_seconds ? options.monotonic_seconds : steady_seconds;
  const double started = monotonic();
  RecoveryPlan plan = pending.plan;
  const HeldClaim claim(registry, plan.job_id);
  Finish f = pending_finish(plan, registry);
  const RestartPlacement place =
      restart_placement(plan, config, options.this_host.value_or(environment::local_hostname()));
  if (!hold_back_unplaceable(plan, place, f)) run_restart(plan, config, registry, options, place, f);
  const double downtime =
      common::round_half_even(pending.downtime_seconds.value_or(0.0) + (monotonic() - started) + kDowntimeAllowance, 2);
  return record_result(plan, registry, f, downtime);
}

RecoveryResult finish_without_restart(const RecoveryResult& pending, const std::string& reason,
                                      registry::TrustRegistry& registry) {
  check_pending(pending, "finish_without_restart");
  RecoveryPlan plan = pending.plan;
  const HeldClaim claim(registry, plan.job_id);
  Finish f = pending_finish(plan, registry);
  f.not_restarted = reason;
  plan.action_log.push_back("not restarted: " + reason);
  const double downtime = common::round_half_even(pending.downtime_seconds.value_or(0.0) + kDowntimeAllowance, 2);
  return record_result(plan, registry, f, downtime);
}

}  // namespace corvane::recovery
