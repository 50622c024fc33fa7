// The multi-node sweep through a real Open MPI mpirun, with two loopback addresses standing in
// for two nodes and a fake benchmark program.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "collectives/records.hpp"
#include "collectives/sweeps.hpp"
#include "collectives/thresholds.hpp"
#include "common/json.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "environment/process.hpp"
#include "fake_bench.hpp"
#include "support/env.hpp"
#include "support/fake_tools.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/ssh_server.hpp"
#include "support/tempdir.hpp"

namespace corvane::collectives::mpirun_test {
namespace {

using common::Json;
using test::add_fake_bench;
using test::FakeBench;
using testing_support::ScopedEnv;
using testing_support::TempDir;

#define SKIP_WITHOUT_MPIRUN()                                                 \
  do {                                                                        \
    if (!environment::command_exists("mpirun"))                               \
      GTEST_SKIP() << "mpirun is not installed (Debian package openmpi-bin)"; \
  } while (0)

const std::vector<std::string> kNodes{"127.0.0.2", "127.0.0.3"};

// Lines "<rank> <program> <args>" that the fake benchmark logged, sorted.
std::vector<std::string> logged(const TempDir& dir) {
  auto lines = common::splitlines(dir.read("log"));
  std::sort(lines.begin(), lines.end());
  return lines;
}

struct RealMpirun : testing::Test {
  TempDir root{"corvane-mpi"};
  ScopedEnv env;
  void SetUp() override { env.unset(kThresholdOverridesVariable).unset("SLURM_JOB_ID").unset("SKYPILOT_NUM_NODES"); }
  std::string log_path() const { return (root.path() / "log").string(); }

  // Every "node" here is this machine, so two Open MPI daemons run side by side on one host.
  // Sharing one session directory they race on creating it and on the topology file inside
  // (mkdir "File exists", or a daemon crashing in its topology write): each gets its own, as it
  // would on a real node.
  std::string session_dir(const std::string& node) const { return (root.path() / ("session-" + node)).string(); }

