// The built program's full-screen console driven in tmux: a server of the test's own (private
// socket directory and name, no configuration), keys sent to the pane, the screen read back.
// The pane runs the console under bash, which afterwards prints the exit status and `stty -a`,
// so the test sees whether the terminal got its echo and line input back.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::console::tmux_test {
namespace {

using namespace std::chrono_literals;
using testing_support::process_alive;
using testing_support::run_capture;
using testing_support::RunResult;
using testing_support::TempDir;
using testing_support::wait_until;

const std::string kProgram = ::corvane::testing_support::corvane_program();
// Runs the console, then reports how it ended and the terminal's modes. The INT trap keeps
// bash alive when Ctrl-C reaches the whole foreground group.
// The pane stays open after the console and stty: tmux can drop the last output of a pane whose
// process has already exited.
const std::string kPaneScript = R"(trap : INT; "$@"; echo "console exit $?"; stty -a; exec sleep 300)";

std::vector<std::string> split_words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// True when `stty -a` output shows the mode on (the word itself, not "-word").
bool mode_on(const std::string& stty, const std::string& mode) {
  bool on = false;
  for (const auto& w : split_words(stty)) {
    if (w == "-" + mode) return false;
    if (w == mode) on = true;
  }
  return on;
}

// The parameters of every SGR escape sequence in `text`.
std::vector<int> sgr_parameters(const std::string& text) {
  std::vector<int> params;
  static const std::regex sgr("\x1b\\[([0-9;]*)m");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), sgr); it != std::sregex_iterator(); ++it) {
    std::stringstream list((*it)[1].str());
    for (std::string p; std::getline(list, p, ';');) params.push_back(p.empty() ? 0 : std::stoi(p));
  }
  return params;
}

bool sets_a_colour(int p) { return (p >= 30 && p <= 38) || (p >= 40 && p <= 48) || (p >= 90 && p <= 107); }

class TmuxConsole : public testing::Test {
 protected:
  void SetUp() override {
    if (run_capture({"/bin/sh", "-c", "command -v tmux"}).exit_code != 0) GTEST_SKIP() << "tmux is not installed";
    new_server();
  }

