#pragma once
// The phase and exit code of a batch job, asked of squeue first (queued and running jobs) and of
// sacct next (finished jobs, from the accounting database). Missing, failing or silent tools
// never raise: they give a JobStatus of phase "unknown" that says why.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "environment/records.hpp"

namespace corvane::slurm {

inline constexpr std::int64_t kQueryTimeout = 15;  // seconds for each squeue / sacct run

// Slurm state words, by what they mean for a job.
inline constexpr std::array<std::string_view, 7> kActiveStates = {"PENDING",  "CONFIGURING", "RUNNING",  "COMPLETING",
                                                                  "REQUEUED", "RESIZING",    "SUSPENDED"};
inline constexpr std::array<std::string_view, 1> kTerminalOkStates = {"COMPLETED"};
inline constexpr std::array<std::string_view, 9> kTerminalFailStates = {
    "FAILED", "CANCELLED", "TIMEOUT", "NODE_FAIL", "BOOT_FAIL", "DEADLINE", "OUT_OF_MEMORY", "PREEMPTED", "REVOKED"};

// Phase words.
inline constexpr std::string_view kPhaseQueued = "queued";
inline constexpr std::string_view kPhaseRunning = "running";
inline constexpr std::string_view kPhaseDone = "done";
inline constexpr std::string_view kPhaseFailed = "failed";
inline constexpr std::string_view kPhaseUnknown = "unknown";

// Where an answer came from.
inline constexpr std::string_view kSourceSqueue = "squeue";
inline constexpr std::string_view kSourceSacct = "sacct";
// An array's tasks as the controller's records have them, while the accounting lacks some.
inline constexpr std::string_view kSourceScontrol = "scontrol";
inline constexpr std::string_view kSourceMissing = "missing";

struct JobStatus {
  std::string raw_state;                  // squeue's state field, or the first word of sacct's; "" when none
  std::string phase;                      // queued, running, done, failed or unknown
  std::optional<std::int64_t> exit_code;  // from sacct's job row; absent from squeue
  std::string node_list;                  // as Slurm printed it (compressed host list)
  // squeue's %R (pending reason, or the nodes of a running job); "" from sacct's job row; for a
  // status without a state: "missing job id", "sacct unavailable", "no sacct record", or sacct's
  // trimmed standard error.
  std::string reason;
  std::string source;  // squeue, sacct, scontrol (see detail::array_with_controller) or missing
  // For a job array asked by its own id (sacct lists only its tasks "<id>_<n>"): the number of
  // tasks. The status is then their aggregate: phase from the task phases (running while any
  // task runs, or some have finished and others wait; queued while all wait; otherwise failed
  // when any failed, done when all are done), the worst (largest) exit code, the task nodes,
  // and as reason the count of tasks per state ("2 COMPLETED, 1 FAILED, 8 PENDING").
  std::optional<std::int64_t> array_tasks = std::nullopt;
  // For a heterogeneous job asked by its own id (sacct lists only its components "<id>+<n>"):
  // the number of components, aggregated as array tasks are.
  std::optional<std::int64_t> het_components = std::nullopt;
  // The signal that ended the job (sacct's "0:15" is signal 15), absent when none did.
  std::optional<std::int64_t> signal = std::nullopt;
  // How often Slurm requeued the job (squeue's RestartCnt), when it was asked (see
  // squeue_restart_count); a requeued job waits as PENDING again, its reason often BeginTime.
  std::optional<std::int64_t> restarts = std::nullopt;