  // mpirun starts its daemon on each "node" through this agent instead of ssh.
  void use_local_agent() {
    const auto agent = root.write("local_rsh",
                                  "#!/bin/sh\nhost=$1; shift\n"
                                  "export OMPI_MCA_orte_tmpdir_base=" +
                                      common::shell_quote(root.path().string()) +
                                      "/session-$host\n"
                                      "mkdir -p \"$OMPI_MCA_orte_tmpdir_base\"\n"
                                      "exec /bin/sh -c \"$*\"\n",
                                  true);
    env.set("OMPI_MCA_plm_rsh_agent", agent.string());
  }
};

TEST_F(RealMpirun, OneProcessPerGpuAcrossTwoNodes) {
  SKIP_WITHOUT_MPIRUN();
  use_local_agent();
  add_fake_bench(root, "all_reduce_perf", {.peak_busbw = 200.0, .log_file = log_path()});
  const NcclReport report = launch_multi_node(kNodes, 2, "H100_SXM",
                                              {.binary_root = root.path().string(),
                                               .timeout_s = 60,
                                               .collectives = std::vector<std::string>{"all_reduce_perf"},
                                               .launcher_mode = "mpirun"});
  ASSERT_EQ(report.error, std::nullopt);
  // Only rank 0 prints the table: four sizes once.
  ASSERT_EQ(report.results.size(), 4u);
  EXPECT_EQ(report.status, "pass");  // 200 * 32/36 = 177.8 against 150/80
  const std::string args = "-b 8192 -e 134217728 -f 16 -g 1 -n 50 -w 5";
  EXPECT_EQ(logged(root), (std::vector<std::string>{"0 all_reduce_perf " + args, "1 all_reduce_perf " + args,
                                                    "2 all_reduce_perf " + args, "3 all_reduce_perf " + args}));
}

TEST_F(RealMpirun, TimeOutLeavesNoRankRunning) {
  SKIP_WITHOUT_MPIRUN();
  use_local_agent();
  const auto pids = root.path() / "pids";
  add_fake_bench(root, "all_reduce_perf", {.rows_then_hang = 0, .pid_file = pids.string()});
  // mpirun's start-up time varies with the machine's load: a longer time-out is tried when not
  // every rank was up before the first one expired. Whatever started must be gone each time.
  std::size_t started = 0;
  for (const std::int64_t timeout : {4, 8, 16}) {
    std::filesystem::remove(pids);
    const NcclReport report = launch_multi_node(kNodes, 2, "H100_SXM",
                                                {.binary_root = root.path().string(),
                                                 .timeout_s = timeout,
                                                 .collectives = std::vector<std::string>{"all_reduce_perf"},
                                                 .launcher_mode = "mpirun"});
    EXPECT_EQ(report.error, "all_reduce_perf exited 124: timeout after " + std::to_string(timeout) + "s");
    EXPECT_EQ(report.status, "error");
    const auto lines =
        std::filesystem::exists(pids) ? common::splitlines(root.read("pids")) : std::vector<std::string>{};
    for (const auto& line : lines) {
      const int pid = std::stoi(line);
      EXPECT_TRUE(
          testing_support::wait_until([&] { return !testing_support::process_alive(pid); }, std::chrono::seconds(10)))
          << "rank pid " << pid << " outlived the time-out";
    }
    started = lines.size();
    if (started == 4) break;
  }
  EXPECT_EQ(started, 4u) << "not every rank had started within the longest time-out";
}

// The built program's multi-node sweep through a real mpirun that tags every line of a rank's
// output ("[1,0]<stdout>:", turned on by the MCA setting orte_tag_output as a site's
// openmpi-mca-params.conf may do): the same rows and verdict as untagged output.
TEST_F(RealMpirun, TaggedOutputReadsAsUntagged) {
  SKIP_WITHOUT_MPIRUN();
  use_local_agent();
  const TempDir bin{"corvane-mpi-bin"};
  for (const auto& name : kCollectives) add_fake_bench(bin, name, {.peak_busbw = 200.0});
  const char* inherited = std::getenv("PATH");
  const std::string path = bin.path().string() + ":" + (inherited != nullptr ? inherited : "/usr/bin:/bin");
  std::vector<Json> reports;
  for (const char* tagged : {"0", "1"}) {
    SCOPED_TRACE(std::string("orte_tag_output=") + tagged);
    const testing_support::RunResult r = testing_support::run_capture(
        {testing_support::corvane_program(), "nccl", "--nodes", "127.0.0.2,127.0.0.3", "--gpus", "2", "--gpu-type",
         "H100_SXM", "--json"},
        {.env = {{"PATH", path}, {"SKYPILOT_NUM_NODES", "2"}, {"OMPI_MCA_orte_tag_output", tagged}},
         .timeout = std::chrono::seconds(120)});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    Json report;
    ASSERT_NO_THROW(report = Json::parse(r.out)) << r.out << r.err;
    EXPECT_EQ(report["status"], "pass") << r.out;
    EXPECT_EQ(report["results"].size(), 16u) << r.out;  // four programs, four sizes each, once
    EXPECT_EQ(report.count("error"), 0u) << r.out;
    reports.push_back(std::move(report));
  }
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0]["results"], reports[1]["results"]);
}

TEST_F(RealMpirun, OverSshToTwoLoopbackNodes) {
  SKIP_WITHOUT_MPIRUN();
  CORVANE_SKIP_WITHOUT_SSHD();
  testing_support::FakeTools tools;
  std::vector<std::unique_ptr<testing_support::SshServer>> servers;
  for (const auto& node : kNodes) {
    std::filesystem::create_directories(session_dir(node));
    servers.push_back(std::make_unique<testing_support::SshServer>(testing_support::SshServerOptions{
        .address = node, .remote_env = {{"OMPI_MCA_orte_tmpdir_base", session_dir(node)}}}));
    servers.back()->route(tools, node);
  }
  auto path = tools.activate();  // the ssh wrapper that reaches the fixtures comes first on PATH

  add_fake_bench(root, "all_reduce_perf", {.peak_busbw = 100.0, .log_file = log_path()});
  const NcclReport report = launch_multi_node(kNodes, 2, "H100_SXM",
                                              {.binary_root = root.path().string(),
                                               .timeout_s = 120,
                                               .collectives = std::vector<std::string>{"all_reduce_perf"},
                                               .launcher_mode = "ssh"});
  ASSERT_EQ(report.error, std::nullopt);
  ASSERT_EQ(report.results.size(), 4u);
  EXPECT_EQ(report.status, "warn");  // 100 * 32/36 = 88.9 against 150/80
  EXPECT_EQ(logged(root).size(), 4u);
}

}  // namespace
}  // namespace corvane::collectives::mpirun_test

#undef SKIP_WITHOUT_MPIRUN
