// Live Slurm recoveries against the real cluster of the slurm_cluster fixture: the faulty node
// is drained with the job's reason and the job resubmitted without it, then the node resumed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/regex.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "environment/child.hpp"
#include "environment/process.hpp"
#include "recovery/recovery.hpp"
#include "registry/registry.hpp"
#include "slurm/control.hpp"
#include "slurm/job_status.hpp"
#include "slurm/submission.hpp"
#include "support/fake_tools.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/slurm_cluster.hpp"
#include "support/tempdir.hpp"

namespace {

using namespace corvane;

TEST(LiveRecovery, DrainsTheFaultyNodeWithTheJobInTheReason) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  // Whatever happens below, the shared node takes work again.
  struct Resume {
    std::string node;
    ~Resume() { slurm::resume_node(node); }
  } resume_at_end{cluster.node};

  testing_support::TempDir dir;
  testing_support::FakeTools tools;
  tools.add_recorder("sbatch", {.out = "Submitted batch job 1\n"});
  testing_support::ScopedEnv env;
  env.set("PATH", tools.bin().string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"));

  const common::Json config = common::parse_json(
      R"({"cluster": {"scheduler": "slurm"}, "recovery": {"mode": "auto", "post_recovery_verify_steps": 1, "live_execute": true}})");
  registry::TrustRegistry trust(dir.path() / "trust.db");
  recovery::RecoveryPlan plan =
      recovery::build_recovery_plan(config, "J7", cluster.node, "./train.sh", dir.path() / "ckpt");
  const recovery::RecoveryResult result = recovery::execute_recovery(plan, config, trust, false);
  EXPECT_EQ(result.status, "completed") << result.summary;
  // The placement test, then the submission.
  ASSERT_EQ(tools.calls("sbatch").size(), 2u);
  EXPECT_EQ(tools.calls("sbatch")[0].args.at(0), "--test-only");

  const std::string shown = environment::run_command({"scontrol", "show", "node", cluster.node}).stdout_text;
  EXPECT_TRUE(common::Regex(R"(State=\S*DRAIN)").contains_match(shown)) << shown;
  EXPECT_NE(shown.find("Reason=corvane fault quarantine (job J7) ["), std::string::npos) << shown;

  EXPECT_TRUE(slurm::resume_node(cluster.node).succeeded);
  const std::string after = environment::run_command({"scontrol", "show", "node", cluster.node}).stdout_text;
  EXPECT_FALSE(common::Regex(R"(State=\S*DRAIN)").contains_match(after)) << after;
}

// A job submitted with `corvane slurm submit` on the fixture's cluster, running, with the
// recorded batch script the recovery resubmits; the built program runs against the real cluster
// with `bin/` of the directory first on PATH (where a test puts its sbatch wrapper).
class SlurmJobUnderRecovery {
 public:
  explicit SlurmJobUnderRecovery(const testing_support::SlurmClusterInfo& cluster) : cluster_(cluster) {
    config_ = dir_.write("corvane.yaml", "cluster:\n  scheduler: slurm\n  slurm:\n    partition: " + cluster.partition +
                                             "\nrecovery:\n  mode: auto\n  post_recovery_verify_steps: 1\n"
                                             "  live_execute: true\n");
    // Both commands on their defaults: no checkpoint directory given to either.
    home_.set("HOME", (dir_.path() / "home").string());
    std::filesystem::create_directories(dir_.path() / "bin");
  }
  ~SlurmJobUnderRecovery() {
    for (const std::string& job : jobs_) environment::run_command({"scancel", job});
    slurm::resume_node(cluster_.node);
    if (!job_.empty()) std::filesystem::remove("/tmp/" + job_ + "-latest.json");  // recover's default marker
  }
  SlurmJobUnderRecovery(const SlurmJobUnderRecovery&) = delete;
  SlurmJobUnderRecovery& operator=(const SlurmJobUnderRecovery&) = delete;

