#pragma once
// What a supervised run asks of recovery: the service that plans, carries out and records a
// recovery, and the operator's consent to a live one. The hand-over (recovery_handover.hpp)
// decides when and how a run uses them.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/json.hpp"
#include "monitoring/records.hpp"
#include "monitoring/run_registry.hpp"

namespace corvane::monitoring {

class RecoveryService {
 public:
  virtual ~RecoveryService() = default;
  // The plan for taking `node_id` out of `job_id` and restarting `command` from its checkpoint.
  virtual RecoveryPlanView build_recovery_plan(const common::Json& config, const std::string& job_id,
                                               const std::string& node_id, const std::string& command,
                                               const std::filesystem::path& checkpoint_dir) = 0;
  // Makes the plan as a check before the run starts, keeping nothing; throws what
  // build_recovery_plan would throw. The default checks nothing.
  virtual void check_plan(const common::Json& config, const std::string& job_id, const std::string& node_id,
                          const std::string& command, const std::filesystem::path& checkpoint_dir) {
    (void)config, (void)job_id, (void)node_id, (void)command, (void)checkpoint_dir;
  }
  // Runs (or, with `simulate`, simulates) the plan and records it through the registry. A live
  // recovery may only drain here and leave the restart for complete_recovery (status "pending"):
  // the command still runs on the faulty node, and its restart must not run beside it.
  virtual RecoveryResult execute_recovery(const RecoveryPlanView& plan, const common::Json& config,
                                          RunRegistry& registry, bool simulate) = 0;
  // Once the command has ended: the restart a "pending" recovery left for then, recorded; the
  // final result. The default has nothing pending.
  virtual std::optional<RecoveryResult> complete_recovery(const common::Json& config, RunRegistry& registry) {
    (void)config, (void)registry;
    return std::nullopt;
  }
  // Once the command has ended in a way that calls for no restart (`reason`, see
  // restart_refusal): the "pending" recovery recorded as not restarted; the final result. The
  // default has nothing pending.
  virtual std::optional<RecoveryResult> finish_without_restart(const common::Json& config, RunRegistry& registry,
                                                               const std::string& reason) {
    (void)config, (void)registry, (void)reason;
    return std::nullopt;
  }
};

// Asked before a live recovery in "confirm" mode; true only when the operator agreed.
using RecoveryConfirmation = std::function<bool(const RecoveryPlanView& plan, const MonitorFinding& trigger)>;

}  // namespace corvane::monitoring
