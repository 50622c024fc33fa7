// `corvane recover`, run as the built program: the plan, a simulated execution, and a live
// one whose drain and restart are fakes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "support/fake_tools.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"
#include "support/paths.hpp"

namespace {

using corvane::common::Json;
using corvane::testing_support::FakeTools;
using corvane::testing_support::RunResult;
using corvane::testing_support::TempDir;
using testing::ElementsAre;
using testing::HasSubstr;

const std::string kProgram = ::corvane::testing_support::corvane_program();

class RecoverCommand : public testing::Test {
 protected:
  RunResult run(const std::string& config_yaml, std::vector<std::string> args) {
    dir_.write("config.yaml", config_yaml);
    std::vector<std::string> argv{kProgram, "--config", (dir_.path() / "config.yaml").string(), "--registry",
                                  (dir_.path() / "trust.db").string(), "recover"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = tools_.env_overrides();
    env["PATH"] = tools_.bin().string() + ":/usr/bin:/bin";
    return corvane::testing_support::run_capture(argv, {.env = env, .timeout = std::chrono::seconds(30)});
  }
  TempDir dir_;
  FakeTools tools_;
};

const std::string kConfig =
    "cluster:\n  scheduler: none\n"
    "recovery:\n  mode: confirm\n  post_recovery_verify_steps: 2\n  standby_pool: [gpu-07, gpu-12]\n"
    "topology:\n  racks:\n    r4:\n      nodes: [gpu-07, gpu-12]\n      switch: s2\n";

TEST_F(RecoverCommand, ShowsThePlanWithoutRunningAnything) {
  tools_.add_recorder("corvane");
  RunResult r = run(kConfig, {"gpu-07", "--job", "job-42", "--command", "./train.sh", "--checkpoint-dir", "/ckpt/"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "Recovery plan for job job-42 on node gpu-07\n"
            "  mode:         confirm\n"
            "  scheduler:    none\n"
            "  replacement:  gpu-12 (score 7: same rack r4; same switch s2)\n"
            "  checkpoint:   /ckpt/job-42-latest.json\n"
            "  drain:        corvane local-drain gpu-07\n"
            "  restart:      ./train.sh\n"
            "  verification: 2 steps\n");
  r = run(kConfig, {"gpu-07", "--job", "job-42", "--json"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const Json plan = corvane::common::parse_json(r.out);
  EXPECT_EQ(plan.at("checkpoint_path"), "/tmp/job-42-latest.json");
  EXPECT_EQ(plan.at("replacement_reasons"), Json::array({"same rack r4", "same switch s2"}));
  EXPECT_TRUE(tools_.calls("corvane").empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "trust.db"));

  r = run(kConfig, {"gpu-07", "--job", "../x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("Error: invalid job id"));
  r = run("cluster:\n  scheduler: none\n", {"gpu-07", "--job", "j"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_THAT(r.err, HasSubstr("recovery"));
}

TEST_F(RecoverCommand, ExecutesSimulatedOrLiveAndFailsOnAFailedCommand) {
  tools_.add_recorder("corvane", {.out = "drained\n"});
  const std::string ckpt = (dir_.path() / "ckpt").string();
  RunResult r = run(kConfig, {"gpu-07", "--job", "job-42", "--command", "./train.sh", "--checkpoint-dir", ckpt, "--execute"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The downtime is the measured time plus 3.2 s; a loaded machine may add a few hundredths.
  EXPECT_THAT(r.out, HasSubstr("  recovery executed in simulated mode\nRecovered job-42 by isolating gpu-07 (downtime 3."));
  EXPECT_TRUE(tools_.calls("corvane").empty());

  std::string live = kConfig;
  live.replace(live.find("  mode: confirm\n"), 0, "  live_execute: true\n");
  r = run(live, {"gpu-07", "--job", "job-42", "--command", "echo restarted", "--checkpoint-dir", ckpt, "--execute"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(tools_.calls("corvane").size(), 1u) << r.out << r.err;
  EXPECT_THAT(tools_.calls("corvane")[0].args, ElementsAre("local-drain", "gpu-07"));
  EXPECT_THAT(r.out, HasSubstr("  drain exit=0\n  drain stdout: drained\n  restart exit=0\n  restart stdout: restarted\n"));

  r = run(live, {"gpu-07", "--job", "job-42", "--command", "exit 4", "--checkpoint-dir", ckpt, "--execute", "--json"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: Recovery of job-42 on gpu-07 failed (drain exit=0, restart exit=4)\n");
  const Json out = corvane::common::parse_json(r.out);
  EXPECT_EQ(out.at("status"), "failed");
}

}  // namespace