  std::vector<std::string> argv(std::vector<std::string> args) const {
    args.insert(args.begin(), {testing_support::corvane_program(), "--config", config_.string(), "--registry",
                               (dir_.path() / "trust.db").string()});
    return args;
  }
  std::string path() const {
    return (dir_.path() / "bin").string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
  }
  testing_support::RunResult corvane(std::vector<std::string> args) const {
    return testing_support::run_capture(argv(std::move(args)),
                                        {.env = {{"PATH", path()}}, .timeout = std::chrono::seconds(120)});
  }
  // The whole environment of the built program started directly, PATH as for corvane().
  std::vector<std::string> environment() const {
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("PATH=")) out.emplace_back(*e);
    }
    out.push_back("PATH=" + path());
    return out;
  }
  // Submits `command` (default `sleep 300`) and, unless told not to, waits until it runs; its id.
  std::string submit(std::vector<std::string> command = {"sleep", "300"}, bool wait_running = true) {
    std::vector<std::string> args = {"slurm", "submit", "--job-name", "resume-me", "--"};
    args.insert(args.end(), command.begin(), command.end());
    const auto submitted = corvane(args);
    EXPECT_EQ(submitted.exit_code, 0) << submitted.err;
    job_ = common::strip(submitted.out);
    jobs_.push_back(job_);
    dir_.write("job", job_);
    if (wait_running) {
      EXPECT_TRUE(testing_support::wait_until(
          [&] { return slurm::poll_job_status(job_).phase == slurm::kPhaseRunning; }, std::chrono::seconds(30)));
    }
    return job_;
  }
  std::string script() const {
    return std::filesystem::absolute(slurm::recorded_job_script(job_)).lexically_normal().string();
  }
  // An sbatch first on PATH: `body` (shell text, "$@" the arguments), then the real sbatch.
  void wrap_sbatch(const std::string& body) {
    const std::string real_sbatch = common::strip(testing_support::run_bash("command -v sbatch").out);
    ASSERT_FALSE(real_sbatch.empty());
    const auto wrapper = dir_.write("bin/sbatch", "#!/bin/bash\n" + body + "\nexec " + real_sbatch + " \"$@\"\n");
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  }
  // A tool first on PATH: `body` (shell text, "$@" the arguments), then the real tool.
  void wrap(const std::string& tool, const std::string& body) {
    const std::string real = common::strip(testing_support::run_bash("command -v " + tool).out);
    ASSERT_FALSE(real.empty());
    const auto wrapper = dir_.write("bin/" + tool, "#!/bin/bash\n" + body + "\nexec " + real + " \"$@\"\n");
    std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  }
  // The sbatch wrapper of a cluster with a node that could take the job: the placement test is
  // answered as Slurm answers it then, every call is written to sbatch-calls, and anything else
  // runs `submission` first (shell text), then the real sbatch.
  void placeable_sbatch(const std::string& submission = "") {
    wrap("sbatch", "echo \"$*\" >> '" + (dir_.path() / "sbatch-calls").string() +
                       "'\n"
                       "if [ \"$1\" = --test-only ]; then\n"
                       "  echo 'sbatch: Job 999999 to start at 2026-12-24T19:00:00 using 1 processors on nodes node02 "
                       "in partition " +
                       cluster_.partition + "' >&2; exit 0\nfi\n" + submission);
  }
  void keep(const std::string& job) { jobs_.push_back(job); }
  // The statuses of the recoveries recorded in the directory's registry.
  std::vector<std::string> recovery_statuses() const {
    std::vector<std::string> statuses;
    for (const auto& event : registry::TrustRegistry(dir_.path() / "trust.db").list_recovery_events()) {
      statuses.push_back(event.status);
    }
    return statuses;
  }
  const testing_support::TempDir& dir() const { return dir_; }

 private:
  const testing_support::SlurmClusterInfo& cluster_;
  testing_support::TempDir dir_;
  testing_support::ScopedEnv home_;
  std::filesystem::path config_;
  std::string job_;
  std::vector<std::string> jobs_;
};

bool node_drained(const std::string& node) {
  const std::string shown = environment::run_command({"scontrol", "show", "node", node}).stdout_text;
  return common::Regex(R"(State=\S*DRAIN)").contains_match(shown);
}

