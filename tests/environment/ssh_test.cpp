// The ssh argument vector, the control directory, and commands run over a loopback sshd.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/shell.hpp"
#include "environment/config.hpp"
#include "environment/node.hpp"
#include "environment/process.hpp"
#include "environment/ssh.hpp"
#include "support/fake_tools.hpp"
#include "support/process.hpp"
#include "support/ssh_server.hpp"
#include "support/tempdir.hpp"

namespace ssh_test {

namespace env = corvane::environment;
namespace fs = std::filesystem;
using corvane::common::Json;
using corvane::common::shell_quote;
using corvane::testing_support::FakeTools;
using corvane::testing_support::run_capture;
using corvane::testing_support::ScopedEnv;
using corvane::testing_support::SshServer;
using corvane::testing_support::SshServerOptions;
using corvane::testing_support::TempDir;
using testing::HasSubstr;
using Args = std::vector<std::string>;

namespace {

Args concat(std::initializer_list<Args> parts) {
  Args out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Args kHead = {"ssh", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=accept-new", "-o", "ConnectTimeout=8"};

// The process id in the path is this test's own, since the command is built in-process. %C stays
// as written in the argument; ssh itself replaces it with a hash of the connection.
Args sharing(const fs::path& home) {
  return {"-o", "ControlMaster=auto",
          "-o", "ControlPersist=300",
          "-o", "ControlPath=" + (home / ".corvane" / "ssh" / std::to_string(::getpid())).string() + "/%C"};
}

TEST(SshTarget, AddsTheTrimmedUserWhenThereIsOne) {
  struct Case {
    const char* config;
    std::string target;
  };
  // A user made up of blanks counts as none, otherwise the target would start with blanks and an
  // @.
  const std::vector<Case> cases = {
      {R"({})", "node7"},
      {R"({"remote": {}})", "node7"},
      {R"({"remote": {"ssh_user": ""}})", "node7"},
      {R"({"remote": {"ssh_user": "   "}})", "node7"},
      {R"({"remote": {"ssh_user": " ops "}})", "ops@node7"},
      {R"({"remote": {"ssh_user": "ubuntu"}})", "ubuntu@node7"},
  };
  for (const auto& c : cases) {
    const Json config = Json::parse(c.config);
    EXPECT_EQ(env::ssh_target(config, "node7"), c.target) << c.config;
  }
}

// Each case is checked as build_ssh_command returns it and as the fake ssh received it. The two
// differ in effect: building touches no files, while running creates the control directory first
// when sharing is on.
TEST(RunRemoteShell, BuildsTheArgumentVectorInGroupOrder) {
  const std::string command = "echo 'a b' | tr a-z A-Z";
  // ssh joins the words after the destination with blanks and the remote shell parses the result
  // again, so the command needs one layer of quoting to reach bash -lc as a single argument.
  const std::string quoted = shell_quote(command);
  struct Case {
    const char* config;
    Args tail;  // what follows kHead
    bool creates_dir;
  };
  FakeTools tools;
  const fs::path home = tools.home();
  // Sharing is on by default; false, 0, null, an empty text and "no" turn it off. Blank user and
  // key values add nothing, and only the outer blanks of a key path are trimmed, so "/keys/id ed"
  // stays one word.
  const std::vector<Case> cases = {
      {R"({})", concat({{"-p", "22"}, sharing(home), {"node7", "bash", "-lc", quoted}}), true},
      {R"({"remote": {"mode": "ssh"}})", concat({{"-p", "22"}, sharing(home), {"node7", "bash", "-lc", quoted}}), true},
      {R"({"remote": {"ssh_multiplex": false}})", {"-p", "22", "node7", "bash", "-lc", quoted}, false},
      {R"({"remote": {"ssh_multiplex": 0}})", {"-p", "22", "node7", "bash", "-lc", quoted}, false},
      {R"({"remote": {"ssh_multiplex": ""}})", {"-p", "22", "node7", "bash", "-lc", quoted}, false},
      {R"({"remote": {"ssh_multiplex": null}})", {"-p", "22", "node7", "bash", "-lc", quoted}, false},
      {R"({"remote": {"ssh_multiplex": "no"}})", {"-p", "22", "node7", "bash", "-lc", quoted}, false},
      {R"({"remote": {"ssh_multiplex": 1}})", concat({{"-p", "22"}, sharing(home), {"node7", "bash", "-lc", quoted}}),
       true},
      {R"({"remote": {"ssh_user": "  ", "ssh_key_path": "   ", "ssh_multiplex": false}})",
       {"-p", "22", "node7", "bash", "-lc", quoted},
       false},
      {R"({"remote": {"ssh_user": " ops ", "ssh_multiplex": false}})",
       {"-p", "22", "ops@node7", "bash", "-lc", quoted},
       false},
      {R"({"remote": {"ssh_port": 2222, "ssh_multiplex": false}})",
       {"-p", "2222", "node7", "bash", "-lc", quoted},
       false},
      {R"({"remote": {"ssh_port": "2200"}})", concat({{"-p", "2200"}, sharing(home), {"node7", "bash", "-lc", quoted}}),
       true},
      // Port before sharing, identity after it, extra options after the identity, then the destination.
      {R"({"remote": {"ssh_user": "ops", "ssh_port": 2222, "ssh_key_path": " /keys/id ed ",
                      "ssh_options": ["-o", "LogLevel=ERROR", "-4"]}})",
       concat({{"-p", "2222"},
               sharing(home),
               {"-i", "/keys/id ed", "-o", "LogLevel=ERROR", "-4", "ops@node7", "bash", "-lc", quoted}}),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    std::error_code ec;
    // An earlier case may have left the directory behind, which would upset both the check after
    // building and the creates_dir check.
    fs::remove_all(home / ".corvane", ec);
    tools.add_recorder("ssh", {.out = "remote out\n", .err = "remote err\n", .exit_code = 4}, "", false);
    auto vars = tools.activate();
    const Json config = Json::parse(c.config);
    const Args expected = concat({kHead, c.tail});
    EXPECT_EQ(env::build_ssh_command("node7", config, command), expected);
    EXPECT_FALSE(fs::exists(home / ".corvane")) << "building alone creates nothing";

    const auto r = env::run_remote_shell("node7", config, command, 10);
    EXPECT_EQ(r, (env::CommandResult{expected, 4, "remote out", "remote err"}));
    const auto calls = tools.calls("ssh");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].args, Args(expected.begin() + 1, expected.end()));
    EXPECT_EQ(fs::is_directory(home / ".corvane" / "ssh"), c.creates_dir);
    // Clears the recorded calls, because tools outlives the loop pass and the next case again
    // expects exactly one.
    fs::remove_all(tools.root() / "calls", ec);
  }
}

