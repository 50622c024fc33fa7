// `corvane launch` as the built program when its trust registry is removed during the run: the
// command runs and ends as it would have, and the launch says that the run's recording failed.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_tools.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace launch_recording_test {

namespace {

using corvane::testing_support::run_capture;

TEST(LaunchRecording, ARegistryRemovedDuringTheRunFailsTheRecordingNotTheCommand) {
  corvane::testing_support::FakeTools tools;
  tools.add("nvidia-smi", "exit 127");
  // A kernel-log follower that stays silent and ends once its reader has gone.
  tools.add("dmesg", "exec python3 -c 'import select; p = select.poll(); p.register(1, 0); p.poll()'");
  struct Case {
    std::string script;  // run with the registry's directory as $1
    int exit_code;
    bool lost;
  };
  const std::vector<Case> cases = {
      {"echo trained", 0, false},
      {"rm -rf \"$1\"; echo trained", 1, true},
      {"rm -rf \"$1\"; echo trained; exit 3", 3, true},  // the command's own failure is kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    corvane::testing_support::TempDir dir{"corvane-launch-recording"};
    const std::filesystem::path state = dir.path() / "state";
    const auto r =
        run_capture({corvane::testing_support::corvane_program(), "--registry", (state / "trust.db").string(), "launch",
                     "--recovery", "off", "--", "bash", "-c", c.script, "job", state.string()},
                    {.env = tools.env_overrides(), .timeout = std::chrono::seconds(60)});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_NE(r.out.find("trained\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Launch Summary"), std::string::npos) << r.out;
    const std::string message = "Error: recording this run failed: the trust registry " +
                                (state / "trust.db").string() + " was deleted, moved or replaced while it was open";
    EXPECT_EQ(r.err.find(message) != std::string::npos, c.lost) << r.err;
  }
}

// The disk holding the registry fills during the run (a small tmpfs the command fills): the
// command runs and ends as it would have, the launch summary with its return code comes first,
// then that the run's end was not recorded and why; the exit is the command's, 1 for one that
// succeeded.
TEST(LaunchRecording, AFullDiskShowsTheSummaryThenSaysTheRunWasNotRecorded) {
  corvane::testing_support::TempDir dir{"corvane-launch-full-disk"};
  const std::filesystem::path small = dir.path() / "small";
  std::filesystem::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=512k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
  }
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  corvane::testing_support::FakeTools tools;
  tools.add("nvidia-smi", "exit 127");
  tools.add("dmesg", "exec python3 -c 'import select; p = select.poll(); p.register(1, 0); p.poll()'");
  const std::string fill = "dd if=/dev/zero of='" + (small / "filler").string() + "' bs=64k 2>/dev/null; echo trained";
  for (const auto& [end, exit_code] : std::vector<std::pair<std::string, int>>{{"exit 0", 1}, {"exit 3", 3}}) {
    SCOPED_TRACE(end);
    const std::string job = "full-" + end.substr(5);
    const auto r =
        run_capture({corvane::testing_support::corvane_program(), "--registry", (small / "trust.db").string(), "launch",
                     "--recovery", "off", "--job-id", job, "--", "bash", "-c", fill + "; " + end},
                    {.env = tools.env_overrides(), .timeout = std::chrono::seconds(60)});
    std::filesystem::remove(small / "filler");
    EXPECT_EQ(r.exit_code, exit_code) << r.out << r.err;
    EXPECT_NE(r.out.find("trained\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Launch Summary\n  Job: " + job + "\n  Return code: " + end.substr(5) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("Error: job " + job +
                         " ran as shown, but its end was not recorded in the trust registry: registry statement "
                         "failed: no space left on the file system holding " +
                         (small / "trust.db").string() + "\n"),
              std::string::npos)
        << r.err;
  }
}

// Standard output that refuses every write (a full disk; here /dev/full): the command runs and
// ends as it would have, and the notice says why its lines were not shown, not that a terminal
// was slow.
TEST(LaunchRecording, OutputThatCannotBeWrittenIsNamedAsSuch) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full here";
  corvane::testing_support::FakeTools tools;
  tools.add("nvidia-smi", "exit 127");
  tools.add("dmesg", "exec python3 -c 'import select; p = select.poll(); p.register(1, 0); p.poll()'");
  corvane::testing_support::TempDir dir{"corvane-launch-full"};
  const std::string script = "exec \"$1\" --registry \"$2\" launch --recovery off -- seq 1 500 > /dev/full";
  const auto r = run_capture({"/bin/bash", "-c", script, "full", corvane::testing_support::corvane_program(),
                              (dir.path() / "trust.db").string()},
                             {.env = tools.env_overrides(), .timeout = std::chrono::seconds(60)});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("[corvane] 500 output line(s) of the command were not shown: standard output could not "
                       "be written (No space left on device)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("could not take them in time"), std::string::npos) << r.err;
}

}  // namespace

}  // namespace launch_recording_test
