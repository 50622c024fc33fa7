#pragma once
// The supervised run's recovery hand-over, served by the recovery module: the run sees the
// plan's four displayed fields, while the full plan (mode, scheduler, verification steps,
// action log) stays here until the run asks to carry it out.
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "monitoring/recovery_handover.hpp"
#include "recovery/recovery.hpp"

namespace corvane::monitoring {

class PlannedRecoveryService : public RecoveryService {
 public:
  // `drain_program`: how a local drain reaches this program (its registry and configuration).
  // `restart_echo`: where a restart over ssh shows its output as it comes (nullptr: nowhere).
  explicit PlannedRecoveryService(recovery::LocalDrainProgram drain_program = {}, std::ostream* restart_echo = nullptr)
      : drain_program_(std::move(drain_program)), restart_echo_(restart_echo) {}

  RecoveryPlanView build_recovery_plan(const common::Json& config, const std::string& job_id,
                                       const std::string& node_id, const std::string& command,
                                       const std::filesystem::path& checkpoint_dir) override;
  // Builds the plan with the recovery module and keeps nothing.
  void check_plan(const common::Json& config, const std::string& job_id, const std::string& node_id,
                  const std::string& command, const std::filesystem::path& checkpoint_dir) override;
  // Carries out the plan this service made last (the view must be that plan's), recording it
  // in the trust registry behind `registry`. Throws std::logic_error for a plan it did not make
  // and std::runtime_error when no trust registry stands behind `registry`.
  // A live one drains at once and keeps the restart for complete_recovery.
  RecoveryResult execute_recovery(const RecoveryPlanView& plan, const common::Json& config, RunRegistry& registry,
                                  bool simulate) override;
  std::optional<RecoveryResult> complete_recovery(const common::Json& config, RunRegistry& registry) override;
  std::optional<RecoveryResult> finish_without_restart(const common::Json& config, RunRegistry& registry,
                                                       const std::string& reason) override;

 private:
  recovery::LocalDrainProgram drain_program_{};
  std::ostream* restart_echo_ = nullptr;
  std::optional<recovery::RecoveryPlan> plan_{};
  std::optional<recovery::RecoveryResult> pending_{};
};

}  // namespace corvane::monitoring
