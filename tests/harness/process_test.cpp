/*
 * Exercises the test helpers that start child processes, poll for a condition, change environment
 * variables and make temporary directories. The process tests run real programs through run_bash
 * or run_capture and compare exit code, captured streams and, where a hang is possible, elapsed
 * time. Scratch files live in a TempDir local to the test, so scripts and pid files vanish when it
 * goes out of scope.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/env.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::testing_support::process_test {
namespace {

using namespace std::chrono_literals;

TEST(RunCapture, SeparatesStreamsAndExitCode) {
  auto r = run_bash("printf 'out\\0bin'; echo oops >&2; exit 3");
  EXPECT_EQ(r.exit_code, 3);
  // The explicit length 7 (three letters, the NUL, three letters) keeps the embedded NUL; built
  // from the bare literal, the string would end at "out".
  EXPECT_EQ(r.out, std::string("out\0bin", 7));
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_FALSE(r.timed_out);

  auto killed = run_bash("kill -TERM $$");
  // Death by a signal is reported the way a shell does it, as 128 plus the signal number: SIGTERM
  // is 15, so 143.
  EXPECT_EQ(killed.exit_code, 128 + 15);
}

TEST(RunCapture, FeedsInputAndLargeOutputWithoutDeadlock) {
  // More than a pipe buffer in both directions at once.
  std::string input(1 << 20, 'x');
  // cat writes back while it is still being fed, so sending all the input before reading any
  // output would leave both sides blocked on full pipes.
  auto r = run_capture({"cat"}, {.input = input});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), input.size());
  EXPECT_EQ(r.out, input);

  // A child that never reads its input still finishes.
  auto ignoring = run_bash("echo done", {.input = std::string(1 << 20, 'y')});
  EXPECT_EQ(ignoring.out, "done\n");
}

TEST(RunCapture, EnvironmentOverridesAndWorkingDirectory) {
  TempDir dir;
  ScopedEnv env;
  env.set("CORVANE_HARNESS_KEEP", "kept").set("CORVANE_HARNESS_DROP", "dropped");
  // ${VAR-unset}, without a colon, prints "unset" only when the variable is absent. An override of
  // nullopt must therefore remove the variable, not leave it empty.
  auto r =
      run_bash("echo \"$CORVANE_HARNESS_KEEP|${CORVANE_HARNESS_DROP-unset}|$CORVANE_HARNESS_NEW|$PWD\"",
               {.env = {{"CORVANE_HARNESS_DROP", std::nullopt}, {"CORVANE_HARNESS_NEW", "a b"}}, .cwd = dir.path()});
  EXPECT_EQ(r.out, "kept|unset|a b|" + dir.path().string() + "\n");
}

TEST(RunCapture, LooksUpTheOverriddenPath) {
  TempDir dir;
  dir.write("bin/only-here", "#!/bin/sh\necho found\n", true);
  // The script exists just in the temporary bin directory, so it is found only if the lookup uses
  // the child's PATH and not the test's own.
  auto r = run_capture({"only-here"}, {.env = {{"PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin"}}});
  EXPECT_EQ(r.out, "found\n");
  EXPECT_THROW(run_capture({"corvane-no-such-program"}), std::runtime_error);
  EXPECT_THROW(run_capture({(dir.path() / "missing").string()}), std::runtime_error);
}

TEST(RunCapture, TimeoutKillsTheWholeProcessGroup) {
  TempDir dir;
  const auto pidfile = dir.path() / "pid";
  auto start = std::chrono::steady_clock::now();
  // $! is the pid of the background sleep, which lets the test check the grandchild itself and not
  // just the shell it started.
  auto r = run_bash("sleep 30 & echo $! >" + pidfile.string() + "; wait", {.timeout = 300ms});
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.exit_code, 128 + 9);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  int grandchild = std::stoi(read_file(pidfile));
  // A killed orphan keeps its pid until whoever inherited it reaps it, so its end is polled for.
  EXPECT_TRUE(wait_until([&] { return !process_alive(grandchild); }, 5s)) << "sleep survived the timeout";
}

TEST(RunCapture, BackgroundGrandchildHoldingThePipeDoesNotHang) {
  TempDir dir;
  auto start = std::chrono::steady_clock::now();
  // The sleep inherits stdout and keeps the pipe open for 20 s after bash exits, so waiting for
  // end of file would break the 5 s limit.
  auto r = run_bash("sleep 20 & echo $! >" + (dir.path() / "pid").string() + "; echo started");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::kill(std::stoi(dir.read("pid")), SIGKILL);
}

TEST(WaitUntil, ReturnsOnceThePredicateHoldsOrAtTheDeadline) {
  auto start = std::chrono::steady_clock::now();
  int calls = 0;
  EXPECT_TRUE(wait_until([&] { return ++calls >= 3; }, 5s, 1ms));
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(wait_until([] { return false; }, 50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

TEST(ScopedEnv, RestoresSetAndUnsetVariables) {
  ::setenv("CORVANE_HARNESS_A", "old", 1);
  ::unsetenv("CORVANE_HARNESS_B");
  {
    ScopedEnv env;
    // Restoring must bring back the value from before the first change: A goes old, new, unset and
    // ends as "old" again.
    env.set("CORVANE_HARNESS_A", "new").set("CORVANE_HARNESS_B", "1").unset("CORVANE_HARNESS_A");
    env.set("CORVANE_HARNESS_B", "2");
    EXPECT_EQ(std::getenv("CORVANE_HARNESS_A"), nullptr);
    EXPECT_STREQ(std::getenv("CORVANE_HARNESS_B"), "2");
    // The duty to restore passes to moved, which carries it out at the closing brace.
    ScopedEnv moved = std::move(env);
    // NOLINTNEXTLINE(bugprone-use-after-move,clang-analyzer-cplusplus.Move): moved-from, it restores nothing
    env.restore();
    EXPECT_STREQ(std::getenv("CORVANE_HARNESS_B"), "2");
  }
  EXPECT_STREQ(std::getenv("CORVANE_HARNESS_A"), "old");
  EXPECT_EQ(std::getenv("CORVANE_HARNESS_B"), nullptr);
  ::unsetenv("CORVANE_HARNESS_A");
}

TEST(TempDirFiles, WriteReadAndCleanUp) {
  std::filesystem::path kept;
  {
    TempDir dir("corvane-harness");
    kept = dir.path();
    auto p = dir.write("a/b/c.txt", std::string("x\0y", 3));
    EXPECT_EQ(read_file(p), std::string("x\0y", 3));
    EXPECT_EQ(dir.read("a/b/c.txt"), std::string("x\0y", 3));
    EXPECT_THROW(dir.read("missing"), std::runtime_error);
  }
  // The path was copied out of the block because dir, whose destructor removes the tree, is gone
  // by now.
  EXPECT_FALSE(std::filesystem::exists(kept));
}

}  // namespace
}  // namespace corvane::testing_support::process_test
