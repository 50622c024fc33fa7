// Nodes that take the ssh connection and then hang (a real sshd on loopback whose ForceCommand
// never ends): the reachability probe gives up after its few seconds, and every shared
// connection the process started is stopped by its pid at the end or on Ctrl-C, and with it the
// session it held on the node (sshd's process for it). The probe runs in a terminal, so the
// forced command it hangs in is hung up when the probe gives up; one run without a terminal
// ignores its closed connection and stays (the tests end those by their pids). A shared
// connection another process started is left alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "environment/child.hpp"
#include "environment/child_groups.hpp"
#include "environment/config.hpp"
#include "environment/ssh.hpp"
#include "support/env.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/ssh_server.hpp"
#include "support/tempdir.hpp"

namespace hung_nodes_test {

namespace env = corvane::environment;
namespace fs = std::filesystem;
using corvane::common::Json;
using corvane::testing_support::ScopedEnv;
using corvane::testing_support::SshServer;
using corvane::testing_support::SshServerOptions;
using corvane::testing_support::TempDir;

namespace {

constexpr int kNodes = 12;  // sshd listens on at most 16 addresses

// How long the forced commands of test `n` sleep: a number of this test process alone (its pid
// in it), so that the processes found by it on this host (the "node") are this test's, never
// those of the same test in another checkout's run beside it.
long long own_sleep(int n) { return n * 10'000'000LL + ::getpid(); }

// A server whose sessions hang in `sleep <seconds>` (each test its own, to find its sessions on
// this host, which is the "node"), on 127.0.0.<first> and the kNodes - 1 addresses after it.
SshServerOptions hanging_server(long long seconds, int first) {
  std::string extra = "ForceCommand sleep " + std::to_string(seconds) + "\nMaxStartups 100\nMaxSessions 100\n";
  for (int i = 1; i < kNodes; ++i) extra += "ListenAddress 127.0.0." + std::to_string(first + i) + "\n";
  return SshServerOptions{.address = "127.0.0." + std::to_string(first), .extra_config = extra};
}

std::vector<std::string> nodes(int first) {
  std::vector<std::string> out;
  for (int i = 0; i < kNodes; ++i) out.push_back("127.0.0." + std::to_string(first + i));
  return out;
}

Json ssh_config(const SshServer& server) {
  Json options = Json::array();
  for (const std::string& o : server.ssh_options()) options.push_back(o);
  // The hung nodes' probes give up after six seconds (30 when not set).
  return Json{
      {"cluster", {{"gpu_type", "H100"}}},
      {"remote", {{"mode", "ssh"}, {"ssh_port", server.port()}, {"ssh_options", options}, {"ssh_login_timeout", 6}}}};
}

// The forced commands' processes: the shell sshd starts, or the command itself (command lines
// hold their arguments NUL-separated).
std::vector<pid_t> forced_commands(long long seconds) {
  using namespace std::string_literals;
  const std::string n = std::to_string(seconds);
  std::vector<pid_t> pids = env::processes_whose_title_starts_with("bash\0-c\0sleep "s + n + "\0"s);
  for (pid_t pid : env::processes_whose_title_starts_with("sleep\0"s + n + "\0"s)) pids.push_back(pid);
  // A shell that execs its command between the two looks is in both: one process, counted once.
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  return pids;
}

// Ends the forced commands a test left on its "nodes" (this host), by their pids.
struct EndForcedCommands {
  long long seconds;
  ~EndForcedCommands() {
    for (pid_t pid : forced_commands(seconds)) ::kill(pid, SIGKILL);
  }
};

// The sessions sshd serves: its processes for them are its children.
std::size_t sessions_of(const SshServer& server) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state;
    long ppid = 0;
    if (fields >> state >> ppid && ppid == server.pid() && state != "Z") ++n;
  }
  return n;
}

std::size_t masters_under(const fs::path& home) {
  return env::processes_whose_title_starts_with("ssh: " + (home / ".corvane" / "ssh").string() + "/").size();
}

bool eventually(const std::function<bool()>& done) {
  return corvane::testing_support::wait_until(done, std::chrono::seconds(10), std::chrono::milliseconds(50));
}

