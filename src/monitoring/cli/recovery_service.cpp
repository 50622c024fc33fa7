/*
 * Makes a recovery plan, carries it out in two stages and gives the supervised run reduced views
 * of plan and result. The full plan stays in plan_, and execute_recovery accepts only a view that
 * matches it. A recovery that comes back "pending" waits in pending_ until complete_recovery
 * restarts the job or finish_without_restart closes it. Whichever is called first takes it out, so
 * the other then returns nullopt.
 */
#include "monitoring/cli/recovery_service.hpp"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "registry/registry.hpp"

namespace corvane::monitoring {
namespace {

RecoveryPlanView view_of(const recovery::RecoveryPlan& plan) {
  return RecoveryPlanView{.checkpoint_path = plan.checkpoint_path,
                          .drain_command = plan.drain_command,
                          .restart_command = plan.restart_command,
                          .replacement_node = plan.replacement_node};
}

// A field added to RecoveryPlanView must be compared here too, or plans that differ only in it
// would pass as the same.
bool same_view(const RecoveryPlanView& a, const RecoveryPlanView& b) {
  return a.checkpoint_path == b.checkpoint_path && a.drain_command == b.drain_command &&
         a.restart_command == b.restart_command && a.replacement_node == b.replacement_node;
}

// The Slurm batch job this run is inside of ("" when none): its recorded batch script is what a
// Slurm restart resubmits, as `corvane recover` of that job does.
std::string batch_job() {
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  const char* id = std::getenv("SLURM_JOB_ID");
  return id != nullptr ? std::string(id) : std::string();
}

}  // namespace

RecoveryPlanView PlannedRecoveryService::build_recovery_plan(const common::Json& config, const std::string& job_id,
                                                             const std::string& node_id, const std::string& command,
                                                             const std::filesystem::path& checkpoint_dir) {
  // plan_ is assigned only after the builder returns: if it throws, the plan made before stays in
  // place.
  plan_ = recovery::build_recovery_plan(config, job_id, node_id, command, checkpoint_dir, drain_program_, batch_job());
  return view_of(*plan_);
}

void PlannedRecoveryService::check_plan(const common::Json& config, const std::string& job_id,
                                        const std::string& node_id, const std::string& command,
                                        const std::filesystem::path& checkpoint_dir) {
  (void)recovery::build_recovery_plan(config, job_id, node_id, command, checkpoint_dir, drain_program_, batch_job());
}

namespace {

// A recovery without a measured downtime is reported as 0.0, so zero here does not prove an
// instant restart.
RecoveryResult result_view(const recovery::RecoveryResult& done, bool simulated) {
  return RecoveryResult{.status = done.status,
                        .summary = done.summary,
                        .downtime_seconds = done.downtime_seconds.value_or(0.0),
                        .plan = view_of(done.plan),
                        .simulated = simulated,
                        .action_log = done.plan.action_log,
                        .stop_signal = done.stop_signal};
}

registry::TrustRegistry& trust_of(RunRegistry& registry) {
  registry::TrustRegistry* trust = registry.trust_registry();
  if (!trust) throw std::runtime_error("recovery needs the trust registry, and this run has none");
  return *trust;
}

}  // namespace

RecoveryResult PlannedRecoveryService::execute_recovery(const RecoveryPlanView& plan, const common::Json& config,
                                                        RunRegistry& registry, bool simulate) {
  // The view carries no identity, so plans are matched by content: after building A and then B,
  // A's view is refused if any of its four fields differs from B's.
  if (!plan_ || !same_view(view_of(*plan_), plan)) {
    throw std::logic_error("recovery plan was not made by this recovery service");
  }
  // Fetched before anything is carried out, so a run without a trust registry throws here with no
  // drain begun.
  registry::TrustRegistry& trust = trust_of(registry);
  const recovery::RecoveryResult done =
      recovery::execute_recovery(*plan_, config, trust, simulate, {.defer_restart = true});
  // Other statuses leave nothing for the second stage, and pending_ keeps what it held.
  if (done.status == "pending") pending_ = done;
  return result_view(done, !recovery::runs_live(config, simulate));
}

std::optional<RecoveryResult> PlannedRecoveryService::complete_recovery(const common::Json& config,
                                                                        RunRegistry& registry) {
  if (!pending_) return std::nullopt;
  // Emptied before the restart is tried: if the restart or the registry lookup throws, a second
  // call finds nothing and cannot restart the job twice.
  const recovery::RecoveryResult pending = *std::exchange(pending_, std::nullopt);
  return result_view(recovery::restart_recovery(pending, config, trust_of(registry), {.echo = restart_echo_}), false);
}

std::optional<RecoveryResult> PlannedRecoveryService::finish_without_restart(const common::Json& config,
                                                                             RunRegistry& registry,
                                                                             const std::string& reason) {
  (void)config;
  if (!pending_) return std::nullopt;
  // Takes the recovery out as complete_recovery does, so no restart can follow once it is closed
  // here.
  const recovery::RecoveryResult pending = *std::exchange(pending_, std::nullopt);
  return result_view(recovery::finish_without_restart(pending, reason, trust_of(registry)), false);
}

}  // namespace corvane::monitoring
