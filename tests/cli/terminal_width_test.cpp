// The built program's styled views and help pages on real pseudo-terminals 80 and 60 columns
// wide: every line fits and no word is cut, and the same output in a pipe keeps its full lines.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/paths.hpp"
#include "support/process.hpp"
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

// The words of `text`: its runs of non-blank characters, escape sequences left out.
std::vector<std::string> words_of(const std::string& text) {
  std::string plain;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b') {
      while (i < text.size() && !std::isalpha(static_cast<unsigned char>(text[i]))) ++i;
      continue;
    }
    if (text[i] != '\r') plain += text[i];
  }
  std::vector<std::string> words;
  std::istringstream in(plain);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Whether a line of `text` has `word` as one of its words.
bool has_whole_word(const std::string& text, const std::string& word) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::vector<std::string> words = words_of(line);
    if (std::find(words.begin(), words.end(), word) != words.end()) return true;
  }
  return false;
}

// At 60 columns the node tables of `nodes` and `report` keep every node id whole on one line,
// short ones and one too long to share its row's line alike, so that a row can be read and
// grepped.
TEST(TerminalWidth, NodeIdsStayWholeAtSixtyColumns) {
  TempDir dir;
  const std::string& program = corvane::testing_support::corvane_program();
  const std::string registry = (dir.path() / "trust.db").string();
  const std::vector<std::string> env = {"HOME=" + dir.path().string(), "TERM=xterm-256color", "LANG=C.UTF-8",
                                        "CORVANE_HOSTED_ENABLED=0"};
  const std::vector<std::string> ids = {"gpu-00000", "gpu-00001", "gpu-node-with-a-rather-long-name-0001"};
  for (const std::string& node : ids) {
    ASSERT_EQ(
        run_on_terminal({program, "--registry", registry, "local-drain", node, "--reason", "fans replaced"}, 200, env)
            .code,
        0);
  }
  for (const char* command : {"nodes", "report"}) {
    for (const bool with_columns : {false, true}) {
      SCOPED_TRACE(std::string(command) + (with_columns ? " with COLUMNS=60" : " on 60 columns"));
      std::vector<std::string> run_env = env;
      if (with_columns) run_env.emplace_back("COLUMNS=60");
      const WidthRun r = run_on_terminal({program, "--registry", registry, command}, 60, run_env);
      EXPECT_EQ(r.code, 0) << r.out;
      for (const std::string& id : ids) EXPECT_TRUE(has_whole_word(r.out, id)) << id << "\n" << r.out;
      EXPECT_EQ(wide_lines(r.out, 60), std::vector<std::string>{}) << r.out;
    }
  }
}

// The command names a help page lists: lines "  name   description".
std::vector<std::string> listed_commands(const std::string& help) {
  std::vector<std::string> names;
  static const std::regex kLine(R"(^  ([a-z][a-z-]*)\s{2,}\S.*$)");
  std::istringstream in(help);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::smatch m;
    if (std::regex_match(line, m, kLine)) names.push_back(m[1]);
  }
  return names;
}

// Every help page (the program's, each command's and each group's commands') fits 80 and 60
// columns, wrapped at blanks only: the words, in their order, are those of the page in a pipe,
// which keeps its lines whole.
TEST(TerminalWidth, EveryHelpPageFitsAndKeepsItsWords) {
  TempDir dir;
  const std::string& program = corvane::testing_support::corvane_program();
  const std::vector<std::string> env = {"HOME=" + dir.path().string(), "TERM=xterm-256color", "LANG=C.UTF-8"};
  auto piped = [&](const std::vector<std::string>& words) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back("--help");
    return corvane::testing_support::run_capture(argv, {.env = {{"HOME", dir.path().string()}, {"COLUMNS", "60"}}});
  };
  // Each page's pipe form, kept from the walk that lists the pages where it was read there.
  std::map<std::vector<std::string>, corvane::testing_support::RunResult> pipe_forms;
  const auto top = pipe_forms[{}] = piped({});
  ASSERT_EQ(top.exit_code, 0) << top.err;
  std::vector<std::vector<std::string>> pages = {{}};
  for (const std::string& command : listed_commands(top.out)) {
    pages.push_back({command});
    const auto page = pipe_forms[{command}] = piped({command});
    ASSERT_EQ(page.exit_code, 0) << command << ": " << page.err;
    for (const std::string& sub : listed_commands(page.out)) pages.push_back({command, sub});
  }
  ASSERT_GE(pages.size(), 40u) << top.out;
  std::size_t wrapped = 0;  // pages whose pipe form has a line too long for 80 columns
  for (const auto& words : pages) {
    std::string shown = "corvane";
    for (const std::string& w : words) shown += " " + w;
    const auto kept = pipe_forms.find(words);
    const auto pipe = kept != pipe_forms.end() ? kept->second : piped(words);
    ASSERT_EQ(pipe.exit_code, 0) << shown;
    if (!wide_lines(pipe.out, 80).empty()) ++wrapped;
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back("--help");
    for (const unsigned short columns : {80, 60}) {
      SCOPED_TRACE(shown + " --help at " + std::to_string(columns) + " columns");
      const WidthRun r = run_on_terminal(argv, columns, env);
      EXPECT_EQ(r.code, 0);
      EXPECT_EQ(wide_lines(r.out, columns), std::vector<std::string>{}) << r.out;
      EXPECT_EQ(words_of(r.out), words_of(pipe.out)) << r.out;
    }
    // A group's page names its exit status as a command's does.
    EXPECT_NE(pipe.out.find("Exit status:"), std::string::npos) << shown << "\n" << pipe.out;
  }
  // The pipe keeps the long lines the terminal gets wrapped (the test saw some to wrap).
  EXPECT_GT(wrapped, 10u);
}