  // A socket of its own for the next server: one that was just told to stop may still be exiting.
  void new_server() {
    static std::atomic<int> counter{0};
    if (started_) tmux({"kill-server"});
    started_ = false;
    socket_ = "console-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  }

  void TearDown() override {
    if (!started_) return;
    tmux({"kill-server"});  // hangs up on the pane: the console and bash end
    for (int pid : console_pids_) {
      if (!wait_until([pid] { return !process_alive(pid); }, 5s)) kill(pid, SIGKILL);
    }
  }

  RunResult tmux(std::vector<std::string> args) {
    std::vector<std::string> argv{"tmux", "-L", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_capture(
        argv,
        {.env = {{"TMUX_TMPDIR", dir_.path().string()}, {"TMUX", std::nullopt}, {"LANG", "C.UTF-8"}}, .timeout = 10s});
  }

  // Starts `bash -c SCRIPT bash corvane console ARGS...` in a detached session of this size.
  void start(const std::string& script, const std::vector<std::string>& args = {}, int columns = 120, int rows = 34) {
    std::vector<std::string> cmd{"new-session", "-d",
                                 "-s",          "c",
                                 "-x",          std::to_string(columns),
                                 "-y",          std::to_string(rows),
                                 "-e",          "LANG=C.UTF-8",
                                 "bash",        "-c",
                                 script,        "bash",
                                 kProgram,      "console"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    for (const char* word : {";", "set-option", "-w", "-t", "c", "remain-on-exit", "on"}) cmd.push_back(word);
    const RunResult r = tmux(cmd);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    started_ = true;
    ASSERT_TRUE(wait_until([this] { return console_pid() > 0; }, 10s)) << "the console did not start";
    console_pids_.push_back(console_pid());
  }

  std::string display(const std::string& format) {
    std::string out = tmux({"display", "-p", "-t", "c", format}).out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // The pane's screen; with `escapes` its attributes as escape sequences, with `history` the
  // lines that scrolled off too (text printed after the console left the alternate screen).
  std::string capture(bool escapes = false, bool history = false) {
    std::vector<std::string> args{"capture-pane", "-p", "-t", "c"};
    if (escapes) args.push_back("-e");
    if (history) args.insert(args.end(), {"-S", "-"});
    return tmux(args).out;
  }

  testing::AssertionResult wait_for(const std::string& text, bool history = false) {
    if (wait_until([&] { return capture(false, history).find(text) != std::string::npos; }, 10s, 20ms)) {
      return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "timed out waiting for '" << text << "'; the screen:\n"
                                       << capture(false, history);
  }

  void keys(const std::vector<std::string>& names) {
    std::vector<std::string> args{"send-keys", "-t", "c"};
    args.insert(args.end(), names.begin(), names.end());
    ASSERT_EQ(tmux(args).exit_code, 0);
  }
  void literal(const std::string& text) { ASSERT_EQ(tmux({"send-keys", "-t", "c", "-l", text}).exit_code, 0); }

  // The corvane process under the pane's bash (0 when there is none).
  int console_pid() {
    const std::string pane = display("#{pane_pid}");
    if (pane.empty()) return 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      if (!std::getline(stat, line)) continue;
      const auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      const auto fields = split_words(line.substr(close + 1));  // state, ppid, ...
      const std::string comm = line.substr(line.find('(') + 1, close - line.find('(') - 1);
      if (fields.size() > 1 && fields[1] == pane && comm == "corvane") return std::stoi(name);
    }
    return 0;
  }

  // After the console ended: its exit status line and the terminal modes that bash printed.
  void expect_ended_with(int status) {
    ASSERT_TRUE(wait_for("console exit " + std::to_string(status), true));
    ASSERT_TRUE(wait_for("icanon", true));
    const std::string after = capture(false, true);
    const std::string stty = after.substr(after.find("console exit"));
    EXPECT_TRUE(mode_on(stty, "echo")) << stty;
    EXPECT_TRUE(mode_on(stty, "icanon")) << stty;
  }

  TempDir dir_{"corvane-console-tmux"};
  std::string socket_;
  bool started_ = false;
  std::vector<int> console_pids_;
};

TEST_F(TmuxConsole, WalkthroughWithKeysResizeAndQuit) {
  start(kPaneScript);
  // The transcript reveals line by line; the 13th and last line of "testing" arrives.
  ASSERT_TRUE(wait_for("result: launch exclude list updated"));
  std::string screen = capture();
  EXPECT_NE(screen.find("> 1. Whole-node qualification"), std::string::npos) << screen;
  EXPECT_NE(screen.find("1/2/3 switch \u00b7 r replay \u00b7 q quit"), std::string::npos) << screen;
  EXPECT_NE(screen.find("corvane@ops:~$  corvane test --full --gro"), std::string::npos) << screen;

  // The active pillar's row is bold and green.
  const std::string styled = capture(true);
  const auto row_end = styled.find("> 1. Whole-node qualification");
  ASSERT_NE(row_end, std::string::npos);
  const auto row_start = styled.rfind('\n', row_end) + 1;
  const std::vector<int> params = sgr_parameters(styled.substr(row_start, row_end - row_start));
  EXPECT_NE(std::find(params.begin(), params.end(), 1), params.end());
  EXPECT_NE(std::find(params.begin(), params.end(), 32), params.end());

  keys({"2"});
  ASSERT_TRUE(wait_for("> 2. Runtime monitoring"));
  keys({"Tab"});
  ASSERT_TRUE(wait_for("> 3. Historical trust"));
  keys({"BTab"});
  ASSERT_TRUE(wait_for("> 2. Runtime monitoring"));
  ASSERT_TRUE(wait_for("Loaded monitoring pillar."));
  keys({"r"});
  ASSERT_TRUE(wait_for("Replaying transcript."));

  // Backspace empties the command line; Enter on it says so.
  std::vector<std::string> backspaces(70, "BSpace");
  keys(backspaces);
  keys({"Enter"});
  ASSERT_TRUE(wait_for("No command entered."));
  screen = capture();
  const auto prompt = screen.find("corvane@ops:~$");
  ASSERT_NE(prompt, std::string::npos);
  EXPECT_EQ(screen.substr(prompt + 14, 26), std::string(26, ' ')) << screen;

  // Typing "trust": the r replays the transcript instead of reaching the line.
  literal("trust");
  ASSERT_TRUE(wait_for("corvane@ops:~$  tust "));
  ASSERT_TRUE(wait_for("Replaying transcript."));
  keys({"Enter"});
  ASSERT_TRUE(wait_for("Unknown command: tust"));

  ASSERT_EQ(tmux({"resize-window", "-t", "c", "-x", "119", "-y", "40"}).exit_code, 0);
  ASSERT_TRUE(wait_for("Corvane console needs a larger terminal."));
  screen = capture();
  EXPECT_NE(screen.find("Minimum recommended size: 120 columns x 34 rows."), std::string::npos) << screen;
  EXPECT_NE(screen.find("Press q to quit."), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Pillars"), std::string::npos) << screen;

  keys({"q"});
  expect_ended_with(0);
}

TEST_F(TmuxConsole, InterruptAndTerminateRestoreTheTerminal) {
  struct Case {
    std::string how;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"C-c", 130}, {"SIGTERM", 143}}) {
    SCOPED_TRACE(c.how);
    new_server();
    start(kPaneScript, {"trust"});
    ASSERT_TRUE(wait_for("> 3. Historical trust"));
    const int pid = console_pids_.back();
    if (c.how == "C-c") {
      keys({"C-c"});
    } else {
      ASSERT_EQ(kill(pid, SIGTERM), 0);
    }
    expect_ended_with(c.status);
    EXPECT_TRUE(wait_until([pid] { return !process_alive(pid); }, 5s));
  }
}

TEST_F(TmuxConsole, MonochromeTerminalKeepsBoldWithoutColour) {
  start(R"(TERM=xterm-mono "$@"; echo "console exit $?"; stty -a; exec sleep 300)");
  ASSERT_TRUE(wait_for("> 1. Whole-node qualification"));
  ASSERT_TRUE(wait_for("corvane@ops:~$"));
  const std::string styled = capture(true);
  const std::vector<int> params = sgr_parameters(styled);
  EXPECT_NE(std::find(params.begin(), params.end(), 1), params.end()) << styled;
  EXPECT_EQ(std::find_if(params.begin(), params.end(), sets_a_colour), params.end()) << styled;
  keys({"Q"});
  expect_ended_with(0);
}

TEST(ConsoleProgram, WithoutATerminalItPointsToTheSnapshot) {
  const RunResult r = run_capture({kProgram, "console", "monitoring"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: the console needs a terminal; use 'corvane console --snapshot'\n");
}

}  // namespace
}  // namespace corvane::console::tmux_test
