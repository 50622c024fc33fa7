// Against the real single-node cluster of the slurm_cluster fixture.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/frontend.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "environment/process.hpp"
#include "slurm/batch_script.hpp"
#include "slurm/cli/commands.hpp"
#include "slurm/output_follow.hpp"
#include "slurm/submission.hpp"
#include "support/slurm_cluster.hpp"
#include "support/tempdir.hpp"

namespace corvane::slurm {
namespace {

using common::Json;
using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

bool listed_by_squeue(const std::string& job_id) {
  const auto r = environment::run_command({"squeue", "--noheader", "--job", job_id, "--format=%T"});
  return r.returncode == 0 && !common::strip(r.stdout_text).empty();
}

struct LiveCluster : testing::Test {
  testing_support::TempDir dir{"corvane-slurmlive"};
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
    args.insert(args.begin(), {"corvane", "--config", cfg_path.string()});
    std::istringstream in;
    std::ostringstream o, e;
    const int code = fe.run(args, in, o, e);
    out = o.str();
    err = e.str();
    return code;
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

}  // namespace
}  // namespace corvane::slurm
