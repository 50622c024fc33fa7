// Against the real single-node cluster of the slurm_cluster fixture.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/frontend.hpp"
#include "common/json.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "environment/process.hpp"
#include "slurm/batch_script.hpp"
#include "slurm/cli/commands.hpp"
#include "slurm/output_follow.hpp"
#include "slurm/submission.hpp"
#include "support/env.hpp"
#include "support/frontend_run.hpp"
#include "support/slurm_cluster.hpp"
#include "support/tempdir.hpp"

namespace corvane::slurm {
namespace {

using common::Json;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

bool listed_running(const std::string& job_id) {
  const auto r = environment::run_command({"squeue", "--noheader", "--job", job_id, "--format=%T"});
  return common::strip(r.stdout_text) == "RUNNING";
}

// The accounting record's batch step of the job is RUNNING: the controller has had the step's
// start from the node (squeue lists the job RUNNING before that, and a job cancelled in between
// ends without the script's signal).
bool batch_step_running(const std::string& job_id) {
  const auto r = environment::run_command(
      {"sacct", "--noheader", "--parsable2", "--jobs", job_id + ".batch", "--format=JobID,State"});
  return common::contains(r.stdout_text, job_id + ".batch|RUNNING");
}

// sacct's own rows of the job, "JobID|State|ExitCode" a line.
std::string accounting_rows(const std::string& job_id) {
  return environment::run_command(
             {"sacct", "--noheader", "--parsable2", "--jobs", job_id, "--format=JobID,State,ExitCode"})
      .stdout_text;
}

// The accounting has the job's batch step ended: no later record of it can bring a signal.
bool batch_step_ended(const std::string& job_id) {
  for (const std::string& row : common::split(accounting_rows(job_id), "\n")) {
    const std::vector<std::string> fields = common::split(row, "|");
    if (fields.size() == 3 && fields[0] == job_id + ".batch") {
      return fields[1] != "RUNNING" && fields[1] != "PENDING" && fields[1] != "COMPLETING";
    }
  }
  return false;
}

bool listed_by_squeue(const std::string& job_id) {
  const auto r = environment::run_command({"squeue", "--noheader", "--job", job_id, "--format=%T"});
  return r.returncode == 0 && !common::strip(r.stdout_text).empty();
}

struct LiveCluster : testing::Test {
  testing_support::TempDir dir{"corvane-slurmlive"};
  // `slurm submit` records each job in the home: one of the test's own.
  testing_support::ScopedEnv home = [this] {
    testing_support::ScopedEnv env;
    env.set("HOME", (dir.path() / "home").string());
    return env;
  }();
  std::vector<std::string> jobs;  // cancelled at the end, whatever happened

  ~LiveCluster() override {
    for (const auto& id : jobs) environment::run_command({"scancel", id});
  }

  Json config(const testing_support::SlurmClusterInfo& cluster) const {
    return Json{{"cluster", Json{{"slurm", Json{{"partition", cluster.partition}, {"time_limit", "5:00"}}}}}};
  }
};

TEST_F(LiveCluster, SubmittedScriptIsFollowedToCompletion) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  const Json cfg = config(cluster);
  const fs::path checkpoints = dir.path() / "ckpt";  // its logs/ directory does not exist yet
  const std::string command =
      "for i in 1 2 3; do echo \"line $i on $SLURMD_NODENAME\"; sleep 0.3; done; printf 'no line end'";
  const std::string script =
      render_sbatch_script(cfg, command, {.job_name = "follow-me", .checkpoint_dir = checkpoints});
  ensure_log_dirs(cfg, checkpoints, "follow-me");
  const SubmissionResult sub =
      submit_sbatch(cfg, script, {.script_dir = dir.path() / "scripts", .job_name = "follow-me"});
  ASSERT_EQ(sub.returncode, 0) << sub.stderr_text;
  ASSERT_FALSE(sub.job_id.empty()) << sub.stdout_text;
  jobs.push_back(sub.job_id);

