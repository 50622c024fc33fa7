/*
 * Checks how words are quoted for a shell and how a shell's complaint about a missing command is
 * shortened. Quoting is compared with fixed results in the style of Python's shlex, then put to
 * the proof by letting /bin/sh parse the quoted words and print them back. The shortening is
 * likewise run on sample messages first and then on what the installed shells print.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/shell.hpp"
#include "support/tempdir.hpp"

namespace corvane::common::shell_test {
namespace {

TEST(Shell, QuoteFollowsShlexQuote) {
  struct Case {
    std::string in, want;
  };
  // A single quote cannot appear inside single quotes, so the quoted part is closed, the quote is
  // added in double quotes and a new part is opened: it's becomes 'it', "'" and 's' written
  // together. A word such as -n stays bare, since quoting concerns the shell's parsing and not how
  // a command reads its options.
  const Case cases[] = {
      {"", "''"},
      {"abc", "abc"},
      {"A-Z_0.9/x:y,z@h%+=", "A-Z_0.9/x:y,z@h%+="},  // the whole safe set
      {"-n", "-n"},
      {"with space", "'with space'"},
      {"it's", "'it'\"'\"'s'"},
      {"'", "''\"'\"''"},
      {"\"", "'\"'"},
      {"$HOME", "'$HOME'"},
      {"`id`", "'`id`'"},
      {"a\nb", "'a\nb'"},
      {"\xc3\xa9", "'\xc3\xa9'"},  // non-ASCII is never "safe"
      {"~", "'~'"},
      {"*", "'*'"},
      {"!", "'!'"},
      {"a;b", "'a;b'"},
      {"\\", "'\\'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shell_quote(c.in), c.want) << c.in;
}

TEST(Shell, PrettyCommandFollowsShlexJoin) {
  EXPECT_EQ(pretty_command({}), "");
  EXPECT_EQ(pretty_command({"ls", "-l", "my file", "it's", ""}), "ls -l 'my file' 'it'\"'\"'s' ''");
}

// Runs `sh -c SCRIPT` and returns its standard output.
std::string run_sh(const std::string& script) {
  int fds[2];
  if (pipe(fds) != 0) return "<pipe failed>";
  const pid_t pid = fork();
  if (pid == 0) {
    // The pipe becomes the child's standard output, after which both original descriptors can go.
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit leaves without running the exit handlers or flushing the
    // stdio buffers copied from the test process.
    _exit(127);
  }
  // The parent has to close its own copy of the write end, or the read loop below would never see
  // the end of the stream.
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // The child is reaped only after its output has been read; waiting first could hang once the
  // output filled the pipe. The exit status is not passed on.
  waitpid(pid, &status, 0);
  return out;
}

TEST(Shell, ShellReadsBackTheSameWords) {
  const std::vector<std::string> words = {
      "",         "plain",    "two words", "it's",      "''",       "\"dq\" 'sq'", "$HOME", "${PATH}",
      "`id`",     "$(id)",    "a\nb\n",    "tab\there", "-n",       "--flag=x y",  "-",     "\xc3\xa9 \xe6\x97\xa5",
      "*",        "?",        "~root",     "a'b'c",     "'",        "\\",          "\\'",   "!",
      "#comment", ";",        "&&",        "|",         "> /tmp/x", "{a,b}",       "[x]",   "%s %d",
      "\xff\xfe", " leading", "trailing ",
  };
  // printf re-prints every argument it gets, NUL-terminated, so newlines survive.
  const std::string out = run_sh("printf '%s\\0' " + pretty_command(words));
  std::vector<std::string> got;
  size_t start = 0;
  // Each word ends at its NUL, so an empty word is kept: in "\0plain\0" the first NUL is at 0 and
  // gives "", then the search from 1 finds the next at 6 and gives "plain".
  for (size_t nul; (nul = out.find('\0', start)) != std::string::npos; start = nul + 1)
    got.push_back(out.substr(start, nul - start));
  EXPECT_EQ(got, words);
}

TEST(Shell, AMissingCommandReadsAsToolNotFound) {
  struct Case {
    std::string error;
    std::string shown;
  };
  // A shell's message has a colon between the command and "not found", which "Error: file not
  // found" lacks. Lines before the shell's own, such as "warning: x", are dropped from the result.
  const Case cases[] = {
      {"bash: line 1: nvidia-smi: command not found\n", "nvidia-smi not found"},
      {"bash: nvidia-smi: command not found", "nvidia-smi not found"},
      {"sh: 1: dcgmi: not found\n", "dcgmi not found"},
      {"warning: x\nbash: line 3: ipmitool: command not found\n", "ipmitool not found"},
      // Anything else stays as the tool wrote it.
      {"NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver.",
       "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver."},
      {"Error: file not found", "Error: file not found"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(plain_shell_error(c.error), c.shown) << c.error;

  // What the shells on this machine actually say (a login shell reading a home of the test's,
  // not this machine's).
  const testing_support::TempDir home;
  for (const char* shell : {"bash -c", "bash -lc", "sh -c"}) {
    // The command goes through popen's own shell first, hence the quoted HOME value and the quotes
    // around the inner script. popen captures standard output only, so 2>&1 is needed to get the
    // error message.
    const std::string command =
        "HOME=" + shell_quote(home.path().string()) + " " + shell + " 'corvane-no-such-tool --version' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[256];
    while (const size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    EXPECT_EQ(plain_shell_error(out), "corvane-no-such-tool not found") << shell << ": " << out;
  }
}

}  // namespace
}  // namespace corvane::common::shell_test