// `intelligence` over a thousand nodes fits 80 and 60 columns on a terminal with every word
// whole: a section too wide for the terminal shows its rows one under another. In a pipe it keeps
// its plain table.
TEST(TerminalWidth, IntelligenceOfAThousandNodesFits) {
  TempDir dir;
  const std::string& program = corvane::testing_support::corvane_program();
  const std::string registry = (dir.path() / "trust.db").string();
  const std::string home = "HOME=" + dir.path().string();
  // The registry's own schema, then the history written in bulk by SQLite's shell.
  ASSERT_EQ(
      run_on_terminal({program, "--registry", registry, "local-drain", "gpu-r00-n00", "--reason", "seed"}, 200, {home})
          .code,
      0);
  const auto sql = dir.write(
      "fill.sql",
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 999)\n"
      "INSERT OR IGNORE INTO nodes (node_id, gpu_type, provider, status, trust_score, created_at, updated_at)\n"
      "SELECT printf('gpu-r%02d-n%02d', i / 20, i % 20), 'H100', 'vast',\n"
      "  CASE WHEN i % 37 = 0 THEN 'quarantine' WHEN i % 91 = 0 THEN 'rma-pending' ELSE 'ok' END,\n"
      "  0.5 + (i % 50) / 100.0, strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-40 days'),\n"
      "  strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', '-1 days') FROM n;\n"
      "WITH RECURSIVE e(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM e WHERE i < 19999)\n"
      "INSERT INTO events (node_id, event_type, severity, summary, created_at)\n"
      "SELECT printf('gpu-r%02d-n%02d', ((i * 7919) % 1000) / 20, ((i * 7919) % 1000) % 20),\n"
      "  CASE i % 5 WHEN 0 THEN 'thermal_warning' WHEN 1 THEN 'xid' WHEN 2 THEN 'ecc_error'\n"
      "    WHEN 3 THEN 'nvlink_error' ELSE 'straggler' END,\n"
      "  CASE WHEN i % 11 = 0 THEN 'CRITICAL' WHEN i % 3 = 0 THEN 'INFO' ELSE 'WARN' END, 'observed',\n"
      "  strftime('%Y-%m-%dT%H:%M:%S+00:00', 'now', printf('-%d hours', i % 600)) FROM e;\n");
  const auto filled = corvane::testing_support::run_bash("sqlite3 '" + registry + "' < '" + sql.string() + "'");
  if (filled.exit_code == 127) GTEST_SKIP() << "SQLite's shell (sqlite3) is not installed: " << filled.err;
  ASSERT_EQ(filled.exit_code, 0) << filled.err;
  std::string topology = "cluster:\n  provider: vast\ntopology:\n  racks:\n";
  for (int r = 0; r < 50; ++r) {
    const std::string n = (r < 10 ? "0" : "") + std::to_string(r);
    topology += "    rack" + n + ":\n      nodes: ['gpu-r" + n + "-*']\n      switch: leaf-" + std::to_string(r / 5) +
                "\n      cooling: loop-" + std::to_string(r / 10) + "\n";
  }
  const auto config = dir.write("topology.yaml", topology);
  const std::vector<std::string> argv = {program, "--registry", registry, "--config", config.string(), "intelligence"};

  const auto pipe = corvane::testing_support::run_capture(argv, {.env = {{"HOME", dir.path().string()}}});
  ASSERT_EQ(pipe.exit_code, 0) << pipe.err;
  ASSERT_NE(pipe.out.find("Nodes: 1000\n"), std::string::npos) << pipe.out.substr(0, 400);
  for (const char* section : {"\nTopology incidents\n", "\nLemon candidates\n", "\nSignal calibration\n"}) {
    ASSERT_NE(pipe.out.find(section), std::string::npos) << section;
  }
  EXPECT_FALSE(wide_lines(pipe.out, 200).empty()) << "the pipe keeps the plain table's long lines";
  // Every word on the terminal is a word of the plain text (a column name may take a colon).
  static const std::regex kTime(R"(\d{4}-\d\d-\d\dT[0-9:.+]+)");
  std::set<std::string> plain_words;
  for (const std::string& w : words_of(pipe.out)) plain_words.insert(w);
  for (const unsigned short columns : {80, 60}) {
    SCOPED_TRACE("intelligence at " + std::to_string(columns) + " columns");
    const WidthRun r = run_on_terminal(argv, columns, {home, "TERM=xterm-256color", "LANG=C.UTF-8"});
    EXPECT_EQ(r.code, 0);
    const std::vector<std::string> wide = wide_lines(r.out, columns);
    EXPECT_EQ(wide.size(), 0u) << (wide.empty() ? "" : wide.front());
    std::vector<std::string> cut;
    for (std::string w : words_of(r.out)) {
      if (w.find_first_of("abcdefghijklmnopqrstuvwxyz0123456789") == std::string::npos) continue;  // rules
      if (w == "-" || std::regex_match(w, kTime)) continue;  // the time the report was made differs
      if (!plain_words.contains(w) && w.back() == ':') w.pop_back();
      if (!plain_words.contains(w)) cut.push_back(w);
    }
    EXPECT_EQ(cut.size(), 0u) << (cut.empty() ? "" : "not a word of the plain text: " + cut.front());
  }
}

}  // namespace

}  // namespace terminal_width_test
