#pragma once
// Recovery after a supervised run's first critical fault: a plan (a topology-aware
// replacement from the standby pool, the job's checkpoint marker, drain and restart command
// text for the cluster's scheduler or orchestrator, the number of verification steps) and
// its execution, simulated or live, recorded in the trust registry.
//
// Command text quotes every inserted value (node id, job id, login user, orchestrator cluster
// name, task file) with POSIX shell quoting; the operator's training command stands as given
// when it is the whole restart command. Values that begin with "-" (they would be options to
// ssh, kubectl or sky) and job ids that are not a plain file name are refused.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace corvane::registry {
class TrustRegistry;
}

namespace corvane::recovery {

// Seconds added to every measured downtime (the restart's own start-up).
inline constexpr double kDowntimeAllowance = 3.2;
inline constexpr const char* kSimulatedLine = "recovery executed in simulated mode";
inline constexpr const char* kNoStandbyLine = "no standby node available; shrink or manual decision required";

struct RecoveryPlan {
  std::string job_id{};
  std::string node_id{};    // the faulty node
  std::string mode{};       // recovery.mode, as configured
  std::string scheduler{};  // cluster.scheduler, as configured
  std::optional<std::string> replacement_node{};
  std::string checkpoint_path{};  // the job's checkpoint marker
  std::string drain_command{};
  std::string restart_command{};
  int64_t verification_steps = 0;         // recorded, not acted on
  std::vector<std::string> action_log{};  // oldest first; execute_recovery appends
  // The chosen replacement's score and reasons (absent / empty without one), for display.
  std::optional<int64_t> replacement_score{};
  std::vector<std::string> replacement_reasons{};
  // When the restart resubmits less than the job was (a supervised run's hand-over on Slurm
  // without a recorded batch script: the command alone through sbatch --wrap): why, and what is
  // submitted, for the summary. Empty otherwise.
  std::string restart_note{};

  bool operator==(const RecoveryPlan&) const = default;
};

// What the drain of a cluster without a scheduler runs: this same program, by its absolute
// path, against the registry and configuration of the recovery itself.
struct LocalDrainProgram {
  std::string program{};                     // empty: this process's own executable
  std::string registry_path{};               // handed on as --registry (made absolute); empty: none
  std::optional<std::string> config_path{};  // handed on as --config (made absolute)
};

// Builds the plan for taking `node_id` out of `job_id`. Reads cluster.scheduler,
// recovery.mode and recovery.post_recovery_verify_steps (required: environment::ConfigError
// naming the key), cluster.provider, recovery.standby_pool, recovery.failure_scope,
// skypilot.cluster_name, skypilot.task_yaml and remote.ssh_user. Throws
// std::invalid_argument for an empty node id, a job id that is empty, "." or "..", or holds "/"
// or NUL, and for a value beginning with "-" that would enter a command text. Writes, runs and
// records nothing.
//
// Restart text: Slurm resubmits the batch script `corvane slurm submit` recorded for the job
// (slurm::recorded_job_script, else an older record in the checkpoint directory), else
// `command` through `sbatch --wrap`, excluding the node; a generic setup runs `command`; an
// orchestrator cluster without a task file relaunches `command` under `corvane launch`. Without
// anything to restart the restart text is empty: the plan then only isolates the node.
//
// `batch_job`, for a supervised run's hand-over: the Slurm job the run is inside of (its
// SLURM_JOB_ID; "" when it is in none). A Slurm restart then resubmits the batch script
// recorded for that job (not for `job_id`, the run's own id); without one it submits `command`
// through `sbatch --wrap` and restart_note says so. nullopt (`corvane recover`, whose job id is
// the Slurm job's): the script recorded for `job_id`, and no note.
RecoveryPlan build_recovery_plan(const common::Json& config, const std::string& job_id, const std::string& node_id,
                                 const std::string& command, const std::filesystem::path& checkpoint_dir,
                                 const LocalDrainProgram& drain_program = {},
                                 const std::optional<std::string>& batch_job = std::nullopt);

// The plan as recorded with every recovery event: checkpoint_path, drain_command,
// restart_command, replacement_node (null without one) and, with `with_verification_steps`,
// verification_steps.
common::Json recovery_plan_map(const RecoveryPlan& plan, bool with_verification_steps);

struct RecoveryResult {
  // "completed" when the restart ran (or, simulated, would run) and exited 0; "drained" when the
  // plan has no restart, so the node was only isolated, or when the restart was not to run after
  // the command's end (finish_without_restart); "prepared" when the node was drained and the
  // restart cannot be placed (the summary says what to run where; `unplaceable` says why);
  // "pending" when the node was drained and the restart waits for restart_recovery
  // (ExecuteOptions::defer_restart); "failed" when a live drain or restart exited non-zero (a
  // failed drain stops the recovery before the restart; a restart that failed after the job was
  // stopped says so, and how to start it again); "interrupted" when a stop signal ended a
  // restart over ssh (stopped on the node too) or the wait for the old job to stop. "prepared"
  // also when the job still runs and cannot be stopped from here.
  std::string status{};
  std::string summary{};
  // Rounded to two decimals; absent for a live recovery that stopped no job and restarted none
  // (it took nothing down).
  std::optional<double> downtime_seconds{};
  RecoveryPlan plan{};  // the plan carried out, its action log extended
  // With status "interrupted": the stop signal (SIGINT, SIGTERM, SIGHUP) that ended the restart
  // or the wait, for the caller to exit by once it has shown the summary; 0 otherwise.
  int stop_signal = 0;
  // With status "prepared": why the restart cannot be placed ("Slurm cannot place it (...)", "it
  // can run only on gpu-12, ..."); nothing of the job was stopped for it. Empty otherwise.
  std::string unplaceable{};
  // With status "drained" after a restart was held back: why it was not run ("job 12 ended
  // COMPLETED, exit 0", "the command ended successfully"). Empty otherwise.
  std::string not_restarted{};
  // With status "prepared" when the restart could be placed but the job cannot be stopped from
  // here (another host's supervisor, an ancestor, a record that names no process of it): why.
  std::string held_back{};

