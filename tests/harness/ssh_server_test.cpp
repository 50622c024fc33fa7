/*
 * Checks a fixture that runs sshd on loopback addresses, with the ordinary ssh and scp programs as
 * its clients. A test builds a server, takes a client command line from ssh_argv or routes an
 * alias to it, and runs that through run_capture. Most failure messages carry the server's log
 * beside the client's error text. The later tests cover what must be gone once the server object
 * is destroyed and how a bad configuration is reported.
 */
#include <gtest/gtest.h>

#include "common/shell.hpp"
#include "support/fake_tools.hpp"
#include "support/process.hpp"
#include "support/ssh_server.hpp"

namespace corvane::testing_support::ssh_server_test {
namespace {

using namespace std::chrono_literals;

TEST(SshServer, RunsALoginShellCommand) {
  CORVANE_SKIP_WITHOUT_SSHD();
  TempDir home;
  SshServer sshd;
  EXPECT_EQ(sshd.host(), "127.0.0.2");
  EXPECT_GT(sshd.port(), 0);
  auto r = run_capture(sshd.ssh_argv("bash -lc 'echo \"$((1+1))\"'"), {.env = {{"HOME", home.path().string()}}});
  EXPECT_EQ(r.exit_code, 0) << r.err << "\n" << sshd.log();
  EXPECT_EQ(r.out, "2\n");
  // The known_hosts file already holds the host key: strict checking passes without a prompt.
  auto argv = sshd.ssh_argv("true");
  // Inserted right after the program name, so ssh reads them as options and not as part of the
  // remote command at the end.
  argv.insert(argv.begin() + 1, {"-o", "StrictHostKeyChecking=yes"});
  EXPECT_EQ(run_capture(argv).exit_code, 0) << sshd.log();
  // Remote sessions get the fixture's own empty HOME, never root's dotfiles.
  EXPECT_EQ(run_capture(sshd.ssh_argv("echo $HOME")).out, sshd.remote_home_path().string() + "\n");
  // The exit code of the remote command comes back.
  EXPECT_EQ(run_capture(sshd.ssh_argv("exit 5")).exit_code, 5);
}

TEST(SshServer, RemoteLoginShellFindsFakesThroughRemoteHome) {
  CORVANE_SKIP_WITHOUT_SSHD();
  FakeTools remote;
  remote.add("nvidia-smi", "echo \"remote fake $*\"");
  // No PATH is passed here: the login shell must find the fake through what lies in the remote
  // HOME.
  SshServer sshd({.address = "127.0.0.3", .remote_home = remote.home(), .remote_env = {{"CORVANE_NODE", "n3"}}});
  auto r = run_capture(sshd.ssh_argv("bash -lc 'nvidia-smi -L; echo $HOME $CORVANE_NODE'"));
  EXPECT_EQ(r.exit_code, 0) << r.err << "\n" << sshd.log();
  EXPECT_EQ(r.out, "remote fake -L\n" + remote.home().string() + " n3\n");
}

TEST(SshServer, PlainSshToAnAliasReachesTheServerThroughTheFakePath) {
  CORVANE_SKIP_WITHOUT_SSHD();
  FakeTools tools;
  SshServer node1;
  SshServer node2({.address = "127.0.0.4"});
  node1.route(tools, "node1");
  node2.route(tools, "node2");
  // Held until the test ends, since the ssh, bash and scp calls below pass no environment of their
  // own.
  auto env = tools.activate();
  // What code under test does: plain `ssh <node> <command>`, also from a login shell.
  auto r1 = run_capture({"ssh", "node1", "echo one; echo $SSH_CONNECTION"});
  EXPECT_EQ(r1.exit_code, 0) << r1.err << node1.log();
  EXPECT_EQ(r1.out.substr(0, 4), "one\n");
  // SSH_CONNECTION lists client address and port, then server address and port. The last pair
  // tells which of the two servers answered.
  EXPECT_NE(r1.out.find("127.0.0.2 " + std::to_string(node1.port())), std::string::npos) << r1.out;
  // A login shell reads its profile files, which may set PATH anew, and the fake ssh must still be
  // the one found.
  auto r2 = run_capture({"bash", "-lc", "ssh node2 'echo $SSH_CONNECTION'"});
  EXPECT_EQ(r2.exit_code, 0) << r2.err << node2.log();
  EXPECT_NE(r2.out.find("127.0.0.4 " + std::to_string(node2.port())), std::string::npos) << r2.out;
  // scp goes the same way.
  TempDir files;
  files.write("src.txt", "payload\n");
  auto cp =
      run_capture({"scp", "-q", (files.path() / "src.txt").string(), "node1:" + (files.path() / "dst.txt").string()});
  EXPECT_EQ(cp.exit_code, 0) << cp.err;
  // Client and server share one file system, so the copied file can be read directly.
  EXPECT_EQ(files.read("dst.txt"), "payload\n");
}

TEST(SshServer, StopEndsSessionsControlMastersAndSshd) {
  CORVANE_SKIP_WITHOUT_SSHD();
  TempDir client;
  const std::string control = (client.path() / "cm").string();
  int sshd_pid = 0;
  int master_pid = 0;
  {
    SshServer sshd;
    sshd_pid = sshd.pid();
    auto argv = sshd.ssh_argv();
    // -f sends ssh to the background once it is connected and -N runs no command, so run_capture
    // returns while the master lives on. ControlPersist would keep it for another 600 s.
    argv.insert(argv.begin() + 1,
                {"-o", "ControlMaster=yes", "-o", "ControlPersist=600", "-o", "ControlPath=" + control, "-f", "-N"});
    auto m = run_capture(argv);
    ASSERT_EQ(m.exit_code, 0) << m.err << sshd.log();
    // -O check only queries the master behind the control socket; x fills the place of the host
    // name that ssh demands.
    auto check = run_capture({"ssh", "-F", "/dev/null", "-o", "ControlPath=" + control, "-O", "check", "x"});
    auto at = check.err.find("pid=");
    ASSERT_NE(at, std::string::npos) << check.err;
    // Skips the four characters of "pid="; stoi then stops at the first character that is not a
    // digit.
    master_pid = std::stoi(check.err.substr(at + 4));
    // A long remote command in flight over the master when the test ends.
    const auto started = client.path() / "started";
    auto mux = sshd.ssh_argv("touch " + started.string() + "; sleep 60");
    mux.insert(mux.begin() + 1, {"-o", "ControlPath=" + control});
    run_bash(common::pretty_command(mux) + " >/dev/null 2>&1 </dev/null &");
    // The file proves that the remote command is running before teardown begins.
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started); }, 10s));
    EXPECT_TRUE(process_alive(master_pid));
  }
  // sshd must be gone when the destructor returns, hence no polling. The master is a process of
  // its own and gets time to exit and remove its socket.
  EXPECT_FALSE(process_alive(sshd_pid));
  EXPECT_TRUE(wait_until([&] { return !process_alive(master_pid); }, 5s)) << "ControlMaster survived";
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(control); }, 5s));
}

TEST(SshServer, BadConfigurationFailsWithTheLog) {
  CORVANE_SKIP_WITHOUT_SSHD();
  try {
    SshServer sshd({.extra_config = "NoSuchSshdOption yes\n"});
    FAIL() << "sshd started with a bad option";
  } catch (const std::runtime_error& e) {
    // The constructor threw, so there is no object to ask for its log; the exception text has to
    // carry sshd's complaint.
    EXPECT_NE(std::string(e.what()).find("NoSuchSshdOption"), std::string::npos) << e.what();
  }
  EXPECT_THROW(SshServer({.address = "10.0.0.1"}), std::invalid_argument);
}

}  // namespace
}  // namespace corvane::testing_support::ssh_server_test
