// `corvane credentials ...` through the front end and through the built program.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/config_loader.hpp"
#include "cli/default_config.hpp"
#include "cli/frontend.hpp"
#include "config/cli/commands.hpp"
#include "config/credentials.hpp"
#include "support/env.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane::config::commands_test {
namespace {

using testing_support::run_capture;
using testing_support::ScopedEnv;
using testing_support::TempDir;

const std::string kProgram = ::corvane::testing_support::corvane_program();
const std::string kKey = "sk-cmd-0123456789abcdefQRST";

class CredentialsCommands : public testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.path().string());
    env_.unset("CORVANE_KESTRANE_API_KEY");
    env_.unset("CORVANE_VAST_API_KEY");
  }
  TempDir home_{"corvane-cmd"};
  ScopedEnv env_;
};

TEST_F(CredentialsCommands, FrontEndRoutesSetAndList) {
  cli::FrontEnd fe;
  add_commands(fe);
  struct Step {
    std::vector<std::string> argv;
    std::string input;
    int code;
    std::string out_has, err_has;
  };
  const std::vector<Step> steps = {
      {{"corvane", "credentials", "set", "kestrane"}, kKey + "\n", 0, "(***QRST)", ""},
      {{"corvane", "credentials", "set", "vast"}, "", 1, "", "Error: no API key given"},
      {{"corvane", "credentials", "set", "vast", kKey}, "", 2, "", "never taken from the command line"},
      {{"corvane", "credentials", "list"}, "", 0, "kestrane  ***QRST  file", ""},
  };
  for (const auto& s : steps) {
    std::istringstream in(s.input);
    std::ostringstream out, err;
    EXPECT_EQ(fe.run(s.argv, in, out, err).code(), s.code) << s.argv.back() << err.str();
    EXPECT_NE(out.str().find(s.out_has), std::string::npos) << out.str();
    EXPECT_NE(err.str().find(s.err_has), std::string::npos) << err.str();
    EXPECT_EQ((out.str() + err.str()).find(kKey), std::string::npos) << "key shown for " << s.argv.back();
  }
  EXPECT_EQ(load_api_key("kestrane"), kKey);
  EXPECT_FALSE(has_credentials("vast"));
}

TEST_F(CredentialsCommands, ProgramReadsTheKeyFromAPipe) {
  const auto set = run_capture({kProgram, "credentials", "set", "kestrane"},
                               {.env = {{"HOME", home_.path().string()}}, .input = kKey + "\n"});
  EXPECT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, "Stored the API key for kestrane (***QRST) in " +
                         (home_.path() / ".corvane" / "credentials.yaml").string() + "\n");
  const auto list = run_capture({kProgram, "credentials", "list"}, {.env = {{"HOME", home_.path().string()}}});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_NE(list.out.find("kestrane  ***QRST  file"), std::string::npos) << list.out;
  EXPECT_EQ((set.out + set.err + list.out + list.err).find(kKey), std::string::npos);
  EXPECT_EQ(load_api_key("kestrane"), kKey);
}

// What a terminal showed of `corvane credentials set kestrane`, interrupted at its prompt.
struct InterruptedPrompt {
  std::string shown;
  bool prompted = false;
  bool echo_at_prompt = true;  // the terminal's echo while the prompt waited
  bool echo_after = false;     // and once the program had ended
  int status = -1;             // the wait status
};

// The system call a process is in (/proc/<pid>/syscall's first field), -1 when running or gone.
long syscall_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  if (!(in >> number)) return -1;
  return number;
}

