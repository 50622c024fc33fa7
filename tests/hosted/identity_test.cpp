#include <gtest/gtest.h>

#include <chrono>

#include "hosted/identity.hpp"
#include "support/env.hpp"
#include "support/fake_tools.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace identity_test {

namespace hosted = corvane::hosted;
using corvane::testing_support::FakeTools;
using corvane::testing_support::ScopedEnv;

namespace {

// Answers host_name() with a fixed text for the life of the object.
struct FixedHostName {
  // The lambda holds its own copy of the name, because the source outlives the constructor's
  // argument.
  explicit FixedHostName(const std::string& name) {
    hosted::set_host_name_source_for_testing([name] { return name; });
  }
  // An empty function takes the fixed source away again; the host name test relies on this when it
  // calls host_name() after its loop.
  ~FixedHostName() { hosted::set_host_name_source_for_testing({}); }
};

}  // namespace

TEST(HostedIdentity, SourceFromTheLauncherEnvironment) {
  struct Case {
    std::optional<std::string> slurm, sky_cluster, sky_task;
    std::string expected;
  } cases[] = {
      {"123", std::nullopt, "t-1", "slurm"},
      {"", "sky", std::nullopt, "skypilot"},
      {std::nullopt, std::nullopt, "t-1", "skypilot"},
      {" ", std::nullopt, std::nullopt, "slurm"},  // blanks are a value
      {std::nullopt, "", "", "ssh"},
      {std::nullopt, std::nullopt, std::nullopt, "ssh"},
  };
  // A variable without a value is unset explicitly, since the tests may themselves run inside a
  // job that sets it. An empty value counts as absent: with SLURM_JOB_ID "" and cluster "sky" the
  // answer is "skypilot".
  for (const auto& c : cases) {
    ScopedEnv env;
    auto put = [&](const char* name, const std::optional<std::string>& v) {
      if (v) {
        env.set(name, *v);
      } else {
        env.unset(name);
      }
    };
    put("SLURM_JOB_ID", c.slurm);
    put("SKYPILOT_CLUSTER_NAME", c.sky_cluster);
    put("SKYPILOT_TASK_ID", c.sky_task);
    EXPECT_EQ(hosted::detect_source(), c.expected);
  }
}

// The node id is a non-blank CORVANE_NODE_ID with its outer blanks removed, else the host name up
// to the first dot, and is cut to 253 characters. The name keeps the whole host name, even at 300
// characters, and becomes "cluster" only when that is empty.
TEST(HostedIdentity, NameAndNodeIdFromTheHostName) {
  struct Case {
    std::string host;
    std::optional<std::string> node_env;
    std::string name, node_id;
  } cases[] = {
      {"gpu-01.rack3.example", std::nullopt, "gpu-01.rack3.example", "gpu-01"},
      {"gpu-01", std::nullopt, "gpu-01", "gpu-01"},
      {".hidden", std::nullopt, ".hidden", ""},
      {"", std::nullopt, "cluster", ""},
      {"gpu-01.x", "   ", "gpu-01.x", "gpu-01"},
      {"gpu-01.x", "  pod-7 ", "gpu-01.x", "pod-7"},
      {"gpu-01.x", std::string(300, 'n'), "gpu-01.x", std::string(253, 'n')},
      {std::string(300, 'h'), std::nullopt, std::string(300, 'h'), std::string(253, 'h')},
  };
  for (const auto& c : cases) {
    FixedHostName host(c.host);
    ScopedEnv env;
    if (c.node_env) {
      env.set("CORVANE_NODE_ID", *c.node_env);
    } else {
      env.unset("CORVANE_NODE_ID");
    }
    EXPECT_EQ(hosted::detect_name(), c.name) << c.host;
    EXPECT_EQ(hosted::detect_node_id(), c.node_id) << c.host;
  }
  EXPECT_FALSE(hosted::host_name().empty());  // the real one, once the seam is gone
}

// The count is the number of non-blank lines: two names and an empty line give 2. A non-zero exit
// gives 0 even after a name was printed, so the first script's exit 3 also pins the exact query
// arguments.
TEST(HostedIdentity, GpuCountFromNvidiaSmi) {
  struct Case {
    std::optional<std::string> script;  // nullopt: no nvidia-smi at all
    std::int64_t expected;
  } cases[] = {
      {"[ \"$*\" = '--query-gpu=name --format=csv,noheader' ] || exit 3\n"
       "printf 'NVIDIA H100 80GB HBM3\\nNVIDIA H100 80GB HBM3\\n\\n'",
       2},
      {"printf '\\n   \\n\\n'", 0},
      {std::nullopt, 0},
      {"echo 'NVIDIA A100'; echo 'driver gone' >&2; exit 9", 0},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    if (c.script) tools.add("nvidia-smi", *c.script);
    ScopedEnv env = tools.activate();
    env.set("PATH", tools.bin().string() + ":/usr/bin:/bin");
    EXPECT_EQ(hosted::detect_gpu_count(), c.expected) << c.script.value_or("(missing)");
  }
}

TEST(HostedIdentity, GpuCountGivesUpAfterFiveSecondsAndStopsTheTool) {
  FakeTools tools;
  // The background child writes its process id here, so the test can look for it after the tool
  // has been stopped.
  const auto marker = tools.root() / "child-pid";
  // The tool leaves a child of its own behind; the whole group must go.
  tools.add("nvidia-smi", "sleep 30 & echo $! > '" + marker.string() + "'; sleep 6; echo 'NVIDIA H100'");
  ScopedEnv env = tools.activate();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(hosted::detect_gpu_count(), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  // The script would print a GPU after 6 seconds, so staying below 5.9 shows that the call did not
  // wait for it to finish.
  EXPECT_LT(took, std::chrono::milliseconds(5900));
  const int child = std::stoi(corvane::testing_support::read_file(marker));
  // The child would sleep for 30 seconds, so its end within this wait cannot be its own doing.
  EXPECT_TRUE(corvane::testing_support::wait_until([&] { return !corvane::testing_support::process_alive(child); },
                                                   std::chrono::seconds(3)));
}

TEST(HostedIdentity, GpuCountToolThatCannotStartIsAnError) {
  FakeTools tools;
  corvane::testing_support::write_file(tools.bin() / "nvidia-smi", "#!/bin/sh\necho x\n", false);
  ScopedEnv env = tools.activate();
  // With only this directory on PATH, the search cannot go on to another nvidia-smi. A missing
  // tool counts as 0, but one that is found and cannot be started must throw.
  env.set("PATH", tools.bin().string());
  EXPECT_THROW(hosted::detect_gpu_count(), std::runtime_error);
}

}  // namespace identity_test
