// Recovery plans: command text per scheduler and orchestrator, the replacement choice, the
// checkpoint path, the configuration reads and the refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/shell.hpp"
#include "environment/config.hpp"
#include "recovery/recovery.hpp"
#include "slurm/submission.hpp"
#include "support/env.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace plan_test {

namespace {

using corvane::common::Json;
using corvane::common::parse_json;
using corvane::recovery::build_recovery_plan;
using corvane::recovery::RecoveryPlan;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

Json config(const std::string& cluster, const std::string& extra = "", const std::string& recovery_extra = "") {
  return parse_json(R"({"cluster": )" + cluster + R"(, "recovery": {"mode": "auto", "post_recovery_verify_steps": 3)" +
                    recovery_extra + "}" + extra + "}");
}

RecoveryPlan plan_for(const Json& cfg, const std::string& node = "gpu-07", const std::string& command = "./train.sh") {
  return build_recovery_plan(cfg, "job-42", node, command, "/ckpt");
}

TEST(RecoveryPlanCommands, MatchTheSchedulerOrOrchestrator) {
  struct Case {
    std::string name, cluster, extra, node, command, drain, restart;
  };
  const std::string ssh_drain = "ssh ubuntu@gpu-07 'echo corvane-drain > /tmp/corvane-drained'";
  // Without a scheduler the drain is this very program's local-drain, by its absolute path.
  const std::string self = corvane::common::shell_quote(std::filesystem::read_symlink("/proc/self/exe").string());
  const std::string sky = R"({"scheduler": "none", "provider": "skypilot"})";
  const std::vector<Case> cases = {
      {"slurm", R"({"scheduler": "slurm"})", "", "gpu-07", "./train.sh",
       R"(scontrol update NodeName=gpu-07 State=drain Reason="corvane fault quarantine")",
       "sbatch --exclude=gpu-07 --wrap=./train.sh"},
      {"slurm wins over skypilot", R"({"scheduler": "slurm", "provider": "skypilot"})", "", "gpu-07", "./train.sh",
       R"(scontrol update NodeName=gpu-07 State=drain Reason="corvane fault quarantine")",
       "sbatch --exclude=gpu-07 --wrap=./train.sh"},
      {"slurm, node with a blank", R"({"scheduler": "slurm"})", "", "node 7", "./train.sh",
       R"(scontrol update NodeName='node 7' State=drain Reason="corvane fault quarantine")",
       "sbatch --exclude='node 7' --wrap=./train.sh"},
      {"slurm, nothing to resubmit", R"({"scheduler": "slurm"})", "", "gpu-07", "",
       R"(scontrol update NodeName=gpu-07 State=drain Reason="corvane fault quarantine")", ""},
      {"kubernetes", R"({"scheduler": "kubernetes"})", "", "gpu-07", "./train.sh",
       "kubectl taint nodes gpu-07 corvane/fault=true:NoSchedule", "kubectl rollout restart job/job-42"},
      {"skypilot, cluster and task", sky, R"(, "skypilot": {"cluster_name": "c1", "task_yaml": "my task.yaml"})",
       "gpu-07", "./train.sh", ssh_drain, "sky exec c1 'my task.yaml'"},
      {"skypilot, task only", sky, R"(, "skypilot": {"task_yaml": "task.yaml"})", "gpu-07", "./train.sh", ssh_drain,
       "sky launch --retry-until-up -y task.yaml"},
      {"skypilot, cluster only", sky, R"(, "skypilot": {"cluster_name": "c1"})", "gpu-07", "./train.sh", ssh_drain,
       "sky exec c1 -- 'corvane launch ./train.sh'"},
      {"skypilot, cluster only, quote in command", sky, R"(, "skypilot": {"cluster_name": "c1"})", "gpu-07",
       "python train.py --name 'a b'", ssh_drain,
       R"(sky exec c1 -- 'corvane launch python train.py --name '"'"'a b'"'"'')"},
      {"skypilot, cluster only, no command", sky, R"(, "skypilot": {"cluster_name": "c1"})", "gpu-07", "", ssh_drain,
       ""},
      {"skypilot, neither", sky, "", "gpu-07", "./train.sh --x", ssh_drain, "./train.sh --x"},
      {"skypilot, empty login user", sky, R"(, "remote": {"ssh_user": ""})", "gpu-07", "t", ssh_drain, "t"},
      {"skypilot, login user and odd node", sky, R"(, "remote": {"ssh_user": "ops"})", "node 7", "t",
       "ssh ops@'node 7' 'echo corvane-drain > /tmp/corvane-drained'", "t"},
      {"scheduler case matters", R"({"scheduler": "Slurm"})", "", "gpu-07", "./train.sh && echo done",
       self + " local-drain gpu-07", "./train.sh && echo done"},
      {"generic", R"({"scheduler": "none"})", "", "node 7", "./train.sh", self + " local-drain 'node 7'", "./train.sh"},
      {"generic, no command", R"({"scheduler": "none"})", "", "gpu-07", "", self + " local-drain gpu-07", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RecoveryPlan plan = plan_for(config(c.cluster, c.extra), c.node, c.command);
    EXPECT_EQ(plan.drain_command, c.drain);
    EXPECT_EQ(plan.restart_command, c.restart);
  }
}

// The local drain hands on the registry and configuration of the recovery, as absolute paths.
TEST(RecoveryPlanCommands, LocalDrainRunsThisProgramWithTheSameRegistryAndConfig) {
  const Json cfg = config(R"({"scheduler": "none"})");
  const RecoveryPlan plan = build_recovery_plan(
      cfg, "job-42", "gpu-07", "./train.sh", "/ckpt",
      {.program = "/opt/corvane/bin/corvane", .registry_path = "/var/lib/r 2.db", .config_path = "/etc/c.yaml"});
  EXPECT_EQ(plan.drain_command,
            "/opt/corvane/bin/corvane --registry '/var/lib/r 2.db' --config /etc/c.yaml local-drain gpu-07");
  const RecoveryPlan relative =
      build_recovery_plan(cfg, "job-42", "gpu-07", "", "/ckpt", {.program = "/p/corvane", .registry_path = "r2.db"});
  EXPECT_EQ(relative.drain_command,
            "/p/corvane --registry " +
                corvane::common::shell_quote((std::filesystem::current_path() / "r2.db").string()) +
                " local-drain gpu-07");
  EXPECT_THROW(build_recovery_plan(cfg, "job-42", "", "./train.sh", "/ckpt"), std::invalid_argument);
}

// A Slurm job submitted with `corvane slurm submit` has its batch script recorded in the home,
// whatever the checkpoint directory (older records: in the checkpoint directory): that script is
// what the restart resubmits.
TEST(RecoveryPlanCommands, SlurmResubmitsTheRecordedBatchScript) {
  corvane::testing_support::TempDir dir;
  corvane::testing_support::ScopedEnv env;
  env.set("HOME", (dir.path() / "home").string());
  const auto script = dir.write("ckpt/scripts/job-4711.sbatch", "#!/bin/bash\n#SBATCH --job-name=t\nsrun ./train.sh\n");
  const Json cfg = config(R"({"scheduler": "slurm"})");
  RecoveryPlan plan = build_recovery_plan(cfg, "4711", "gpu-07", "ignored", dir.path() / "ckpt");
  EXPECT_EQ(plan.restart_command, "sbatch --exclude=gpu-07 " + corvane::common::shell_quote(script.string()));
  corvane::slurm::record_job_script("4711", script);
  plan = build_recovery_plan(cfg, "4711", "gpu-07", "ignored", "/no/such/checkpoints");
  EXPECT_EQ(
      plan.restart_command,
      "sbatch --exclude=gpu-07 " + corvane::common::shell_quote(corvane::slurm::recorded_job_script("4711").string()));
  std::filesystem::remove(corvane::slurm::recorded_job_script("4711"));
  // A directory in its place is no recorded script.
  std::filesystem::remove(script);
  std::filesystem::create_directories(script);
  EXPECT_EQ(build_recovery_plan(cfg, "4711", "gpu-07", "", dir.path() / "ckpt").restart_command, "");
}

TEST(RecoveryPlanCommands, TheOrchestratorRestartHandsTheCommandOverAsOneArgument) {
  const std::string command = R"(python train.py --name 'a b' "$HOME" ; echo `x`)";
  const RecoveryPlan plan =
      plan_for(config(R"({"scheduler": "none", "provider": "skypilot"})", R"(, "skypilot": {"cluster_name": "c1"})"),
               "gpu-07", command);
  // The shell reads everything after "--" back as exactly one word: "corvane launch " + command.
  const std::string words = plan.restart_command.substr(std::string("sky exec c1 -- ").size());
  const auto r = corvane::testing_support::run_bash("set -- " + words + "; printf '%s|%s' \"$#\" \"$1\"");
  EXPECT_EQ(r.out, "1|corvane launch " + command);
}

TEST(RecoveryPlanReplacement, NeverPicksTheFaultyNodeAndLogsTheChoice) {
  const std::string topology =
      R"(, "topology": {"racks": {"r4": {"nodes": ["gpu-0*", "gpu-12"], "switch": "s2"}, "r5": {"nodes": ["gpu-13"], "switch": "s2"}}})";
  RecoveryPlan plan = plan_for(
      config(R"({"scheduler": "slurm"})", topology, R"(, "standby_pool": ["gpu-07", "gpu-13", "gpu-12", "gpu-07"])"));
  EXPECT_EQ(plan.replacement_node, "gpu-12");
  EXPECT_EQ(plan.replacement_score, 7);
  EXPECT_THAT(
      plan.action_log,
      ElementsAre(
          "topology-aware replacement candidate: gpu-12 scope=isolated_node score=7 (same rack r4; same switch s2)"));

  plan = plan_for(
      config(R"({"scheduler": "slurm"})", topology, R"(, "standby_pool": ["gpu-12"], "failure_scope": "Rack")"));
  EXPECT_THAT(plan.action_log, ElementsAre("topology-aware replacement candidate: gpu-12 scope=Rack score=-9 "
                                           "(avoid same rack r4; same switch s2)"));
  for (const std::string scope : {R"("")", "false", "null"}) {
    plan = plan_for(
        config(R"({"scheduler": "slurm"})", topology, R"(, "standby_pool": ["gpu-13"], "failure_scope": )" + scope));
    EXPECT_THAT(plan.action_log.at(0), HasSubstr(" scope=isolated_node score=3 (same switch s2)")) << scope;
  }

  for (const std::string pool : {R"([])", R"(["gpu-07", "gpu-07"])"}) {
    plan = plan_for(config(R"({"scheduler": "slurm"})", topology, R"(, "standby_pool": )" + pool));
    EXPECT_EQ(plan.replacement_node, std::nullopt) << pool;
    EXPECT_THAT(plan.action_log, IsEmpty());
  }
  EXPECT_EQ(plan_for(config(R"({"scheduler": "slurm"})")).replacement_node, std::nullopt);
  EXPECT_THROW(plan_for(config(R"({"scheduler": "slurm"})", "", R"(, "standby_pool": ["gpu-1", 2])")),
               corvane::environment::ConfigError);
}

TEST(RecoveryPlanFields, ReadTheConfigurationWithoutChangingIt) {
  const Json cfg = config(R"({"scheduler": "slurm"})", "", R"(, "standby_pool": ["gpu-07", "gpu-08"])");
  const Json before = cfg;  // NOLINT(performance-unnecessary-copy-initialization): the state before the call
  const RecoveryPlan plan = build_recovery_plan(cfg, "job-42", "gpu-07", "./train.sh", "/ckpt/");
  EXPECT_EQ(cfg, before);
  EXPECT_EQ(plan, build_recovery_plan(cfg, "job-42", "gpu-07", "./train.sh", "/ckpt/"));
  EXPECT_EQ(plan.job_id, "job-42");
  EXPECT_EQ(plan.node_id, "gpu-07");
  EXPECT_EQ(plan.mode, "auto");
  EXPECT_EQ(plan.scheduler, "slurm");
  EXPECT_EQ(plan.checkpoint_path, "/ckpt/job-42-latest.json");
  EXPECT_EQ(build_recovery_plan(cfg, "job-42", "gpu-07", "", "ckpt/./runs//a/").checkpoint_path,
            "ckpt/runs/a/job-42-latest.json");

  const std::vector<std::pair<std::string, int64_t>> steps = {{"3", 3}, {"\"3\"", 3}, {"2.9", 2}, {"\" 12 \"", 12}};
  for (const auto& [text, expected] : steps) {
    const Json c = parse_json(
        R"({"cluster": {"scheduler": "slurm"}, "recovery": {"mode": "confirm", "post_recovery_verify_steps": )" + text +
        "}}");
    EXPECT_EQ(plan_for(c).verification_steps, expected) << text;
  }
  for (const std::string bad : {R"("three")", "null", "[]", R"("2.5")"}) {
    const Json c = parse_json(
        R"({"cluster": {"scheduler": "slurm"}, "recovery": {"mode": "auto", "post_recovery_verify_steps": )" + bad +
        "}}");
    EXPECT_THROW(plan_for(c), corvane::environment::ConfigError) << bad;
  }
}

TEST(RecoveryPlanFields, NameTheMissingRequiredKey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"recovery": {"mode": "auto", "post_recovery_verify_steps": 1}})", "cluster"},
      {R"({"cluster": {"scheduler": "slurm"}})", "recovery"},
      {R"({"cluster": {}, "recovery": {"mode": "auto", "post_recovery_verify_steps": 1}})", "cluster.scheduler"},
      {R"({"cluster": {"scheduler": "slurm"}, "recovery": {"post_recovery_verify_steps": 1}})", "recovery.mode"},
      {R"({"cluster": {"scheduler": "slurm"}, "recovery": {"mode": "auto"}})", "recovery.post_recovery_verify_steps"},
  };
  for (const auto& [text, key] : cases) {
    try {
      plan_for(parse_json(text));
      ADD_FAILURE() << "no error for " << text;
    } catch (const corvane::environment::ConfigError& e) {
      EXPECT_EQ(e.key_path(), key) << e.what();
    }
  }
}

