/*
 * Runs whole benchmark sweeps, on one node and across several, and checks the commands issued, the
 * rows gathered and the final verdict. Fake benchmark programs are written into a temporary
 * directory that is passed as the binary root. A runner passed in the options then either starts
 * them for real while recording the calls, or answers with fixed text so that crashed, corrupted
 * and multi-node runs can be replayed. The launch functions turn that output into a report, whose
 * status, error and threshold the tests compare. Environment variables steer thresholds and
 * launcher choice, so the fixture clears them before each test.
 */
#include "collectives/sweeps.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collectives/launch_commands.hpp"
#include "collectives/thresholds.hpp"
#include "common/text.hpp"
#include "fake_bench.hpp"
#include "support/env.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::collectives::sweeps_test {
namespace {

using test::add_fake_bench;
using test::FakeBench;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using Argv = std::vector<std::string>;

// Runs every command for real and remembers what it was given.
class RecordingRunner : public ShellRunner {
 public:
  ShellResult run(const Argv& cmd, std::int64_t timeout) override {
    // Recorded before the run, so a command whose start throws is still in the list.
    calls.push_back(cmd);
    timeouts.push_back(timeout);
    return local.run(cmd, timeout);
  }
  std::vector<Argv> calls;
  std::vector<std::int64_t> timeouts;
  LocalShellRunner local;
};

// Answers every command with the same recorded result, starting nothing.
class CannedRunner : public ShellRunner {
 public:
  // The result is fixed for the life of the runner: a sweep over four programs gets the same text
  // four times, and the rows differ only in the label the sweep gives them.
  explicit CannedRunner(ShellResult r) : result(std::move(r)) {}
  // The time limit is ignored, as nothing is started that could exceed it. A time-out has to be
  // tested with real processes.
  ShellResult run(const Argv& cmd, std::int64_t) override {
    calls.push_back(cmd);
    return result;
  }
  ShellResult result;
  std::vector<Argv> calls;
};

struct Sweeps : testing::Test {
  TempDir root{"corvane-nccl"};
  ScopedEnv env;
  // A threshold override or a Slurm job id inherited from the calling shell would change verdicts
  // or the chosen launcher, so both must be gone before a sweep starts.
  void SetUp() override { env.unset(kThresholdOverridesVariable).unset("SLURM_JOB_ID").unset("SKYPILOT_NUM_NODES"); }
  std::string bin() const { return root.path().string(); }
  // Installs a fake with the same behaviour for each default collective. Tests call this first and
  // then add_fake_bench for single names: the later program replaces the earlier one of that name.
  void add_all(const FakeBench& f = {}) {
    for (const auto& name : kCollectives) add_fake_bench(root, name, f);
  }
};

TEST_F(Sweeps, IntraNodeRunsEveryCollectiveAndJudgesAllReduce) {
  add_all({.peak_busbw = 360.0});
  RecordingRunner runner;
  const NcclReport report = launch_intra_node(8, "H100_SXM", {.binary_root = bin(), .runner = &runner});

  ASSERT_EQ(runner.calls.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    // A single process drives all 8 GPUs, hence "-g 8" and no launcher in front. Sizes grow by a
    // factor of 16 from 8192; after 33554432 the next would be 536870912, above the 134217728
    // limit, so the table ends at 32 MiB.
    EXPECT_EQ(runner.calls[i], (Argv{bin() + "/" + kCollectives[i], "-b", "8192", "-e", "134217728", "-f", "16", "-g",
                                     "8", "-n", "50", "-w", "5"}));
  }
  // The limit applies per command, not to the whole sweep: with timeout_s left out, each of the
  // four gets 240 seconds.
  EXPECT_EQ(runner.timeouts, (std::vector<std::int64_t>(4, 240)));
  // Four sizes per program (8 KiB to 32 MiB by 16), labelled per program, in run order.
  ASSERT_EQ(report.results.size(), 16u);
  // With four rows per program, index 4 is the first all_gather row and index 15 the last
  // broadcast row.
  EXPECT_EQ(report.results[0].collective, "all_reduce");
  EXPECT_EQ(report.results[4].collective, "all_gather");
  EXPECT_EQ(report.results[15].collective, "broadcast");
  EXPECT_EQ(report.results[3].size_bytes, 33554432);
  // 360 * 32 MiB / (32 MiB + 4 MiB) = 320.0 exactly: at the pass figure.
  EXPECT_EQ(report.headline_all_reduce_busbw(), 320.0);
  // The comparison with the pass figure is inclusive, so exactly 320.0 is enough.
  EXPECT_EQ(report.status, "pass");
  EXPECT_EQ(report.threshold, (Threshold{320.0, 250.0}));
  EXPECT_EQ(report.scope, "intra");
  EXPECT_EQ(report.num_nodes, 1);
  EXPECT_EQ(report.gpus_per_node, 8);
  EXPECT_EQ(report.error, std::nullopt);
}

TEST_F(Sweeps, WrongResultsOrNotAvailableCounts) {
  // At 32 MiB a peak of 900 gives 900 * 32 / 36 = 800, far above the pass figure of 320. The wrong
  // count alone therefore causes the failure.
  add_all({.peak_busbw = 900.0, .wrong = 2});
  EXPECT_EQ(launch_intra_node(8, "H100_SXM", {.binary_root = bin()}).status, "fail");
  // Checking switched off prints N/A: judged on bandwidth alone.
  add_all({.peak_busbw = 900.0, .na_wrong = true});
  const NcclReport report = launch_intra_node(8, "H100_SXM", {.binary_root = bin()});
  EXPECT_EQ(report.status, "pass");
  // N/A is stored as 0, so a row alone does not show whether its values were checked.
  for (const auto& row : report.results) EXPECT_EQ(row.wrong, 0);
}

TEST_F(Sweeps, MissingProgramsGiveAnError) {
  // The fixture directory is still empty here, so all four programs are missing. They are reported
  // together in one error, in run order, instead of stopping at the first.
  const NcclReport none = launch_intra_node(8, "H100_SXM", {.binary_root = bin()});
  EXPECT_EQ(none.error,
            "nccl-tests binaries not found: all_reduce_perf, all_gather_perf, reduce_scatter_perf, broadcast_perf");
  EXPECT_TRUE(none.results.empty());
  EXPECT_EQ(none.status, "error");
  // With an error and no rows there is nothing to judge, so the threshold is not filled in either.
  EXPECT_EQ(none.threshold, std::nullopt);

  // Nothing to run: no rows, no error, no verdict.
  RecordingRunner runner;
  // An explicitly empty list differs from leaving collectives out: the former runs nothing, the
  // latter runs the default four.
  const NcclReport empty =
      launch_intra_node(8, "H100_SXM", {.binary_root = bin(), .collectives = Argv{}, .runner = &runner});
  EXPECT_TRUE(runner.calls.empty());
  EXPECT_EQ(empty.error, std::nullopt);
  EXPECT_EQ(empty.status, "unknown");
}

TEST_F(Sweeps, TimedOutAllReduceKeepsTheOtherCollectives) {
  TempDir pids;
  add_all({.peak_busbw = 400.0});
  // Replaces the healthy all_reduce with one that prints a single row and then hangs. Its pid goes
  // to a separate directory, so the test can look for the process afterwards.
  add_fake_bench(root, "all_reduce_perf", {.rows_then_hang = 1, .pid_file = (pids.path() / "pids").string()});
  const NcclReport report = launch_intra_node(8, "H100_SXM", {.binary_root = bin(), .timeout_s = 2});
  // The error carries the runner's exit code 124 and its time-out text, in the same form as an
  // ordinary failed exit.
  EXPECT_EQ(report.error, "all_reduce_perf exited 124: timeout after 2s");
  // The partial all_reduce output is not used: only the three other programs' rows, and no
  // verdict is made without it.
  ASSERT_EQ(report.results.size(), 12u);
  for (const auto& row : report.results) EXPECT_NE(row.collective, "all_reduce");
  // Rows exist, so the threshold is looked up, unlike in the case of missing programs. With no
  // all_reduce headline the recorded error decides the status.
  EXPECT_EQ(report.status, "error");
  EXPECT_EQ(report.threshold, (Threshold{320.0, 250.0}));
  // The benchmark process is gone.
  const int pid = std::stoi(common::strip(pids.read("pids")));
  // A killed process can stay visible for a moment, so its end is polled for up to five seconds
  // rather than checked once.
  EXPECT_TRUE(
      testing_support::wait_until([&] { return !testing_support::process_alive(pid); }, std::chrono::seconds(5)));
}

TEST_F(Sweeps, EveryFailureIsNamedAndStderrIsCut) {
  add_all();
  // all_reduce runs first, so this failure also shows that the sweep goes on to the remaining
  // programs.
  add_fake_bench(root, "all_reduce_perf", {.exit_code = 1, .stderr_text = "first failure"});
  add_fake_bench(root, "broadcast_perf",
                 {.exit_code = 3, .stderr_text = std::string(150, 'a') + std::string(150, 'b')});
  const NcclReport report = launch_intra_node(8, "H100_SXM", {.binary_root = bin()});
  // Failures are joined with "; " in run order. Each error text is cut to 200 characters: of the
  // 300 written by broadcast, the 150 a's and the first 50 b's remain.
  EXPECT_EQ(report.error, "all_reduce_perf exited 1: first failure; broadcast_perf exited 3: " + std::string(150, 'a') +
                              std::string(50, 'b'));
  EXPECT_EQ(report.results.size(), 8u);  // all_gather and reduce_scatter
  EXPECT_EQ(report.status, "error");

  // A later success does not clear an earlier failure.
  add_fake_bench(root, "broadcast_perf");
  EXPECT_EQ(launch_intra_node(8, "H100_SXM", {.binary_root = bin()}).error, "all_reduce_perf exited 1: first failure");
}

// nccl-tests 2.18 on a GB10: five rows of all_reduce, then its failure line on standard output
// and exit status 1. The other collectives ran fine.
constexpr const char* kCrashedAllReduce =
    "# nccl-tests version 2.18.0 nccl-headers=22803 nccl-library=22803\n"
    "# Collective test starting: all_reduce_perf\n"
    "# nThread 1 nGpus 1 minBytes 8 maxBytes 134217728 step: 2(factor) warmup iters: 5 iters: 20 agg iters: 1 "
    "validation: 1 graph: 0\n"
    "#\n"
    "# Using devices\n"
    "#  Rank  0 Group  0 Pid   4242 on   spark-1a device  0 [000f:01:00] NVIDIA GB10\n"
    "#\n"
    "#                                                              out-of-place                       in-place\n"
    "#       size         count      type   redop    root     time   algbw   busbw  #wrong     time   algbw   busbw "
    " #wrong\n"
    "#        (B)    (elements)                               (us)  (GB/s)  (GB/s)             (us)  (GB/s)  (GB/s)\n"
    "           8             2     float     sum      -1     6.12    0.00    0.00       0     5.98    0.00    0.00 "
    "      0\n"
    "          16             4     float     sum      -1     6.03    0.00    0.00       0     6.01    0.00    0.00 "
    "      0\n"
    "          32             8     float     sum      -1     6.10    0.01    0.00       0     6.05    0.01    0.00 "
    "      0\n"
    "          64            16     float     sum      -1     6.08    0.01    0.00       0     6.02    0.01    0.00 "
    "      0\n"
    "         128            32     float     sum      -1     6.11    0.02    0.00       0     6.07    0.02    0.00 "
    "      0\n"
    "spark-1a: Test NCCL failure common.cu:1279 'unhandled cuda error (run with NCCL_DEBUG=INFO for details) / '\n"
    " .. spark-1a pid 4242: Test failure common.cu:1180\n";

TEST_F(Sweeps, CollectiveThatCrashedMidTableIsAnError) {
  add_all({.peak_busbw = 400.0});
  // Fails one program with recorded output and runs the others as real fakes. The match looks at
  // the first word of the command, which is the program path on a single node; behind mpirun or
  // srun it would be the launcher, and nothing would match.
  struct CrashThenFake : ShellRunner {
    LocalShellRunner local;
    ShellResult run(const std::vector<std::string>& cmd, std::int64_t timeout) override {
      if (cmd.front().find("all_reduce_perf") != std::string::npos) return {1, kCrashedAllReduce, ""};
      return local.run(cmd, timeout);
    }
  } runner;
  const NcclReport report = launch_intra_node(1, "H100_SXM", {.binary_root = bin(), .runner = &runner});
  EXPECT_EQ(report.status, "error");
  // Standard error is empty here, so the message is taken from standard output: the failure line,
  // not the header or the table above it, and without the continuation line that follows.
  EXPECT_EQ(report.error,
            "all_reduce_perf exited 1: spark-1a: Test NCCL failure common.cu:1279 'unhandled cuda error (run with "
            "NCCL_DEBUG=INFO for details) / '");
  // The five rows printed before the crash were well formed, yet a failed exit without a report of
  // wrong values discards them.
  for (const auto& row : report.results) EXPECT_NE(row.collective, "all_reduce");
}

// A newer release that found corrupted values: the whole table, the summary line, a failure line
// and exit status 7.
constexpr const char* kCorruptedRun =
    "#       size         count      type   redop    root     time   algbw   busbw #wrong     time   algbw   busbw "
    "#wrong\n"
    "        8192          2048     float     sum      -1    36.51    0.22    0.39      0    35.80    0.23    0.40     "
    " 0\n"
    "    33554432       8388608     float     sum      -1    243.5  137.80  241.15     54    242.9  138.14  241.75     "
    "54\n"
    "   134217728      33554432     float     sum      -1    745.2  180.11  335.19      0    744.8  180.21  335.36     "
    " 0\n"
    "# Out of bounds values : 108 FAILED\n"
    "# Avg bus bandwidth    : 192.2 \n#\n";

// An older release: no per-row count, only the summary line, then exit status 1.
constexpr const char* kCorruptedOldRun =
    "#       size         count    type   redop     time   algbw   busbw  error     time   algbw   busbw  error\n"
    "   134217728      33554432   float     sum   745.2  180.11  335.19  4e+01    744.8  180.21  335.36  4e+01\n"
    "# Out of bounds values : 12 FAILED\n";

TEST_F(Sweeps, WrongValuesKeepTheTableOfAFailedRun) {
  add_all();
  // The option takes program names with the _perf suffix, not the shorter labels that appear in
  // the rows.
  const Argv only_all_reduce{"all_reduce_perf"};
  // The table arrives on standard output and the failure line on standard error. When standard
  // error has text, that becomes the error message, without its trailing newline.
  CannedRunner corrupted({7, kCorruptedRun, "gpu-a7: Test failure common.cu:1175\n"});
  const NcclReport report =
      launch_intra_node(8, "H100_SXM", {.binary_root = bin(), .collectives = only_all_reduce, .runner = &corrupted});
  EXPECT_EQ(report.status, "fail");
  ASSERT_EQ(report.results.size(), 3u);
  // The row takes the out-of-place count of 54. The summary's 108 equals the 54 of each half of
  // the table added together, so the two figures are kept separately.
  EXPECT_EQ(report.results[1].wrong, 54);
  EXPECT_EQ(report.out_of_bounds, 108);
  // A "fail" verdict does not remove the error: the report says both that values were wrong and
  // how the program exited.
  EXPECT_EQ(report.error, "all_reduce_perf exited 7: gpu-a7: Test failure common.cu:1175");
  EXPECT_EQ(report.to_json()["out_of_bounds"], 108);

  // This layout has an error column where the other has the wrong count, so corruption shows up in
  // the summary line alone.
  CannedRunner old({1, kCorruptedOldRun, ""});
  const NcclReport old_report =
      launch_intra_node(4, "A100_SXM", {.binary_root = bin(), .collectives = only_all_reduce, .runner = &old});
  EXPECT_EQ(old_report.status, "fail");
  ASSERT_EQ(old_report.results.size(), 1u);
  // No count can be read from the row, so it stays 0. The verdict must therefore look at
  // out_of_bounds too; the same row passes below when the summary says "0 OK".
  EXPECT_EQ(old_report.results[0].wrong, 0);
  EXPECT_EQ(old_report.out_of_bounds, 12);

  // The same summary with exit status 0 fails as well; "0 OK" does not.
  CannedRunner quiet({0, kCorruptedOldRun, ""});
  EXPECT_EQ(
      launch_intra_node(4, "A100_SXM", {.binary_root = bin(), .collectives = only_all_reduce, .runner = &quiet}).status,
      "fail");
  CannedRunner healthy(
      {0,
       std::string(kCorruptedOldRun, std::string(kCorruptedOldRun).find("# Out")) + "# Out of bounds values : 0 OK\n",
       ""});
  // The healthy text is the old table cut just before its summary line, with a good summary
  // appended. Header and row are identical to the failing case, which leaves the summary as the
  // only difference.
  const NcclReport fine =
      launch_intra_node(4, "A100_SXM", {.binary_root = bin(), .collectives = only_all_reduce, .runner = &healthy});
  EXPECT_EQ(fine.status, "pass");
  // A count of zero is left out of the JSON, so the key's presence alone signals wrong values.
  EXPECT_FALSE(fine.to_json().contains("out_of_bounds"));

  // A run that broke off without wrong values is still not judged on its rows.
  CannedRunner crashed({1, std::string(kCorruptedRun).substr(0, std::string(kCorruptedRun).find("    33554432")), "x"});
  const NcclReport broken =
      launch_intra_node(8, "H100_SXM", {.binary_root = bin(), .collectives = only_all_reduce, .runner = &crashed});
  // The text was cut before the 32 MiB row, leaving the header and one good 8 KiB row. With exit
  // status 1 and no wrong values reported, that row is dropped, and the sweep ends as "error"
  // rather than "fail".
  EXPECT_TRUE(broken.results.empty());
  EXPECT_EQ(broken.status, "error");
}

TEST_F(Sweeps, BadOverrideFailsBeforeAnythingRuns) {
  env.set(kThresholdOverridesVariable, R"({"H100_SXM:intra": {"pass_min_gbps": "fast", "warn_min_gbps": 1}})");
  CannedRunner runner({0, "", ""});
  // No programs were installed in this test, yet the result is an exception and not a "not found"
  // report: overrides are read before the programs are looked up.
  EXPECT_THROW(launch_intra_node(8, "H100_SXM", {.binary_root = bin(), .runner = &runner}), ThresholdOverrideError);
  // The broken entry is for the intra scope, but a multi-node launch fails on it too, because a
  // bad figure anywhere in the overrides counts.
  EXPECT_THROW(launch_multi_node({"a", "b"}, 8, "H100_SXM", {.binary_root = bin(), .runner = &runner}),
               ThresholdOverrideError);
  EXPECT_TRUE(runner.calls.empty());
}

TEST_F(Sweeps, MultiNodeBuildsOneLauncherCommandPerCollective) {
  add_all();
  // One bare row without a header is enough for the parser. As each of the four commands gets this
  // text, the report ends up with one row per collective.
  const std::string table =
      "   134217728      33554432     float     sum      -1   1500.0   89.48  167.78      0   1490.0   90.08  168.90   "
      "   0\n";
  CannedRunner runner({0, table, ""});
  const NcclReport report = launch_multi_node({"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 8, "H100_SXM",
                                              {.binary_root = bin(), .launcher_mode = "mpirun", .runner = &runner});
  ASSERT_EQ(runner.calls.size(), 4u);
  // Across nodes the launcher starts one rank per GPU: 3 hosts with 8 slots give "-np 24", and
  // each rank drives a single GPU with "-g 1". The single-node command instead puts all GPUs into
  // one process.
  EXPECT_EQ(runner.calls[0], (Argv{"mpirun",
                                   "-H",
                                   "10.0.0.1:8,10.0.0.2:8,10.0.0.3:8",
                                   "-np",
                                   "24",
                                   "--allow-run-as-root",
                                   "--bind-to",
                                   "none",
                                   "-x",
                                   "NCCL_DEBUG=WARN",
                                   bin() + "/all_reduce_perf",
                                   "-b",
                                   "8192",
                                   "-e",
                                   "134217728",
                                   "-f",
                                   "16",
                                   "-g",
                                   "1",
                                   "-n",
                                   "50",
                                   "-w",
                                   "5"}));
  EXPECT_EQ(report.scope, "multi");
  EXPECT_EQ(report.num_nodes, 3);
  EXPECT_EQ(report.gpus_per_node, 8);
  EXPECT_EQ(report.results.size(), 4u);
  EXPECT_EQ(report.status, "pass");  // 167.78 against 150/80
  // The multi scope selects its own figures; against the single-node pair of 320/250 the same
  // 167.78 would fail.
  EXPECT_EQ(report.threshold, (Threshold{150.0, 80.0}));
}

TEST_F(Sweeps, MultiNodeLauncherDetectionAndErrors) {
  add_all();
  CannedRunner runner({0, "", ""});
  // An empty mode is detected: srun inside a Slurm job.
  env.set("SLURM_JOB_ID", "4242");
  launch_multi_node({"a", "b"}, 4, "B200", {.binary_root = bin(), .launcher_mode = "", .runner = &runner});
  EXPECT_EQ(runner.calls.at(0).at(0), "srun");
  // Two nodes with 4 GPUs each make 8 tasks, one per GPU.
  EXPECT_EQ(runner.calls.at(0).at(2), "--ntasks=8");
  env.unset("SLURM_JOB_ID");
  runner.calls.clear();
  // With the mode left out and no Slurm job, detection chooses mpirun and adds an ssh agent
  // setting in front. The explicit "mpirun" mode tested above goes straight to the host list.
  launch_multi_node({"a", "b"}, 4, "B200", {.binary_root = bin(), .runner = &runner});
  EXPECT_EQ(Argv(runner.calls.at(0).begin(), runner.calls.at(0).begin() + 4),
            (Argv{"mpirun", "--mca", "plm_rsh_agent", "ssh"}));

  // Covers zero nodes and one node, both below the minimum of two. The try block is there to
  // compare the message; FAIL leaves the test at once if nothing is thrown.
  for (const Argv& nodes : {Argv{}, Argv{"gpu-a7"}}) {
    try {
      launch_multi_node(nodes, 8, "H100_SXM", {.binary_root = bin(), .runner = &runner});
      FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), "multi-node launcher requires >=2 nodes; got " + std::to_string(nodes.size()));
    }
  }
  // Host entries mpirun cannot carry are refused before anything runs.
  runner.calls.clear();
  // One unusable host refuses the whole launch, even though the other entry is fine.
  EXPECT_THROW(
      launch_multi_node({"gpu-a7", "-oProxyCommand=sh"}, 8, "H100_SXM", {.binary_root = bin(), .runner = &runner}),
      std::invalid_argument);
  EXPECT_TRUE(runner.calls.empty());

  // Programs missing on the launching host.
  TempDir empty;
  // The check concerns the launching host alone, which the wording "on launcher" makes clear. The
  // report still records both requested nodes, although nothing was started.
  const NcclReport missing =
      launch_multi_node({"a", "b"}, 8, "H100_SXM", {.binary_root = empty.path().string(), .runner = &runner});
  EXPECT_EQ(missing.error,
            "nccl-tests binaries not found on launcher: all_reduce_perf, all_gather_perf, "
            "reduce_scatter_perf, broadcast_perf");
  EXPECT_EQ(missing.status, "error");
  EXPECT_EQ(missing.num_nodes, 2);
}

}  // namespace
}  // namespace corvane::collectives::sweeps_test
