// Jobs left "running" by a supervising process that is gone are closed when the registry opens.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/process_identity.hpp"
#include "environment/child.hpp"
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

// A job is kept open only by processes of that very run, told by pid and start time: its
// supervisor and the guard its command runs under. A process that merely carries the job's id in
// its environment (another user's `env CORVANE_JOB_ID=... sleep`, a job of another registry under
// the same id) keeps nothing open.
TEST_F(AbandonedJobs, KeptOpenByTheRunsOwnProcessesOnly) {
  const ProcessIdentity self = common::current_process_identity();
  ProcessIdentity reused_guard = self;
  reused_guard.start_ticks += 1;
  struct Case {
    const char* job;
    Json guard;  // null: none recorded
    std::string status;
  } cases[] = {
      {"guard-running", common::identity_to_json(self), "running"},
      {"guard-gone", common::identity_to_json(ended_process()), "failed"},
      {"guard-pid-reused", common::identity_to_json(reused_guard), "failed"},
      {"no-guard-yet", Json(nullptr), "failed"},
  };
  std::vector<std::unique_ptr<environment::ChildProcess>> namesakes;
  for (const auto& c : cases) {
    Json metadata{{"node_id", "gpu-01"}, {"supervisor", common::identity_to_json(ended_process())}};
    reg.start_job(c.job, "python train.py", metadata);
    if (!c.guard.is_null()) reg.set_job_metadata_entry(c.job, "guard", c.guard);
    namesakes.push_back(std::make_unique<environment::ChildProcess>(
        std::vector<std::string>{"env", std::string("CORVANE_JOB_ID=") + c.job, "sleep", "60"}));
  }
  TrustRegistry reopened(file);
  const Connection sql = reopened.connect();
  for (const auto& c : cases) {
    const auto rows = sql.execute("SELECT status FROM jobs WHERE job_id = ?", {std::string(c.job)}).fetchall();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text("status"), c.status) << c.job;
  }
  for (auto& namesake : namesakes) namesake->terminate(0.0);
}

// A reader that may not write (the registry read-only) shows a job nothing of which runs any more
// as the writer would leave it: "failed", ended, one more job run of its node; it changes no
// file. A writer then closes it once, and a job the writer closed is not counted again.
TEST_F(AbandonedJobs, ReadersShowAnAbandonedJobAsEndedWithoutWriting) {
  reg.ensure_node("gpu-01");
  reg.start_job("done", "true", Json{{"node_id", "gpu-01"}});
  reg.finish_job("done", "completed", {"gpu-01"});
  reg.start_job("dead", "python train.py",
                Json{{"node_id", "gpu-01"}, {"supervisor", common::identity_to_json(ended_process())}});
  reg.start_job(
      "alive", "python train.py",
      Json{{"node_id", "gpu-01"}, {"supervisor", common::identity_to_json(common::current_process_identity())}});
  const auto listing = [](const std::filesystem::path& dir) {
    std::map<std::string, std::uintmax_t> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
      files[entry.path().filename().string()] = entry.file_size();
    }
    return files;
  };
  const auto before = listing(file.parent_path());
  const auto read = [&](const TrustRegistry& registry) {
    const Connection sql = registry.connect();
    std::map<std::string, std::string> status;
    for (const auto& row :
         sql.execute("SELECT job_id, status, finished_at, metadata_json FROM jobs ORDER BY rowid").fetchall()) {
      status[*row.text("job_id")] = *row.text("status") + (row.text("finished_at") ? " ended" : "");
    }
    return std::pair{status, registry.get_node("gpu-01")->node.total_job_runs};
  };
  const std::map<std::string, std::string> expected = {
      {"done", "completed ended"}, {"dead", "failed ended"}, {"alive", "running"}};
  {
    TrustRegistry reader(file, RegistryAccess::read_only);
    EXPECT_EQ(read(reader), std::pair(expected, int64_t{2}));
    EXPECT_EQ(reader.latest_job()->job_id, "alive");
    const Connection sql = reader.connect();
    const auto dead = sql.execute("SELECT metadata_json FROM jobs WHERE job_id = 'dead'").fetchall();
    EXPECT_NE(dead.at(0).text("metadata_json")->find("ended without closing the job"), std::string::npos);
  }
  EXPECT_EQ(listing(file.parent_path()), before);
  TrustRegistry writer(file);  // closes "dead" in the file
  EXPECT_EQ(read(writer), std::pair(expected, int64_t{2}));
  TrustRegistry reader(file, RegistryAccess::read_only);
  EXPECT_EQ(read(reader), std::pair(expected, int64_t{2}));
}

// A reader that renders only after a change (the metrics endpoint) learns of a job whose last
// process ended, though nothing was committed.
TEST_F(AbandonedJobs, TheChangeCounterMovesWhenAJobsLastProcessEnds) {
  environment::ChildProcess supervisor({"sleep", "60"});
  const auto identity = common::process_identity(supervisor.pid());
  ASSERT_TRUE(identity);
  reg.start_job("run-1", "python train.py",
                Json{{"node_id", "gpu-01"}, {"supervisor", common::identity_to_json(*identity)}});
  TrustRegistry reader(file, RegistryAccess::read_only);
  const std::uint64_t running = reader.change_counter();
  EXPECT_EQ(reader.change_counter(), running);
  supervisor.terminate(0.0);
  EXPECT_NE(reader.change_counter(), running);
}

}  // namespace
}  // namespace corvane::registry::abandoned_jobs_test
