// Runs the built `corvane` program the way an operator does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/paths.hpp"
#include "support/tempdir.hpp"

namespace executable_test {

namespace {

using corvane::testing_support::TempDir;

// Serves as both the path to spawn and argv[0]. posix_spawn does not search PATH, so this has to
// be a path that works as it stands.
const std::string kProgram = ::corvane::testing_support::corvane_program();

// What one run left behind. The code stays -1 if the program never started, a value no finished
// run can give: exits are 0 to 255 and signals are reported above 128.
struct Outcome {
  int code = -1;
  std::string out;
  std::string err;
};

// Reads the file byte for byte. A file that cannot be opened gives an empty string, so here it
// looks the same as an empty one.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts the program with `args`, waits for it to end and reads back what it wrote. `args` is
// taken by value because the program's path is put in front and the strings are handed on as
// writable pointers. The two output files have fixed names in `dir`, so the next run with the same
// directory overwrites them; the Outcome holds copies and stays valid.
Outcome run(const TempDir& dir, std::vector<std::string> args) {
  args.insert(args.begin(), kProgram);
  const std::string out_path = (dir.path() / "stdout").string();
  const std::string err_path = (dir.path() / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A command that reads standard input meets end of file at once instead of waiting for a
  // terminal.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Files rather than pipes let the parent wait first and read afterwards, with no pipe that could
  // fill up and block the child. O_TRUNC matters because tests call run() repeatedly with one
  // directory: a short output must not keep the tail of a longer one.
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> argv;
  // These pointers reach into the strings of `args`, which must not change until the spawn is
  // done. The array has to end in a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  Outcome o;
  int rc = posix_spawn(&pid, kProgram.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number. The failure is recorded without stopping the test, and
  // the returned code of -1 fails the caller's own exit check as well.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << kProgram;
    return o;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal is mapped as shells do it: signal 11 becomes 139. A crash therefore cannot
  // pass for the 0, 1 or 2 that the tests expect.
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.out = slurp(out_path);
  o.err = slurp(err_path);
  return o;
}

TEST(Executable, HelpAndVersion) {
  TempDir dir;
  auto o = run(dir, {"--help"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.err, "");
  // Each word may stand anywhere in the help, so its layout can change without breaking this test.
  for (const char* word : {"Usage: corvane", "--config", "--registry", "--no-color", "--version"}) {
    EXPECT_NE(o.out.find(word), std::string::npos) << word << " in\n" << o.out;
  }
  // A bare `corvane` shows the same help.
  auto bare = run(dir, {});
  // This has to come before `o` is reused for --version, because the comparison needs the text of
  // the first run.
  EXPECT_EQ(bare.code, 0);
  EXPECT_EQ(bare.out, o.out);

  o = run(dir, {"--version"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "corvane 0.2.0\n");
  EXPECT_EQ(o.err, "");
}

TEST(Executable, ConfigurationProblemsGiveOneErrorLineAndExitOne) {
  TempDir dir;
  // This path is never written; the other files exist and are wrong in their content.
  const auto missing = dir.path() / "missing.yaml";
  const auto syntax = dir.write("syntax.yaml", "cluster:\n  name: c1\n   scheduler: slurm\n");
  const auto list = dir.write("list.yaml", "- cluster\n- remote\n");
  const auto binary = dir.write("binary.yaml", std::string("a: \x01\x02\x03\n"));
  // One bad --config path and the message it must give. `exact` is false where the message goes on
  // with details the test leaves open, such as the column of a syntax error.
  struct Case {
    std::string path;
    std::string expected_err;  // the whole of standard error, or its start
    bool exact;
  };
  const Case cases[] = {
      {missing.string(), "Error: configuration file not found: " + missing.string() + "\n", true},
      {syntax.string(), "Error: " + syntax.string() + ": YAML syntax error at line 3, column ", false},
      {list.string(), "Error: " + list.string() + ": the top level must be a mapping of sections, not a list\n", true},
      {binary.string(), "Error: " + binary.string() + ": line 1: control character #x0001 is not allowed\n", true},
      {dir.path().string(), "Error: cannot read configuration file " + dir.path().string() + ": it is a directory\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto o = run(dir, {"--config", c.path});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    if (c.exact) {
      EXPECT_EQ(o.err, c.expected_err);
    } else {
      // rfind with position 0 can match only at the start, so this is a starts-with test.
      EXPECT_EQ(o.err.rfind(c.expected_err, 0), 0u) << o.err;
      // The first line break must also be the last character, which means exactly one line. Empty
      // output would slip through, as both sides would then be npos, but the prefix check above
      // fails on it.
      EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line: " << o.err;
    }
  }
  // A good file loads and the program goes on.
  const auto good = dir.write("good.yaml", "cluster:\n  name: c1\n");
  // The registry is placed in the scratch directory so that a run that gets past its configuration
  // does not use the operator's own.
  auto o = run(dir, {"--config", good.string(), "--no-color", "--registry", (dir.path() / "t.db").string()});
  EXPECT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
}

// A section of the wrong type is refused with one text and exit 1 (a configuration that cannot be
// used is no usage error) by every command that reads it, before the command does anything (no
// registry is opened, nothing is printed on standard output).
TEST(Executable, ASectionOfTheWrongTypeGivesOneTextFromEveryCommand) {
  TempDir dir;
  struct Command {
    std::vector<std::string> args;
    int code;
  };
  const std::vector<Command> commands = {
      {{"doctor"}, 1},
      {{"test", "localhost", "--include", "host_basic_health"}, 1},
      {{"burnin", "localhost", "--duration", "1s"}, 1},
      {{"recover", "--job", "j1", "n1"}, 1},
      {{"slurm", "script", "--", "true"}, 1},
      {{"launch", "--", "true"}, 1},  // launch refuses its settings before the start
  };
  for (const std::string section : {"paths", "cluster"}) {
    // For `paths` this writes paths.yaml holding "paths: 5", a number where a map belongs.
    const auto config = dir.write(section + ".yaml", section + ": 5\n");
    const std::string expected = "Error: invalid configuration key " + section + ": expected a map, got 5\n";
    for (const Command& c : commands) {
      // Each pair of section and command gets its own name, such as paths-doctor.db, so the
      // existence check at the end of the loop speaks for this run alone.
      const auto registry = dir.path() / (section + "-" + c.args.front() + ".db");
      // The global options go before the command's own words; `--` in some rows would otherwise
      // hand them to the launched command.
      std::vector<std::string> args = {"--config", config.string(), "--registry", registry.string()};
      args.insert(args.end(), c.args.begin(), c.args.end());
      SCOPED_TRACE(section + ": " + c.args.front());
      const Outcome o = run(dir, args);
      EXPECT_EQ(o.code, c.code);
      EXPECT_EQ(o.out, "");
      // Compares the first line with its line break and lets more lines follow. Without a line
      // break, npos + 1 wraps to 0, the substring is empty and the comparison fails.
      EXPECT_EQ(o.err.substr(0, o.err.find('\n') + 1), expected) << o.err;
      EXPECT_FALSE(std::filesystem::exists(registry));
    }
  }
}

TEST(Executable, UnknownWordsAreUsageErrors) {
  TempDir dir;
  auto o = run(dir, {"--frobnicate"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: unknown option '--frobnicate' for corvane\nRun with --help for more information.\n");
  o = run(dir, {"no-such-command"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err.rfind("Error: ", 0), 0u);
  o = run(dir, {"--config"});
  EXPECT_EQ(o.code, 2);
  EXPECT_EQ(o.err.rfind("Error: ", 0), 0u);
}

// Every usage error, the parser's and a command's own, ends the same way: one "Error: ..." line
// in the front end's words (never the parser's), the hint, nothing on standard output, exit 2.
TEST(Executable, EveryUsageErrorHasOneShapeAndExitsTwo) {
  TempDir dir;
  const std::string registry = (dir.path() / "trust.db").string();
  const std::string no_job_id = "expected digits, optionally with _TASK, +COMPONENT or .STEP";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // `message` is the text between "Error: " and the hint line. The row holding an escape byte
  // expects a "?" in its place, so a quoted argument cannot steer the terminal.
  const std::vector<Case> cases = {
      // The parser's refusals.
      {{"test", "--quik"}, "unknown option '--quik'; did you mean '--quick'?"},
      {{"--frobnicate"}, "unknown option '--frobnicate' for corvane"},
      {{"report", "--days", "-3"}, "unknown option '--days' for corvane report"},
      {{"test", "--parallel"}, "--parallel needs a value (N)"},
      {{"launch", "--job-id"}, "--job-id needs a value (ID)"},
      {{"test", "--parallel", "abc"}, "--parallel takes a whole number; got 'abc'"},
      {{"nodes", "--json=yes"}, "--json takes no value"},
      {{"node"}, "missing node for corvane node"},
      {{"slurm", "cancel"}, "missing job_id for corvane slurm cancel"},
      {{"launch"}, "missing command for corvane launch"},
      {{"node", "a", "b"}, "unexpected argument 'b' for corvane node"},
      {{"slurm", "cancel", "1", "2"}, "unexpected argument '2' for corvane slurm cancel"},
      {{"node", "a", "\x1b[2J"}, "unexpected argument '?[2J' for corvane node"},
      {{"lauch"}, "unknown command 'lauch'; did you mean 'launch'?"},
      // The commands' own: values that do not fit together or cannot be used.
      {{"test", "--quick", "--full"}, "--quick and --full exclude each other"},
      {{"test", "--parallel", "0"}, "--parallel must be at least 1"},
      {{"test", "--include", "nosuch"}, "--include: no check is named nosuch (corvane checks lists them)"},
      {{"slurm", "cancel", "abc"}, "invalid Slurm job id 'abc': " + no_job_id},
      {{"slurm", "status", "abc"}, "invalid Slurm job id 'abc': " + no_job_id},
      {{"launch", "--job-id", "a/b", "--", "true"}, "--job-id takes 1 to 64 letters, digits, '.', '_' or '-'"},
      {{"watch", "--interval", "0s"}, "--interval must be at least one second"},
      {{"nodes", "--asc", "--desc"}, "--asc and --desc exclude each other"},
      {{"report", "--history"}, "--history goes with --node"},
      {{"console", "nosuch"}, "pillar takes one of 'testing', 'monitoring', 'trust'; got 'nosuch'"},
  };
  for (const Case& c : cases) {
    // The rows share one registry path, so the single check after the loop covers them together.
    std::vector<std::string> args = {"--registry", registry};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    SCOPED_TRACE(shown);
    const Outcome o = run(dir, args);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: " + c.message + "\nRun with --help for more information.\n");
  }
  // None of them touched the registry.
  EXPECT_FALSE(std::filesystem::exists(registry));
}

// A value of the wrong type in the configuration is no usage error: one error and exit 1, before
// any view (a qualification run shows no empty table first).
TEST(Executable, AValueOfTheWrongTypeExitsOneWithTheErrorAlone) {
  TempDir dir;
  const auto config = dir.write("c.yaml", "cluster:\n  name: c1\n  gpu_type: [1]\n");
  const std::string wrong = "invalid configuration key cluster.gpu_type: expected a text, got a list";
  // Spelling out the type of the first entry lets the compiler deduce the list's element type; the
  // second entry is then converted to it.
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"test", "--include", "host_basic_health"}, {"launch", "--", "true"}}) {
    SCOPED_TRACE(command.front());
    std::vector<std::string> args = {"--config", config.string(), "--registry", (dir.path() / "t.db").string()};
    args.insert(args.end(), command.begin(), command.end());
    const Outcome o = run(dir, args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err.rfind("Error: ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find(wrong), std::string::npos) << o.err;
    // The hint belongs to usage errors, which exit 2, and must be absent here.
    EXPECT_EQ(o.err.find("Run with --help"), std::string::npos) << o.err;
  }
}

// The program's help lists every command under a heading an operator looks for, and a typo of
// a command is a usage error that names the command meant, with or without --help.
TEST(Executable, HelpGroupsTheCommandsAndTyposAreUsageErrors) {
  TempDir dir;
  const auto help = run(dir, {"--help"});
  ASSERT_EQ(help.code, 0);
  // The order of this list is the order in which the headings must appear. A command that the help
  // shows but this list lacks goes unnoticed.
  const std::vector<std::pair<std::string, std::vector<std::string>>> headings = {
      {"Qualification:", {"test", "burnin", "checks", "nccl"}},
      {"Fleet and trust history:", {"nodes", "node", "report", "exclude-list", "metrics"}},
      {"Runs and schedulers:", {"launch", "watch", "status", "slurm", "recover"}},
      {"Cloud and orchestrator:", {"instances", "sky"}},
      {"Hosted service and agent:", {"connect", "disconnect", "monitor", "nodewright", "agent"}},
      {"Set-up:", {"init", "config", "credentials", "doctor", "bootstrap"}},
  };
  std::size_t previous = 0;
  for (std::size_t h = 0; h < headings.size(); ++h) {
    const auto& [heading, commands] = headings[h];
    // The line breaks on both sides make the heading match as a whole line, not as part of a
    // description.
    const std::size_t at = help.out.find("\n" + heading + "\n");
    ASSERT_NE(at, std::string::npos) << heading << " in\n" << help.out;
    EXPECT_GT(at, previous) << heading;
    // The section runs to the next heading, or to the end of the help for the last one. If the
    // next heading is missing, this is npos and the next round's assertion reports it.
    const std::size_t next =
        h + 1 < headings.size() ? help.out.find("\n" + headings[h + 1].first + "\n") : help.out.size();
    for (const std::string& command : commands) {
      // The two-space indent and the space after the name keep `node` from matching `nodes` or
      // `nodewright`. The search starts at the heading, and a hit beyond `next` counts as the
      // wrong section.
      const std::size_t line = help.out.find("\n  " + command + " ", at);
      EXPECT_TRUE(line != std::string::npos && line < next) << command << " under " << heading << " in\n" << help.out;
    }
    previous = at;
  }
  // No command is left under CLI11's catch-all heading.
  EXPECT_EQ(help.out.find("Subcommands:"), std::string::npos) << help.out;

  for (const std::vector<std::string>& args : {std::vector<std::string>{"lauch", "--help"}, {"lauch"}}) {
    const auto o = run(dir, args);
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: unknown command 'lauch'; did you mean 'launch'?\nRun with --help for more information.\n");
  }
  // For a subcommand, both the typo and the suggestion are given with their parent, `slurm`.
  const auto nested = run(dir, {"slurm", "tial", "--help"});
  EXPECT_EQ(nested.code, 2);
  EXPECT_EQ(nested.err,
            "Error: unknown command 'slurm tial'; did you mean 'slurm tail'?\n"
            "Run with --help for more information.\n");
}

}  // namespace

}  // namespace executable_test
