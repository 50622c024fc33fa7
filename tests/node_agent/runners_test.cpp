// The host action runners, only ever inside temporary directories.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "node_agent/runners.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace runners_test {

namespace fs = std::filesystem;
using namespace corvane::node_agent;
using corvane::testing_support::read_file;
using corvane::testing_support::TempDir;

namespace {

// The umask belongs to the whole process, so a test that changes it must put it back. umask()
// returns the previous mask while setting the new one, and the destructor restores that value even
// when an ASSERT leaves the test early.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

// lstat describes a symbolic link itself instead of following it. The struct starts zeroed because
// EXPECT does not stop the test, so after a failed call the caller still gets defined values.
struct stat stat_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

// The mask drops the file type but keeps setuid, setgid and sticky: a regular file's 0100640 gives
// 0640, and an unexpected special bit would show up.
int bits_of(const fs::path& p) { return static_cast<int>(stat_of(p).st_mode & 07777); }

// Ignores the name asked for, so tests do not depend on the accounts of the machine. nullopt plays
// a user or group that does not exist.
IdLookup fixed_id(std::optional<std::uint32_t> id) {
  return [id](const std::string&) { return id; };
}

}  // namespace

TEST(DryRunFs, RecordsCommandsAndRunsNothing) {
  TempDir dir;
  DryRunFs fs_runner(dir.path());
  // The empty command is recorded like the others here, whereas RealFs throws on it. The touch
  // command would leave a file behind if it were run.
  const std::vector<std::vector<std::string>> calls = {
      {}, {"sh", "-c", "touch " + (dir.path() / "ran").string()}, {"systemctl", "daemon-reload"}};
  for (const auto& argv : calls) EXPECT_EQ(fs_runner.run(argv), (ActionResult{0, ""}));
  EXPECT_EQ(fs_runner.actions(), calls);
  EXPECT_EQ(fs_runner.root(), dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / "ran"));
}

TEST(DryRunFs, WritesAtThePathWithExactModeAndLastContentWins) {
  TempDir dir;
  // Under 022 a plain create typically gives 0644 for files and 0755 for directories, so 0640 and
  // 0750 below show that the requested modes were applied.
  ScopedUmask mask(022);
  DryRunFs fs_runner(dir.path());
  const fs::path file = dir.path() / "etc/corvane/node-token";
  fs_runner.write(file, "first", 0640);
  fs_runner.write(file, "second", 0640);
  EXPECT_EQ(read_file(file), "second");
  EXPECT_EQ(bits_of(file), 0640);
  EXPECT_EQ(stat_of(file).st_uid, ::geteuid());
  // Only commands count as actions; the two writes leave the list empty.
  EXPECT_TRUE(fs_runner.actions().empty());

  fs_runner.make_dir(dir.path() / "var/lib/corvane", 0750);
  EXPECT_EQ(bits_of(dir.path() / "var/lib/corvane"), 0750);
}

TEST(DryRunFs, NeverWritesOutsideItsRootThroughLinks) {
  TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(root);
  fs::create_directories(outside / "corvane");
  const fs::path victim = dir.write("outside/corvane/node-token", "keep");
  DryRunFs fs_runner(root);
  // A link planted where the dry run makes its directories: etc -> outside.
  fs::create_symlink(outside, root / "etc");
  fs::create_directories(root / "var");
  fs::create_symlink(outside, root / "var" / "lib");
  struct Case {
    const char* what;
    std::function<void()> attempt;
  };
  // The lambdas hold references to the locals above and run in the loop below. The last path
  // starts with the root as text yet names the victim, so comparing prefixes without resolving
  // ".." would let it through.
  const std::vector<Case> cases = {
      {"a file below a linked directory", [&] { fs_runner.write(root / "etc/corvane/node-token", "x", 0640); }},
      {"a directory below a linked one", [&] { fs_runner.make_dir(root / "var/lib/corvane", 0750); }},
      {"a linked directory itself", [&] { fs_runner.make_dir(root / "etc", 0750); }},
      {"a path outside the root", [&] { fs_runner.write(outside / "corvane/node-token", "x", 0640); }},
      {"a path that climbs out", [&] { fs_runner.write(root / "../outside/corvane/node-token", "x", 0640); }},
  };
  for (const Case& c : cases) {
    EXPECT_THROW(c.attempt(), fs::filesystem_error) << c.what;
  }
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(fs::directory_iterator(outside / "corvane")->path(), victim);  // nothing new beside it
  // Real directories below the root are fine.
  fs_runner.write(root / "var/log/corvane/x.log", "ok", 0600);
  EXPECT_EQ(read_file(root / "var/log/corvane/x.log"), "ok");
}