TEST(HungNodes, TheProbeGivesUpAndTheMastersAndSessionsAreStopped) {
  CORVANE_SKIP_WITHOUT_SSHD();
  TempDir home("corvane-hung");
  ScopedEnv vars;
  vars.set("HOME", home.path().string());
  const long long kSleep = own_sleep(617);
  EndForcedCommands end_forced{kSleep};
  SshServer server(hanging_server(kSleep, 31));
  const Json config = ssh_config(server);

  // A shared connection of another process, in the common directory: never ours to stop.
  const std::string foreign_path = (env::ssh_control_dir() / "f-%C").string();
  fs::create_directories(env::ssh_control_dir());
  std::vector<std::string> foreign = server.ssh_argv("true");
  foreign.insert(foreign.begin() + 1,
                 {"-o", "ControlMaster=auto", "-o", "ControlPersist=300", "-o", "ControlPath=" + foreign_path});
  corvane::testing_support::run_capture(foreign, {.timeout = std::chrono::seconds(3)});
  ASSERT_TRUE(eventually([&] { return masters_under(home.path()) == 1; }));

  const auto start = std::chrono::steady_clock::now();
  const env::CommandResult probe = env::probe_remote_shell(server.host(), config);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_NE(probe.returncode, 0);
  EXPECT_NE(probe.stderr_text.find("timed out after 6 seconds"), std::string::npos) << probe.stderr_text;
  EXPECT_LT(took, std::chrono::seconds(12));
  EXPECT_EQ(probe.command[1], "-tt");
  EXPECT_EQ(probe.command[7], "ConnectTimeout=6");
  // The probe's forced command was hung up; the other process's (no terminal) goes on.
  EXPECT_TRUE(eventually([&] { return forced_commands(kSleep).size() == 1; })) << forced_commands(kSleep).size();

  // A node that answers passes the probe at once, its connection shared from then on.
  SshServer healthy(SshServerOptions{.address = "127.0.0.45"});
  const Json healthy_config = ssh_config(healthy);
  const env::CommandResult answered = env::probe_remote_shell(healthy.host(), healthy_config);
  EXPECT_EQ(answered.returncode, 0) << answered.stderr_text;
  EXPECT_EQ(env::run_remote_shell(healthy.host(), healthy_config, "echo again").stdout_text, "again");

  // The masters hold on, the hung node's with the session it never ended (and the foreign one's).
  EXPECT_EQ(env::started_ssh_masters().size(), 2u);
  EXPECT_EQ(sessions_of(server), 2u);

  EXPECT_EQ(env::stop_ssh_masters(), 2u);
  EXPECT_TRUE(eventually([] { return env::started_ssh_masters().empty(); }));
  EXPECT_FALSE(fs::exists(env::ssh_run_control_dir()));
  EXPECT_TRUE(eventually([&] { return sessions_of(server) == 1; })) << sessions_of(server) << " sessions";
  EXPECT_EQ(sessions_of(healthy), 0u);
  EXPECT_EQ(masters_under(home.path()), 1u) << "the other process's master is still there";
  corvane::testing_support::run_capture(
      {"ssh", "-o", "ControlPath=" + foreign_path, "-p", std::to_string(server.port()), "-O", "exit", server.host()});
  EXPECT_TRUE(eventually([&] { return masters_under(home.path()) == 0; }));
  EXPECT_TRUE(eventually([&] { return sessions_of(server) == 0; }));
}

// `corvane test` over many such nodes: a few seconds for all of them at once, and nothing left
// running afterwards, whether the run ends or is interrupted.
TEST(HungNodes, ARunOverManyLeavesNothingBehind) {
  CORVANE_SKIP_WITHOUT_SSHD();
  TempDir home("corvane-hung");
  const long long kSleep = own_sleep(618);
  EndForcedCommands end_forced{kSleep};
  SshServer server(hanging_server(kSleep, 51));
  corvane::testing_support::write_file(home.path() / "c.json", ssh_config(server).dump());
  std::string list;
  for (const std::string& n : nodes(51)) list += (list.empty() ? "" : ",") + n;
  const std::vector<std::string> argv = {corvane::testing_support::corvane_program(),
                                         "--config",
                                         (home.path() / "c.json").string(),
                                         "--registry",
                                         (home.path() / "trust.db").string(),
                                         "test",
                                         "--quick",
                                         list};

  const auto start = std::chrono::steady_clock::now();
  const auto r = corvane::testing_support::run_capture(
      argv, {.env = {{"HOME", home.path().string()}}, .timeout = std::chrono::seconds(120)});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, 1) << r.err;
  for (const std::string& n : nodes(51)) {
    EXPECT_NE(r.out.find("[" + n + "] Node could not be reached; no check ran (Command timed out after 6 seconds)"),
              std::string::npos)
        << n << " in\n"
        << r.out;
  }
  EXPECT_LT(took, std::chrono::seconds(30)) << "the probes run side by side, a few seconds each";
  EXPECT_EQ(masters_under(home.path()), 0u);
  EXPECT_TRUE(eventually([&] { return sessions_of(server) == 0; })) << sessions_of(server) << " sessions";
  EXPECT_TRUE(eventually([&] { return forced_commands(kSleep).empty(); })) << forced_commands(kSleep).size();

  // Ctrl-C while the probes hang (each node's command started: one interrupted while the node
  // is still starting it may miss the hang-up).
  ScopedEnv vars;
  vars.set("HOME", home.path().string());
