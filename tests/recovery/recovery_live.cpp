// Live Slurm recoveries against the real cluster of the slurm_cluster fixture: the faulty node
// is drained with the job's reason and the job resubmitted without it, then the node resumed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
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
  ASSERT_EQ(tools.calls("sbatch").size(), 1u);

  const std::string shown = environment::run_command({"scontrol", "show", "node", cluster.node}).stdout_text;
  EXPECT_TRUE(common::Regex(R"(State=\S*DRAIN)").contains_match(shown)) << shown;
  EXPECT_NE(shown.find("Reason=corvane fault quarantine (job J7) ["), std::string::npos) << shown;

  EXPECT_TRUE(slurm::resume_node(cluster.node).succeeded);
  const std::string after = environment::run_command({"scontrol", "show", "node", cluster.node}).stdout_text;
  EXPECT_FALSE(common::Regex(R"(State=\S*DRAIN)").contains_match(after)) << after;
}

// The live restart resubmits the batch script `corvane slurm submit` recorded for the job,
// keeping the drained node out; both run as the built program against the real cluster. The job
// still runs: it is cancelled first, and sbatch (seen through a wrapper that asks squeue for the
// old job's state before it hands on to the real one) starts only once it has left the running
// state.
TEST(LiveRecovery, CancelsTheRunningJobThenResubmitsItsBatchScriptExcludingTheNode) {
  CORVANE_SLURM_CLUSTER_OR_SKIP(cluster);
  std::vector<std::string> jobs;
  struct Cleanup {
    std::string node;
    std::vector<std::string>& jobs;
    ~Cleanup() {
      for (const std::string& job : jobs) environment::run_command({"scancel", job});
      slurm::resume_node(node);
    }
  } cleanup{cluster.node, jobs};

  testing_support::TempDir dir;
  const auto config =
      dir.write("corvane.yaml", "cluster:\n  scheduler: slurm\n  slurm:\n    partition: " + cluster.partition +
                                    "\nrecovery:\n  mode: auto\n  post_recovery_verify_steps: 1\n"
                                    "  live_execute: true\n");
  // Both commands on their defaults: no checkpoint directory given to either.
  testing_support::ScopedEnv home;
  home.set("HOME", (dir.path() / "home").string());
  const std::string real_sbatch = common::strip(testing_support::run_bash("command -v sbatch").out);
  ASSERT_FALSE(real_sbatch.empty());
  const auto seen = dir.path() / "seen-by-sbatch";
  const auto wrappers = dir.path() / "bin";
  std::filesystem::create_directories(wrappers);
  const auto wrapper =
      dir.write("bin/sbatch", "#!/bin/sh\nfor job in $(cat '" + (dir.path() / "job").string() +
                                  "' 2>/dev/null); do echo \"$job $(squeue -h -j $job -o %T 2>&1)\" >> '" +
                                  seen.string() + "'; done\nexec " + real_sbatch + " \"$@\"\n");
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  auto corvane = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {testing_support::corvane_program(), "--config", config.string(), "--registry",
                               (dir.path() / "trust.db").string()});
    return testing_support::run_capture(
        args, {.env = {{"PATH", wrappers.string() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")}},
               .timeout = std::chrono::seconds(120)});
  };
  auto submitted = corvane({"slurm", "submit", "--job-name", "resume-me", "--", "sleep", "300"});
  ASSERT_EQ(submitted.exit_code, 0) << submitted.err;
  const std::string job = common::strip(submitted.out);
  jobs.push_back(job);
  dir.write("job", job);
  ASSERT_TRUE(testing_support::wait_until([&] { return slurm::poll_job_status(job).phase == slurm::kPhaseRunning; },
                                          std::chrono::seconds(30)));
  const auto recorded = slurm::recorded_job_script(job);
  ASSERT_EQ(recorded.parent_path(), dir.path() / "home" / ".corvane" / "slurm" / "scripts");
  ASSERT_TRUE(std::filesystem::is_regular_file(recorded)) << recorded;
  struct Marker {
    std::string path;
    ~Marker() { std::filesystem::remove(path); }
  } marker{"/tmp/" + job + "-latest.json"};  // recover's default checkpoint directory

  // What Slurm keeps as the job's batch script is the recorded one (it prints it without the
  // final line feed).
  const auto kept = environment::run_command({"scontrol", "write", "batch_script", job, "-"});
  ASSERT_EQ(kept.returncode, 0) << kept.stderr_text;
  EXPECT_EQ(kept.stdout_text + "\n", testing_support::read_file(recorded));

  const auto recovered = corvane({"recover", cluster.node, "--job", job, "--execute", "--json"});
  const common::Json result = common::parse_json(recovered.out);
  const std::string script = std::filesystem::absolute(recorded).lexically_normal().string();
  EXPECT_EQ(result.at("plan").at("restart_command"), "sbatch --exclude=" + cluster.node + " " + script);
  const std::string node = environment::run_command({"scontrol", "show", "node", cluster.node}).stdout_text;
  EXPECT_TRUE(common::Regex(R"(State=\S*DRAIN)").contains_match(node)) << node;

  const std::string log = result.at("plan").at("action_log").dump();
  // Cancelled first, and gone from the running states before sbatch ran. The cancel's TERM may
  // end the batch shell before Slurm records the cancel (a busy node): the job then ends FAILED.
  const auto cancelling = log.find("job " + job + " is RUNNING in Slurm: cancelling it before the restart");
  auto left = log.find("job " + job + " left the running state (CANCELLED");
  if (left == std::string::npos) left = log.find("job " + job + " left the running state (FAILED");
  const auto restart = log.find("restart runs through Slurm, without " + cluster.node);
  ASSERT_NE(cancelling, std::string::npos) << log;
  ASSERT_NE(left, std::string::npos) << log;
  ASSERT_NE(restart, std::string::npos) << log;
  EXPECT_LT(cancelling, left);
  EXPECT_LT(left, restart);
  const std::string state_at_sbatch = testing_support::read_file(seen);
  EXPECT_FALSE(common::Regex("RUNNING|PENDING|COMPLETING|CONFIGURING").contains_match(state_at_sbatch))
      << state_at_sbatch;
  EXPECT_THAT(result.at("summary").get<std::string>(), testing::HasSubstr(", cancelled Slurm job " + job));
  const auto accounted = environment::run_command({"sacct", "-j", job, "-X", "-n", "-P", "-o", "State"});
  EXPECT_TRUE(common::Regex("^(CANCELLED|FAILED)").contains_match(common::strip(accounted.stdout_text)))
      << accounted.stdout_text;
  if (const auto id = common::Regex(R"(restart stdout: Submitted batch job (\d+))").search(log)) {
    // A cluster with another node takes the resubmission, keeping the drained node out.
    jobs.push_back(id->str(1));
    EXPECT_EQ(recovered.exit_code, 0) << recovered.out << recovered.err;
    EXPECT_EQ(result.at("status"), "completed");
    const std::string shown = environment::run_command({"scontrol", "show", "job", id->str(1)}).stdout_text;
    EXPECT_NE(shown.find("ExcNodeList=" + cluster.node), std::string::npos) << shown;
    EXPECT_NE(shown.find("Command=" + script), std::string::npos) << shown;
  } else {
    // The fixture's cluster has this one node: Slurm itself refuses a job that must avoid it,
    // which shows that the resubmission reached sbatch with the node excluded. The restart is
    // prepared, not run, with that reason.
    EXPECT_NE(log.find("restart stderr: sbatch: error: Batch job submission failed: Requested node configuration is "
                       "not available"),
              std::string::npos)
        << log;
    EXPECT_EQ(recovered.exit_code, 0) << recovered.err;
    EXPECT_EQ(result.at("status"), "prepared");
    EXPECT_THAT(result.at("summary").get<std::string>(),
                testing::HasSubstr("; restart prepared, not run: Slurm has no node other than " + cluster.node +
                                   " that can take it; run `sbatch --exclude="));
    const std::string nodes = environment::run_command({"sinfo", "-h", "-N", "-o", "%N"}).stdout_text;
    EXPECT_EQ(common::strip(nodes), cluster.node) << "a second node would have taken the job";
  }
}

}  // namespace
