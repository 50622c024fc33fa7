#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/fd.hpp"
#include "environment/child.hpp"
#include "environment/process.hpp"
#include "support/env.hpp"
#include "support/fake_tools.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace process_test {

namespace env = corvane::environment;
namespace fs = std::filesystem;
using corvane::testing_support::TempDir;
using testing::HasSubstr;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A process as /proc/<pid>/stat gives it ("pid (comm) state ppid pgrp ..."; the command name
// may hold blanks and parentheses).
struct ProcessStat {
  pid_t pid = 0;
  char state = 0;
  pid_t parent = 0;
  pid_t group = 0;
};

// Every process /proc lists now.
std::vector<ProcessStat> process_stats() {
  std::vector<ProcessStat> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    ProcessStat process{.pid = static_cast<pid_t>(std::stol(name))};
    long parent = 0, group = 0;
    rest >> process.state >> parent >> group;
    process.parent = static_cast<pid_t>(parent);
    process.group = static_cast<pid_t>(group);
    found.push_back(process);
  }
  return found;
}

// Processes of process group `pgrp` that are still running (zombies do not count).
std::vector<pid_t> live_members(pid_t pgrp) {
  std::vector<pid_t> found;
  for (const ProcessStat& p : process_stats()) {
    if (p.group == pgrp && p.state != 'Z' && p.state != 'X') found.push_back(p.pid);
  }
  return found;
}

// The live members of a group whose processes were just killed: they are reaped by their new
// parent shortly after the kill, so this waits up to two seconds for none to be left.
std::vector<pid_t> members_left_after_kill(pid_t pgrp) {
  std::vector<pid_t> left;
  for (int i = 0; i < 100; ++i) {
    left = live_members(pgrp);
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return left;
}

pid_t read_pid(const fs::path& file) {
  std::ifstream in(file);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

std::vector<std::string> open_fds(const std::string& dir) {
  std::vector<std::string> fds;
  for (const auto& entry : fs::directory_iterator(dir)) fds.push_back(entry.path().filename());
  return fds;
}

// Live processes whose environment holds the entry `marker` (a zombie shows none).
std::vector<pid_t> processes_marked(const std::string& marker) {
  const std::string entry = std::string(1, '\0') + marker + std::string(1, '\0');
  std::vector<pid_t> found;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);
    std::ostringstream read;
    read << '\0' << in.rdbuf();  // in blocks, not a character at a time
    const std::string environment = read.str();
    if (environment.find(entry) != std::string::npos) found.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return found;
}

// Processes whose parent is `parent`.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> found;
  for (const ProcessStat& p : process_stats()) {
    if (p.parent == parent) found.push_back(p.pid);
  }
  return found;
}

// True when this process has no child at all, not even an unreaped one.
bool no_children() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD;
}

}  // namespace