// On a cluster where Slurm cannot take the resubmission without the faulty node (the fixture's
// one node), the only copy of the job is never cancelled for it: the placement is tested with
// `sbatch --test-only` and the same arguments first, the job keeps running, the node is drained as
// the plan says, and the exit says why the restart did not run. Both run as the built program
// against the real cluster.
TEST(LiveRecovery, TheOnlyCopyOfAJobIsNeverCancelledForARestartSlurmCannotPlace) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  SlurmJobUnderRecovery run(cluster);
  const std::string job = run.submit();
  ASSERT_FALSE(job.empty());
  const std::string script = run.script();
  ASSERT_TRUE(std::filesystem::is_regular_file(script)) << script;
  // What Slurm keeps as the job's batch script is the recorded one (it prints it without the
  // final line feed).
  const auto kept = environment::run_command({"scontrol", "write", "batch_script", job, "-"});
  ASSERT_EQ(kept.returncode, 0) << kept.stderr_text;
  EXPECT_EQ(kept.stdout_text + "\n", testing_support::read_file(script));
  // What sbatch is asked, and the old job's state each time.
  run.wrap_sbatch("echo \"$* | $(squeue -h -j $(cat '" + (run.dir().path() / "job").string() + "') -o %T 2>&1)\" >> '" +
                  (run.dir().path() / "sbatch-calls").string() + "'");

  const auto recovered = run.corvane({"recover", cluster.node, "--job", job, "--execute", "--json"});
  const common::Json result = common::parse_json(recovered.out);
  EXPECT_EQ(result.at("plan").at("restart_command"), "sbatch --exclude=" + cluster.node + " " + script);
  EXPECT_TRUE(node_drained(cluster.node));
  const std::string log = result.at("plan").at("action_log").dump();
  const std::string nodes = common::strip(environment::run_command({"sinfo", "-h", "-N", "-o", "%N"}).stdout_text);
  if (nodes != cluster.node) {
    // A cluster with another node takes the resubmission, keeping the drained node out, once the
    // old job has been cancelled and has left the running state.
    const auto id = common::Regex(R"(restart stdout: Submitted batch job (\d+))").search(log);
    ASSERT_TRUE(id.has_value()) << log;
    run.keep(id->str(1));
    EXPECT_EQ(recovered.exit_code, 0) << recovered.out << recovered.err;
    EXPECT_EQ(result.at("status"), "completed");
    EXPECT_THAT(result.at("summary").get<std::string>(), testing::HasSubstr(", cancelled Slurm job " + job));
    return;
  }
  EXPECT_EQ(recovered.exit_code, 3) << recovered.out << recovered.err;
  EXPECT_EQ(result.at("status"), "prepared");
  EXPECT_EQ(recovered.err, "Error: the restart of " + job +
                               " was not run: Slurm cannot place it (allocation failure: Requested node configuration "
                               "is not available); nothing of the job was stopped\n");
  EXPECT_THAT(log, testing::HasSubstr("\"placement test: sbatch --test-only --exclude=" + cluster.node + " " + script +
                                      "\",\"placement test exit=1\",\"placement test stderr: allocation failure: "
                                      "Requested node configuration is not available\""));
  EXPECT_EQ(result.at("summary"), "Drained " + cluster.node + " from " + job +
                                      "; restart prepared, not run: Slurm cannot place it (allocation failure: "
                                      "Requested node configuration is not available); job " +
                                      job + " was not stopped; run `sbatch --exclude=" + cluster.node + " " + script +
                                      "` through Slurm, without " + cluster.node + " once that is resolved");
  EXPECT_THAT(log, testing::Not(testing::HasSubstr("cancelling it")));
  // sbatch was only asked to test, while the job ran (the wrapper saw every call); the job still
  // runs and is still queued (beside the jobs of other tests that share the cluster).
  EXPECT_EQ(testing_support::read_file(run.dir().path() / "sbatch-calls"),
            "--test-only --exclude=" + cluster.node + " " + script + " | RUNNING\n");
  EXPECT_EQ(slurm::poll_job_status(job).phase, slurm::kPhaseRunning);
  const auto queue = environment::run_command({"squeue", "-h", "-o", "%i"});
  EXPECT_THAT(common::splitlines(queue.stdout_text), testing::Contains(job)) << queue.stdout_text;
  // Recorded as prepared, with the log.
  registry::TrustRegistry trust(run.dir().path() / "trust.db");
  const auto events = trust.list_recovery_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status, "prepared");
}