TEST(RealFs, WritesExactModesAndNarrowsAnExistingFileFirst) {
  TempDir dir;
  RealFs fs_runner({.group_id = fixed_id(std::nullopt), .user_id = fixed_id(std::nullopt)});
  // The two masks fail in opposite ways: 0 takes nothing away from a too generous creation mode,
  // while 077 cuts 0640 down to 0600. to_string prints decimal, so the directories are "m0" and
  // "m63" and each pass creates a new file.
  for (const mode_t mask : {mode_t{0}, mode_t{077}}) {
    ScopedUmask scoped(mask);
    const fs::path conf = dir.path() / ("m" + std::to_string(mask)) / "agent.conf";
    fs_runner.write(conf, "A=1\n", 0640);
    EXPECT_EQ(bits_of(conf), 0640) << "umask " << mask;
    EXPECT_EQ(read_file(conf), "A=1\n");
  }
  // A world-readable leftover is narrowed and rewritten, never left open.
  const fs::path token = dir.write("old/node-token", "old token, longer than the new one");
  ::chmod(token.c_str(), 0666);
  // The old text is longer than the new, so a write that did not truncate would leave its tail
  // behind.
  fs_runner.write(token, "new", 0640);
  EXPECT_EQ(read_file(token), "new");
  EXPECT_EQ(bits_of(token), 0640);
}

TEST(RealFs, RefusesToWriteThroughALinkOrIntoADirectory) {
  TempDir dir;
  RealFs fs_runner;
  const fs::path victim = dir.write("victim", "keep");
  fs::create_symlink(victim, dir.path() / "link");
  EXPECT_THROW(fs_runner.write(dir.path() / "link", "x", 0640), fs::filesystem_error);
  EXPECT_EQ(read_file(victim), "keep");
  fs::create_directory(dir.path() / "adir");
  EXPECT_THROW(fs_runner.write(dir.path() / "adir", "x", 0640), fs::filesystem_error);
}

TEST(RealFs, GivesFilesToRootAndTheAgentGroupAndDirectoriesToTheAgent) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  TempDir dir;
  ScopedUmask mask(022);
  // Two different ids, so that a mix-up of user and group would show. Files stay with user 0 and
  // take the group; directories take both ids.
  RealFs with_group({.group_id = fixed_id(4242), .user_id = fixed_id(4243)});
  const fs::path file = dir.path() / "etc/corvane/agent.conf";
  with_group.write(file, "x", 0640);
  EXPECT_EQ(stat_of(file).st_uid, 0u);
  EXPECT_EQ(stat_of(file).st_gid, 4242u);
  EXPECT_EQ(bits_of(file), 0640);

  with_group.make_dir(dir.path() / "var/lib/corvane", 0750);
  EXPECT_EQ(stat_of(dir.path() / "var/lib/corvane").st_uid, 4243u);
  EXPECT_EQ(stat_of(dir.path() / "var/lib/corvane").st_gid, 4242u);
  EXPECT_EQ(bits_of(dir.path() / "var/lib/corvane"), 0750);

  // Without the group the file falls back to group 0, also when it had another one.
  RealFs without_group({.group_id = fixed_id(std::nullopt), .user_id = fixed_id(std::nullopt)});
  // The file still has group 4242 from the first write, so this checks that rewriting resets the
  // group and not just that new files start with 0.
  without_group.write(file, "y", 0640);
  EXPECT_EQ(stat_of(file).st_gid, 0u);
  EXPECT_EQ(read_file(file), "y");
}

