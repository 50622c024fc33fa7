#include "collectives/runner.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "common/text.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::collectives::runner_test {
namespace {

using testing_support::TempDir;

ShellResult bash(const std::string& script, std::int64_t timeout = 20) {
  LocalShellRunner runner;
  return runner.run({"/bin/bash", "-c", script}, timeout);
}

TEST(LocalShellRunner, ExitStatusAndBothStreams) {
  EXPECT_EQ(bash("printf 'out 1\\nout 2\\n'; printf 'err\\r\\nmore\\r' >&2; exit 3"),
            (ShellResult{3, "out 1\nout 2\n", "err\nmore\n"}));
  EXPECT_EQ(bash("true"), (ShellResult{0, "", ""}));
  // A signal death gives minus the signal number.
  EXPECT_EQ(bash("echo before; kill -9 $$").returncode, -9);
  // Arguments reach the program unchanged, without a shell in between.
  LocalShellRunner runner;
  EXPECT_EQ(runner.run({"printf", "%s|", "a b", "$HOME", "*"}, 10).stdout_text, "a b|$HOME|*|");
}

TEST(LocalShellRunner, LargeOutputOnEitherStreamDoesNotBlock) {
  const auto r = bash("head -c 6000000 /dev/zero | tr '\\0' e >&2; echo done", 30);
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.stderr_text.size(), 6000000u);
  EXPECT_EQ(r.stdout_text, "done\n");
}

TEST(LocalShellRunner, TimeOutStopsTheWholeProcessGroup) {
  // The launcher leaves a grandchild behind, the way mpirun or srun leave ranks: the time-out
  // must stop it too, and keep the standard output printed before it.
  TempDir dir;
  const auto pid_file = dir.path() / "pid";
  const auto start = std::chrono::steady_clock::now();
  const auto r = bash("sleep 300 & echo $! > '" + pid_file.string() + "'; printf 'row 1\\n'; echo noise >&2; wait", 1);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r, (ShellResult{124, "row 1\n", "timeout after 1s"}));
  EXPECT_LT(elapsed, std::chrono::seconds(10));
  const int grandchild = std::stoi(common::strip(dir.read("pid")));
  EXPECT_TRUE(
      testing_support::wait_until([&] { return !testing_support::process_alive(grandchild); }, std::chrono::seconds(5)))
      << "pid " << grandchild << " outlived the time-out";

  // Nothing printed before the time-out: empty standard output.
  EXPECT_EQ(bash("sleep 30", 1), (ShellResult{124, "", "timeout after 1s"}));
}

TEST(LocalShellRunner, TimeOutGivesTheLauncherAGraceToStopItsRanks) {
  // SIGTERM first: a launcher that cleans up on it gets to finish that before SIGKILL.
  TempDir dir;
  const auto marker = dir.path() / "cleaned";
  const auto r = bash("trap 'sleep 0.3; echo done > \"" + marker.string() + "\"; exit 143' TERM; sleep 60 & wait", 1);
  EXPECT_EQ(r.returncode, 124);
  EXPECT_EQ(common::strip(dir.read("cleaned")), "done");
}

TEST(LocalShellRunner, MissingAndUnusablePrograms) {
  LocalShellRunner runner;
  const auto missing = runner.run({"no-such-benchmark-program", "-b", "8"}, 5);
  EXPECT_EQ(missing.returncode, 127);
  EXPECT_EQ(missing.stdout_text, "");
  EXPECT_TRUE(common::contains(missing.stderr_text, "no-such-benchmark-program")) << missing.stderr_text;
  EXPECT_EQ(runner.run({"/nonexistent/dir/all_reduce_perf"}, 5).returncode, 127);

  // A program file we may not execute is a start failure, reported as an error.
  TempDir dir;
  const auto plain = dir.write("all_reduce_perf", "#!/bin/sh\necho hi\n", false);
  EXPECT_THROW(runner.run({plain.string()}, 5), std::system_error);
  EXPECT_THROW(runner.run({}, 5), std::system_error);
}

}  // namespace
}  // namespace corvane::collectives::runner_test