// A restart that Slurm refuses after the job was cancelled for it (the placement changed between
// the test and the submission; here the wrapper answers the test as Slurm does when another node
// can take the job) is a failure: exit 1, and the summary says the job is stopped and how to
// resubmit it. The cancel and the refusal are the real cluster's.
TEST(LiveRecovery, ARestartRefusedAfterTheCancelFailsAndSaysHowToResubmit) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  const std::string nodes = common::strip(environment::run_command({"sinfo", "-h", "-N", "-o", "%N"}).stdout_text);
  if (nodes != cluster.node) GTEST_SKIP() << "a cluster with another node takes the resubmission";
  SlurmJobUnderRecovery run(cluster);
  const std::string job = run.submit();
  ASSERT_FALSE(job.empty());
  const std::string script = run.script();
  run.wrap_sbatch("echo \"$* | $(squeue -h -j $(cat '" + (run.dir().path() / "job").string() + "') -o %T 2>&1)\" >> '" +
                  (run.dir().path() / "sbatch-calls").string() +
                  "'\n"
                  "if [ \"$1\" = --test-only ]; then\n"
                  "  echo 'sbatch: Job 999999 to start at 2026-12-24T19:00:00 using 1 processors on nodes node02 in "
                  "partition " +
                  cluster.partition +
                  "' >&2; exit 0\n"
                  "fi");

  const auto recovered = run.corvane({"recover", cluster.node, "--job", job, "--execute"});
  EXPECT_EQ(recovered.exit_code, 1) << recovered.out << recovered.err;
  EXPECT_TRUE(node_drained(cluster.node));
  // Cancelled first, gone from the running states before the submission. The cancel's TERM may
  // end the batch shell before Slurm records the cancel (a busy node): the job then ends FAILED.
  EXPECT_THAT(recovered.out,
              testing::HasSubstr("  job " + job + " is RUNNING in Slurm: cancelling it before the restart\n"));
  EXPECT_THAT(recovered.out, testing::ContainsRegex("  job " + job + " left the running state \\((CANCELLED|FAILED)"));
  EXPECT_THAT(recovered.out,
              testing::HasSubstr("  restart stderr: sbatch: error: Batch job submission failed: Requested node "
                                 "configuration is not available\n"));
  const std::string calls = testing_support::read_file(run.dir().path() / "sbatch-calls");
  const auto submission = calls.find("\n--exclude=" + cluster.node + " " + script + " | ");
  ASSERT_NE(submission, std::string::npos) << calls;
  EXPECT_FALSE(common::Regex("RUNNING|PENDING|COMPLETING|CONFIGURING").contains_match(calls.substr(submission)))
      << calls;
  const std::string summary = "Recovery of " + job + " on " + cluster.node +
                              " failed (drain exit=0, restart exit=1 through Slurm, without " + cluster.node +
                              "); job " + job + " is stopped (cancelled Slurm job " + job +
                              "): resubmit it with `sbatch --exclude=" + cluster.node + " " + script + "`";
  EXPECT_EQ(recovered.err, "Error: " + summary + "\n");
  EXPECT_THAT(recovered.out, testing::HasSubstr("\n" + summary + " (downtime "));
  registry::TrustRegistry trust(run.dir().path() / "trust.db");
  const auto events = trust.list_recovery_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status, "failed");
  EXPECT_EQ(events[0].summary, summary);
}

// A job that ended without this recovery, successfully or cancelled by its operator, is not
// resubmitted: the node is drained as the plan says, the summary and the record say why, and the
// exit is the "not run" one. Slurm is told the restart could be placed (as it says with another
// node), so only the rule holds the submission back; the job, its end and the drain are the real
// cluster's.
TEST(LiveRecovery, AJobThatEndedWithoutThisRecoveryIsNotResubmitted) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  for (const std::string end : {"COMPLETED", "CANCELLED"}) {
    SCOPED_TRACE(end);
    SlurmJobUnderRecovery run(cluster);
    std::string job;
    if (end == "COMPLETED") {
      job = run.submit({"true"}, false);
    } else {
      job = run.submit();
      environment::run_command({"scancel", job});
    }
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(testing_support::wait_until(
        [&] {
          const auto status = slurm::poll_job_status(job);
          return status.source == slurm::kSourceSacct && status.raw_state.starts_with(end);
        },
        std::chrono::seconds(60)))
        << slurm::poll_job_status(job).raw_state;
    run.placeable_sbatch();
    const auto recovered = run.corvane({"recover", cluster.node, "--job", job, "--execute"});
    const std::string why = end == "COMPLETED" ? "job " + job + " ended COMPLETED, exit 0"
                                               : "job " + job + " ended CANCELLED, not stopped by this recovery";
    EXPECT_EQ(recovered.exit_code, 3) << recovered.out << recovered.err;
    EXPECT_EQ(recovered.err, "Error: the restart of " + job + " was not run: " + why + "\n");
    EXPECT_THAT(recovered.out, testing::HasSubstr("\n  job " + job + " does not run in Slurm (" + end));
    EXPECT_THAT(recovered.out, testing::HasSubstr("\n  not restarted: " + why + "\n"));
    EXPECT_THAT(recovered.out,
                testing::HasSubstr("\nDrained " + cluster.node + " from " + job + "; not restarted: " + why + "\n"));
    EXPECT_TRUE(node_drained(cluster.node));
    // Only the placement was tested; nothing was submitted.
    EXPECT_EQ(testing_support::read_file(run.dir().path() / "sbatch-calls"),
              "--test-only --exclude=" + cluster.node + " " + run.script() + "\n");
    registry::TrustRegistry trust(run.dir().path() / "trust.db");
    const auto events = trust.list_recovery_events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].status, "drained");
    EXPECT_EQ(events[0].summary, "Drained " + cluster.node + " from " + job + "; not restarted: " + why);
    EXPECT_EQ(events[0].downtime_seconds, std::nullopt);
  }
}

