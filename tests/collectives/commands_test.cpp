#include "collectives/cli/commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "cli/frontend.hpp"
#include "collectives/records.hpp"
#include "collectives/thresholds.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "fake_bench.hpp"
#include "support/fake_tools.hpp"
#include "support/frontend_run.hpp"

namespace corvane::collectives::commands_test {
namespace {

using test::fake_bench_script;
using test::FakeBench;

using Outcome = testing_support::CliOutcome;

// Tools and variables stay in the fixture between runs, so a test with several runs builds on what
// it set up earlier.
struct NcclCommand : testing::Test {
  testing_support::FakeTools tools;
  testing_support::ScopedEnv env;
  void SetUp() override {
    // The tests may themselves run inside a Slurm or SkyPilot job, whose variables would change
    // the node count, the GPU count or the launcher. Threshold overrides would likewise shift the
    // verdicts.
    env.unset(kThresholdOverridesVariable)
        .unset("SLURM_JOB_ID")
        .unset("SKYPILOT_NUM_NODES")
        .unset("SKYPILOT_NODE_IPS")
        .unset("SKYPILOT_NUM_GPUS_PER_NODE");
  }
  // Benchmark programs found on PATH (nothing under the usual build directories here).
  void add_benchmarks(const FakeBench& f = {}) {
    // The names come from the command's own list, and all the programs share one script, so one
    // peak applies to each collective.
    for (const auto& name : kCollectives) tools.add(name, fake_bench_script(f));
  }
  Outcome run(std::vector<std::string> args) {
    // Held in a local for the whole run, and taken anew each time so that tools added since the
    // last run are seen.
    auto active = tools.activate();
    cli::FrontEnd fe;
    add_commands(fe);
    return testing_support::run_frontend(fe, std::move(args));
  }
};

TEST_F(NcclCommand, IntraNodeJsonReport) {
  add_benchmarks({.peak_busbw = 360.0});
  const Outcome o = run({"nccl", "--gpus", "8", "--gpu-type", "H100_SXM", "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  const common::Json report = common::parse_json(o.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  // The expected order is not alphabetical: the report must keep its keys in the order written, so
  // a JSON type that sorts keys would fail here.
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "gpu_type", "scope", "num_nodes", "gpus_per_node",
                                            "interconnect", "results", "status", "threshold"}));
  // 360 * 32/36 = 320 sits exactly on the pass limit of 320, so this also pins that the limit
  // itself passes.
  EXPECT_EQ(report["status"], "pass");
  EXPECT_EQ(report["gpus_per_node"], 8);
  EXPECT_EQ(report["results"].size(), 16u);
  // Progress goes to standard error, one line per program.
  EXPECT_TRUE(common::contains(o.err, "[1/4] ")) << o.err;
  EXPECT_TRUE(common::contains(o.err, "[4/4] ")) << o.err;
}

TEST_F(NcclCommand, TextReportAndExitStatus) {
  add_benchmarks({.peak_busbw = 200.0});
  const Outcome fail = run({"nccl", "--gpus", "8", "--gpu-type", "H100_SXM"});
  EXPECT_EQ(fail.code, 1);
  EXPECT_TRUE(common::contains(fail.out, "Status: FAIL")) << fail.out;
  EXPECT_TRUE(common::contains(fail.out,
                               "Headline all-reduce bus bandwidth: 177.78 GB/s (pass >= 320.00 GB/s, "
                               "warn >= 250.00 GB/s)"))
      << fail.out;
  // The last column is the algorithm bandwidth. For an all-reduce over 8 ranks it is the bus
  // bandwidth times 8 / (2 * 7): 177.78 * 8 / 14 = 101.59.
  EXPECT_TRUE(common::contains(fail.out, "33554432    177.78      101.59")) << fail.out;

  // Without figures for the type the verdict is unknown, which is no failure.
  const Outcome unknown = run({"nccl", "--gpus", "8"});
  EXPECT_EQ(unknown.code, 0) << unknown.err;
  EXPECT_TRUE(common::contains(unknown.out, "Status: UNKNOWN")) << unknown.out;
}

TEST_F(NcclCommand, GpuTypeFromThisHostsGpus) {
  add_benchmarks({.peak_busbw = 360.0});
  // nvidia-smi's inventory query (csv, no header, no units) as a current driver answers it.
  auto smi = [&](const std::string& name) {
    // Any other query exits 6, so the command must ask for index and name first. Two GPUs suffice,
    // as the runs below pass --gpus 8 themselves.
    tools.add("nvidia-smi", "[[ \"$*\" == *--query-gpu=index,name* ]] || exit 6\nfor i in 0 1; do echo \"$i, " + name +
                                ", 34, 550.54.15, 00000000:1${i}:00.0, GPU-5a1c${i}\"; done\n");
  };
  struct Case {
    std::string gpu_name;
    std::string token;
    std::string status;
  };
  const Case cases[] = {
      {"NVIDIA H100 80GB HBM3", "H100_SXM", "pass"},
      {"NVIDIA A100-SXM4-80GB", "A100_SXM", "pass"},
      {"NVIDIA GH200 480GB", "GH200", "warn"},  // 320 GB/s against 380/290
      // A GPU without figures: no token, verdict unknown as before.
      {"NVIDIA GeForce RTX 4090", "", "unknown"},
  };
  for (const Case& c : cases) {
    smi(c.gpu_name);
    const Outcome o = run({"nccl", "--gpus", "8", "--json"});
    // Pass, warn and unknown all exit 0; in this table only an expected "fail" would call for 1.
    ASSERT_EQ(o.code, c.status == "fail" ? 1 : 0) << c.gpu_name << ": " << o.err;
    const common::Json report = common::parse_json(o.out);
    EXPECT_EQ(report["gpu_type"], c.token) << c.gpu_name;
    EXPECT_EQ(report["status"], c.status) << c.gpu_name;
    // The GPU name the type was taken from is told on standard error, which leaves standard output
    // parseable as JSON.
    EXPECT_TRUE(common::contains(o.err, "from " + c.gpu_name)) << o.err;
  }
  // --gpu-type wins over what the host has.
  smi("NVIDIA H100 80GB HBM3");
  const Outcome given = run({"nccl", "--gpus", "8", "--gpu-type", "B200", "--json"});
  EXPECT_EQ(common::parse_json(given.out)["gpu_type"], "B200");
  // The same 320 GB/s passes as H100_SXM, so exit 1 shows that the B200 limits were applied and
  // not just its name printed.
  EXPECT_EQ(given.code, 1);
}

TEST_F(NcclCommand, MissingProgramsAndBadOptions) {
  // No benchmarks were added. This is reported as a failure in the report on standard output,
  // unlike the option errors below, which go to standard error.
  const Outcome missing = run({"nccl", "--gpus", "4", "--gpu-type", "H100_SXM"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(common::contains(missing.out,
                               "Failures: nccl-tests binaries not found: all_reduce_perf, all_gather_perf, "
                               "reduce_scatter_perf, broadcast_perf"))
      << missing.out;

  struct Case {
    std::vector<std::string> args;
    int code;
    const char* message;
  };
  // A value that is not a number exits 2; values that can be read but not accepted exit 1. A host
  // starting with a dash is refused, since a remote shell client could take it for an option.
  const Case cases[] = {
      {{"nccl", "--nodes", "gpu-a7", "--gpus", "8"}, 1, "Error: --nodes needs two or more nodes"},
      {{"nccl", "--gpus", "0"}, 1, "Error: --gpus must be at least 1"},
      {{"nccl", "--gpus", "many"}, 2, "Error: "},
      {{"nccl", "--nodes", "gpu-a7,-oProxyCommand=sh", "--gpus", "8"}, 1, "Error: host entry -oProxyCommand=sh"},
      {{"nccl", "--nodes", "gpu-a7,", "--gpus", "8"}, 1, "Error: --nodes holds an empty host name"},
      // No GPU tool on this host and no --gpus.
      {{"nccl"}, 1, "Error: no GPUs found on this host; give --gpus N"},
  };
  for (const auto& c : cases) {
    const Outcome o = run(c.args);
    EXPECT_EQ(o.code, c.code) << common::join(c.args, " ");
    // `rfind` from position 0 matches only a prefix, so the message must open standard error while
    // its ending stays free.
    EXPECT_EQ(o.err.rfind(c.message, 0), 0u) << common::join(c.args, " ") << ": " << o.err;
  }
}

TEST_F(NcclCommand, MultiNodeThroughSrunInsideASlurmJob) {
  add_benchmarks({.peak_busbw = 180.0});
  // srun stand-in: drops its own options and runs the program as the only task.
  tools.add("srun", "while [[ $1 == --* ]]; do shift; done\nexport SLURM_PROCID=0 SLURM_NTASKS=1\nexec \"$@\"\n");
  env.set("SLURM_JOB_ID", "4242");
  // Comma lists and repeated --nodes add up: two nodes and one more make three.
  const Outcome o =
      run({"nccl", "--nodes", "gpu-a7,gpu-a8", "--nodes", "gpu-a9", "--gpus", "8", "--gpu-type", "H100_SXM", "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  const common::Json report = common::parse_json(o.out);
  EXPECT_EQ(report["scope"], "multi");
  EXPECT_EQ(report["num_nodes"], 3);
  // Several words after one --nodes are nodes as well.
  const Outcome words = run({"nccl", "--nodes", "gpu-a7", "gpu-a8", "gpu-a9", "--gpus", "8", "--json"});
  ASSERT_EQ(words.code, 0) << words.err;
  EXPECT_EQ(common::parse_json(words.out)["num_nodes"], 3);
  EXPECT_EQ(report["status"], "pass");  // 180 * 32/36 = 160 against 150/80
  // Across nodes the same GPU type has its own limits: 150 to pass here, 320 within one node.
  EXPECT_EQ(report["threshold"]["pass_min_gbps"], 150.0);
  // 3 nodes * 8 GPUs = 24 tasks, one for each GPU.
  EXPECT_TRUE(common::contains(o.err, "srun --mpi=pmix --ntasks=24 --ntasks-per-node=8 ")) << o.err;

  // Under SkyPilot the nodes and GPUs per node come from its variables when not given.
  env.set("SKYPILOT_NODE_IPS", "10.0.0.1\n10.0.0.2\n").set("SKYPILOT_NUM_GPUS_PER_NODE", "4");
  const Outcome sky = run({"nccl", "--json"});
  ASSERT_EQ(sky.code, 0) << sky.err;
  // SKYPILOT_NUM_NODES is unset, so the count comes from the address list, whose closing newline
  // adds no empty node.
  EXPECT_EQ(common::parse_json(sky.out)["num_nodes"], 2);
  EXPECT_EQ(common::parse_json(sky.out)["gpus_per_node"], 4);
}

}  // namespace
}  // namespace corvane::collectives::commands_test

namespace corvane::collectives::commands_test {
namespace {

// An all_reduce that printed its first rows and then nccl-tests' failure line (exit 1): an error
// verdict, exit 1, with that line as the reason.
TEST_F(NcclCommand, CrashedCollectiveIsAnError) {
  // The healthy programs go in first, then the all-reduce one is replaced; the other order would
  // undo the crash.
  add_benchmarks({.peak_busbw = 360.0});
  tools.add("all_reduce_perf",
            "printf '%s\\n' '#       size         count      type   redop    root     time   algbw   busbw #wrong' "
            "'           8             2     float     sum      -1     6.12    0.00    0.00       0' "
            "'          16             4     float     sum      -1     6.03    0.00    0.00       0' "
            "\"spark-1a: Test NCCL failure common.cu:1279 'unhandled cuda error (run with NCCL_DEBUG=INFO for "
            "details) / '\" ' .. spark-1a pid 4242: Test failure common.cu:1180'\nexit 1");
  const Outcome o = run({"nccl", "--gpus", "1", "--gpu-type", "H100_SXM", "--json"});
  EXPECT_EQ(o.code, 1) << o.err;
  const common::Json report = common::parse_json(o.out);
  // The rows printed before the crash show 0.00 GB/s, yet the verdict must be "error" and not a
  // bandwidth "fail".
  EXPECT_EQ(report["status"], "error");
  // Only the first failure line is quoted, after the program's name and exit status; the " .. "
  // line that follows it is left out.
  EXPECT_EQ(report["error"],
            "all_reduce_perf exited 1: spark-1a: Test NCCL failure common.cu:1279 'unhandled cuda error (run with "
            "NCCL_DEBUG=INFO for details) / '");
}

}  // namespace
}  // namespace corvane::collectives::commands_test