  bool operator==(const RecoveryResult&) const = default;
};

// A live recovery run by itself (ExecuteOptions::standalone) that was carried out but could not be
// recorded (a full disk, a registry that refuses writes): what() says why the registry refused,
// result() is what was done (its action log and summary), for the operator to see.
class RecoveryNotRecorded : public std::runtime_error {
 public:
  RecoveryNotRecorded(RecoveryResult result, const std::string& why)
      : std::runtime_error(why), result_(std::move(result)) {}
  const RecoveryResult& result() const { return result_; }

 private:
  RecoveryResult result_;
};

// Another recovery of the job holds its claim in the registry (a `corvane recover` of another
// terminal, or a supervised run's own hand-over): what() is "job J is being recovered by PID on
// HOST since T". Thrown by execute_recovery before it has done anything.
class RecoveryClaimed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Why `node_id` is not a node of `job_id`, when the scheduler (Slurm: the nodes squeue or sacct
// give for a Slurm job id, with scheduler "slurm") or the registry (the job's recorded nodes)
// says where the job runs: "job 29 runs on node01, not node02". nullopt when it is one of them or
// nothing says where the job runs.
std::optional<std::string> not_the_jobs_node(const std::string& job_id, const std::string& node_id,
                                             const std::string& scheduler, const registry::TrustRegistry& registry);

// Where a live restart runs. A scheduler's or orchestrator's restart is submitted through it
// from here (Slurm's excludes the drained node); a generic one (the training command itself)
// runs on the plan's replacement over ssh when remote.mode is "ssh", else on this host when it
// is not the faulty node, else nowhere: it is then prepared, not run.
struct RestartPlacement {
  enum class Route { scheduler, replacement, here, nowhere };
  Route route = Route::nowhere;
  // How the log and the summary name it: "through Slurm, without gpu-07", "on gpu-12 over ssh",
  // "on this host (login-1)", or for `nowhere` where to run it ("on gpu-12, the standby node
  // chosen (set remote.mode: ssh to let corvane run it there)").
  std::string where{};
};
RestartPlacement restart_placement(const RecoveryPlan& plan, const common::Json& config, std::string_view this_host);

// Clocks, replaceable in tests, and when the restart runs.
struct ExecuteOptions {
  std::function<double()> monotonic_seconds{};  // default: steady clock
  std::function<double()> wall_seconds{};       // default: system clock (seconds since the epoch)
  // Live: drain now and leave the restart to restart_recovery, to be called once the job's
  // command has ended (a supervised run whose command still runs on the drained node). The
  // result is then "pending" and nothing is recorded yet, unless the drain failed.
  bool defer_restart = false;
  // The host this runs on (restart_placement); default: this host's short name.
  std::optional<std::string> this_host{};
  // Where a restart over ssh shows its output as it comes; nullptr: nowhere (the action log
  // keeps its head and tail either way).
  std::ostream* echo = nullptr;
  // A recovery run by itself (`corvane recover`), not within a supervised run: live, stop signals
  // (SIGINT, SIGTERM, SIGHUP) are taken from the drain to the restart's end, and one ends the
  // recovery in whichever step it comes (a running drain, placement test or restart here is
  // stopped; a Slurm submission is let finish and looked up), recorded as "interrupted" with
  // what had run; a record the registry does not take gives RecoveryNotRecorded. Otherwise stop
  // signals are taken only while the old job is stopped and a restart over ssh runs.
  bool standalone = false;
};

// True when execute_recovery would run the plan's commands (recovery.live_execute true and not
// simulated).
bool runs_live(const common::Json& config, bool simulate);

// Refuses, with std::invalid_argument, a live execution that has nothing to restart: it would
// take the node out and leave the job down. Called by execute_recovery before anything is done.
void check_live_restart(const RecoveryPlan& plan, const common::Json& config, bool simulate);

// Carries the plan out, as the one recovery of its job: the job's recovery claim is taken in the
// registry first (RecoveryClaimed when another live process holds it; a claim of a process that
// is gone is taken over, and the action log says so) and given up once the outcome is recorded
// (a "pending" result keeps it for restart_recovery or finish_without_restart). Live only when recovery.live_execute is
// true and `simulate` is false; otherwise no command runs and the log says so. In order: writes the checkpoint marker
// (through a temporary file renamed into place; the directory is created), logs the plan's
// steps, drains (Slurm through `scontrol`, never a shell; any other scheduler runs the drain
// text with /bin/sh -c) and, when the drain succeeded, checks that the restart can be placed
// (restart_placement finds somewhere; Slurm accepts `sbatch --test-only` with the restart's
// arguments): if not, nothing of the job is stopped and the restart is prepared, not run.
// Otherwise it stops the job the restart replaces where it still runs
// (recovery/restart_steps.hpp: a Slurm job cancelled and waited for, a job supervised on this
// host through its supervisor; one that cannot be stopped leaves the restart prepared; a stop
// signal during the wait ends it, "interrupted") and restarts where restart_placement says
// (unless options.defer_restart), each
// without a time-out, logging where, exit codes and trimmed output (a restart over ssh: its
// output shown through options.echo as it comes, its head and tail logged, the node added to the
// job in the registry); then records a recovery event and an event ("recovery_complete",
// "recovery_drained" without a restart, "recovery_prepared" for a restart that could not run,
// "recovery_failed" when a live command exited non-zero, INFO; "recovery_interrupted", WARN)
// and returns the result.
// `plan`'s action log is extended in place and the result holds a copy.
// Errors (marker not writable, shell not startable, registry failures) are thrown; a marker
// that cannot be written stops the call before anything runs, is logged or is recorded.
RecoveryResult execute_recovery(RecoveryPlan& plan, const common::Json& config, registry::TrustRegistry& registry,
                                bool simulate = true, const ExecuteOptions& options = {});

// The second half of a deferred live recovery (`pending` is what execute_recovery returned with
// defer_restart): runs the restart where restart_placement says (prepared, not run, when it
// cannot be placed there), logs it, records the recovery as execute_recovery does and returns
// the final result. The downtime counts the drain and the restart, not the time the command ran
// on in between.
RecoveryResult restart_recovery(const RecoveryResult& pending, const common::Json& config,
                                registry::TrustRegistry& registry, const ExecuteOptions& options = {});

// The end of a deferred live recovery whose restart is not to run (`reason`: "the command was
// stopped by SIGINT", "the command ended successfully"): logs "not restarted: " and the reason,
// records the recovery as "drained" (the node isolated, nothing restarted) with the reason in
// its summary, and returns the final result.
RecoveryResult finish_without_restart(const RecoveryResult& pending, const std::string& reason,
                                      registry::TrustRegistry& registry);

// The action log as a terminal shows it: each line of each entry on a line of its own in the line
// form of outside text (common::OutsideText): the scheduler's and the restart's words in it come
// from outside. An entry's first line is indented by two, its further lines (a restart's output)
// too with `indent_continuations`, else as they came.
void show_action_log(std::ostream& out, const std::vector<std::string>& action_log, bool indent_continuations);

// The marker file's text: job_id, node_id, replacement_node, generated_at, indented by two,
// non-ASCII as \u escapes, no final newline.
std::string checkpoint_marker_text(const RecoveryPlan& plan, double generated_at);

}  // namespace corvane::recovery