// A job that completes by itself between the look at its state and the cancel (here: scancel's
// wrapper lets it finish first) is left as it ended: the cancel finds it COMPLETED and nothing is
// resubmitted.
TEST(LiveRecovery, AJobThatCompletesBeforeTheCancelTakesIsNotResubmitted) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  SlurmJobUnderRecovery run(cluster);
  const std::string release = (run.dir().path() / "release").string();
  const std::string job = run.submit({"bash", "-c", "while [ ! -e '" + release + "' ]; do sleep 0.1; done"});
  ASSERT_FALSE(job.empty());
  run.placeable_sbatch();
  run.wrap("scancel",
           "touch '" + release + "'\nwhile squeue -h -j " + job + " 2>/dev/null | grep -q .; do sleep 0.1; done");
  const auto recovered = run.corvane({"recover", cluster.node, "--job", job, "--execute"});
  const std::string why = "job " + job + " ended COMPLETED, exit 0 before the cancel took effect";
  EXPECT_EQ(recovered.exit_code, 3) << recovered.out << recovered.err;
  EXPECT_THAT(recovered.out,
              testing::HasSubstr("  job " + job + " is RUNNING in Slurm: cancelling it before the restart\n"));
  EXPECT_THAT(recovered.out, testing::HasSubstr("  job " + job + " left the running state (COMPLETED) "));
  EXPECT_THAT(recovered.out,
              testing::HasSubstr("\nDrained " + cluster.node + " from " + job + "; not restarted: " + why + "\n"));
  EXPECT_EQ(testing_support::read_file(run.dir().path() / "sbatch-calls"),
            "--test-only --exclude=" + cluster.node + " " + run.script() + "\n");
  registry::TrustRegistry trust(run.dir().path() / "trust.db");
  const auto events = trust.list_recovery_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].status, "drained");
}

// Ctrl-C or SIGTERM while the resubmission runs (after the old job was cancelled for it): the
// submission is let finish, and the recovery is recorded as interrupted with what Slurm made of
// it, looked up: the job it took (here the wrapper holds it and drops the exclusion, so the
// one-node cluster takes it), or that it took none and how to resubmit.
TEST(LiveRecovery, AStopSignalDuringTheSubmissionSaysWhetherSlurmTookIt) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  for (const bool taken : {true, false}) {
    for (const int sig : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(taken ? "taken" : "refused") + " " + std::to_string(sig));
      SlurmJobUnderRecovery run(cluster);
      const std::string job = run.submit();
      ASSERT_FALSE(job.empty());
      const auto at = [&](const char* name) { return (run.dir().path() / name).string(); };
      run.placeable_sbatch("touch '" + at("submitting") + "'\nwhile [ ! -e '" + at("go") +
                           "' ]; do sleep 0.05; done\n" +
                           (taken ? "set -- --hold \"${@/--exclude=*/--job-name=resume-me}\"\n" : ""));
      const std::string script = run.script();
      environment::ChildProcess recover(run.argv({"recover", cluster.node, "--job", job, "--execute"}),
                                        {.merge_stderr = true, .environment = run.environment()});
      ASSERT_TRUE(testing_support::wait_until([&] { return std::filesystem::exists(at("submitting")); },
                                              std::chrono::seconds(60)));
      ::kill(recover.pid(), sig);
      run.dir().write("go", "");
      const std::string out = testing_support::read_until(
          recover.output_fd(), [](const std::string&) { return false; }, std::chrono::seconds(60));
      const auto code = recover.wait_for(30);
      ASSERT_TRUE(code.has_value()) << out;
      EXPECT_EQ(*code, 128 + sig) << out;
      const std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
      const std::string head = "\nRecovery of " + job + " interrupted by " + name +
                               " during the submission through Slurm, without " + cluster.node + ": drained " +
                               cluster.node + ", cancelled Slurm job " + job + "; ";
      if (taken) {
        const auto id = common::Regex(R"(restart stdout: Submitted batch job (\d+))").search(out);
        ASSERT_TRUE(id.has_value()) << out;
        run.keep(id->str(1));
        EXPECT_THAT(out, testing::HasSubstr(head + "Slurm took the restart as job " + id->str(1) +
                                            " (PENDING); its output: corvane slurm tail " + id->str(1) +
                                            " --follow (downtime "));
      } else {
        EXPECT_THAT(out, testing::HasSubstr(head +
                                            "Slurm did not take the restart (sbatch exit=1): resubmit it with "
                                            "`sbatch --exclude=" +
                                            cluster.node + " " + script + "` (downtime "));
      }
      registry::TrustRegistry trust(run.dir().path() / "trust.db");
      const auto events = trust.list_recovery_events();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].status, "interrupted");
      EXPECT_THAT(events[0].details.dump(), testing::HasSubstr("submission interrupted by " + name));
    }
  }
}

