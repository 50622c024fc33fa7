#pragma once
// Slurm control actions: cancelling a batch job (scancel) and draining or resuming a node
// (scontrol update). Both run on the current host and report the outcome as a record; a command
// that fails or cannot start never raises.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "environment/records.hpp"

namespace corvane::slurm {

inline constexpr std::int64_t kControlTimeout = 15;  // seconds for each scancel / scontrol run

inline constexpr std::int64_t kMissingProgramReturnCode = 127;

// The outcome of a drain (or resume) through `scontrol update`. Recovery reads returncode,
// stdout_text and stderr_text.
struct DrainResult {
  std::string node_id;               // the node as the caller named it
  bool succeeded;                    // returncode == 0
  std::int64_t returncode;           // scontrol's exit status; 127 when scontrol is not on PATH
  std::string stdout_text;           // scontrol's standard output, trimmed; "" when it did not run
  std::string stderr_text;           // trimmed; "scontrol not found on PATH" when it is missing
  std::vector<std::string> command;  // the full argument list, also when it did not run
  std::string reason = {};           // the reason exactly as given
  // Additional facts; "missing_binary": "scontrol" when scontrol is not on PATH.
  std::map<std::string, std::string> extra = {};

  bool operator==(const DrainResult&) const = default;
};

// The outcome of a cancellation.
struct CancelResult {
  std::string job_id;
  // With a reason and a job that runs: the TERM sent first to every process of the job, the batch
  // shell included (`scancel --signal TERM --full ID`), so that it can clean up before the
  // cancellation. A job that does not run (queued, suspended, unknown) has nothing a signal can
  // reach and gets none.
  std::optional<environment::CommandResult> terminate = std::nullopt;
  // The job's state before anything was sent ("PENDING", "RUNNING", ...); "" when squeue did not
  // list it.
  std::string state_before = {};
  // The cancellation itself (`scancel --verbose ID`), which always runs.
  environment::CommandResult cancel = {};
  // What Slurm said went wrong, one line each without the "scancel: error: " prefix ("Kill job
  // error on job id 12: Invalid job id specified"). scancel exits 0 for an unknown job or one
  // already ended, saying so only there.
  std::vector<std::string> errors = {};

  // The cancel ran and Slurm reported no error (a job that our TERM had already ended counts).
  bool succeeded() const { return cancel.returncode == 0 && errors.empty(); }
  bool operator==(const CancelResult&) const = default;
};

// The error lines of scancel's standard error (see CancelResult::errors).
std::vector<std::string> scancel_errors(std::string_view stderr_text);

// Cancels the job. `scancel --verbose <id>` ends it whatever the reason; when `reason` is not
// empty and the job runs (RUNNING: a suspended job takes no signal), every process of the job
// gets SIGTERM first. The reason text itself
// goes nowhere. Throws std::invalid_argument (nothing runs) unless `job_id` has a Slurm job-id
// form (see check_job_id): an id beginning with "-" would be an option to scancel.
CancelResult cancel_job(std::string_view job_id, std::string_view reason = "", std::int64_t timeout = kControlTimeout);

// `scontrol update NodeName=<node> State=drain Reason="<reason>"` (one argument each, no shell;
// double quotes in the reason become single quotes so that it stays one quoted value). Without
// scontrol on PATH nothing runs and the result has returncode 127. Throws std::invalid_argument
// (nothing runs) for a node id that is empty or holds white space, brackets or commas: Slurm
// would read it as a list of nodes.
DrainResult drain_node(std::string_view node_id, std::string_view reason, std::int64_t timeout = kControlTimeout);

// `scontrol update NodeName=<node> State=resume`: the node takes work again. Same rules as
// drain_node; the result's reason is empty.
DrainResult resume_node(std::string_view node_id, std::int64_t timeout = kControlTimeout);

// The node's state as `scontrol show node` gives it ("IDLE", "IDLE+DRAIN", "DOWN*+DRAIN");
// absent when scontrol does not say (an unknown node, scontrol missing or failing). The node id
// is checked as by drain_node.
std::optional<std::string> node_state(std::string_view node_id, std::int64_t timeout = kControlTimeout);

// Whether a node state of scontrol has the drain flag (DRAIN, DRAINING, DRAINED).
bool drain_flagged(std::string_view state);

// Throws std::invalid_argument unless `node_id` names one node (see drain_node).
void check_node_id(std::string_view node_id);

// {"node_id", "succeeded", "returncode", "stdout", "stderr", "command", "reason", "extra"}.
common::Json to_json(const DrainResult& result);

}  // namespace corvane::slurm
