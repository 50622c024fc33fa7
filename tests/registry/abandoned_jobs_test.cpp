// Jobs left "running" by a supervising process that is gone are closed when the registry opens.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/process_identity.hpp"
#include "registry/fixture.hpp"
#include "registry/registry.hpp"

namespace corvane::registry::abandoned_jobs_test {
namespace {

using common::Json;
using common::ProcessIdentity;

// A process that has ended (and been reaped): its pid is free.
ProcessIdentity ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ProcessIdentity id = common::current_process_identity();
  id.pid = pid;
  return id;
}

struct AbandonedJobs : testing::Test, test::RegistryFixture {};

TEST_F(AbandonedJobs, ClosedOnlyWhenTheSupervisorIsKnownToBeGone) {
  const ProcessIdentity self = common::current_process_identity();
  ProcessIdentity reused = self;  // our pid, but a process started at another time
  reused.start_ticks += 1;
  ProcessIdentity rebooted = self;
  rebooted.boot_id = "00000000-0000-0000-0000-000000000000";
  ProcessIdentity elsewhere = ended_process();
  elsewhere.host = "another-host.invalid";
  struct Case {
    const char* job;
    Json supervisor;
    std::string status;
  } cases[] = {
      {"gone", common::identity_to_json(ended_process()), "failed"},
      {"pid-reused", common::identity_to_json(reused), "failed"},
      {"rebooted", common::identity_to_json(rebooted), "failed"},
      {"alive", common::identity_to_json(self), "running"},
      {"other-host", common::identity_to_json(elsewhere), "running"},
      {"no-supervisor", Json(nullptr), "running"},
      {"garbled", Json{{"pid", "x"}}, "running"},
  };
  for (const auto& c : cases) {
    Json metadata{{"node_id", "gpu-01"}};
    if (!c.supervisor.is_null()) metadata["supervisor"] = c.supervisor;
    reg.start_job(c.job, "python train.py", metadata);
  }
  reg.start_job("finished", "true", Json{{"supervisor", common::identity_to_json(ended_process())}});
  reg.finish_job("finished", "completed", {"gpu-02"});

  TrustRegistry reopened(file);  // the check runs as the registry opens
  const Connection sql = reopened.connect();
  for (const auto& c : cases) {
    const auto rows = sql.execute("SELECT status, finished_at, node_ids_json, metadata_json FROM jobs WHERE job_id = ?",
                                  {std::string(c.job)})
                          .fetchall();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text("status"), c.status) << c.job;
    if (c.status == "failed") {
      EXPECT_TRUE(rows[0].text("finished_at")) << c.job;
      EXPECT_EQ(rows[0].text("node_ids_json"), "[\"gpu-01\"]") << c.job;
      EXPECT_NE(rows[0].text("metadata_json")->find("ended without closing the job"), std::string::npos);
    }
  }
  const auto finished = sql.execute("SELECT status FROM jobs WHERE job_id = 'finished'").fetchall();
  EXPECT_EQ(finished.at(0).text("status"), "completed");
  // Each closed job counts once as a job run of its node, however often the registry opens.
  EXPECT_EQ(reopened.close_abandoned_jobs(), 0u);
  EXPECT_EQ(reopened.get_node("gpu-01")->node.total_job_runs, 3);
}

}  // namespace
}  // namespace corvane::registry::abandoned_jobs_test