TEST(RunRemoteShell, UnusableRemoteKeysAreConfigurationErrors) {
  FakeTools tools;
  tools.add_recorder("ssh", {}, "", false);
  auto vars = tools.activate();
  // Each text has one value of the wrong shape, such as a list for the port. A null user is
  // refused, although null for ssh_multiplex merely means off.
  for (const char* text : {R"({"remote": "ssh"})", R"({"remote": {"ssh_options": "-4"}})",
                           R"({"remote": {"ssh_options": [["-4"]]}})", R"({"remote": {"ssh_user": null}})",
                           R"({"remote": {"ssh_multiplex": "maybe"}})", R"({"remote": {"ssh_port": [22]}})"}) {
    const Json config = Json::parse(text);
    EXPECT_THROW(env::run_remote_shell("node7", config, "true"), env::ConfigError) << text;
  }
  EXPECT_TRUE(tools.calls("ssh").empty());
}

// Unlike the Slurm path, nothing is added to the limit: 1 goes in and the message says 1. The fake
// sleeps 20 seconds, so returning within 8 shows that it was cut off.
TEST(RunRemoteShell, TimeoutReachesTheRunnerUnchanged) {
  FakeTools tools;
  tools.add_recorder("ssh", {.out = "late"}, "sleep 20", false);
  auto vars = tools.activate();
  const auto start = std::chrono::steady_clock::now();
  const Json config = Json::object();
  const auto r = env::run_remote_shell("node7", config, "true", 1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_EQ(r.returncode, 1);
  EXPECT_EQ(r.stdout_text, "");
  EXPECT_THAT(r.stderr_text, HasSubstr("timed out after 1 seconds"));
}

TEST(RunRemoteShell, ControlDirectoryThatCannotBeMadeFailsBeforeAnythingRuns) {
  FakeTools tools;
  tools.add_recorder("ssh", {}, "", false);
  auto vars = tools.activate();
  TempDir scratch("cv");
  // A regular file as HOME makes it impossible to create .corvane below it, whatever the user's
  // rights.
  const fs::path blocker = scratch.write("home-file", "not a directory");
  vars.set("HOME", blocker.string());
  const Json config = Json::object();
  EXPECT_THROW(env::run_remote_shell("node7", config, "true"), fs::filesystem_error);
  EXPECT_TRUE(tools.calls("ssh").empty());
  // With sharing off no directory is needed.
  const Json off = Json::parse(R"({"remote": {"ssh_multiplex": false}})");
  // HOME still points at the file here, so success shows that the directory is not even attempted.
  EXPECT_EQ(env::run_remote_shell("node7", off, "true").returncode, 0);
}

// The control sockets reach the open connections: their directory is the owner's alone, also
// when an older build left it wider.
TEST(RunRemoteShell, ControlDirectoryIsOwnerOnly) {
  FakeTools tools;
  tools.add_recorder("ssh", {}, "", false);
  auto vars = tools.activate();
  TempDir scratch;
  vars.set("HOME", scratch.path().string());
  const Json config = Json::object();
  ASSERT_EQ(env::run_remote_shell("node7", config, "true").returncode, 0);
  const fs::path dir = scratch.path() / ".corvane" / "ssh";
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  // Widens the existing directory to 0755; the next run has to narrow it again, which setting the
  // mode only on creation would not do.
  fs::permissions(dir, fs::perms(0755), fs::perm_options::replace);
  ASSERT_EQ(env::run_remote_shell("node7", config, "true").returncode, 0);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
}

// The control directory follows $HOME (ssh alone would use the passwd entry), and an unusual
// home directory still gives ssh exactly that path. (The homes are short: one whose path leaves
// no room for a socket's name below it has its sockets elsewhere, see the long homes' test.)
TEST(RunRemoteShell, ControlPathFollowsHomeAndSurvivesUnusualCharacters) {
  TempDir scratch("cv");
  ScopedEnv vars;
  // Apart from plain, each name holds a character that ssh treats specially in option values:
  // blanks and quotes split or group words, % starts a token, and a backslash can escape.
  for (const std::string name : {"plain", "with blank", "per%cent", "quo\"te's", "back\\slash"}) {
    const fs::path home = scratch.path() / name;
    fs::create_directories(home);
    vars.set("HOME", home.string());
    EXPECT_EQ(env::ssh_control_dir(), home / ".corvane" / "ssh");
    // This process's own sockets are in a directory of their own there.
    const fs::path own = home / ".corvane" / "ssh" / std::to_string(::getpid());
    EXPECT_EQ(env::ssh_run_control_dir(), own);
    const Json config = Json::object();
    Args argv = env::build_ssh_command("node7", config, "true");
    // Ask the real client how it reads these options.
    argv.resize(argv.size() - 3);
    // With bash, -lc and the command cut off, the destination is the last word. -G goes before it
    // as an option and makes ssh print its resolved settings and exit without connecting.
    argv.insert(argv.begin() + 1, "-G");
    argv.front() = "/usr/bin/ssh";
    const auto r = run_capture(argv);
    ASSERT_EQ(r.exit_code, 0) << name << ": " << r.err;
    // The leading newline ties the match to the start of a line. The text after the slash is the
    // expanded %C, so only the directory is compared.
    EXPECT_THAT(r.out, HasSubstr("\ncontrolpath " + own.string() + "/")) << name;
    if (name == "plain") {
      // Nothing in plain needs escaping, so the word can be compared literally; after the cut it
      // sits just before the destination.
      EXPECT_EQ(argv[argv.size() - 2], "ControlPath=" + own.string() + "/%C");
    }
  }
}

// Commands over a real sshd on 127.0.0.2 print what they print under local `bash -lc`.
class OverSshd : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    CORVANE_SKIP_WITHOUT_SSHD();
    // The server's home is the fake tools' home, so a text that prints $HOME gives the same line
    // locally and remotely.
    server_.emplace(SshServerOptions{.remote_home = tools_.home()});
    server_->route(tools_, server_->host());
    vars_ = tools_.activate();
    config_ = {{"remote", {{"mode", "ssh"}, {"ssh_port", server_->port()}, {"ssh_multiplex", GetParam()}}}};
  }
  void TearDown() override {
    // TearDown runs even if SetUp stopped early, and server_ is empty then.
    if (server_ && GetParam()) {
      // End the shared connection explicitly (the server's teardown would also drop it).
      const std::string path = (env::ssh_run_control_dir() / "%C").string();
      // Port and host have to be those of the commands: they enter the %C hash, so other values
      // would name another socket.
      run_capture(
          {"ssh", "-o", "ControlPath=" + path, "-p", std::to_string(server_->port()), "-O", "exit", server_->host()});
    }
    // Stops the server while the environment and tools are still in place; left to the
    // destructors, vars_ would go first.
    server_.reset();
  }
  FakeTools tools_;
  std::optional<SshServer> server_;
  ScopedEnv vars_;
  Json config_;
};

