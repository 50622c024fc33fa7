// A live Slurm recovery against the real cluster of the slurm_cluster fixture: the faulty node
// is drained with the job's reason (the restart is a harmless fake sbatch), then resumed.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/regex.hpp"
#include "environment/process.hpp"
#include "recovery/recovery.hpp"
#include "registry/registry.hpp"
#include "slurm/control.hpp"
#include "support/fake_tools.hpp"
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

}  // namespace
