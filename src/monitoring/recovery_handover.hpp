#pragma once
// Handing a run's first critical finding to recovery, at most once per run.
//
// Recovery itself (plans, drain and restart commands, their execution) belongs to the recovery
// service; a run talks to it through RecoveryService. Modes (recovery.mode): "auto" executes the
// plan, simulated unless recovery.live_execute is true; "confirm" executes a simulated plan at
// once but a live one only after the operator confirms it (otherwise the plan is recorded as
// planned); any other mode records the plan as planned.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "common/json.hpp"
#include "monitoring/records.hpp"
#include "monitoring/recovery_service.hpp"
#include "monitoring/run_registry.hpp"

namespace corvane::monitoring {

struct MonitoredRunState;

// How the command of a run ended, as far as its restart is concerned.
struct CommandEnd {
  int64_t returncode = 0;  // its exit status; -N when signal N ended it
  int stop_signal = 0;     // the first stop signal the run took from outside (SIGINT, SIGTERM, SIGHUP); 0: none
  bool passed_on = false;  // with stop_signal: it reached the command (it came while the command ran)
};

// Why a recovery's restart must not follow this end, in words for the summary ("the command
// was stopped by SIGINT", "the command ended successfully"); nullopt when it is to run. A restart
// follows only a command that failed by itself: one that succeeded, or that its operator or
// scheduler stopped (a stop signal the run took, or INT, TERM or HUP sent to the command
// directly), is not rerun.
std::optional<std::string> restart_refusal(const CommandEnd& end);

// Shows the plan on `out_fd` and asks "Run this recovery live now? [y/N]"; true only for an
// answer of "y" or "yes" (any case) on `in_fd` within `timeout_seconds`.
bool ask_operator(int in_fd, int out_fd, const RecoveryPlanView& plan, const MonitorFinding& trigger,
                  double timeout_seconds = 120.0);
// ask_operator on the controlling terminal (/dev/tty) when standard input and output are both
// terminals; otherwise a confirmation that always says no.
RecoveryConfirmation terminal_confirmation();

// The hand-over after a delivery pass: the first CRITICAL finding of the run's list (exact
// severity text) starts it once, while recovery is on; later calls return at once. An error of
// the hand-over never reaches the caller and never touches the command: it becomes an INFO
// finding "recovery_failed" (delivered with the next pass) and a notice line, and the
// hand-over is not tried again in the run.
void maybe_trigger_recovery(MonitoredRunState& state);

// After the command has ended (`end`): completes a recovery whose restart waited for that
// (status "pending"), replacing the run's recovery result with the final one: the restart run,
// or, when restart_refusal gives a reason, recorded as not restarted. Errors are handled as in
// maybe_trigger_recovery ("recovery_failed" finding and a notice; the result stays "pending").
void complete_recovery_after_run(MonitoredRunState& state, const CommandEnd& end);

// The same for a caller that left the restart to itself (LaunchRequest::complete_recovery
// false): `result` becomes the final result; an error is written to `err` and leaves it "pending".
void complete_recovery_after_run(RecoveryService& service, const common::Json& config, RunRegistry& registry,
                                 RecoveryResult& result, const CommandEnd& end, std::ostream& err);

// The line the launch shows for a recovery outcome: "Recovery simulated: … (nothing was
// drained or restarted; set recovery.live_execute to act)" for a simulated one, else
// "Recovery <status>: <summary>".
std::string recovery_outcome_line(const RecoveryResult& result);

}  // namespace corvane::monitoring