// Runs the program on a terminal of its own, waits for its prompt, types `typed` and then
// interrupts it: with the terminal's Ctrl-C when `from_terminal`, else with SIGINT sent to it.
// `held_output`: the terminal's output is stopped (Ctrl-S) before the program starts, SIGINT is
// sent while the program waits to write its prompt, and the output then goes on (Ctrl-Q): the
// interrupt comes before the program reads anything.
InterruptedPrompt interrupt_prompt(const std::string& home, const std::string& typed, bool from_terminal,
                                   bool held_output = false) {
  InterruptedPrompt r;
  int master = -1, terminal = -1;
  if (::openpty(&master, &terminal, nullptr, nullptr, nullptr) != 0) return r;
  if (held_output && ::write(master, "\x13", 1) != 1) return r;
  const std::string home_var = "HOME=" + home;
  std::vector<std::string> words = {kProgram, "credentials", "set", "kestrane"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("HOME=")) vars.emplace_back(*e);
  }
  vars.push_back(home_var);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(terminal, TIOCSCTTY, 0);
    for (int fd = 0; fd < 3; ++fd) ::dup2(terminal, fd);
    ::close(terminal);
    ::close(master);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  const auto read_some = [&](int timeout_ms) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(master, buffer, sizeof buffer);
    if (n <= 0) return false;
    r.shown.append(buffer, static_cast<std::size_t>(n));
    return true;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  if (held_output) {
    // The prompt's write waits for the terminal; the interrupt comes then.
    while (syscall_of(pid) != SYS_write && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(pid, SIGINT);
    if (::write(master, "\x11", 1) != 1) return r;
  }
  while (!r.prompted && std::chrono::steady_clock::now() < deadline) {
    read_some(100);
    r.prompted = r.shown.find("API key for kestrane: ") != std::string::npos;
  }
  if (r.prompted && !held_output) {
    termios now{};
    r.echo_at_prompt = ::tcgetattr(terminal, &now) == 0 && (now.c_lflag & ECHO) != 0;
    const std::string keys = typed + (from_terminal ? "\x03" : "");
    if (::write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size())) r.prompted = false;
    if (!from_terminal) ::kill(pid, SIGINT);
  }
  // The program exits (or is killed after 20 s); what it wrote last is then in the terminal.
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) ::kill(pid, SIGKILL);
    read_some(50);
  }
  while (read_some(0)) {
  }
  r.status = status;
  termios after{};
  r.echo_after = ::tcgetattr(terminal, &after) == 0 && (after.c_lflag & ECHO) != 0;
  ::close(master);
  ::close(terminal);
  return r;
}

// Ctrl-C at the key prompt, typed on the terminal or sent to the program, ends it as a signal
// does (130), with the terminal's echo back on and nothing of the key shown or stored.
TEST_F(CredentialsCommands, ProgramInterruptedAtThePromptGivesTheEchoBack) {
  const struct {
    std::string typed;
    bool from_terminal;
  } cases[] = {{"", true}, {"sk-partial-" + kKey, true}, {"", false}, {"sk-partial-" + kKey, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from_terminal ? "Ctrl-C" : "SIGINT") + " after typing '" + c.typed + "'");
    const InterruptedPrompt r = interrupt_prompt(home_.path().string(), c.typed, c.from_terminal);
    ASSERT_TRUE(r.prompted) << r.shown;
    EXPECT_FALSE(r.echo_at_prompt);
    ASSERT_TRUE(WIFEXITED(r.status)) << "status " << r.status << ": " << r.shown;
    EXPECT_EQ(WEXITSTATUS(r.status), 128 + SIGINT) << r.shown;
    EXPECT_TRUE(r.echo_after) << "the terminal was left without echo";
    EXPECT_EQ(r.shown.find("sk-partial"), std::string::npos) << r.shown;
    EXPECT_EQ(r.shown.find("Error:"), std::string::npos) << r.shown;
    EXPECT_EQ(r.shown.find("Stored"), std::string::npos) << r.shown;
    EXPECT_FALSE(std::filesystem::exists(home_.path() / ".corvane" / "credentials.yaml"));
  }
}

// Ctrl-C that comes before the program reads anything (here while its prompt waits for a
// stopped terminal) ends it as well: it is not noted and then forgotten while the read waits
// for a key that never comes.
TEST_F(CredentialsCommands, AnInterruptBeforeTheFirstReadEndsTheProgram) {
  const InterruptedPrompt r = interrupt_prompt(home_.path().string(), "", false, true);
  ASSERT_TRUE(r.prompted) << r.shown;
  ASSERT_TRUE(WIFEXITED(r.status)) << "status " << r.status << ": " << r.shown;
  EXPECT_EQ(WEXITSTATUS(r.status), 128 + SIGINT) << r.shown;
  EXPECT_TRUE(r.echo_after) << "the terminal was left without echo";
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".corvane" / "credentials.yaml"));
}

