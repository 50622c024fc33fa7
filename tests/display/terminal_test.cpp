// The views on a real terminal: the demo program runs under a pseudo-terminal, in tmux and
// behind a pipe, and must pick styled or plain output by itself.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "built_paths.hpp"
#include "common/text.hpp"
#include "support/process.hpp"
#include "support/pty.hpp"
#include "support/sgr.hpp"

namespace corvane::display::terminal_test {
namespace {

using testing_support::run_capture;
using testing_support::RunOptions;

using testing_support::strip_sgr;

using testing_support::run_in_pty;
using PtyResult = testing_support::PtyRun;

const std::vector<std::string> kTerminalEnv = {"TERM=xterm-256color", "NO_COLOR", "LANG=C.UTF-8"};

PtyResult demo_in_pty(const std::vector<std::string>& args, const std::vector<std::string>& env = kTerminalEnv) {
  std::vector<std::string> argv = {corvane::display_test::kDisplayDemoProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  PtyResult r = run_in_pty(argv, {.env = env});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.status, 0) << r.out;
  return r;
}

std::string demo_in_pipe(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {corvane::display_test::kDisplayDemoProgram};
  argv.insert(argv.end(), args.begin(), args.end());
  RunOptions options;
  options.env = {{"TERM", "xterm-256color"}, {"NO_COLOR", std::nullopt}};
  const auto r = run_capture(argv, options);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

TEST(Terminal, StyledWithColoursAndSymbolsOnAPseudoTerminal) {
  const std::string colored = demo_in_pty({"all"}).out;
  for (const char* needle : {
           "\x1b[32mPASS\x1b[0m",  // status in its style
           "\x1b[1m\x1b[31mFAIL\x1b[0m",
           "\x1b[32m\u2713 PASS\x1b[0m",  // doctor status cell: symbol and word
           "\x1b[33m\u26a0 WARN\x1b[0m",
           "\x1b[36m\u256d\u2500 \x1b[0mgpu-a1",  // cyan panel border
           "\x1b[31m\u256d\u2500 \x1b[0m14:03:08 CRITICAL \u2022 xid_critical",
           "\x1b[1mCheck\x1b[0m",  // bold header
           "\u2501\u2501\u2501",   // heavy rule under the header
       }) {
    EXPECT_NE(colored.find(needle), std::string::npos) << needle << "\n" << colored;
  }
  // --no-color and NO_COLOR keep the styled layout and drop only the colour.
  const std::string mono = demo_in_pty({"all", "--no-color"}).out;
  EXPECT_EQ(mono.find('\x1b'), std::string::npos) << mono;
  EXPECT_NE(mono.find("\u256d\u2500 gpu-a1"), std::string::npos);
  EXPECT_EQ(strip_sgr(colored), mono);
  std::vector<std::string> env = {"TERM=xterm-256color", "NO_COLOR=1", "LANG=C.UTF-8"};
  EXPECT_EQ(demo_in_pty({"all"}, env).out, mono);
}

TEST(Terminal, RedirectedOutputIsPlain) {
  const std::string out = demo_in_pipe({"all"});
  EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  EXPECT_EQ(out.find("\u256d"), std::string::npos) << out;
  EXPECT_EQ(out.find("\u2501"), std::string::npos) << out;
  for (const char* line : {
           "[gpu-a1] gpu_visibility -> PASS | All 8 GPUs visible\n",
           "node    mode   status  checks  min_pct\n",
           "Estimated cost avoided: $4,416\n",
           "[14:03:08 CRITICAL] xid_critical - Xid 79 on gpu-a1\n  Without monitoring, could have cost $3,840\n",
           "Launch Summary\n  Job: 4242\n",
           "node_id  score  status      last_test   last_fault  tests  faults  jobs\n",
           "python  \u2713 PASS  Python 3.11 found  3.11.2\n",
       }) {
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  }
  EXPECT_EQ(demo_in_pipe({"all", "--no-color"}), out);
}

TEST(Terminal, EscapeSequencesInANodeIdAreShownEscaped) {
  const std::string shown = "gpu-\\x1b[31mevil\\x1b]0;owned\\x07";
  const std::string tty = demo_in_pty({"all", "--esc"}).out;
  const std::string pipe = demo_in_pipe({"all", "--esc"});
  for (const std::string& out : {strip_sgr(tty), pipe}) {
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
    EXPECT_EQ(out.find('\x07'), std::string::npos);
    EXPECT_NE(out.find(shown), std::string::npos) << out;
  }
}

// ---- tmux ----------------------------------------------------------------------------------

class Tmux {
 public:
  // A session that outlives every run keeps the server up: killing a run's session must not end
  // the server, or the next run's client may reach the old server while it is going away
  // ("server exited unexpectedly").
  Tmux() : socket_("corvane-display-" + std::to_string(getpid())) {
    tmux({"new-session", "-d", "-s", "keep", "-x", "20", "-y", "5", "exec sleep 300"});
  }
  ~Tmux() {
    tmux({"kill-server"});
    // The server leaves its socket file behind.
    const char* dir = std::getenv("TMUX_TMPDIR");
    std::filesystem::path socket_file = std::filesystem::path(dir != nullptr && *dir != '\0' ? dir : "/tmp") /
                                        ("tmux-" + std::to_string(getuid())) / socket_;
    std::error_code ignored;
    std::filesystem::remove(socket_file, ignored);
  }

  testing_support::RunResult tmux(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"tmux", "-u", "-L", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    options.env = {{"NO_COLOR", std::nullopt}, {"LANG", "C.UTF-8"}, {"TMUX", std::nullopt}};
    options.timeout = std::chrono::seconds(20);
    return run_capture(argv, options);
  }

  // Runs the command in a fresh 200x120 window and returns its screen once all of its output is
  // on it. tmux can mark a pane dead before it has read the last of a quick command's output (and
  // then drops that output), so the window stays open after the command, printing a marker with
  // its exit status, and the screen is read once the marker is there.
  std::string run(const std::string& name, const std::string& command, bool with_escapes) const {
    static constexpr std::string_view kMarker = "corvane-test-done:";
    const std::string wrapped = command + "; status=$?; echo; echo " + std::string(kMarker) + "$status; exec sleep 300";
    auto r = tmux(
        {"new-session", "-d", "-s", name, "-x", "200", "-y", "120", "-e", "NO_COLOR=", "-e", "LANG=C.UTF-8", wrapped});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> capture = {"capture-pane", "-p", "-S", "-", "-t", name};
    if (with_escapes) capture.insert(capture.begin() + 1, "-e");
    std::string screen;
    const bool done = testing_support::wait_until(
        [&] {
          screen = tmux(capture).out;
          return screen.find(kMarker) != std::string::npos;
        },
        std::chrono::seconds(20), std::chrono::milliseconds(50));
    EXPECT_TRUE(done) << name << "\n" << screen;
    tmux({"kill-session", "-t", name});
    const auto at = screen.find(kMarker);
    if (at == std::string::npos) return screen;
    EXPECT_EQ(screen.compare(at + kMarker.size(), 2, "0\n"), 0) << name << " exited with a failure:\n" << screen;
    return screen.substr(0, at);  // without the marker line
  }

 private:
  std::string socket_;
};

bool have_tmux() { return system("command -v tmux >/dev/null 2>&1") == 0; }

// Screen lines without trailing blanks.
std::vector<std::string> screen_lines(const std::string& screen) {
  std::vector<std::string> lines;
  for (const auto& l : common::splitlines(screen)) lines.push_back(common::rstrip(l));
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

TEST(Terminal, TmuxShowsColoursAndTheSameLayoutAsNoColor) {
  if (!have_tmux()) GTEST_SKIP() << "tmux is not installed (./dev setup installs it)";
  Tmux tmux;
  const std::string demo = corvane::display_test::kDisplayDemoProgram;
  const std::string colored = tmux.run("colour", demo + " all", true);
  const std::string plain_screen = tmux.run("colour2", demo + " all", false);
  const std::string mono = tmux.run("mono", demo + " all --no-color", false);
  const std::string mono_escapes = tmux.run("mono2", demo + " all --no-color", true);

  EXPECT_NE(colored.find("\x1b["), std::string::npos) << colored;
  EXPECT_EQ(mono_escapes.find("\x1b["), std::string::npos) << mono_escapes;
  for (const char* needle : {"\u2713 PASS", "\u26a0 WARN", "\u2717 FAIL", "\u2014 SKIP", "\u2501\u2501\u2501",
                             "\u256d\u2500 gpu-a1", "14:03:08 CRITICAL \u2022 xid_critical"}) {
    EXPECT_NE(plain_screen.find(needle), std::string::npos) << needle << "\n" << plain_screen;
  }
  EXPECT_EQ(screen_lines(plain_screen), screen_lines(mono));
  EXPECT_GT(screen_lines(mono).size(), 40u);

  const std::string esc = tmux.run("esc", demo + " fleet --esc", false);
  EXPECT_NE(esc.find("gpu-\\x1b[31mevil\\x1b]0;owned\\x07"), std::string::npos) << esc;
}

}  // namespace
}  // namespace corvane::display::terminal_test
