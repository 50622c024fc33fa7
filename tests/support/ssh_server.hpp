#pragma once
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/tempdir.hpp"

namespace corvane::testing_support {

class FakeTools;

struct SshServerOptions {
  // Loopback address to listen on. Not 127.0.0.1, so the host is never taken for this machine;
  // any 127.x.y.z works on Linux without set-up, so several "nodes" can run side by side.
  std::string address = "127.0.0.2";
  // HOME of the remote sessions (set by sshd's SetEnv). The session's user stays root with its
  // working directory at root's real home, but `bash -lc` reads <remote_home>/.bash_profile, so
  // pointing this at FakeTools::home() puts the fakes on the remote PATH too. Unset: an empty
  // directory of the fixture (remote_home_path()), so root's own dotfiles never run in a test.
  std::optional<std::filesystem::path> remote_home{};
  // More variables for the remote sessions (SetEnv). Values must not hold '"' or a newline.
  std::map<std::string, std::string> remote_env{};
  // Extra sshd_config lines, appended as given.
  std::string extra_config{};
  // How long to wait for the port to accept connections.
  std::chrono::milliseconds start_timeout{std::chrono::seconds(15)};
};

// A private sshd on a loopback address and a free port, with its own host key, user key,
// authorized_keys and known_hosts in a temp directory. It runs in the foreground (-D) as a child
// of the test process. The destructor ends every session it still serves (which also ends any
// ssh ControlMaster connected to it: the master exits when its connection drops), then kills
// and reaps sshd. Needs root (tests run as root) and /usr/sbin/sshd: guard the test with
// CORVANE_SKIP_WITHOUT_SSHD().
//
// The ssh client reads ~/.ssh from the passwd entry, not from $HOME, so pointing HOME at a temp
// dir does not make plain `ssh node` read a temp config. Either pass ssh_options(), or call
// route(tools, "node1"): it writes the Host entry into tools.home()/.ssh/config and puts `ssh`
// and `scp` wrappers into tools.bin() that add `-F <that config>`, so code under test running
// plain `ssh node1 ...` with the fake PATH (FakeTools::activate) reaches this server. The same
// holds for "~" in ControlPath: ssh expands it from the passwd entry; code that wants its control
// sockets under $HOME must expand it itself. Keep socket paths short (about 100 bytes).
// Construction throws std::runtime_error (with the sshd log) when sshd does not come up.
class SshServer {
 public:
  explicit SshServer(SshServerOptions options = {});
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  // Why no server can be started here (sshd not installed), or nullopt when one can.
  static std::optional<std::string> unavailable_reason();

  const std::string& host() const { return options_.address; }
  int port() const { return port_; }
  int pid() const { return pid_; }
  const std::string& user() const { return user_; }
  std::filesystem::path dir() const { return dir_.path(); }
  std::filesystem::path user_key_path() const { return dir_.path() / "user_key"; }
  // Already holds this server's host key, so StrictHostKeyChecking=yes works too.
  std::filesystem::path known_hosts_path() const { return dir_.path() / "known_hosts"; }
  std::filesystem::path log_path() const { return dir_.path() / "sshd.log"; }
  // HOME of the remote sessions.
  std::filesystem::path remote_home_path() const;
  std::string log() const;

  // Client options reaching this server: -F /dev/null (no user or system config, nothing
  // written under the real ~/.ssh), -i key, -p port, BatchMode, the known_hosts file, ...
  std::vector<std::string> ssh_options() const;
  // {"ssh", <ssh_options()...>, host()} plus `remote_command` when not empty.
  std::vector<std::string> ssh_argv(const std::string& remote_command = "") const;
  // Appends "Host <alias>" (HostName, Port, User, IdentityFile, UserKnownHostsFile, ...) to
  // <home>/.ssh/config, creating it.
  void write_client_config(const std::filesystem::path& home, const std::string& alias) const;
  // write_client_config(tools.home(), alias) plus the ssh/scp wrappers in tools.bin() (see above).
  void route(FakeTools& tools, const std::string& alias) const;

  // Ends all sessions and sshd now; idempotent (the destructor calls it).
  void stop();

 private:
  bool try_start(int port, std::string& failure);
  SshServerOptions options_;
  TempDir dir_;
  std::string user_{};
  int port_ = 0;
  int pid_ = -1;
};

}  // namespace corvane::testing_support

// Skips the current test when no sshd can be started on this machine.
#define CORVANE_SKIP_WITHOUT_SSHD()                                                             \
  do {                                                                                          \
    if (auto corvane_sshd_reason = ::corvane::testing_support::SshServer::unavailable_reason()) \
      GTEST_SKIP() << *corvane_sshd_reason;                                                     \
  } while (0)