TEST_F(CredentialsCommands, UsageErrorsNeverRepeatTheCommandLine) {
  // Keys typed as options, wherever they stand; each refused with exit 2 before anything is
  // stored, and no word of the command line but the command's own name repeated.
  const std::vector<std::vector<std::string>> lines = {
      {"credentials", "set", "--api-key=" + kKey, "kestrane"},
      {"credentials", "set", "kestrane", "--key=" + kKey},
      {"credentials", "set", "kestrane", "--key", kKey},
      {"credentials", "set", "--key=" + kKey},
      {"credentials", "--api-key=" + kKey, "set", "kestrane"},
      {"credentials", "list", "--key=" + kKey},
      {"credentials", "list", kKey},
      {"--api-key=" + kKey, "credentials", "set", "kestrane"},
  };
  for (const auto& line : lines) {
    std::vector<std::string> argv = {kProgram};
    argv.insert(argv.end(), line.begin(), line.end());
    const auto r = run_capture(argv, {.env = {{"HOME", home_.path().string()}}, .input = "piped-" + kKey + "\n"});
    SCOPED_TRACE(line[1]);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
    EXPECT_EQ((r.out + r.err).find(kKey), std::string::npos) << r.out << r.err;
    EXPECT_EQ((r.out + r.err).find("0123456789"), std::string::npos) << r.out << r.err;
  }
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".corvane" / "credentials.yaml"));

  // Messages that quote nothing the operator typed stay as they were, and other commands keep
  // naming the word they did not expect.
  const auto missing = run_capture({kProgram, "credentials", "set"}, {.env = {{"HOME", home_.path().string()}}});
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.err,
            "Error: missing provider for corvane credentials set\nRun with --help for more information.\n");
  const auto other = run_capture({kProgram, "config", "default", "--bogus=1"});
  EXPECT_EQ(other.exit_code, 2);
  EXPECT_NE(other.err.find("'--bogus'"), std::string::npos) << other.err;
}

TEST_F(CredentialsCommands, ProgramRefusesWhatTheKeyFileCannotHold) {
  const std::string file = (home_.path() / ".corvane" / "credentials.yaml").string();
  const std::map<std::string, std::optional<std::string>> env = {{"HOME", home_.path().string()}};
  ASSERT_EQ(run_capture({kProgram, "credentials", "set", "vast"}, {.env = env, .input = "v-key-0123\n"}).exit_code, 0);
  const std::string before = testing_support::read_file(file);

  struct Case {
    std::string provider, input, error;
  };
  const std::vector<Case> cases = {
      {"kestrane", "sk-\\back-" + kKey + "\n", "it holds a backslash"},
      {"kestrane", "sk-\"quote-" + kKey + "\n", "it holds a double quote"},
      {"kestrane", "sk-\x1b]0;title\x07-" + kKey + "\n", "it holds a control character"},
      {"kestrane", "sk-caf\xc3\xa9-" + kKey + "\n", "it holds a non-ASCII character"},
      {"evil\x1b[2J", kKey + "\n", "must not contain control characters"},
  };
  for (const auto& c : cases) {
    const auto r = run_capture({kProgram, "credentials", "set", c.provider}, {.env = env, .input = c.input});
    SCOPED_TRACE(c.error);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ((r.out + r.err).find(kKey), std::string::npos) << r.err;
    EXPECT_EQ((r.out + r.err).find('\x1b'), std::string::npos) << "raw escape on the terminal";
  }
  EXPECT_EQ(testing_support::read_file(file), before);

  // A key file that is a link to another user's file: refused, that file untouched.
  testing_support::TempDir elsewhere{"corvane-other"};
  const auto theirs = elsewhere.write("theirs.yaml", "theirs:\n  api_key: t\n");
  ASSERT_EQ(::chmod(theirs.c_str(), 0644), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }
  const std::filesystem::path link = file;
  std::filesystem::remove(link);
  std::filesystem::create_symlink(::geteuid() == 0 ? theirs : std::filesystem::path("/etc/hostname"), link);
  const auto r = run_capture({kProgram, "credentials", "set", "kestrane"}, {.env = env, .input = kKey + "\n"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("is a symbolic link to a file owned by another user; nothing was stored"), std::string::npos)
      << r.err;
  if (::geteuid() == 0) {
    EXPECT_EQ(testing_support::read_file(theirs), "theirs:\n  api_key: t\n");
    struct stat st {};
    ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

TEST(ConfigCommand, DefaultPrintsTheBuiltInConfiguration) {
  const auto r = run_capture({kProgram, "config", "default"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, std::string(cli::default_config_text()));
  EXPECT_EQ(r.err, "");
  // What it prints is a configuration file that loads to the built-in map.
  EXPECT_EQ(cli::load_config_text(r.out), cli::default_config());
  const auto help = run_capture({kProgram, "config", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("default"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace corvane::config::commands_test
