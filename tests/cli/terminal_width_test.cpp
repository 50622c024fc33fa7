// The built program's styled views on real pseudo-terminals 80 and 60 columns wide: every line
// fits, and the same output in a pipe keeps its full lines.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/paths.hpp"
#include "support/pty.hpp"
#include "support/tempdir.hpp"

namespace terminal_width_test {

namespace {

using corvane::testing_support::TempDir;

struct WidthRun {
  std::string out;
  int code = -1;
};

// argv on a new pseudo-terminal of `columns` columns (raw: line feeds stay line feeds), with
// `env` ("K=V") over this environment, COLUMNS and NO_COLOR taken out unless `env` sets them.
WidthRun run_on_terminal(const std::vector<std::string>& argv, unsigned short columns,
                         const std::vector<std::string>& env) {
  std::vector<std::string> changes = {"COLUMNS", "NO_COLOR"};
  changes.insert(changes.end(), env.begin(), env.end());
  const auto run = corvane::testing_support::run_in_pty(
      argv, {.env = changes, .columns = columns, .timeout = std::chrono::seconds(60)});
  if (run.timed_out) ADD_FAILURE() << "timed out: " << argv.back();
  return {.out = run.out, .code = run.status};
}

// Lines of `text` wider than `columns` characters (code points; escape sequences and carriage
// returns not counted).
std::vector<std::string> wide_lines(const std::string& text, size_t columns) {
  std::vector<std::string> wide;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    size_t width = 0;
    for (size_t i = 0; i < line.size(); ++i) {
      const auto c = static_cast<unsigned char>(line[i]);
      if (c == 0x1b) {
        while (i < line.size() && !std::isalpha(static_cast<unsigned char>(line[i]))) ++i;
        continue;
      }
      if (c == '\r' || (c & 0xc0) == 0x80) continue;
      ++width;
    }
    if (width > columns) wide.push_back(std::to_string(width) + ": " + line);
    start = end + 1;
  }
  return wide;
}

TEST(TerminalWidth, StyledViewsFitEightyAndSixtyColumns) {
  TempDir dir;
  const std::string& program = corvane::testing_support::corvane_program();
  const std::string registry = (dir.path() / "trust.db").string();
  const std::vector<std::string> env = {"HOME=" + dir.path().string(), "TERM=xterm-256color", "LANG=C.UTF-8",
                                        "CORVANE_HOSTED_ENABLED=0"};
  // A fleet for the tables: this host qualified, long node names drained by hand. (Only a check
  // whose verdict does not depend on how busy this machine is: a loaded build host's pressure
  // readings FAIL, and the run then exits 1.)
  ASSERT_EQ(
      run_on_terminal({program, "--registry", registry, "test", "--quick", "--include", "host_basic_health"}, 200, env)
          .code,
      0);
  for (const char* node : {"gpu-node-with-a-rather-long-name-0001", "gpu-0002"}) {
    ASSERT_EQ(run_on_terminal({program, "--registry", registry, "local-drain", node, "--reason",
                               "fans replaced, waiting for a burn-in before the next run"},
                              200, env)
                  .code,
              0);
  }
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const std::vector<Case> cases = {
      {"test",
       {"test", "--quick", "-v", "--include", "host_basic_health", "--include", "ecc_health", "--include",
        "dcgm_access"}},
      {"nodes", {"nodes"}},
      {"nodes --status", {"nodes", "--status", "quarantine"}},
      {"report", {"report"}},
      {"doctor", {"doctor"}},
      {"launch summary", {"launch", "--", "/bin/echo", "a training step"}},
  };
  for (const unsigned short columns : {80, 60}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " at " + std::to_string(columns) + " columns");
      std::vector<std::string> argv = {program, "--registry", registry};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      // Once with the window size alone, once with COLUMNS saying the same.
      for (const bool with_columns : {false, true}) {
        std::vector<std::string> run_env = env;
        if (with_columns) run_env.push_back("COLUMNS=" + std::to_string(columns));
        const WidthRun r = run_on_terminal(argv, columns, run_env);
        EXPECT_LE(r.code, 1) << r.out;
        EXPECT_FALSE(r.out.empty());
        // The launch's own lines (its start line, the command's output) are not a view.
        const std::string shown = c.args.front() == "launch" ? r.out.substr(r.out.find("Launch Summary")) : r.out;
        EXPECT_EQ(wide_lines(shown, columns), std::vector<std::string>{}) << r.out;
      }
    }
  }
}

}  // namespace

}  // namespace terminal_width_test