TEST(RecoveryPlanFields, RefuseValuesThatWouldChangeAPathOrACommand) {
  const Json slurm = config(R"({"scheduler": "slurm"})");
  for (const std::string& job : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                                 std::string("../../etc/cron.d/x"), std::string("a\0b", 3), std::string("-rf")}) {
    EXPECT_THROW(build_recovery_plan(slurm, job, "gpu-07", "t", "/ckpt"), std::invalid_argument) << job;
  }
  EXPECT_THROW(build_recovery_plan(slurm, "job-1", "-oProxyCommand=x", "t", "/ckpt"), std::invalid_argument);
  const std::string sky = R"({"scheduler": "none", "provider": "skypilot"})";
  EXPECT_THROW(plan_for(config(sky, R"(, "remote": {"ssh_user": "-oProxyCommand=touch /tmp/x"})")),
               std::invalid_argument);
  EXPECT_THROW(plan_for(config(sky, R"(, "skypilot": {"cluster_name": "-c1"})")), std::invalid_argument);
  EXPECT_THROW(plan_for(config(sky, R"(, "skypilot": {"task_yaml": "--env=X"})")), std::invalid_argument);
  // A job id is only a file name and a quoted word: blanks and quotes are fine.
  EXPECT_EQ(
      build_recovery_plan(config(R"({"scheduler": "kubernetes"})"), "job 'x'", "gpu-07", "t", "/ckpt").restart_command,
      R"(kubectl rollout restart job/'job '"'"'x'"'"'')");
}

}  // namespace

}  // namespace plan_test
