// The credentials commands called directly: key input, listing and the terminal prompt.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/cli/commands.hpp"
#include "config/credentials.hpp"
#include "config/credentials_home.hpp"
#include "config/yaml_subset.hpp"
#include "support/env.hpp"
#include "support/tempdir.hpp"

namespace corvane::config::credentials_commands_test {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;

using CredentialsCommandTest = test::CredentialsHome;

// Returns the raw wait status, which callers must decode with WIFEXITED and friends. It blocks
// with no time limit, so type_into_prompt has to kill an overdue child before calling it.
int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// ---- commands ---------------------------------------------------------------------------

TEST_F(CredentialsCommandTest, SetCommandReadsTheKeyFromInput) {
  const std::string key = "sk-live-0123456789abcdef";
  // The key is taken from the first line only and trimmed at both ends; the stored value checked
  // below has neither the spaces nor the second line.
  std::istringstream in("  " + key + "  \nsecond line ignored\n");
  std::ostringstream out, err;
  EXPECT_EQ(cmd_credentials_set("my-cloud", in, out, err).code(), 0) << err.str();
  EXPECT_EQ(out.str(), "Stored the API key for my-cloud (***cdef) in " + default_file().string() + "\n");
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(load_api_key("my-cloud"), key);

  // The variable name comes from the provider name, upper-cased and with the dash as an
  // underscore. Storing still succeeds when it is set, and the note goes to normal output, because
  // the variable will hide the stored key.
  env_.set("CORVANE_MY_CLOUD_API_KEY", "env-key");
  std::istringstream again(key + "\n");
  std::ostringstream out2, err2;
  EXPECT_EQ(cmd_credentials_set("my-cloud", again, out2, err2).code(), 0);
  EXPECT_NE(out2.str().find("Note: CORVANE_MY_CLOUD_API_KEY is set in the environment"), std::string::npos);

  struct Bad {
    std::string provider, input, message;
  };
  // Empty input, a blank line and 70000 characters without a line end all count as no key. The
  // last row passes a valid key, so that the search below has something to find if a refusal
  // repeated its input.
  const std::vector<Bad> bad = {
      {"vast", "", "Error: no API key given"},
      {"vast", "   \n", "Error: no API key given"},
      {"vast", std::string(70000, 'k'), "Error: no API key given"},
      {"a:b", key + "\n", "Error: provider name \"a:b\" cannot be stored"},
  };
  for (const auto& b : bad) {
    std::istringstream bin(b.input);
    std::ostringstream bout, berr;
    EXPECT_EQ(cmd_credentials_set(b.provider, bin, bout, berr).code(), 1) << b.provider;
    EXPECT_TRUE(berr.str().starts_with(b.message)) << berr.str();
    EXPECT_EQ((bout.str() + berr.str()).find(key), std::string::npos);
  }
  EXPECT_FALSE(has_credentials("vast"));
}

TEST_F(CredentialsCommandTest, ListCommandShowsRedactedKeys) {
  std::ostringstream none, none_err;
  EXPECT_EQ(cmd_credentials_list(none, none_err).code(), 0);
  // Finding nothing is a success, and the message still names the file although none exists yet.
  EXPECT_EQ(none.str(), "No API keys found in the environment or in " + default_file().string() + ".\n");

  // The expected rows follow this order of storing; a provider known only from the environment
  // comes after them.
  store_api_key("kestrane", "kestrane-key-0123456789");
  store_api_key("vast", "short");
  store_api_key("my-cloud", "file-key-abcdefghijk");
  // This replaces the row's key, not just its source: the listing ends in tsrq from the variable,
  // not hijk from the file.
  env_.set("CORVANE_MY_CLOUD_API_KEY", "env-key-zyxwvutsrq");
  // No file entry has this name, so the listing derives it from the variable: OTHER_CLOUD becomes
  // other-cloud.
  env_.set("CORVANE_OTHER_CLOUD_API_KEY", "other-key-ABCDEFGHIJ");
  std::ostringstream out, err;
  EXPECT_EQ(cmd_credentials_list(out, err).code(), 0) << err.str();
  EXPECT_EQ(out.str(), "Key file: " + default_file().string() + "\n" +
                           "PROVIDER     KEY      SOURCE\n"
                           "kestrane     ***6789  file\n"
                           "vast         ***      file\n"
                           "my-cloud     ***tsrq  CORVANE_MY_CLOUD_API_KEY (overrides the file)\n"
                           "other-cloud  ***GHIJ  CORVANE_OTHER_CLOUD_API_KEY\n");

  // The byte 0xfe cannot occur in UTF-8. The two variables are still set here, yet an unreadable
  // file fails the whole listing.
  home_.write(".corvane/credentials.yaml", "kestrane:\n  api_key: bad\xfe\n");
  std::ostringstream out2, err2;
  EXPECT_EQ(cmd_credentials_list(out2, err2).code(), 1);
  EXPECT_TRUE(err2.str().starts_with("Error: credentials file ")) << err2.str();
}

// Runs cmd_credentials_set_stdin in a child whose standard input is a terminal, types `typed`
// after the prompt appears, and returns everything the terminal showed.
std::string type_into_prompt(const std::string& provider, const std::string& typed, int& exit_status) {
  int master = -1;
  // The new terminal becomes the child's standard input, output and error, so error messages also
  // arrive at the master side.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    const int rc = cmd_credentials_set_stdin(provider, std::cout, std::cerr).code();
    // _exit does not flush stream buffers, so the confirmation would be lost without this.
    std::cout.flush();
    termios t{};
    // The child inspects its own terminal after the command returns. Exit code 99 means echo was
    // left off, which keeps that case apart from the command's 0 and 1.
    const bool echo_back = ::tcgetattr(STDIN_FILENO, &t) == 0 && (t.c_lflag & ECHO);
    ::_exit(echo_back ? rc : 99);
  }
  std::string shown;
  bool typed_yet = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{master, POLLIN, 0};
    // The short timeout lets the loop look at the deadline again even when the child stays silent.
    if (::poll(&p, 1, 100) <= 0) continue;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has exited
    shown.append(buf, static_cast<std::size_t>(n));
    // Typing waits for the end of the prompt, as in "API key for kestrane: ", because text sent
    // while echo is still on would show up. The search covers all output so far, so a prompt split
    // over two reads is found too.
    if (!typed_yet && shown.find(": ") != std::string::npos) {
      typed_yet = ::write(master, typed.data(), typed.size()) == static_cast<ssize_t>(typed.size());
    }
  }
  ::close(master);
  // A child stuck at the prompt would make the wait below hang the test run.
  if (std::chrono::steady_clock::now() >= deadline) {
    ::kill(pid, SIGKILL);
  }
  const int status = wait_for(pid);
  // A child ended by a signal gives -1, which no exit code can equal.
  exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return shown;
}