TEST(RunCommand, ExitStatusSignalsAndOutputText) {
  struct Case {
    std::string script;
    std::int64_t rc;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"printf '  hi  '; printf err >&2; exit 3", 3, "hi", "err"},
      {"exit 0", 0, "", ""},
      {"printf '\\n\\t x y \\n'; exit 255", 255, "x y", ""},
      {"kill -9 $$", -9, "", ""},
      {"echo before; kill -TERM $$", -15, "before", ""},
      // CR LF and lone CR both become LF, on both streams.
      {"printf 'a\\r\\nb'; printf 'c\\rd\\r\\r\\n' >&2", 0, "a\nb", "c\nd"},
      // Invalid UTF-8: each maximal bad subsequence is one U+FFFD; valid text is untouched.
      {"printf 'ok\\377\\376x'", 0, "ok\xEF\xBF\xBD\xEF\xBF\xBDx", ""},
      {"printf 'a\\342\\202z'", 0, "a\xEF\xBF\xBDz", ""},                             // cut 3-byte sequence
      {"printf '\\355\\240\\200.'", 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.", ""},  // surrogate
      {"printf '\\300\\257.'", 0, "\xEF\xBF\xBD\xEF\xBF\xBD.", ""},                   // overlong
      {"printf '\\364\\220\\200\\200.'", 0, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD.", ""},  // above U+10FFFF
      {"printf 'x\\360\\237\\230'", 0, "x\xEF\xBF\xBD", ""},                                           // cut at the end
      {"printf 'caf\\303\\251 \\342\\202\\254 \\360\\237\\230\\200'", 0, "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
       ""},
      {"printf 'nul\\000inside'", 0, std::string("nul\0inside", 10), ""},
      // Surrounding white space goes, Unicode spaces (U+00A0, U+2002) included.
      {"printf '\\302\\240 hi there \\342\\200\\202\\n'; printf '\\n\\t\\342\\200\\202x' >&2", 0, "hi there", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const std::vector<std::string> argv = {"sh", "-c", c.script};
    auto r = env::run_command(argv);
    EXPECT_EQ(r.command, argv);
    EXPECT_EQ(r.returncode, c.rc);
    EXPECT_EQ(r.stdout_text, c.out);
    EXPECT_EQ(r.stderr_text, c.err);
  }
}

TEST(RunCommand, ProgramsThatCannotStart) {
  TempDir dir;
  auto plain = dir.write("not-executable", "#!/bin/sh\necho hi\n");
  auto no_format = dir.write("no-format",
                             std::string("\x7f"
                                         "ELF garbage",
                                         12),
                             true);
  struct Case {
    std::vector<std::string> argv;
    std::string name;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{"corvane-no-such-program-4711", "--help"}, "corvane-no-such-program-4711", "No such file or directory"},
      {{"/nonexistent/dir/tool"}, "/nonexistent/dir/tool", "No such file or directory"},
      {{plain.string()}, plain.string(), "Permission denied"},
      {{dir.path().string()}, dir.path().string(), "Permission denied"},
      {{no_format.string()}, no_format.string(), "Exec format error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = env::run_command(c.argv);
    EXPECT_EQ(r.command, c.argv);
    EXPECT_EQ(r.returncode, 1);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_THAT(r.stderr_text, HasSubstr("'" + c.name + "'"));
    EXPECT_THAT(r.stderr_text, HasSubstr(c.reason));
  }
  // Vectors no caller should build still come back as a result.
  EXPECT_EQ(env::run_command({}).returncode, 1);
  auto nul = env::run_command({"echo", std::string("a\0b", 3)});
  EXPECT_EQ(nul.returncode, 1);
  EXPECT_EQ(nul.stdout_text, "");
  EXPECT_FALSE(nul.stderr_text.empty());
  EXPECT_TRUE(no_children());
}

// The text runs in bash with our own environment, not in a login shell: a tool found on our PATH
// is the one the text runs, whatever the login profile does to PATH (Debian's /etc/profile sets
// it afresh; here the profile even empties it).
TEST(RunShell, RunsTheTextInABashWithOurOwnEnvironment) {
  corvane::testing_support::FakeTools tools;
  tools.add("gpu-tool", "echo \"ours $*\"");
  tools.add_profile_line("export PATH=/nonexistent; echo profile-read >&2");
  auto vars = tools.activate();
  corvane::testing_support::ScopedEnv mark;
  mark.set("CORVANE_OWN_VARIABLE", "kept");
  auto r = env::run_shell("exit 7");
  EXPECT_EQ(r.command, (std::vector<std::string>{"bash", "-c", "exit 7"}));
  EXPECT_EQ(r.returncode, 7);

  // The text reaches bash unquoted: expansions and pipes work.
  auto p = env::run_shell(
      "x=abc; echo \"$x\" | tr a-z A-Z; gpu-tool a; echo \"$CORVANE_OWN_VARIABLE\"; shopt -q login_shell && echo login "
      ">&2; command -v gpu-tool");
  EXPECT_EQ(p.returncode, 0) << p.stderr_text;
  EXPECT_EQ(p.stdout_text, "ABC\nours a\nkept\n" + (tools.bin() / "gpu-tool").string());
  EXPECT_EQ(p.stderr_text, "");  // no login shell, no profile read
  EXPECT_EQ(env::find_executable("gpu-tool"), (tools.bin() / "gpu-tool").string());
}

// Each case writes the process group id (the pid of the shell we start) to `pgid` and, where
// a process escapes into its own session, its pid to `escaped`.
TEST(RunCommand, TimeOutKillsTheWholeGroupAndReturnsPromptly) {
  struct Case {
    std::string what;
    std::string script;
  };
  const std::vector<Case> cases = {
      {"child sleeps forever", "echo $$ > pgid; echo partial; exec sleep 100"},
      {"child ignores SIGTERM", "trap '' TERM; echo $$ > pgid; echo partial; sleep 100; sleep 100"},
      {"grandchild holds the pipes after the child exits", "echo $$ > pgid; (trap '' TERM; sleep 100) & exit 0"},
      {"grandchild in its own session holds the pipes", "echo $$ > pgid; setsid sleep 100 & echo $! > escaped"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::vector<std::string> argv = {"sh", "-c", "cd '" + dir.path().string() + "' && " + c.script};
    const auto start = Clock::now();
    auto r = env::run_command(argv, 1);
    const double elapsed = seconds_since(start);

    EXPECT_GE(elapsed, 0.9);
    EXPECT_LT(elapsed, 2.0);
    EXPECT_EQ(r.command, argv);
    EXPECT_EQ(r.returncode, 1);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, "Command timed out after 1 seconds");

    const pid_t pgid = read_pid(dir.path() / "pgid");
    ASSERT_GT(pgid, 1);
    const std::vector<pid_t> left = members_left_after_kill(pgid);
    EXPECT_TRUE(left.empty()) << left.size() << " processes left in group " << pgid;

    if (fs::exists(dir.path() / "escaped")) {
      const pid_t escaped = read_pid(dir.path() / "escaped");
      ASSERT_GT(escaped, 1);
      if (corvane::testing_support::process_alive(escaped)) ::kill(escaped, SIGKILL);
    }
  }
  EXPECT_TRUE(no_children());
}

TEST(RunCommand, ZeroTimeOutExpiresAtOnce) {
  const auto start = Clock::now();
  auto r = env::run_command({"sleep", "5"}, 0);
  EXPECT_LT(seconds_since(start), 1.0);
  EXPECT_EQ(r.returncode, 1);
  EXPECT_EQ(r.stderr_text, "Command timed out after 0 seconds");
  EXPECT_TRUE(no_children());
}

TEST(RunCommand, StopDescriptorEndsTheWholeGroupOrStartsNothing) {
  // The stop comes while the command runs (its group, a grandchild included, goes), or was
  // there before it (nothing starts). Either way the result is no success and says why.
  for (const bool stopped_before : {false, true}) {
    SCOPED_TRACE(stopped_before ? "stopped before the start" : "stopped while running");
    TempDir dir;
    corvane::common::Fd stop(::eventfd(0, EFD_CLOEXEC));
    ASSERT_TRUE(stop.open());
    const auto raise_stop = [&] {
      const std::uint64_t one = 1;
      ASSERT_EQ(::write(stop.get(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
    };
    if (stopped_before) raise_stop();
    std::thread stopper([&] {
      if (stopped_before) return;
      // Once the command has started its grandchild. The shell writes the pgid under another
      // name and renames it into place, so the stop, which may end the shell at once, never
      // leaves the empty file that a test reading it would take for no group.
      for (int i = 0; i < 500 && !fs::exists(dir.path() / "pgid"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      raise_stop();
    });
    const auto r =
        env::run_command({"sh", "-c",
                          "cd '" + dir.path().string() +
                              "' || exit 9; (sleep 100; echo late) & echo $$ > pgid.part && mv pgid.part pgid; wait"},
                         env::RunOptions{.timeout = 60, .stop_fd = stop.get()});
    stopper.join();
    EXPECT_EQ(r.returncode, 1);
    EXPECT_EQ(r.stdout_text, "");
    EXPECT_EQ(r.stderr_text, "Command stopped before it ended");
    EXPECT_EQ(fs::exists(dir.path() / "pgid"), !stopped_before);
    if (!stopped_before) {
      const pid_t pgid = read_pid(dir.path() / "pgid");
      ASSERT_GT(pgid, 1);
      const std::vector<pid_t> left = members_left_after_kill(pgid);
      EXPECT_TRUE(left.empty()) << left.size() << " processes left in group " << pgid;
    }
  }
  EXPECT_TRUE(no_children());
}

TEST(RunCommand, DrainsLargeInterleavedOutputOnBothStreams) {
  constexpr size_t kChunk = 64 * 1024, kChunks = 1024;  // 64 MiB per stream
  const std::string script =
      "import sys\n"
      "o = b'0123456789abcdef' * 4096\n"
      "e = b'fedcba9876543210' * 4096\n"
      "for i in range(1024):\n"
      "    sys.stdout.buffer.write(o); sys.stdout.buffer.flush()\n"
      "    sys.stderr.buffer.write(e); sys.stderr.buffer.flush()\n";
  auto r = env::run_command({"/usr/bin/python3", "-c", script}, 120);
  ASSERT_EQ(r.returncode, 0) << r.stderr_text.substr(0, 200);
  ASSERT_EQ(r.stdout_text.size(), kChunk * kChunks);
  ASSERT_EQ(r.stderr_text.size(), kChunk * kChunks);
  std::string o, e;
  for (int i = 0; i < 4096; ++i) {
    o += "0123456789abcdef";
    e += "fedcba9876543210";
  }
  for (size_t i = 0; i < kChunks; ++i) {
    ASSERT_EQ(r.stdout_text.compare(i * kChunk, kChunk, o), 0) << "stdout chunk " << i;
    ASSERT_EQ(r.stderr_text.compare(i * kChunk, kChunk, e), 0) << "stderr chunk " << i;
  }
}

TEST(RunCommand, ConcurrentSpawnsLeakNoDescriptorAndLeaveNoZombie) {
  // A descriptor opened without close-on-exec must not reach any child either.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  const auto before = open_fds("/proc/self/fd");

  constexpr int kThreads = 8, kRuns = 25;
  std::atomic<int> failures{0};
  std::vector<std::string> bad;
  std::mutex bad_mutex;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRuns; ++i) {
        // ls lists its own descriptors: 0, 1, 2 and the one it opened for the listing.
        auto r = (i + t) % 3 == 0 ? env::run_command({"sh", "-c", "sleep 0.05; ls /proc/self/fd"})
                                  : env::run_command({"ls", "/proc/self/fd"});
        std::vector<std::string> fds;
        std::istringstream lines(r.stdout_text);
        for (std::string line; std::getline(lines, line);) fds.push_back(line);
        const bool ok = r.returncode == 0 && fds.size() <= 4 &&
                        std::all_of(fds.begin(), fds.end(), [](const std::string& fd) { return std::stoi(fd) <= 3; });
        if (!ok) {
          ++failures;
          std::lock_guard lock(bad_mutex);
          bad.push_back(r.stdout_text + " | " + r.stderr_text);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0) << (bad.empty() ? "" : bad.front());

  EXPECT_EQ(open_fds("/proc/self/fd"), before);
  EXPECT_TRUE(no_children());
  ::close(stray);
}

TEST(RunCommand, OptionsSetWorkingDirectoryAndEnvironment) {
  TempDir dir;
  corvane::testing_support::ScopedEnv scoped;
  scoped.set("CORVANE_TEST_DROPPED", "still here").set("CORVANE_TEST_INHERITED", "yes");
  env::RunOptions options{.timeout = 5,
                          .cwd = dir.path().string(),
                          .env = {{"CORVANE_TEST_ADDED", "a b"}, {"CORVANE_TEST_DROPPED", std::nullopt}}};
  auto r = env::run_command({"sh", "-c", "pwd; echo \"$CORVANE_TEST_ADDED|${CORVANE_TEST_DROPPED-unset}\""}, options);
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.stdout_text, fs::canonical(dir.path()).string() + "\na b|unset");

  // Without options the child inherits our directory and environment unchanged.
  auto plain = env::run_command({"sh", "-c", "echo \"$CORVANE_TEST_INHERITED\"; pwd"});
  EXPECT_EQ(plain.stdout_text, "yes\n" + fs::current_path().string());
}

// A program named without a slash is looked up once per PATH value: a new PATH value finds it
// afresh, a program gone from where it was found (or no longer executable there) is searched
// for again and fails exactly as one never found, and a relative PATH entry is still resolved
// from the child's working directory.
TEST(RunCommand, ProgramLookupFollowsPathAndFiles) {
  TempDir dir;
  const fs::path first = dir.path() / "first", second = dir.path() / "second";
  const std::string tool = "corvane-lookup-probe";
  dir.write("first/" + tool, "#!/bin/sh\necho first\n", true);
  dir.write("second/" + tool, "#!/bin/sh\necho second\n", true);
  const char* inherited = std::getenv("PATH");
  const std::string base = inherited ? inherited : "/usr/bin:/bin";
  corvane::testing_support::ScopedEnv scoped;
  auto run = [&] { return env::run_command({tool}); };

  scoped.set("PATH", first.string() + ":" + second.string() + ":" + base);
  EXPECT_EQ(run().stdout_text, "first");
  EXPECT_EQ(run().stdout_text, "first");
  scoped.set("PATH", second.string() + ":" + first.string() + ":" + base);
  EXPECT_EQ(run().stdout_text, "second");
  fs::remove(second / tool);
  EXPECT_EQ(run().stdout_text, "first");
  fs::permissions(first / tool, fs::perms::owner_read | fs::perms::owner_write);
  const auto denied = run();
  EXPECT_EQ(denied.returncode, 1);
  EXPECT_EQ(denied.stderr_text, "[Errno 13] Permission denied: '" + tool + "'");
  fs::remove(first / tool);
  const auto missing = run();
  EXPECT_EQ(missing.returncode, 1);
  EXPECT_EQ(missing.stderr_text, "[Errno 2] No such file or directory: '" + tool + "'");
  dir.write("second/" + tool, "#!/bin/sh\necho back\n", true);
  EXPECT_EQ(run().stdout_text, "back");

  dir.write("work/rel/" + tool, "#!/bin/sh\necho relative\n", true);
  scoped.set("PATH", "rel:" + second.string() + ":" + base);
  const auto relative = env::run_command({tool}, env::RunOptions{.timeout = 5, .cwd = (dir.path() / "work").string()});
  EXPECT_EQ(relative.stdout_text, "relative");
  EXPECT_EQ(run().stdout_text, "back");  // from our own directory, rel/ holds nothing
  EXPECT_TRUE(no_children());
}

TEST(RunCommand, LostExitStatusIsNeverReportedAsSuccess) {
  // With SIGCHLD ignored the kernel reaps children itself and their status is gone.
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
  auto r = env::run_command({"sh", "-c", "echo out; echo err >&2; exit 0"});
  ::sigaction(SIGCHLD, &old, nullptr);
  EXPECT_EQ(r.returncode, 1);
  EXPECT_EQ(r.stdout_text, "out");
  EXPECT_THAT(r.stderr_text, testing::StartsWith("err\n"));
  EXPECT_THAT(r.stderr_text, HasSubstr("exit status of 'sh' unavailable"));
}

// A child reads /dev/null unless the caller hands on our input: in `while read node; do corvane
// test --node "$node"; done < list` an ssh child would otherwise swallow the rest of the list.
TEST(RunCommand, StandardInputIsNullUnlessHandedOn) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string text = "line one\nline two\n";
  ASSERT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fds[1]);
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  ::dup2(fds[0], STDIN_FILENO);
  ::close(fds[0]);
  auto isolated = env::run_command({"cat"});
  auto handed_on = env::run_command({"cat"}, env::RunOptions{.inherit_stdin = true});
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  EXPECT_EQ(isolated.returncode, 0);
  EXPECT_EQ(isolated.stdout_text, "");
  EXPECT_EQ(handed_on.returncode, 0);
  EXPECT_EQ(handed_on.stdout_text, "line one\nline two");  // nothing was taken before
}

// Text handed to the child's standard input: read whole however large (it is written while the
// output is drained, so neither side waits on the other), ended so the reader sees the end,
// and never a hang or a SIGPIPE for us when the child stops reading early.
TEST(RunCommand, InputTextReachesTheChildAndEndsItsInput) {
  const std::string large(std::size_t{3} << 20, 'y');
  struct Case {
    const char* label;
    std::vector<std::string> command;
    std::string input;
    std::int64_t returncode;
    std::string out;
  } cases[] = {
      {"echoed", {"cat"}, "line one\nline two\n", 0, "line one\nline two"},
      {"empty input is at its end at once", {"wc", "-c"}, "", 0, "0"},
      {"larger than any pipe, echoed back", {"cat"}, large, 0, large},
      {"counted", {"wc", "-c"}, large, 0, std::to_string(large.size())},
      {"never read", {"sh", "-c", "exit 3"}, large, 3, ""},
      {"read in part", {"head", "-c", "5"}, large, 0, "yyyyy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = env::run_command(c.command, env::RunOptions{.timeout = 60, .input = c.input});
    EXPECT_EQ(r.returncode, c.returncode) << r.stderr_text;
    EXPECT_TRUE(r.stdout_text == c.out) << r.stdout_text.substr(0, 80);
  }
  // Input and a time-out: the group is stopped, nothing waits for the unread text.
  const auto start = Clock::now();
  auto stuck = env::run_process({"sleep", "30"}, env::RunOptions{.timeout = 1, .input = large});
  EXPECT_TRUE(stuck.timed_out);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST(RunCommand, OutputBeyondTheLimitIsDroppedAndSaidSo) {
  const env::RunOptions options{.output_limit = std::size_t{1} << 20};
  // 3 MiB on stdout, a short line on stderr: the head is kept, the writer is never blocked.
  auto r = env::run_command({"sh", "-c", "head -c 3145728 /dev/zero | tr '\\0' x; echo done >&2"}, options);
  EXPECT_EQ(r.returncode, 0);
  EXPECT_EQ(r.stdout_text.size(), std::size_t{1} << 20);
  EXPECT_EQ(r.stdout_text.find_first_not_of('x'), std::string::npos);
  EXPECT_EQ(r.stderr_text, "done\nstdout output truncated after 1048576 bytes");

  auto raw = env::run_process({"sh", "-c", "head -c 2000000 /dev/zero >&2"}, options);
  EXPECT_TRUE(raw.stderr_truncated);
  EXPECT_FALSE(raw.stdout_truncated);
  EXPECT_EQ(raw.stderr_text.size(), std::size_t{1} << 20);

  auto small = env::run_command({"sh", "-c", "echo fits"}, options);
  EXPECT_EQ(small.stderr_text, "");
}

// Megabytes of output arrive in many reads of uneven size, with sequences and CR LF pairs split
// between them, and go through a widened pipe: decoded as short output is. A stream of exactly
// the limit is whole; one byte more is cut and said so.
TEST(RunCommand, LargeOutputDecodesLikeShortOutput) {
  const size_t lines = 200000;  // about 5 MiB
  const std::string script =
      "import os\n"
      "data = b'caf\\xc3\\xa9 \\xe2\\x82\\xac \\xf0\\x9f\\x98\\x80 \\xff\\xc0 gpu 7\\r\\n' * " +
      std::to_string(lines) +
      "\n"
      "for i in range(0, len(data), 4093):\n"
      "    os.write(1, data[i:i + 4093])\n"
      "    if i % (4093 * 64) == 0: os.write(2, data[i:i + 97])\n";
  auto r = env::run_process({"/usr/bin/python3", "-c", script}, env::RunOptions{.timeout = 60});
  ASSERT_EQ(r.returncode, 0) << r.stderr_text.substr(0, 300);
  const std::string fixed = "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xEF\xBF\xBD\xEF\xBF\xBD gpu 7\n";
  ASSERT_EQ(r.stdout_text.size(), fixed.size() * lines);
  for (size_t at = 0; at < r.stdout_text.size(); at += fixed.size()) {
    ASSERT_EQ(r.stdout_text.compare(at, fixed.size(), fixed), 0) << "at byte " << at;
  }
  EXPECT_FALSE(r.stdout_truncated);
  EXPECT_FALSE(r.stderr_truncated);
  EXPECT_FALSE(r.stderr_text.empty());
  EXPECT_EQ(r.stderr_text.find('\r'), std::string::npos);

  const env::RunOptions limited{.output_limit = std::size_t{3} << 20};
  for (const auto& [bytes, cut] :
       {std::pair{std::size_t{3} << 20, false}, std::pair{(std::size_t{3} << 20) + 1, true}}) {
    SCOPED_TRACE(bytes);
    auto exact =
        env::run_command({"sh", "-c", "head -c " + std::to_string(bytes) + " /dev/zero | tr '\\0' y"}, limited);
    EXPECT_EQ(exact.returncode, 0);
    EXPECT_EQ(exact.stdout_text.size(), std::size_t{3} << 20);
    EXPECT_EQ(exact.stderr_text, cut ? "stdout output truncated after 3145728 bytes" : "");
  }
}

// SIGINT, SIGTERM and SIGHUP stop the children we wait for, then us, with 128 + the signal.
// A child that must not outlive us has a guard beside it. However the child ends, the guard
// is told to leave as the child is reaped, and nothing of either is left once the object is
// gone, not even a process waiting to be reaped.
TEST(ChildProcess, AGuardedChildLeavesNoProcessBehind) {
  const std::vector<std::pair<std::string, std::function<int64_t(env::ChildProcess&)>>> endings = {
      {"exits", [](env::ChildProcess& c) { return c.wait(); }},
      {"terminated", [](env::ChildProcess& c) { return c.terminate(10.0); }},
      {"left to the destructor", [](env::ChildProcess&) { return int64_t{0}; }},
  };
  for (const auto& [ending, end] : endings) {
    SCOPED_TRACE(ending);
    ASSERT_TRUE(no_children());
    {
      env::ChildProcess child({"sh", "-c", ending == "exits" ? "exit 3" : "sleep 600"},
                              env::ChildOptions{.stop_with_owner = true});
      const int64_t code = end(child);
      if (ending == "exits") {
        EXPECT_EQ(code, 3);
      } else if (ending == "terminated") {
        EXPECT_EQ(code, -SIGTERM);
      }
    }
    EXPECT_TRUE(no_children());
  }
}

// The guard is there, watching, before the child can run: a guarded child runs in the process
// group its guard leads and finds that leader alive as its first act. An unguarded child leads
// a group of its own. A guarded program that cannot start leaves neither child nor guard.
TEST(ChildProcess, AGuardedChildStartsInTheGroupOfItsLiveGuard) {
  // "pid (comm) state ppid pgrp ..." of the child, then of its group's leader.
  const std::string script =
      "read -r s < /proc/$$/stat; set -- $s; read -r l < /proc/$5/stat; echo \"$s\"; echo \"$l\"";
  for (const bool guarded : {true, false}) {
    SCOPED_TRACE(guarded ? "guarded" : "unguarded");
    env::ChildProcess child({"sh", "-c", script}, env::ChildOptions{.stop_with_owner = guarded});
    const std::string out = corvane::testing_support::read_until(
        child.output_fd(), [](const std::string& s) { return std::count(s.begin(), s.end(), '\n') >= 2; },
        std::chrono::seconds(10));
    std::istringstream lines(out);
    std::string own, leader;
    std::getline(lines, own);
    std::getline(lines, leader);
    std::istringstream own_fields(own), leader_fields(leader);
    long pid = 0, ppid = 0, group = 0, leader_pid = 0, leader_ppid = 0, leader_group = 0;
    std::string comm, leader_comm;
    char state = 0, leader_state = 0;
    own_fields >> pid >> comm >> state >> ppid >> group;
    leader_fields >> leader_pid >> leader_comm >> leader_state >> leader_ppid >> leader_group;
    EXPECT_EQ(pid, child.pid()) << out;
    EXPECT_EQ(group, child.group()) << out;
    EXPECT_EQ(leader_pid, group) << out;
    EXPECT_EQ(leader_group, group) << out;
    EXPECT_TRUE(leader_state != 'Z' && leader_state != 'X') << out;
    if (guarded) {
      // Another process, started by us, that started the child: the guard.
      EXPECT_NE(group, pid) << out;
      EXPECT_EQ(ppid, group) << out;
      EXPECT_EQ(leader_ppid, ::getpid()) << out;
      EXPECT_EQ(leader_comm, "(corvane-guard)") << out;
    } else {
      EXPECT_EQ(ppid, ::getpid()) << out;
      EXPECT_EQ(group, pid) << out;
    }
    EXPECT_EQ(child.wait(), 0);
  }
  EXPECT_THROW(env::ChildProcess({"corvane-no-such-program-4711"}, env::ChildOptions{.stop_with_owner = true}),
               std::system_error);
  EXPECT_TRUE(no_children());
}

// The guard is no leftover of the child: a group holding only the child counts as empty. A group
// SIGKILL takes the guard too; it is still reaped, and what is reported is the child's own end.
TEST(ChildProcess, TheGuardIsNoLeftoverOfTheGroupAndGoesWithIt) {
  struct Case {
    std::string name;
    std::string script;
    bool alone;
    int64_t code;
  };
  const std::vector<Case> cases = {
      {"alone", "echo ready; exec sleep 600", true, -SIGTERM},
      {"alone, ignoring SIGTERM", "trap '' TERM; echo ready; exec sleep 600", true, -SIGKILL},
      {"with a process left in its group", "sleep 600 & echo ready; wait", false, -SIGTERM},
      {"gone to a session of its own", "exec setsid sh -c 'echo ready; exec sleep 600'", true, -SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      env::ChildProcess child({"sh", "-c", c.script}, env::ChildOptions{.stop_with_owner = true});
      const pid_t group = child.group();
      const std::string out = corvane::testing_support::read_until(
          child.output_fd(), [](const std::string& s) { return s.find('\n') != std::string::npos; },
          std::chrono::seconds(10));
      ASSERT_EQ(out, "ready\n");
      EXPECT_EQ(child.wait_group_empty_for(c.alone ? 10.0 : 0.3), c.alone);
      EXPECT_EQ(child.terminate(0.3), c.code);
      EXPECT_TRUE(members_left_after_kill(group).empty());
      EXPECT_TRUE(members_left_after_kill(child.pid()).empty());
    }
    EXPECT_TRUE(no_children());
  }
}

// A signal for the child's group reaches every process of the child's tree, however it is made:
// the child alone, what it started, what those started, an orphan the guard took over, and what
// a second thread of the child started (listed by the kernel under that thread, not the child's
// first one). Each process of the tree carries a marker in its environment; none is left once
// the signal has had its effect.
TEST(ChildProcess, AGroupSignalReachesEveryProcessOfAGuardedChildsTree) {
  // The second thread starts a process and stays; the child says it is ready once it has.
  const std::string thread_start =
      "import subprocess, threading, time\n"
      "started = threading.Event()\n"
      "def start():\n"
      "    subprocess.Popen(['sleep', '600'])\n"
      "    started.set()\n"
      "    time.sleep(600)\n"
      "threading.Thread(target=start, daemon=True).start()\n"
      "started.wait()\n"
      "print('ready', flush=True)\n"
      "time.sleep(600)\n";
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::size_t processes;  // of the tree, the child included
  };
  const std::vector<Case> cases = {
      {"the child alone", {"sh", "-c", "echo ready; exec sleep 600"}, 1},
      {"with a child of its own", {"sh", "-c", "sleep 600 & echo ready; wait"}, 2},
      {"with a grandchild", {"sh", "-c", "sh -c 'sleep 600 & echo ready; wait' & wait"}, 3},
      {"with an orphan the guard took over", {"sh", "-c", "sh -c 'sleep 600 &'; echo ready; exec sleep 600"}, 2},
      {"with a child of its second thread", {"python3", "-c", thread_start}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker =
        "CORVANE_TREE_TEST=" + std::to_string(::getpid()) + "-" + std::to_string(&c - cases.data());
    std::vector<std::string> environment = {marker};
    for (char** e = environ; *e != nullptr; ++e) environment.emplace_back(*e);
    {
      env::ChildProcess child(c.argv, env::ChildOptions{.environment = environment, .stop_with_owner = true});
      const std::string out = corvane::testing_support::read_until(
          child.output_fd(), [](const std::string& s) { return s.find('\n') != std::string::npos; },
          std::chrono::seconds(20));
      ASSERT_EQ(out, "ready\n");
      // The guard has the child's environment too, and stays.
      const auto tree = [&] {
        std::vector<pid_t> pids = processes_marked(marker);
        std::erase(pids, child.group());
        return pids;
      };
      // A process just forked is read from /proc a moment after its parent says ready (while it
      // execs, its environment cannot be read): the tree is waited for, up to its full size.
      const auto whole_by = Clock::now() + std::chrono::seconds(10);
      while (tree().size() < c.processes && Clock::now() < whole_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_EQ(tree().size(), c.processes);
      child.signal_group(SIGTERM);
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (!tree().empty() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_THAT(tree(), testing::IsEmpty());
      EXPECT_EQ(child.terminate(0.0), -SIGTERM);
    }
    EXPECT_TRUE(no_children());
  }
}

// A guard started held starts nothing until it is told to: by the time it sleeps under its own
// name it would have started the child (it starts it before it first waits), yet it has no child.
// Told to, it starts the child; a program that cannot start says so then; destroyed before, the
// guard goes with nothing started.
TEST(ChildProcess, AHeldGuardStartsTheChildOnlyWhenTold) {
  TempDir dir;
  const std::string ran = (dir.path() / "ran").string();
  for (const std::string ending : {"started", "not found", "destroyed while held"}) {
    SCOPED_TRACE(ending);
    const std::vector<std::string> argv =
        ending == "not found"
            ? std::vector<std::string>{"corvane-no-such-program-4711"}
            : std::vector<std::string>{"sh", "-c", "echo ran >> '" + ran + "'; echo ready; exec sleep 600"};
    {
      env::ChildProcess child(argv, env::ChildOptions{.stop_with_owner = true, .held = true});
      EXPECT_EQ(child.pid(), -1);
      const auto asleep = [&] {
        std::ifstream comm("/proc/" + std::to_string(child.group()) + "/comm");
        std::string name;
        std::getline(comm, name);
        const auto stats = process_stats();
        return name == "corvane-guard" && std::any_of(stats.begin(), stats.end(), [&](const ProcessStat& p) {
                 return p.pid == child.group() && p.state == 'S';
               });
      };
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (!asleep() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ASSERT_TRUE(asleep());
      EXPECT_THAT(children_of(child.group()), testing::IsEmpty());
      if (ending == "started") {
        child.start_held();
        EXPECT_GT(child.pid(), 0);
        EXPECT_EQ(corvane::testing_support::read_until(
                      child.output_fd(), [](const std::string& s) { return s.find('\n') != std::string::npos; },
                      std::chrono::seconds(10)),
                  "ready\n");
        EXPECT_EQ(child.terminate(10.0), -SIGTERM);
      } else if (ending == "not found") {
        EXPECT_THROW(child.start_held(), env::ProgramNotStarted);
      }
    }
    EXPECT_TRUE(no_children());
    EXPECT_EQ(fs::exists(ran), ending == "started");
    fs::remove(ran);
  }
}

// Once a guarded child has exited, its group is empty when nothing it started is left: a process
// it left behind (in its group or a session of its own) holds the group until that process ends.
TEST(ChildProcess, AnExitedGuardedChildsGroupEmptiesWithWhatItLeft) {
  corvane::testing_support::TempDir dir;
  const std::string fifo = (dir.path() / "release").string();
  // The leftover waits for a line in the FIFO; the child ends at once.
  const std::string leftover = "exec >/dev/null 2>&1 </dev/null; read -r line < '" + fifo + "'";
  struct Case {
    std::string name;
    std::string script;
    bool leaves = false;
  };
  const std::vector<Case> cases = {
      {"alone", "exit 0", false},
      {"leaving a process in its group", "sh -c \"" + leftover + "\" & exit 0", true},
      {"leaving a process in a session of its own", "setsid sh -c \"" + leftover + "\" & exit 0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    {
      env::ChildProcess child({"sh", "-c", c.script}, env::ChildOptions{.stop_with_owner = true});
      ASSERT_TRUE(child.wait_exit_for(10.0));
      if (c.leaves) {
        if (child.wait_group_empty_for(0.3)) {
          ADD_FAILURE() << "the leftover did not count";
        } else {
          // Opened for writing only once the leftover reads it: the open waits for that reader.
          std::ofstream(fifo) << "go\n";
        }
      }
      EXPECT_TRUE(child.wait_group_empty_for(10.0));
      EXPECT_EQ(child.wait(), 0);
    }
    EXPECT_TRUE(no_children());
  }
}

// An owner SIGKILLed at any moment while it starts a guarded child leaves nothing running: the
// kills land from the start of the construction to just past its end. The runs are made from a
// process of their own that is the subreaper of what they leave, so it reaps the orphans and
// stops whatever is left.
TEST(ChildProcess, AnOwnerKilledWhileStartingAGuardedChildLeavesNothingRunning) {
  constexpr int kTimedRuns = 5;  // killed once constructed: how long a construction takes
  constexpr int kRuns = 200;
  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    ::close(report[0]);
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ::_exit(2);
    auto reap_orphans = [] {
      while (::waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    };
    int left_running = 0;
    std::string missed;
    double construction = 0;
    for (int run = 0; run < kTimedRuns + kRuns; ++run) {
      const std::string marker = "CORVANE_GUARD_RUN=" + std::to_string(::getpid()) + "-" + std::to_string(run);
      int ready[2];
      if (::pipe2(ready, O_CLOEXEC) != 0) ::_exit(2);
      const pid_t owner = ::fork();
      if (owner < 0) ::_exit(2);
      if (owner == 0) {
        char step = 's';
        if (::write(ready[1], &step, 1) != 1) ::_exit(1);
        try {
          env::ChildProcess child(
              {"sh", "-c", "exec sleep 600"},
              env::ChildOptions{.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", marker},
                                .stop_with_owner = true});
          step = 'c';
          if (::write(ready[1], &step, 1) != 1) ::_exit(1);
          for (;;) ::pause();
        } catch (...) {
        }
        ::_exit(1);
      }
      ::close(ready[1]);
      char step = 0;
      if (::read(ready[0], &step, 1) != 1) ::_exit(2);
      const auto started = Clock::now();
      double delay = 0;
      if (run < kTimedRuns) {
        if (::read(ready[0], &step, 1) != 1) ::_exit(2);
        construction = std::max(construction, seconds_since(started));
      } else {
        delay = construction * 1.2 * (run - kTimedRuns) / kRuns;
        while (seconds_since(started) < delay) {
        }
      }
      ::kill(owner, SIGKILL);
      ::waitpid(owner, nullptr, 0);
      ::close(ready[0]);
      // A guard stops the child at once with SIGTERM, and SIGKILLs what is left two seconds
      // later; one the owner started just before it was killed may still be starting (it carries
      // the child's environment, so it is marked too): everything the run started is waited for.
      // While this process has a child (reaped as they end, an orphan of the run becomes one),
      // something the run started may still be about; once it has none, the run left nothing
      // below it, and only then is every process looked through for the marker.
      const auto killed = Clock::now();
      reap_orphans();
      while ((!no_children() || !processes_marked(marker).empty()) && seconds_since(killed) < 5.0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        reap_orphans();
      }
      const auto left = processes_marked(marker);
      if (!left.empty()) {
        ++left_running;
        missed += " " + std::to_string(static_cast<int>(delay * 1e6)) + "us";
        for (pid_t p : left) ::kill(p, SIGKILL);
      }
      reap_orphans();
    }
    // The guards of the last runs end on their own; whatever has not after ten seconds is stopped.
    const auto end = Clock::now();
    while (::waitpid(-1, nullptr, WNOHANG) >= 0 && seconds_since(end) < 10) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (pid_t p : children_of(::getpid())) ::kill(p, SIGKILL);
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    const std::string text = std::to_string(left_running) + " of " + std::to_string(kRuns + kTimedRuns) +
                             " runs left the child running (construction " +
                             std::to_string(static_cast<int>(construction * 1e6)) + "us; kills at" + missed + ")";
    if (::write(report[1], text.data(), text.size()) < 0) ::_exit(2);
    ::_exit(left_running == 0 ? 0 : 1);
  }
  ::close(report[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(runner, &status, 0), runner);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  EXPECT_TRUE(no_children());
}

TEST(StopChildrenOnSignals, TerminatesChildGroupsAndExits) {
  for (int signo : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signo);
    TempDir dir;
    const fs::path pid_file = dir.path() / "pid";
    const pid_t runner = ::fork();
    ASSERT_GE(runner, 0);
    if (runner == 0) {
      env::stop_children_on_signals();
      // A hung check: a shell and its own child, which would outlive a plain kill of us.
      env::run_command({"sh", "-c", "echo $$ > '" + pid_file.string() + "'; sleep 600 & wait"},
                       env::RunOptions{.timeout = 600});
      ::_exit(0);
    }
    const auto start = Clock::now();
    while (read_pid(pid_file) <= 0 && seconds_since(start) < 20)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const pid_t child = read_pid(pid_file);
    ASSERT_GT(child, 0);
    ASSERT_FALSE(live_members(child).empty());
    ASSERT_EQ(::kill(runner, signo), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(runner, &status, 0), runner);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + signo);
    // The group's end counted from the signal, not from the start (a busy machine).
    const auto signalled = Clock::now();
    while (!live_members(child).empty() && seconds_since(signalled) < 30) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(live_members(child).empty()) << "the child's group outlived the signal";
  }
}

}  // namespace process_test