TEST_P(OverSshd, CommandTextsBehaveAsUnderLocalBash) {
  // The texts cover quoting, pipes, several lines, here-documents, backticks, stdin for python3
  // and non-zero exits. PIPESTATUS exists in bash but not in plain sh, so that text also shows
  // which shell runs it.
  const std::vector<std::string> texts = {
      "echo plain words   with  blanks",
      "echo 'single quoted  text' \"double \\\"quoted\\\" $((6*7))\" it\\'s",
      "printf '%s\\n' one two three | sort -r | head -n 2 | tr a-z A-Z",
      "x=1\nif [ \"$x\" = 1 ]; then\n  echo first line\nfi\necho second line; echo \"HOME=$HOME\"",
      "cat <<EOF\nexpanded $((1+1)) 'kept quotes' \"and these\"\nEOF",
      "python3 - <<'PY'\nimport sys\nprint('py', 6 * 7, \"it's\", sys.argv[0])\nprint(\"$HOME is not expanded\")\nPY",
      "echo out; echo err >&2; exit 3",
      "printf 'a\\\\b %s\\n' '$x' \"\\$y\" '*' ; echo `echo back tick`",
      "false | true; echo pipe status ${PIPESTATUS[0]}; exit 0",
      "exit 0",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const auto local = env::run_shell(text, 20);
    const auto remote = env::run_node_shell(server_->host(), config_, text, 20);
    // Equal output alone would not show that ssh was used, because a local run would pass too.
    EXPECT_EQ(remote.command.front(), "ssh");
    EXPECT_EQ(remote.returncode, local.returncode) << remote.stderr_text;
    EXPECT_EQ(remote.stdout_text, local.stdout_text);
    if (text == "echo out; echo err >&2; exit 3") {
      EXPECT_EQ(remote.stderr_text, "err");
    }
  }
  if (GetParam()) {
    // The shared connection is up and answers a check on its socket.
    const std::string path = (env::ssh_run_control_dir() / "%C").string();
    const auto check = run_capture(
        {"ssh", "-o", "ControlPath=" + path, "-p", std::to_string(server_->port()), "-O", "check", server_->host()});
    EXPECT_EQ(check.exit_code, 0) << check.err;
  } else {
    // With sharing off, none of the runs above may have created the directory.
    EXPECT_FALSE(fs::exists(env::ssh_control_dir()));
  }
}

// Bool() yields false and true, so the fixture runs once without and once with a shared
// connection.
INSTANTIATE_TEST_SUITE_P(Sharing, OverSshd, testing::Bool(),
                         [](const auto& info) { return info.param ? "SharingOn" : "SharingOff"; });

}  // namespace

}  // namespace ssh_test