TEST_F(CredentialsCommandTest, SetCommandPromptsWithoutEchoOnATerminal) {
  const std::string key = "tty-key-0123456789WXYZ";
  int status = -1;
  const std::string shown = type_into_prompt("kestrane", key + "\n", status);
  EXPECT_EQ(status, 0) << shown;
  EXPECT_NE(shown.find("API key for kestrane: "), std::string::npos) << shown;
  // The confirmation shows just the last four characters, so the start of the key can appear here
  // only through echo.
  EXPECT_EQ(shown.find("tty-key"), std::string::npos) << "key echoed: " << shown;
  EXPECT_NE(shown.find("(***WXYZ)"), std::string::npos) << shown;
  EXPECT_EQ(load_api_key("kestrane"), key);

  // End of input at the prompt stores nothing.
  const std::string eof = type_into_prompt("vast", "\x04", status);
  // The typed byte is Ctrl-D, which a terminal in line mode turns into end of input on an empty
  // line. Status 1 rather than 99 also shows that echo came back after the failure.
  EXPECT_EQ(status, 1) << eof;
  EXPECT_NE(eof.find("Error: no API key given"), std::string::npos) << eof;
  EXPECT_FALSE(has_credentials("vast"));
}

}  // namespace
}  // namespace corvane::config::credentials_commands_test
