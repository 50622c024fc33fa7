#pragma once
// Who is recovering a job, and what earlier recoveries of it did: a recovery claims its job in
// the registry before its first action, so that one recovery of a job acts at a time across
// processes (a claim whose process is gone is taken over), and a later recovery finds where an
// earlier one restarted the job.
#include <cstdint>
#include <optional>
#include <string>

#include "common/process_identity.hpp"

namespace corvane::registry {

// A recovery's claim on its job: the process that holds it (host, boot, pid and start time, so a
// reused pid cannot pass for it), the node it recovers and since when.
struct RecoveryClaim {
  std::string job_id{};
  std::string node_id{};
  common::ProcessIdentity holder{};
  std::string claimed_at{};  // UTC ISO 8601

  // "job J is being recovered by PID on HOST since T".
  std::string held_text() const;
  bool operator==(const RecoveryClaim&) const = default;
};

// What TrustRegistry::claim_recovery found.
struct ClaimOutcome {
  bool taken = false;                         // this process holds the claim now
  std::optional<RecoveryClaim> held_by{};     // not taken: the live claim of another process
  std::optional<RecoveryClaim> taken_over{};  // taken: the claim of a process that is gone, replaced
};

// A live recovery of a job that stopped it (where it ran) and restarted it: where the restart
// ran ("on spare-1 over ssh", "through Slurm, without node01"), its host when known, the Slurm
// job id it was submitted as, and when it began. Read from the recovery's record; a record
// written before these were kept gives only its summary and time.
struct EarlierRestart {
  int64_t event_id = 0;
  std::string node_id{};  // the faulty node of that recovery
  std::string summary{};
  std::string where{};         // "" for an older record
  std::string host{};          // "" when not known (a Slurm restart runs where Slurm puts it)
  std::string slurm_job_id{};  // "" unless it went through Slurm
  std::string at{};            // when the restart began (an older record: when it was recorded)
};

namespace detail {
struct Database;

// The schema of the claims (made by every writer that opens the file).
inline constexpr const char* kRecoveryClaimsTable =
    R"(CREATE TABLE IF NOT EXISTS recovery_claims (
         job_id TEXT PRIMARY KEY,
         node_id TEXT NOT NULL,
         holder_json TEXT NOT NULL,
         claimed_at TEXT NOT NULL))";

// Within a writer's transaction: why a run of `job_id` that ended "stopped" was stopped by a
// recovery and not by its operator ("stopped by the recovery of PID on HOST since T"): another
// process that still runs holds the recovery claim on the job (it stopped the run to restart it
// elsewhere). nullopt otherwise.
std::optional<std::string> stopped_by_recovery(Database& db, const std::string& job_id);
}  // namespace detail

}  // namespace corvane::registry