// Ctrl-C while a suspended job is being cancelled is answered at once (Slurm refuses to signal a
// suspended job, and a SIGTERM asked of it first kept scancel retrying until its time-out): the
// recovery is recorded as interrupted and exits 130 well within the 15 s that scancel was given.
TEST(LiveRecovery, CtrlCWhileASuspendedJobIsCancelledIsAnsweredAtOnce) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  SlurmJobUnderRecovery run(cluster);
  const std::string job = run.submit();
  ASSERT_FALSE(job.empty());
  const auto suspended = environment::run_command({"scontrol", "suspend", job});
  ASSERT_EQ(suspended.returncode, 0) << suspended.stderr_text;
  ASSERT_TRUE(testing_support::wait_until([&] { return slurm::poll_job_status(job).raw_state == "SUSPENDED"; },
                                          std::chrono::seconds(30)));
  const auto at = [&](const char* name) { return (run.dir().path() / name).string(); };
  run.placeable_sbatch();
  run.wrap("scancel", "echo \"$*\" >> '" + at("scancel-calls") + "'; touch '" + at("cancelling") + "'");
  environment::ChildProcess recover(run.argv({"recover", cluster.node, "--job", job, "--execute"}),
                                    {.merge_stderr = true, .environment = run.environment()});
  ASSERT_TRUE(
      testing_support::wait_until([&] { return std::filesystem::exists(at("cancelling")); }, std::chrono::seconds(60)));
  const auto sent = std::chrono::steady_clock::now();
  ::kill(recover.pid(), SIGINT);
  const std::string out = testing_support::read_until(
      recover.output_fd(), [](const std::string&) { return false; }, std::chrono::seconds(60));
  const auto code = recover.wait_for(30);
  const double answered = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  ASSERT_TRUE(code.has_value()) << out;
  EXPECT_EQ(*code, 130) << out;
  EXPECT_LT(answered, 8.0) << out;
  EXPECT_THAT(out, testing::HasSubstr("  job " + job + " is SUSPENDED in Slurm: cancelling it before the restart\n"));
  EXPECT_THAT(out, testing::HasSubstr("\nRecovery of " + job + " interrupted by SIGINT"));
  EXPECT_THAT(testing_support::read_file(at("scancel-calls")), testing::Not(testing::HasSubstr("--signal")));
  EXPECT_EQ(run.recovery_statuses(), std::vector<std::string>{"interrupted"});
}

