// `corvane detect`: the cluster detection summary, shown and as JSON.
#include "environment/cli/commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "cli/frontend.hpp"
#include "common/json.hpp"
#include "support/env.hpp"
#include "support/fake_tools.hpp"
#include "support/frontend_run.hpp"

namespace corvane::environment::commands_test {
namespace {

// GoogleTest builds a new fixture and calls SetUp before each test, so no test sees tools or
// variables left by another.
struct DetectCommand : testing::Test {
  testing_support::FakeTools tools;
  testing_support::ScopedEnv env;
  void SetUp() override {
    // Values inherited from the machine running the tests, such as those of a Slurm job, could
    // otherwise change the detected scheduler or nodes.
    for (const char* name : {"SLURM_JOB_ID", "SLURM_JOB_NODELIST", "SLURM_NODELIST", "KUBERNETES_SERVICE_HOST",
                             "SKYPILOT_NUM_NODES", "SKYPILOT_NODE_RANK"}) {
      env.unset(name);
    }
    env.set("SKYPILOT_NODE_IPS", "10.0.0.1 10.0.0.2");
    // Two GPUs of different models, one of them with an escape sequence in its name.
    tools.add_canned("nvidia-smi", {.out = "0, NVIDIA H100 80GB HBM3\x1b[2J, 35, 550.54.15, 00000000:18:00.0, GPU-a\n"
                                           "1, NVIDIA A100-SXM4-80GB, 33, 550.54.15, 00000000:2A:00.0, GPU-b\n"});
    // The failing exit code matters: both tests still expect DCGM to be reported, so being
    // installed is enough.
    tools.add_canned("dcgmi", {.out = "", .exit_code = 1});  // installed, its host engine stopped
  }
  testing_support::CliOutcome run(std::vector<std::string> args) {
    // Held in a local so that the activation lasts until the front end has finished.
    auto active = tools.activate();
    cli::FrontEnd fe;
    add_commands(fe);
    return testing_support::run_frontend(fe, std::move(args));
  }
};

TEST_F(DetectCommand, ShowsTheSummary) {
  const auto o = run({"detect", "--cluster-name", "lab"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_NE(o.out.find("Cluster:    lab\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Nodes:      10.0.0.1, 10.0.0.2\n"), std::string::npos) << o.out;
  // The first GPU's name, its control characters made harmless.
  EXPECT_NE(o.out.find("GPUs:       2 x NVIDIA H100 80GB HBM3?[2J\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("DCGM:       dcgmi installed\n"), std::string::npos) << o.out;
  // Searches the whole output, so an escape byte leaking into another line fails too.
  EXPECT_EQ(o.out.find('\x1b'), std::string::npos);
  // Only the labels are compared, because their values depend on the machine.
  for (const char* label : {"Scheduler:  ", "Provider:   ", "Host:       ", "Platform:   ", "Python:     "}) {
    EXPECT_NE(o.out.find(label), std::string::npos) << label;
  }
}

TEST_F(DetectCommand, JsonInFieldOrder) {
  const auto o = run({"detect", "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  const common::Json d = common::parse_json(o.out);
  std::vector<std::string> keys;
  // The expected order is not alphabetical, so this relies on the parsed object keeping the order
  // of the text.
  for (const auto& [key, value] : d.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"cluster_name", "scheduler", "nodes", "hostname", "gpu_count", "gpu_type",
                                            "dcgm_available", "provider", "metadata"}));
  // Without --cluster-name the name comes from the host: node7 would give node7-cluster.
  EXPECT_EQ(d["cluster_name"], d["hostname"].get<std::string>() + "-cluster");
  EXPECT_EQ(d["nodes"], (common::Json{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(d["gpu_count"], 2);
  EXPECT_EQ(d["dcgm_available"], true);
  // The time differs on each run, so only its type can be checked.
  EXPECT_TRUE(d["metadata"]["timestamp"].is_number());
}

}  // namespace
}  // namespace corvane::environment::commands_test