  const fs::path output = checkpoints / "logs" / ("follow-me-" + sub.job_id + ".out");
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  std::optional<Clock::time_point> checked;
  bool over = false;
  Lines lines;
  tail_output(
      output, [&](const std::string& line) { lines.push_back(line); },
      [&] {
        if (!over && (!checked || Clock::now() - *checked > std::chrono::milliseconds(300))) {
          checked = Clock::now();
          over = !listed_by_squeue(sub.job_id) || Clock::now() > deadline;
        }
        return over;
      },
      {.poll_interval = 0.1, .open_timeout = 60});
  EXPECT_LT(Clock::now(), deadline);
  EXPECT_EQ(lines, (Lines{"line 1 on " + cluster.node, "line 2 on " + cluster.node, "line 3 on " + cluster.node,
                          "no line end"}));
}

TEST_F(LiveCluster, SubmitAndTailCommands) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  const auto cfg_path = dir.write("corvane.yaml", "cluster:\n  slurm:\n    partition: " + cluster.partition + "\n");
  auto run = [&](std::vector<std::string> args, std::string& out, std::string& err) {
    cli::FrontEnd fe;
    add_commands(fe);
    args.insert(args.begin(), {"--config", cfg_path.string()});
    auto outcome = testing_support::run_frontend(fe, std::move(args));
    out = std::move(outcome.out);
    err = std::move(outcome.err);
    return outcome.code;
  };
  std::string out, err;
  ASSERT_EQ(run({"slurm", "submit", "--job-name", "cli", "--checkpoint-dir", (dir.path() / "ck").string(), "--", "bash",
                 "-c", "echo start; sleep 1; echo \"done $SLURM_JOB_ID\""},
                out, err),
            0)
      << err;
  const std::string job_id = common::strip(out);
  ASSERT_FALSE(job_id.empty());
  jobs.push_back(job_id);

  ASSERT_EQ(run({"slurm", "tail", job_id, "--follow"}, out, err), 0) << err;
  EXPECT_EQ(out, "start\ndone " + job_id + "\n");
}

using CommandOutcome = testing_support::CliOutcome;

CommandOutcome run_corvane(std::vector<std::string> args) {
  cli::FrontEnd fe;
  add_commands(fe);
  return testing_support::run_frontend(fe, std::move(args));
}

// A held job stays queued for as long as it is held: `slurm tail --follow` waits for it (saying
// so once) instead of giving up, and prints its output once it has been released and has run.
TEST_F(LiveCluster, FollowWaitsForAHeldJobUntilItIsReleased) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  Json cfg = config(cluster);
  cfg["cluster"]["slurm"]["extra_args"] = Json::array({"--hold"});
  const fs::path checkpoints = dir.path() / "ckpt";
  const std::string script = render_sbatch_script(cfg, std::string("echo released; echo \"on $SLURMD_NODENAME\""),
                                                  {.job_name = "held", .checkpoint_dir = checkpoints});
  ensure_log_dirs(cfg, checkpoints, "held");
  const SubmissionResult sub = submit_sbatch(cfg, script, {.script_dir = dir.path() / "scripts", .job_name = "held"});
  ASSERT_EQ(sub.returncode, 0) << sub.stderr_text;
  ASSERT_FALSE(sub.job_id.empty()) << sub.stdout_text;
  jobs.push_back(sub.job_id);

  std::atomic<bool> ended{false};
  auto follow = std::async(std::launch::async, [&] {
    CommandOutcome o = run_corvane({"slurm", "tail", sub.job_id, "--follow"});
    ended = true;
    return o;
  });
  // Held for a while: still queued, and the command still waits.
  std::this_thread::sleep_for(std::chrono::seconds(6));
  const auto state = environment::run_command({"squeue", "--noheader", "--job", sub.job_id, "--format=%T|%R"});
  EXPECT_EQ(common::strip(state.stdout_text), "PENDING|(JobHeldUser)");
  EXPECT_FALSE(ended.load());

  const auto release = environment::run_command({"scontrol", "release", sub.job_id});
  ASSERT_EQ(release.returncode, 0) << release.stderr_text;
  if (follow.wait_for(std::chrono::seconds(90)) != std::future_status::ready) {
    environment::run_command({"scancel", sub.job_id});  // ends the job, and with it the wait
    FAIL() << "slurm tail --follow did not end after the job was released";
  }
  const CommandOutcome o = follow.get();
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "released\non " + cluster.node + "\n");
  const std::string output = (checkpoints / "logs" / ("held-" + sub.job_id + ".out")).string();
  EXPECT_EQ(o.err,
            "Waiting for job " + sub.job_id + " to start (PENDING, JobHeldUser); its output goes to " + output + "\n");
}

// Without a checkpoint directory the job's log goes to a private directory in the submitting
// user's home, which the login node shares with the compute nodes; a blank in that path (or
// in any directive) is quoted so that sbatch takes it whole.
TEST_F(LiveCluster, SubmitWithoutACheckpointDirectoryLogsIntoTheHome) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  const fs::path home = dir.path() / "home of ops";
  fs::create_directories(home);
  testing_support::ScopedEnv env;
  env.set("HOME", home.string());
  const auto cfg_path = dir.write("corvane.yaml", "cluster:\n  slurm:\n    partition: " + cluster.partition + "\n");
  CommandOutcome o = run_corvane({"--config", cfg_path.string(), "slurm", "submit", "--job-name", "homed", "--", "bash",
                                  "-c", "echo \"done $SLURM_JOB_ID\""});
  ASSERT_EQ(o.code, 0) << o.err;
  const std::string job_id = common::strip(o.out);
  ASSERT_FALSE(job_id.empty());
  jobs.push_back(job_id);
  const fs::path log = home / ".corvane" / "slurm" / "logs" / ("homed-" + job_id + ".out");
  EXPECT_EQ(o.err, "Job " + job_id + " writes its output to " + log.string() + " (corvane slurm tail " + job_id +
                       " --follow)\n");

  o = run_corvane({"slurm", "tail", job_id, "--follow"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "done " + job_id + "\n");
  EXPECT_TRUE(fs::is_regular_file(log));
}