// `corvane launch` inside a batch job hands a critical finding (an Xid 79 line) to recovery: once
// the command has failed, the restart resubmits the batch script `corvane slurm submit` recorded
// for that batch job, with its own options (its job name, not "wrap"), as `recover --execute` of
// the job does. A batch job without a recorded script gets the command alone through --wrap, and
// the summary says so and names it. The submission's wrapper holds the job and keeps the drained
// node in, so the one-node cluster takes it; the batch job, the drain and the queue are real.
TEST(LiveRecovery, LaunchInsideABatchJobResubmitsItsRecordedScript) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  for (const bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "recorded script" : "no recorded script");
    SlurmJobUnderRecovery run(cluster);
    const auto at = [&](const char* name) { return (run.dir().path() / name).string(); };
    run.placeable_sbatch("[ \"$1\" = --parsable ] || set -- --hold \"${@/--exclude=*/--comment=resubmitted}\"\n");
    const auto inner = run.dir().write("inner.sh",
                                       "echo 'Xid 79 on gpu0'\n"
                                       "exit 1\n");
    const std::vector<std::string> launch =
        run.argv({"launch", "--job-id", "L5", "--checkpoint-dir", at("ck"), "--", "sh", inner.string()});
    std::string job;
    std::string output;
    if (recorded) {
      job = run.submit(launch, false);
      // The path as submit printed it, Slurm's %j in it.
      output = common::replace_all(slurm::recorded_job_output(job).value_or(""), "%j", job);
    } else {
      output = at("plain.out");
      const auto submitted =
          testing_support::run_capture({"sbatch", "--parsable", "--job-name=plain", "--output=" + output,
                                        "--wrap=" + common::pretty_command(launch)},
                                       {.env = {{"PATH", run.path()}}, .timeout = std::chrono::seconds(60)});
      job = common::strip(submitted.out);
      ASSERT_FALSE(job.empty()) << submitted.err;
      run.keep(job);
    }
    ASSERT_FALSE(job.empty());
    ASSERT_TRUE(testing_support::wait_until(
        [&] {
          const auto phase = slurm::poll_job_status(job).phase;
          return phase != slurm::kPhaseRunning && phase != slurm::kPhaseQueued;
        },
        std::chrono::seconds(120)));
    const std::string out = testing_support::read_file(output);
    const std::string calls = testing_support::read_file(at("sbatch-calls"));
    const auto id = common::Regex(R"(restart submitted as Slurm job (\d+))").search(out);
    ASSERT_TRUE(id.has_value()) << out << calls;
    run.keep(id->str(1));
    const std::string shown =
        environment::run_command({"scontrol", "show", "job", id->str(1), "--oneliner"}).stdout_text;
    if (recorded) {
      const std::string script = run.script();
      EXPECT_THAT(calls, testing::HasSubstr("--test-only --exclude=" + cluster.node + " " + script +
                                            "\n--exclude=" + cluster.node + " " + script + "\n"));
      EXPECT_THAT(shown, testing::HasSubstr("JobName=resume-me ")) << shown;
      EXPECT_THAT(out, testing::HasSubstr("Recovery completed: Recovered L5: drained " + cluster.node +
                                          ", restarted through Slurm, without " + cluster.node + " as Slurm job " +
                                          id->str(1) + "\n"));
    } else {
      EXPECT_THAT(calls, testing::HasSubstr("\n--exclude=" + cluster.node + " --wrap="));
      EXPECT_THAT(
          out, testing::ContainsRegex(
                   "Recovery completed: Recovered L5: drained " + cluster.node + ", restarted through Slurm, without " +
                   cluster.node + " as Slurm job " + id->str(1) + "; no batch script is recorded for Slurm job " + job +
                   " \\(jobs submitted with `corvane slurm submit` have one\\), so the command alone is "
                   "submitted: `sbatch --exclude=" +
                   cluster.node + " --wrap=[^`]*sh [^`]*inner.sh[^`]*`\n"));
    }
    EXPECT_EQ(run.recovery_statuses(), std::vector<std::string>{"completed"});
  }
}

// `recover NODE --job J` for a node J does not run on (Slurm names J's nodes): nothing is drained,
// cancelled or submitted, the job runs on, and the exit is the usage status with where J runs.
TEST(LiveRecovery, ARecoveryFromANodeTheJobDoesNotRunOnChangesNothing) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  SlurmJobUnderRecovery run(cluster);
  const std::string job = run.submit();
  ASSERT_FALSE(job.empty());
  run.placeable_sbatch();
  run.wrap("scontrol", "echo \"$*\" >> '" + (run.dir().path() / "scontrol-calls").string() + "'");
  const std::string wrong = cluster.node + "9";
  const auto recovered = run.corvane({"recover", wrong, "--job", job, "--execute"});
  EXPECT_EQ(recovered.exit_code, 2) << recovered.out << recovered.err;
  EXPECT_THAT(recovered.err,
              testing::StartsWith("Error: job " + job + " runs on " + cluster.node + ", not " + wrong + "\n"));
  EXPECT_EQ(recovered.out, "");
  EXPECT_FALSE(node_drained(cluster.node));
  EXPECT_EQ(slurm::poll_job_status(job).phase, slurm::kPhaseRunning);
  EXPECT_FALSE(std::filesystem::exists(run.dir().path() / "sbatch-calls"));
  // scontrol only expanded the job's node list; nothing was updated.
  const std::string calls = std::filesystem::exists(run.dir().path() / "scontrol-calls")
                                ? testing_support::read_file(run.dir().path() / "scontrol-calls")
                                : "";
  EXPECT_THAT(calls, testing::Not(testing::HasSubstr("update")));
  registry::TrustRegistry trust(run.dir().path() / "trust.db");
  EXPECT_TRUE(trust.list_recovery_events().empty());
}