TEST(RealFs, AnOrdinaryUsersWriteGetsItsBitsAndSkipsTheOwnerChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  TempDir dir;
  // Root made this directory, and the child, running as another user, has to create "etc" in it.
  fs::permissions(dir.path(), fs::perms(0777));
  const fs::path file = dir.path() / "etc/corvane/agent.conf";
  // Giving up all three user ids cannot be undone, so it happens in a child. That child leaves
  // through _exit, which skips destructors; the directory is thus still there for the parent's
  // checks.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The exit status tells the parent what happened: 3 if the ids could not be changed, 1 if the
    // write threw, 0 on success.
    int rc = 3;
    // The group must change first, since without root's user id the process may no longer switch
    // groups.
    if (::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0) {
      ::umask(022);
      try {
        RealFs({.group_id = fixed_id(4242), .user_id = fixed_id(4243)}).write(file, "A=1\n", 0640);
        rc = 0;
      } catch (...) {
        rc = 1;
      }
    }
    ::_exit(rc);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning only after a normal exit, not after death by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(file), "A=1\n");
  EXPECT_EQ(bits_of(file), 0640);
  EXPECT_EQ(stat_of(file).st_uid, 65534u);
}

TEST(RealFs, RunReportsStatusAndBothStreams) {
  TempDir dir;
  const fs::path not_executable = dir.write("tool.sh", "#!/bin/sh\necho hi\n");
  RealFs fs_runner;
  struct Case {
    std::vector<std::string> argv;
    int status;
    std::string output;
  };
  // Both streams end up in one string. A CR LF pair and a lone CR each become one newline, so
  // "a\r\nb\r" reads "a\nb\n". Death by a signal is reported as its negated number, -15 for
  // SIGTERM.
  const Case cases[] = {
      {{"sh", "-c", "echo o; echo e >&2; exit 3"}, 3, "o\ne\n"},
      {{"sh", "-c", "printf 'a\\r\\nb\\r'"}, 0, "a\nb\n"},
      {{"sh", "-c", "kill -TERM $$"}, -15, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(fs_runner.run(c.argv), (ActionResult{c.status, c.output})) << c.argv.back();

  // A program that is not found is an ordinary result with the shell's customary 127, while one
  // that exists but cannot be executed throws.
  const ActionResult missing = fs_runner.run({"corvane-no-such-tool", "--x"});
  EXPECT_EQ(missing.status, 127);
  EXPECT_NE(missing.output.find("corvane-no-such-tool"), std::string::npos) << missing.output;
  EXPECT_THROW(fs_runner.run({not_executable.string()}), std::system_error);
  EXPECT_THROW(fs_runner.run({}), std::invalid_argument);
}

TEST(RealFs, RunKillsTheWholeCommandAtItsTimeOut) {
  TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  RealFs fs_runner({.timeout = 1});
  // $! is the pid of the background sleep, a child of the shell and not of the runner. Killing the
  // shell alone would leave it running.
  EXPECT_THROW(fs_runner.run({"sh", "-c", "sleep 30 & echo $! > " + pid_file.string() + "; wait"}), RunTimeoutError);
  const int pid = std::stoi(read_file(pid_file));
  // The wait of 5 s is far below the 30 s sleep, so a natural end cannot pass for a kill.
  EXPECT_TRUE(corvane::testing_support::wait_until([&] { return !corvane::testing_support::process_alive(pid); },
                                                   std::chrono::seconds(5)));
}

}  // namespace runners_test