// The status of a job once accounting has it finished (slurmdbd may take a moment), and has
// recorded what `complete` asks for: a step's record can reach accounting after its job's end.
Json finished_status(const std::string& id, const std::function<bool(const Json&)>& complete = nullptr) {
  Json last;
  const auto deadline = Clock::now() + std::chrono::seconds(90);
  while (Clock::now() < deadline) {
    const CommandOutcome o = run_corvane({"slurm", "status", id, "--json"});
    if (o.code == 0) {
      last = common::parse_json(o.out);
      if ((last["phase"] == "done" || last["phase"] == "failed") && (!complete || complete(last))) return last;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ADD_FAILURE() << "job " << id << " did not finish: " << last.dump();
  return last;
}

struct LiveStatus : LiveCluster {
  // sbatch --parsable with the cluster's partition, one task, output into the test directory.
  environment::CommandResult submit(const testing_support::SlurmClusterInfo& cluster, std::vector<std::string> args) {
    std::vector<std::string> cmd = {
        "sbatch", "--parsable", "-p", cluster.partition, "-o", (dir.path() / "%j.out").string(), "-n", "1"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    environment::CommandResult r = environment::run_command(cmd, 30);
    const std::string id = common::strip(common::split(common::strip(r.stdout_text), ";").front());
    if (r.returncode == 0 && !id.empty()) jobs.push_back(id);
    r.stdout_text = id;
    return r;
  }
};

// `slurm status` of what real accounting records: a batch that ended 0 after a step failed, and
// a job cancelled while it ran.
TEST_F(LiveStatus, FailedStepAndCancelledJob) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  const auto step = submit(cluster, {"--wrap", "srun false; exit 0"});
  // The batch script marks its start: squeue lists a job RUNNING while its batch step is still
  // being launched, and a job cancelled then ends without a signal (ExitCode 0:0).
  const std::filesystem::path started = dir.path() / "started";
  const auto cancelled = submit(cluster, {"--wrap", "touch " + common::shell_quote(started.string()) + "; sleep 300"});
  ASSERT_EQ(step.returncode, 0) << step.stderr_text;
  ASSERT_EQ(cancelled.returncode, 0) << cancelled.stderr_text;

  const Json step_status = finished_status(
      step.stdout_text, [](const Json& status) { return !status.value("reason", std::string()).empty(); });
  EXPECT_EQ(step_status["phase"], "done") << step_status.dump();
  EXPECT_EQ(step_status["reason"], "step " + step.stdout_text + ".0 FAILED (exit code 1)") << step_status.dump();

  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline && !(listed_running(cancelled.stdout_text) && std::filesystem::exists(started) &&
                                      batch_step_running(cancelled.stdout_text))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(std::filesystem::exists(started)) << "job " << cancelled.stdout_text << " never started its script";
  ASSERT_TRUE(batch_step_running(cancelled.stdout_text))
      << "the accounting never listed job " << cancelled.stdout_text << "'s batch step running";
  const std::string& id = cancelled.stdout_text;
  environment::run_command({"scancel", id});
  Json cancelled_status =
      finished_status(id, [&id](const Json& status) { return status.contains("signal") || batch_step_ended(id); });
  // Read once more: the batch step may have ended after the status before was read.
  if (!cancelled_status.contains("signal")) cancelled_status = finished_status(id);
  EXPECT_EQ(cancelled_status.value("phase", ""), "failed") << cancelled_status.dump();
  const CommandOutcome shown = run_corvane({"slurm", "status", id});
  if (!cancelled_status.contains("signal")) {
    // On a loaded host Slurm now and then ends a cancelled job without the script's signal
    // (CANCELLED, ExitCode 0:0 on every row). What is shown then says no more than it recorded.
    const std::string rows = accounting_rows(id);
    EXPECT_EQ(rows.find(":15"), std::string::npos) << "a recorded signal was not read: " << rows;
    EXPECT_EQ(shown.out.find("ended by signal"), std::string::npos) << shown.out;
    GTEST_SKIP() << "Slurm recorded job " << id << "'s cancel without a signal (" << common::strip(rows)
                 << "): the reading of a recorded signal was not shown this run";
  }
  EXPECT_EQ(cancelled_status.value("signal", 0), 15) << cancelled_status.dump();
  EXPECT_NE(shown.out.find("ended by signal 15"), std::string::npos) << shown.out;
}

// A job array run one task at a time (squeue lists the waiting tasks first, then the running
// one), whose task 2 fails: running on the cluster's node while a task runs, and never done once
// it has left the queue (the accounting records its tasks a moment after the controller). The
// one answer the status cannot check is the accounting's alone after the controller has let go
// of the array's records (this cluster keeps them 2 to 12 s): on a loaded machine the accounting
// may then still miss a task. Such an answer is taken only with the controller's own word that
// it no longer knows the job, and only while the accounting has fewer than the four tasks.
TEST_F(LiveStatus, ArrayRunningThenFailed) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  const std::string marks = common::shell_quote(dir.path().string());
  const auto array = submit(cluster, {"--array=0-3%1", "--wrap",
                                      "touch " + marks + "/started_$SLURM_ARRAY_TASK_ID; while [ ! -e " + marks +
                                          "/go ]; do sleep 0.1; done; [ $SLURM_ARRAY_TASK_ID = 2 ] && exit 3; exit 0"});
  ASSERT_EQ(array.returncode, 0) << array.stderr_text;
  const std::string& id = array.stdout_text;
  const auto deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < deadline && !fs::exists(dir.path() / "started_0")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(fs::exists(dir.path() / "started_0")) << "task 0 of job " << id << " never started";
  // Task 0 waits for the go file: it runs, and the others wait for it.
  const CommandOutcome running = run_corvane({"slurm", "status", id, "--json"});
  ASSERT_EQ(running.code, 0) << running.err;
  const Json status = common::parse_json(running.out);
  EXPECT_EQ(status["phase"], "running") << status.dump();
  EXPECT_EQ(status["raw_state"], "RUNNING") << status.dump();
  EXPECT_EQ(status["node_list"], cluster.node) << status.dump();
  const CommandOutcome shown = run_corvane({"slurm", "status", id});
  EXPECT_NE(shown.out.find("job " + id + ": running (RUNNING), nodes " + cluster.node), std::string::npos) << shown.out;

  { std::ofstream go(dir.path() / "go"); }
  // Every answer until the accounting has all four tasks: never done, and a failed one says 3.
  Json last;
  std::vector<std::string> seen;
  const auto end_by = Clock::now() + std::chrono::seconds(90);
  while (Clock::now() < end_by) {
    const CommandOutcome o = run_corvane({"slurm", "status", id, "--json"});
    if (o.code == 0) {
      last = common::parse_json(o.out);
      seen.push_back(last.dump());
      if (last["phase"] == "done" && last.value("source", "") == "sacct" && last.value("array_tasks", 0) < 4) {
        const auto controller = environment::run_command({"scontrol", "show", "job", "-o", id});
        const bool forgotten = controller.returncode != 0 && common::contains(controller.stderr_text, "Invalid job id");
        EXPECT_TRUE(forgotten) << "done from an accounting that misses a task while the controller knows the job: "
                               << last.dump() << "\n"
                               << controller.stdout_text << controller.stderr_text;
      } else {
        EXPECT_NE(last["phase"], "done") << last.dump();
      }
      if (last["phase"] == "failed") {
        EXPECT_EQ(last["exit_code"], 3) << last.dump();
      }
      if (last["phase"] == "failed" && last.value("array_tasks", 0) == 4 &&
          !common::contains(last.value("reason", ""), "not yet")) {
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(last["phase"], "failed") << common::join(seen, "\n");
  EXPECT_EQ(last["exit_code"], 3) << last.dump();
  EXPECT_EQ(last["array_tasks"], 4) << last.dump();
  EXPECT_EQ(last["reason"], "3 COMPLETED, 1 FAILED") << last.dump();
}

// A heterogeneous job, which sacct lists only by its components "<id>+0", "<id>+1".
TEST_F(LiveStatus, HeterogeneousJob) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  const auto het = submit(cluster, {":", "-p", cluster.partition, "-n", "1", "--wrap", "true"});
  if (het.returncode != 0 && common::contains(het.stderr_text, "not supported")) {
    GTEST_SKIP() << "this cluster's scheduler takes no heterogeneous jobs: " << common::strip(het.stderr_text);
  }
  ASSERT_EQ(het.returncode, 0) << het.stderr_text;
  const Json status = finished_status(het.stdout_text);
  EXPECT_EQ(status["phase"], "done") << status.dump();
  EXPECT_EQ(status["het_components"], 2) << status.dump();
  EXPECT_EQ(status["reason"], "2 COMPLETED") << status.dump();
}

}  // namespace
}  // namespace corvane::slurm