// Two `recover --execute` of one Slurm job started together: exactly one cancels the job and
// resubmits it; the other says who recovers it, changes nothing (no drain, no placement test, no
// cancel) and exits 3. The winner's submission waits until the test has seen the other end, so
// the two overlap every round. A later recovery of the job does not resubmit it again and says
// where the first did.
TEST(LiveRecovery, OfTwoRecoveriesOfOneSlurmJobStartedTogetherOnlyOneCancelsAndResubmits) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    SlurmJobUnderRecovery run(cluster);
    const std::string job = run.submit();
    ASSERT_FALSE(job.empty());
    const auto at = [&](const char* name) { return (run.dir().path() / name).string(); };
    // The one-node cluster takes the resubmission held, without the exclusion.
    run.placeable_sbatch("while [ ! -e '" + at("go") + "' ]; do sleep 0.05; done\n" +
                         "set -- --hold \"${@/--exclude=*/--job-name=resume-me}\"\n");
    // The registry exists before they start, as it does once a job was recorded in it.
    { const registry::TrustRegistry created(run.dir().path() / "trust.db"); }
    std::vector<std::unique_ptr<environment::ChildProcess>> recovers;
    for (int i = 0; i < 2; ++i) {
      recovers.push_back(std::make_unique<environment::ChildProcess>(
          run.argv({"recover", cluster.node, "--job", job, "--execute"}),
          environment::ChildOptions{.merge_stderr = true, .environment = run.environment()}));
    }
    std::optional<int64_t> codes[2];
    const bool one_ended = testing_support::wait_until(
        [&] {
          for (int i = 0; i < 2; ++i) {
            if (!codes[i]) codes[i] = recovers[i]->poll();
          }
          return codes[0] || codes[1];
        },
        std::chrono::seconds(90));
    run.dir().write("go", "");
    ASSERT_TRUE(one_ended) << "neither recovery ended while the other's submission ran";
    const int loser = codes[0] ? 0 : 1;
    const auto read_all = [](environment::ChildProcess& child) {
      return testing_support::read_until(
          child.output_fd(), [](const std::string&) { return false; }, std::chrono::seconds(90));
    };
    const std::string lost = read_all(*recovers[loser]);
    const std::string won = read_all(*recovers[1 - loser]);
    const auto won_code = recovers[1 - loser]->wait_for(60);
    ASSERT_TRUE(won_code.has_value());
    const auto id = common::Regex(R"(restart submitted as Slurm job (\d+))").search(won);
    if (id) run.keep(id->str(1));
    EXPECT_EQ(*codes[loser], 3) << lost;
    EXPECT_EQ(*won_code, 0) << won;
    EXPECT_THAT(lost, testing::ContainsRegex("Error: job " + job + " is being recovered by " +
                                             std::to_string(recovers[1 - loser]->pid()) + " on "));
    EXPECT_THAT(lost, testing::Not(testing::HasSubstr("Action log:")));
    EXPECT_THAT(won, testing::HasSubstr("  job " + job + " is RUNNING in Slurm: cancelling it before the restart\n"));
    // One placement test and one submission in all.
    const std::string calls = testing_support::read_file(at("sbatch-calls"));
    EXPECT_EQ(calls, "--test-only --exclude=" + cluster.node + " " + run.script() + "\n--exclude=" + cluster.node +
                         " " + run.script() + "\n");
    ASSERT_TRUE(id.has_value()) << won;

    // Once more, later: not resubmitted again, and it says as which job the first did.
    if (round == 1) {
      const auto again = run.corvane({"recover", cluster.node, "--job", job, "--execute"});
      EXPECT_EQ(again.exit_code, 3) << again.out << again.err;
      EXPECT_THAT(again.err, testing::ContainsRegex("Error: the restart of " + job + " was not run: job " + job +
                                                    " was already recovered at [^ ]+: restarted through Slurm, "
                                                    "without " +
                                                    cluster.node + ", as Slurm job " + id->str(1)));
      EXPECT_EQ(testing_support::read_file(at("sbatch-calls")),
                calls + "--test-only --exclude=" + cluster.node + " " + run.script() + "\n");
    }
  }
}

}  // namespace
