// One recovery of a job at a time: the claim a recovery takes in the registry holds against
// other processes while its holder runs (known by its pid and start time), is taken over once the
// holder is gone (killed with SIGKILL, say), and makes a run its recovery stopped "failed", not
// "stopped".
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "common/process_identity.hpp"
#include "environment/child.hpp"
#include "registry/fixture.hpp"
#include "registry/registry.hpp"

namespace corvane::registry::recovery_claims_test {
namespace {

using common::ProcessIdentity;

struct RecoveryClaims : testing::Test, test::RegistryFixture {
  // Writes the claim of `holder` on `job` as another process's recovery would have.
  void claim_as(const std::string& job, const ProcessIdentity& holder) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db,
                                 "INSERT OR REPLACE INTO recovery_claims (job_id, node_id, holder_json, claimed_at) "
                                 "VALUES (?, 'gpu-07', ?, '2026-12-25T10:00:00+00:00')",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    const std::string holder_json = common::dumps(common::identity_to_json(holder));
    sqlite3_bind_text(stmt, 1, job.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, holder_json.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
};

TEST_F(RecoveryClaims, HeldWhileItsHolderRunsTakenOverOnceItIsGone) {
  environment::ChildProcess other({"sleep", "60"});
  const std::optional<ProcessIdentity> holder = common::process_identity(other.pid());
  ASSERT_TRUE(holder.has_value());
  ProcessIdentity reused = *holder;  // the same pid, started at another time
  reused.start_ticks += 1;
  ProcessIdentity elsewhere = *holder;  // another host's, which cannot be looked at from here
  elsewhere.host = "login-2";
  elsewhere.boot_id = "another-boot";

  struct Case {
    const char* what;
    ProcessIdentity holder;
    bool held;
  };
  for (const Case& c : {Case{"a running holder", *holder, true}, Case{"a reused pid", reused, false},
                        Case{"another host's holder", elsewhere, true}}) {
    SCOPED_TRACE(c.what);
    const std::string job = std::string("job-") + c.what;
    claim_as(job, c.holder);
    const ClaimOutcome outcome = reg.claim_recovery(job, "gpu-07");
    EXPECT_EQ(outcome.taken, !c.held);
    if (c.held) {
      ASSERT_TRUE(outcome.held_by.has_value());
      EXPECT_EQ(outcome.held_by->held_text(), "job " + job + " is being recovered by " + std::to_string(holder->pid) +
                                                  " on " + c.holder.host + " since 2026-12-25T10:00:00+00:00");
      EXPECT_EQ(reg.recovery_claim(job)->holder, c.holder);  // left as it was
      continue;
    }
    ASSERT_TRUE(outcome.taken_over.has_value());
    EXPECT_EQ(outcome.taken_over->holder, c.holder);
    EXPECT_EQ(reg.recovery_claim(job)->holder, common::current_process_identity());
  }

  // The holder killed outright: its claim is taken over, and the outcome names it.
  ::kill(other.pid(), SIGKILL);
  ASSERT_TRUE(other.wait_for(10).has_value());
  const ClaimOutcome after_kill = reg.claim_recovery("job-a running holder", "gpu-07");
  EXPECT_TRUE(after_kill.taken);
  ASSERT_TRUE(after_kill.taken_over.has_value());
  EXPECT_EQ(after_kill.taken_over->holder.pid, holder->pid);
}

TEST_F(RecoveryClaims, OwnClaimIsTakenAgainAndGivenUpOnlyByItsHolder) {
  EXPECT_TRUE(reg.claim_recovery("job-1", "gpu-07").taken);
  const ClaimOutcome again = reg.claim_recovery("job-1", "gpu-07");
  EXPECT_TRUE(again.taken);
  EXPECT_FALSE(again.taken_over.has_value());
  reg.release_recovery("job-1");
  EXPECT_FALSE(reg.recovery_claim("job-1").has_value());

  environment::ChildProcess other({"sleep", "60"});
  claim_as("job-2", *common::process_identity(other.pid()));
  reg.release_recovery("job-2");  // not ours: left
  EXPECT_TRUE(reg.recovery_claim("job-2").has_value());
}

TEST_F(RecoveryClaims, ARunStoppedWhileAnotherProcessRecoversItIsRecordedFailed) {
  environment::ChildProcess other({"sleep", "60"});
  for (const bool claimed : {false, true}) {
    SCOPED_TRACE(claimed ? "claimed" : "not claimed");
    const std::string job = claimed ? "job-claimed" : "job-free";
    reg.start_job(job, "train", {{"node_id", "gpu-07"}});
    reg.set_job_metadata_entry(job, "stop_signal", "SIGTERM");
    if (claimed) claim_as(job, *common::process_identity(other.pid()));
    reg.finish_job(job, "stopped", {"gpu-07"});
    const auto recorded = reg.find_job(job);
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->status, claimed ? "failed" : "stopped");
    EXPECT_EQ(recorded->metadata.contains("stop_signal"), !claimed);
    if (claimed) {
      EXPECT_EQ(recorded->metadata.value("end_reason", ""),
                "stopped by the recovery of " + std::to_string(other.pid()) + " on " +
                    common::current_process_identity().host + " since 2026-12-25T10:00:00+00:00");
    }
  }
}

}  // namespace
}  // namespace corvane::registry::recovery_claims_test