  bool operator==(const JobStatus&) const = default;
};

// The phase of a job: queued or running from squeue, else done or failed with the exit code from
// sacct, else unknown with the reason. squeue lists a job array as several rows (the tasks still
// waiting as one, each running task on its own): it is running while any of them runs, on the
// nodes of the running ones. What sacct says of an array is checked against the controller's
// task records (scontrol) until the accounting has every task's end (see
// detail::array_with_controller): a failed task is never hidden behind the array's own row. A finished job whose own
// row ended well while one of its steps failed stays done, and its reason names the failed steps ("step 7.0 FAILED
// (exit code 7)"); a failed job's reason names its failed steps other than the batch step the same way. A job that
// never ran ("None assigned") has no node list. An empty job id gives the "missing job id" status without running
// anything; a job id that is no Slurm job id (see check_job_id) throws std::invalid_argument before anything runs.
JobStatus poll_job_status(std::string_view job_id, std::int64_t timeout = kQueryTimeout);

// The exit code of a finished job from sacct; absent while squeue still lists the job, when sacct
// is not installed, or when no exit code could be read. Job ids are checked as by poll_job_status.
std::optional<std::int64_t> sacct_exit_code(std::string_view job_id, std::int64_t timeout = kQueryTimeout);

// The phase of a state text: its first word, upper-cased, looked up in the three sets in the
// order done, failed, queued (PENDING, CONFIGURING, REQUEUED, SUSPENDED), running (RUNNING,
// COMPLETING, RESIZING); anything else is unknown ("CANCELLED by 12" is failed, "CANCELLED+" unknown).
std::string phase_for_state(std::string_view state);

// One squeue row "%T|%R|%N": state, reason and node list, each trimmed; absent for fewer than three
// fields or an empty state. Fields after the third are ignored.
struct SqueueRow {
  std::string state;
  std::string reason;
  std::string node_list;
  bool operator==(const SqueueRow&) const = default;
};
std::optional<SqueueRow> parse_squeue_row(std::string_view row);

// sacct's exit-code field "RC:SIGNAL": the return code before the first ":", trimmed, as a signed
// integer; absent when empty or not a number.
std::optional<std::int64_t> parse_sacct_exit(std::string_view field);
// The highest signal number (SIGRTMAX on Linux).
inline constexpr std::int64_t kHighestSignal = 64;
// The signal after the ":" of that field; absent when there is none, it is 0 or not a number, or
// it is above kHighestSignal: that is a code of Slurm's own, no signal (an OUT_OF_MEMORY step
// reads "0:125"; its state says what ended it).
std::optional<std::int64_t> parse_sacct_signal(std::string_view field);

// How often Slurm requeued a job squeue lists: `squeue --noheader --job <id> --Format=RestartCnt`,
// the first line's number; absent when squeue fails, no longer lists the job or prints no number.
// Job ids are checked as by poll_job_status.
std::optional<std::int64_t> squeue_restart_count(std::string_view job_id, std::int64_t timeout = kQueryTimeout);

// The two queries, run as they are (no shell) and returned unchanged.
environment::CommandResult query_squeue(std::string_view job_id, std::int64_t timeout = kQueryTimeout);
environment::CommandResult query_sacct(std::string_view job_id, std::int64_t timeout = kQueryTimeout);

// {"raw_state", "phase", "exit_code" (null when absent), "node_list", "reason", "source"}, and
// "array_tasks" for a job array, "het_components" for a heterogeneous job, "signal" for a job a
// signal ended, "restarts" when they were asked for.
common::Json to_json(const JobStatus& status);

// Internal to src/slurm (and its tests and fuzz targets): sacct's whole output read for one job.
namespace detail {

// The job row of `output` (sacct's rows "JobID|State|ExitCode|NodeList") for `job_id`; later
// rows for the same id override earlier ones. A job array or heterogeneous job asked by its own
// id has no such row, only its tasks' or components' rows: their aggregate. Without either the
// status has no state ("no sacct record").
JobStatus from_sacct_output(std::string_view job_id, const std::string& output);

// The tasks of job array `job_id` in `output` (rows "<id>_<task>", steps left out), or the
// components of heterogeneous job `job_id` (rows "<id>+<n>", `separator` '+'), as one aggregate
// status; nullopt when there are none.
std::optional<JobStatus> array_from_sacct_output(std::string_view job_id, const std::string& output,
                                                 char separator = '_');

// The answer of sacct (`output`) for job `job_id` checked against the controller's records of
// it (`scontrol show job -o`, `controller`): for a job array whose tasks the accounting has not
// all recorded yet (for a few seconds after the array leaves the queue sacct may hold only the
// array's own row, or some of its tasks), the tasks' aggregate from both, each task from the one
// that has its end, and the reason names the tasks the accounting lacks ("not yet in accounting:
// tasks 0, 1, 2"); its source is then "scontrol". nullopt when the controller lists no task of array `job_id`, or the
// accounting has the end of every task it lists.
std::optional<JobStatus> array_with_controller(std::string_view job_id, const std::string& output,
                                               const std::string& controller);

}  // namespace detail

}  // namespace corvane::slurm
