#include "monitoring/cli/recovery_service.hpp"

#include <stdexcept>

#include "registry/registry.hpp"

namespace corvane::monitoring {
namespace {

RecoveryPlanView view_of(const recovery::RecoveryPlan& plan) {
  return RecoveryPlanView{.checkpoint_path = plan.checkpoint_path,
                          .drain_command = plan.drain_command,
                          .restart_command = plan.restart_command,
                          .replacement_node = plan.replacement_node};
}

bool same_view(const RecoveryPlanView& a, const RecoveryPlanView& b) {
  return a.checkpoint_path == b.checkpoint_path && a.drain_command == b.drain_command &&
         a.restart_command == b.restart_command && a.replacement_node == b.replacement_node;
}

}  // namespace

RecoveryPlanView PlannedRecoveryService::build_recovery_plan(const common::Json& config, const std::string& job_id,
                                                             const std::string& node_id, const std::string& command,
                                                             const std::filesystem::path& checkpoint_dir) {
  plan_ = recovery::build_recovery_plan(config, job_id, node_id, command, checkpoint_dir, drain_program_);
  return view_of(*plan_);
}

void PlannedRecoveryService::check_plan(const common::Json& config, const std::string& job_id,
                                        const std::string& node_id, const std::string& command,
                                        const std::filesystem::path& checkpoint_dir) {
  (void)recovery::build_recovery_plan(config, job_id, node_id, command, checkpoint_dir, drain_program_);
}

RecoveryResult PlannedRecoveryService::execute_recovery(const RecoveryPlanView& plan, const common::Json& config,
                                                        RunRegistry& registry, bool simulate) {
  if (!plan_ || !same_view(view_of(*plan_), plan)) {
    throw std::logic_error("recovery plan was not made by this recovery service");
  }
  registry::TrustRegistry* trust = registry.trust_registry();
  if (!trust) throw std::runtime_error("recovery needs the trust registry, and this run has none");
  const recovery::RecoveryResult done = recovery::execute_recovery(*plan_, config, *trust, simulate);
  return RecoveryResult{.status = done.status,
                        .summary = done.summary,
                        .downtime_seconds = done.downtime_seconds,
                        .plan = view_of(done.plan),
                        .simulated = !recovery::runs_live(config, simulate)};
}

}  // namespace corvane::monitoring