#if defined(__SANITIZE_THREAD__)
  // The interrupted run ends from its signal handler (_exit) once its children are stopped, with
  // its node workers not joined: the process is going away, so ThreadSanitizer's count of
  // unjoined threads at that exit is no leak. Its other checks stay on for this run.
  const char* tsan = std::getenv("TSAN_OPTIONS");
  vars.set("TSAN_OPTIONS", std::string(tsan ? tsan : "") + ":report_thread_leaks=0");
#endif
  env::ChildProcess run(argv);
  std::size_t masters = 0, sessions = 0, commands = 0;
  // Every node's command hanging, or as many as a loaded machine started within four seconds: the
  // interrupt must come while the probes (six seconds each) still wait.
  corvane::testing_support::wait_until(
      [&] {
        masters = std::max(masters, masters_under(home.path()));
        sessions = std::max(sessions, sessions_of(server));
        commands = std::max(commands, forced_commands(kSleep).size());
        return masters == kNodes && sessions == kNodes && commands == kNodes;
      },
      std::chrono::seconds(4), std::chrono::milliseconds(50));
  EXPECT_GT(commands, 0u) << "at most " << masters << " masters, " << sessions << " sessions, " << commands
                          << " commands";
  ::kill(run.pid(), SIGINT);
  EXPECT_EQ(run.wait(), 128 + SIGINT);
  EXPECT_TRUE(eventually([&] { return masters_under(home.path()) == 0; }));
  EXPECT_TRUE(eventually([&] { return sessions_of(server) == 0; })) << sessions_of(server) << " sessions";
  EXPECT_TRUE(eventually([&] { return forced_commands(kSleep).empty(); })) << forced_commands(kSleep).size();
}

// A login that takes seconds (a directory service, network home directories, a slow profile) is
// a slow node, not a dead one: the probe waits up to remote.ssh_login_timeout, 30 s when not set.
TEST(SlowLogins, AreWaitedForUpToTheLoginTimeOut) {
  CORVANE_SKIP_WITHOUT_SSHD();
  TempDir home("corvane-slow");
  ScopedEnv vars;
  vars.set("HOME", home.path().string());
  TempDir remote_home("corvane-slow-remote");
  corvane::testing_support::write_file(remote_home.path() / ".bash_profile", "sleep 8\n");
  SshServer server(SshServerOptions{.address = "127.0.0.75", .remote_home = remote_home.path()});
  Json config = ssh_config(server);
  config["remote"].erase("ssh_login_timeout");

  const auto start = std::chrono::steady_clock::now();
  const env::CommandResult slow = env::probe_remote_shell(server.host(), config);
  EXPECT_EQ(slow.returncode, 0) << slow.stderr_text;
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  EXPECT_EQ(slow.command[7], "ConnectTimeout=8");

  config["remote"]["ssh_login_timeout"] = 3;
  const env::CommandResult cut = env::probe_remote_shell(server.host(), config);
  EXPECT_NE(cut.returncode, 0);
  EXPECT_NE(cut.stderr_text.find("timed out after 3 seconds"), std::string::npos) << cut.stderr_text;
  EXPECT_EQ(cut.command[7], "ConnectTimeout=3");

  for (const Json& bad : {Json(0), Json(-5), Json("soon")}) {
    config["remote"]["ssh_login_timeout"] = bad;
    EXPECT_THROW(env::ssh_login_timeout(env::ConfigView(config)), env::ConfigError) << bad.dump();
  }
  env::stop_ssh_masters();
}

// A home directory whose path leaves no room for a socket's name below it: the sockets go to a
// short directory of this user's, and commands share their connection as from any other home.
TEST(LongHomes, ShareTheirConnectionsFromAShortDirectoryOfTheirOwn) {
  CORVANE_SKIP_WITHOUT_SSHD();
  TempDir base("corvane-long");
  const fs::path home = base.path() / std::string(80, 'h');
  fs::create_directories(home);
  ScopedEnv vars;
  vars.set("HOME", home.string());
  SshServer server(SshServerOptions{.address = "127.0.0.76"});
  const Json config = ssh_config(server);

  const env::CommandResult r = env::run_remote_shell(server.host(), config, "echo shared");
  EXPECT_EQ(r.returncode, 0) << r.stderr_text;
  EXPECT_EQ(r.stdout_text, "shared");
  const fs::path dir = fs::path("/tmp") / ("corvane-ssh-" + std::to_string(::geteuid()));
  EXPECT_EQ(env::ssh_control_dir(), dir);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(env::started_ssh_masters().size(), 1u);
  EXPECT_EQ(env::run_remote_shell(server.host(), config, "echo again").stdout_text, "again");
  EXPECT_EQ(env::stop_ssh_masters(), 1u);
  EXPECT_FALSE(fs::exists(env::ssh_run_control_dir()));
}

}  // namespace

}  // namespace hung_nodes_test
