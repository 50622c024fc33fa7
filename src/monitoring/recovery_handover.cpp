/*
 * Turns a run's first qualifying critical finding into at most one recovery, and finishes that
 * recovery once the command has ended. A delivery pass enters through maybe_trigger_recovery,
 * which claims the single attempt and lets hand_over build the plan and then execute, simulate or
 * only record it. An executed plan leaves its result in the run state; if its status is "pending",
 * complete_recovery_after_run picks it up there, so that call belongs after the command's end.
 * Standard exceptions from the recovery work become a notice instead of reaching the run, and
 * notices to the run's shared stream are written under its output mutex.
 */
#include "monitoring/recovery_handover.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <mutex>
#include <ostream>

#include <nlohmann/json.hpp>

#include "common/signal_name.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "monitoring/run_state.hpp"

namespace corvane::monitoring {

namespace {

// Only writes the registry record and leaves state.recovery_result unset, so
// complete_recovery_after_run finds nothing to finish for a plan that was merely prepared. A null
// confirmation leaves that key out of the details, which tells "nobody had to be asked" from
// "declined".
void record_planned(MonitoredRunState& state, const std::string& node, const std::string& mode,
                    const RecoveryPlanView& plan, const MonitorFinding& trigger, const char* confirmation) {
  common::Json plan_map = common::Json::object();
  plan_map["checkpoint_path"] = plan.checkpoint_path;
  plan_map["drain_command"] = plan.drain_command;
  plan_map["restart_command"] = plan.restart_command;
  // Without a replacement the key is still written, as an explicit JSON null, so a reader of the
  // plan finds the same four keys either way.
  plan_map["replacement_node"] = plan.replacement_node ? common::Json(*plan.replacement_node) : common::Json(nullptr);
  common::Json details = common::Json::object();
  details["trigger"] = trigger.summary;
  if (confirmation) details["confirmation"] = confirmation;
  state.registry->record_recovery_event(registry::RecoveryEventRecord{.job_id = state.job_id,
                                                                      .node_id = node,
                                                                      .mode = mode,
                                                                      .status = "planned",
                                                                      .summary = "Prepared recovery plan for " + node,
                                                                      .plan = plan_map,
                                                                      .details = details,
                                                                      .replacement_node = plan.replacement_node});
}

}  // namespace

// Writes the whole prompt first, then collects input until a newline, 64 or more bytes, end of
// input or the deadline. A failed write or a passed deadline counts as no.
bool ask_operator(int in_fd, int out_fd, const RecoveryPlanView& plan, const MonitorFinding& trigger,
                  double timeout_seconds) {
  std::string prompt = "\n[corvane] " + trigger.severity + " " + trigger.event_type + ": " + trigger.summary +
                       "\n[corvane] recovery plan:\n  drain:   " + plan.drain_command +
                       "\n  restart: " + plan.restart_command + "\n  checkpoint: " + plan.checkpoint_path;
  if (plan.replacement_node) prompt += "\n  replacement node: " + *plan.replacement_node;
  prompt += "\n[corvane] Run this recovery live now? [y/N] ";
  // A write may take only part of the prompt, so the loop resumes at the first unsent byte. An
  // interrupted write is repeated, since otherwise a passing signal would decline the recovery.
  for (std::size_t done = 0; done < prompt.size();) {
    const ssize_t n = ::write(out_fd, prompt.data() + done, prompt.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  std::string answer;
  // The time limit starts once the prompt is out. The steady clock keeps a change of the system
  // time from shortening or stretching it.
  const auto deadline =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(timeout_seconds));
  // The size is tested before each read, so 63 bytes plus a full read of 64 can give 127 at the
  // most; input without a newline cannot grow further.
  while (answer.find('\n') == std::string::npos && answer.size() < 64) {
    // Rounding up matters near the end: 0.4 ms left becomes 1 and is still waited for, where
    // rounding down would give 0 and end the wait early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{in_fd, POLLIN, 0};
    // Each wait is capped at one second, which also keeps the value within int. With 120 s left it
    // polls for 1000 ms, with 300 ms left for 300.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno == EINTR) continue;
    // A result of 0 means only that this slice ran out; the check at the top of the loop decides
    // whether the whole time is over.
    if (ready <= 0) continue;
    char c[64];
    const ssize_t n = ::read(in_fd, c, sizeof c);
    // At end of input, what has arrived is still judged: "y" without a newline counts as consent,
    // while no input at all leaves an empty answer and so a no.
    if (n <= 0) break;
    answer.append(c, static_cast<std::size_t>(n));
  }
  // Only the first line counts, so "Yes\nno" becomes "yes". Without a newline, find gives npos and
  // substr takes the whole text.
  answer = common::to_lower_ascii(common::strip(answer.substr(0, answer.find('\n'))));
  return answer == "y" || answer == "yes";
}

// The terminal checks run at each question, not when the callback is made, so the answer depends
// on the process's standard streams at that moment.
RecoveryConfirmation terminal_confirmation() {
  return [](const RecoveryPlanView& plan, const MonitorFinding& trigger) {
    if (!::isatty(STDIN_FILENO) || !::isatty(STDOUT_FILENO)) return false;
    // Opening fails when the process has no controlling terminal, and that is a no. The
    // close-on-exec flag keeps this descriptor out of programs that other threads may start while
    // the operator is thinking.
    const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (tty < 0) return false;
    const bool yes = ask_operator(tty, tty, plan, trigger);
    ::close(tty);
    return yes;
  };
}

namespace {

// Carries out the configured mode for one finding. It lets exceptions from the plan, the execution
// and the registry through, so it has to be called inside the try block of maybe_trigger_recovery.
void hand_over(MonitoredRunState& state, const MonitorFinding& trigger) {
  const RecoverySettings& settings = state.settings.recovery;
  const common::Json& config = state.settings.config;
  // The node the reading was taken on: this host's own (one of the job's nodes here), else the
  // command's.
  const std::string& node = trigger.read_on_this_host ? state.host_id : state.node_id;
  const RecoveryPlanView plan =
      state.recovery_service->build_recovery_plan(config, state.job_id, node, state.command_text, state.checkpoint_dir);
  // The result is stored only after the service has returned, so an execution that throws leaves
  // the run without a recovery result.
  auto execute = [&](bool simulate) {
    RecoveryResult result = state.recovery_service->execute_recovery(plan, config, *state.registry, simulate);
    // Either side can mark the result as simulated: if a live request comes back flagged as
    // simulated, the flag stays, and recovery_outcome_line then reports that nothing was drained.
    result.simulated = result.simulated || simulate;
    if (result.status == "pending") {
      std::lock_guard lock(*state.out_mutex);
      if (state.finding_target.out) {
        *state.finding_target.out << "[corvane] recovery: " << result.summary
                                  << "; it is not started beside the running command" << std::endl;
      }
    }
    state.recovery_result = std::move(result);
  };
  if (settings.mode == "auto") {
    // With live_execute false this passes simulate = true, so "auto" alone does not act on the
    // cluster.
    execute(!settings.live_execute);
    return;
  }
  if (settings.mode == "confirm") {
    if (!settings.live_execute) {
      execute(true);
      return;
    }
    // Live drain and restart commands run only with the operator's explicit consent.
    if (state.confirm_live_recovery && state.confirm_live_recovery(plan, trigger)) {
      execute(false);
      return;
    }
    // "unavailable" means that no callback was set. "declined" covers every false from the
    // callback, which with terminal_confirmation includes a timeout and a missing terminal.
    record_planned(state, node, settings.mode, plan, trigger, state.confirm_live_recovery ? "declined" : "unavailable");
    return;
  }
  record_planned(state, node, settings.mode, plan, trigger, nullptr);
}

}  // namespace

namespace {

// Reports through both the findings and the notice stream; `after` goes into the notice only. The
// error text is cut to its first 2000 characters before escaping, so the escaped form may be
// longer.
void report_failure(MonitoredRunState& state, const std::string& trigger, const std::exception& error,
                    const char* after) {
  // The training command is never touched for a failed hand-over: it is reported and the run
  // goes on.
  const std::string reason = common::OutsideText(common::first_chars(error.what(), 2000)).escaped(false);
  common::Json details = common::Json::object();
  details["trigger"] = trigger;
  details["error"] = reason;
  // The INFO severity keeps this finding from being picked up as a critical one. It is appended
  // before the output mutex is taken, so that lock covers the stream alone.
  state.findings.append(
      {"recovery_failed", std::string(kSeverityInfo), "Recovery hand-over failed: " + reason, std::move(details)});
  std::lock_guard lock(*state.out_mutex);
  if (state.finding_target.out) {
    *state.finding_target.out << "[corvane] recovery hand-over failed: " << reason << after << std::endl;
  }
}

}  // namespace

// A stop signal is looked at first, because one that was passed on rules out a restart whatever
// the exit status. With no stop signal, 1 or -9 (SIGKILL) gives nullopt and so a restart, while 0
// or -15 (SIGTERM) is refused.
std::optional<std::string> restart_refusal(const CommandEnd& end) {
  const auto name = [](int sig) { return common::signal_name(sig); };
  if (end.stop_signal != 0) {
    if (end.passed_on) return "the command was stopped by " + name(end.stop_signal);
    // A signal that came too late to be passed on refuses the restart only for a failed command;
    // with status 0 the code falls through and gives success as the reason.
    if (end.returncode != 0) return name(end.stop_signal) + " came as the command ended";
  }
  if (end.returncode == 0) return std::string("the command ended successfully");
  for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (end.returncode == -sig) return "the command was stopped by " + name(sig);
  }
  return std::nullopt;
}

namespace {

// The final result of a pending recovery after `end`: its restart, or none and why.
std::optional<RecoveryResult> finish_pending(RecoveryService& service, const common::Json& config,
                                             RunRegistry& registry, const CommandEnd& end) {
  // Either call may return nullopt, meaning that the service had nothing pending; both callers
  // then keep the result they have.
  if (const auto refusal = restart_refusal(end)) return service.finish_without_restart(config, registry, *refusal);
  return service.complete_recovery(config, registry);
}

}  // namespace

// A result that is absent or no longer "pending" returns at once, so a repeated call after a final
// result does nothing.
void complete_recovery_after_run(MonitoredRunState& state, const CommandEnd& end) {
  if (!state.recovery_result || state.recovery_result->status != "pending" || !state.recovery_service) return;
  try {
    if (auto done = finish_pending(*state.recovery_service, state.settings.config, *state.registry, end)) {
      state.recovery_result = std::move(*done);
    }
  } catch (const std::exception& error) {
    // The pending result is replaced only after the service has returned, so its summary is still
    // there to name what failed.
    report_failure(state, state.recovery_result->summary, error, "; the restart did not run");
  }
}

// Works on the caller's own result and stream, without a run state: a failure adds no finding, and
// `err` is written without a lock.
void complete_recovery_after_run(RecoveryService& service, const common::Json& config, RunRegistry& registry,
                                 RecoveryResult& result, const CommandEnd& end, std::ostream& err) {
  if (result.status != "pending") return;
  try {
    if (auto done = finish_pending(service, config, registry, end)) result = std::move(*done);
  } catch (const std::exception& error) {
    err << "[corvane] recovery: the restart did not run: "
        << common::OutsideText(common::first_chars(error.what(), 2000)).escaped(false) << std::endl;
  }
}

namespace {

// Says once that a critical reading of this host starts no recovery of the nodes the command runs on.
void tell_critical_elsewhere(MonitoredRunState& state) {
  // Looks at the run's first critical finding and speaks only if that one was read on this host.
  // The flag is set before the stream is checked, so a run without a stream counts as told too.
  if (!state.host_outside_job || state.told_critical_elsewhere) return;
  const std::optional<MonitorFinding> here = state.findings.first_with_severity(kSeverityCritical);
  if (!here || !here->read_on_this_host) return;
  state.told_critical_elsewhere = true;
  std::lock_guard lock(*state.out_mutex);
  if (state.finding_target.out) {
    *state.finding_target.out << "[corvane] critical finding (" << here->event_type << ") read on " << state.host_id
                              << " (this host), not where the command runs: no recovery for it" << std::endl;
  }
}

}  // namespace

// The checks that return before the attempt is claimed leave it open, so a later pass can still
// start the recovery when a qualifying finding arrives.
void maybe_trigger_recovery(MonitoredRunState& state) {
  if (state.recovery_triggered) return;
  if (!state.settings.recovery.enabled) return;
  // Readings taken elsewhere than on the job's nodes never start a recovery of them: this
  // host's, when the command runs elsewhere; none at all, when the job's nodes are unknown.
  if (state.job_nodes_unknown) return;
  const std::optional<MonitorFinding> trigger =
      state.findings.first_with_severity(kSeverityCritical, state.host_outside_job);
  // Has to come before the return for a missing trigger: when this host's reading is the only
  // critical one, there is no trigger, and the notice would otherwise not appear.
  tell_critical_elsewhere(state);
  if (!trigger) return;
  // Claimed before any work is done, so a hand-over that throws halfway is not repeated on the
  // next pass, where it could drain a second time. A missing service uses up the attempt as well.
  state.recovery_triggered = true;

  if (!state.recovery_service) {
    std::lock_guard lock(*state.out_mutex);
    if (state.finding_target.out) {
      *state.finding_target.out << "[corvane] critical finding (" << trigger->event_type
                                << "): no recovery service is available, so no recovery plan was made" << std::endl;
    }
    return;
  }
  try {
    hand_over(state, *trigger);
  } catch (const std::exception& error) {
    report_failure(state, trigger->summary, error, "; the command runs on, untouched");
  }
}

// The simulated flag is tested before the status, so a simulated result is described by its plan's
// commands whatever status it carries.
std::string recovery_outcome_line(const RecoveryResult& result) {
  if (result.simulated) {
    std::string what = "drain `" + result.plan.drain_command + "`, restart `" + result.plan.restart_command + "`";
    if (result.plan.replacement_node) what += ", replacement " + *result.plan.replacement_node;
    return "Recovery simulated: " + what + " (nothing was drained or restarted; set recovery.live_execute to act)";
  }
  // Still "pending" at this point means that completion failed, returned nothing or was not
  // called.
  if (result.status == "pending") {
    return "Recovery incomplete: " + result.summary + ", but the restart never ran";
  }
  return "Recovery " + result.status + ": " + result.summary;
}

}  // namespace corvane::monitoring
