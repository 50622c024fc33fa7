// Node commands over ssh to a private loopback sshd: 100 sequential `true` with connection
// sharing on and off. Skipped (with a message) where no sshd is installed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>

#include "common/json.hpp"
#include "common/shell.hpp"
#include "environment/node.hpp"
#include "environment/process.hpp"
#include "environment/ssh.hpp"

namespace routing_bench {
namespace {

namespace env = corvane::environment;
namespace fs = std::filesystem;
using corvane::common::Json;

// Linux answers on the whole loopback range without any set-up. The server listens on this address
// and the client config's Host line names it, so commands must use this exact text for those
// settings to apply.
constexpr const char* kAddress = "127.0.0.2";
constexpr int kCommands = 100;

// Binds with port 0, so the kernel picks an unused port, and reads the choice back. The socket is
// closed again because sshd has to bind the port itself.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, kAddress, &sa.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) throw std::runtime_error("bind");
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// A completed connect shows that something is listening. A failed socket and a refused connection
// both give false, so the caller can simply poll.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, kAddress, &sa.sin_addr);
  const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

void write(const fs::path& path, const std::string& text, bool executable = false) {
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // its mode changes or another program opens it.
  std::ofstream(path, std::ios::binary) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all);
}

// A private sshd with its own keys in a temp directory, a client config and an `ssh` wrapper on
// PATH that reads it, and HOME pointing into the directory (control sockets live there).
class LoopbackSshd {
 public:
  LoopbackSshd() {
    char tmpl[] = "/tmp/corvane-bench-sshd-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "home");
    // sshd started as root needs its privilege separation directory, which is this one on
    // Debian-style systems.
    fs::create_directories("/run/sshd");
    // ssh-keygen writes each private key with its .pub file beside it; the user's public half
    // becomes authorized_keys below.
    for (const char* key : {"host_key", "user_key"}) {
      auto r = env::run_command({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / key).string()});
      if (r.returncode != 0) throw std::runtime_error("ssh-keygen: " + r.stderr_text);
    }
    fs::copy_file(dir_ / "user_key.pub", dir_ / "authorized_keys");
    port_ = free_port();
    const std::string d = dir_.string();
    // Only key logins are accepted. StrictModes is off so that the modes of the temp path cannot
    // make sshd refuse the key file, and the limits of 200 stay above the 100 commands of an
    // iteration. SetEnv gives remote commands the private home as well.
    write(dir_ / "sshd_config", "Port " + std::to_string(port_) + "\nListenAddress " + kAddress + "\nHostKey " + d +
                                    "/host_key\nAuthorizedKeysFile " + d +
                                    "/authorized_keys\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                    "PermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\nUseDNS no\n"
                                    "MaxStartups 200\nMaxSessions 200\nPidFile " +
                                    d + "/sshd.pid\nSetEnv HOME=" + d + "/home\n");
    // Only the generated key is offered, never one from an agent, and host keys are recorded
    // inside the temp directory, not in the user's own file.
    write(dir_ / "client_config", std::string("Host ") + kAddress + "\n  IdentityFile " + d +
                                      "/user_key\n  IdentitiesOnly yes\n  IdentityAgent none\n  UserKnownHostsFile " +
                                      d + "/known_hosts\n  LogLevel ERROR\n");
    // The wrapper names the real ssh by its full path: once bin is first on PATH, a bare `ssh`
    // would start the wrapper again.
    write(dir_ / "bin" / "ssh", "#!/bin/sh\nexec /usr/bin/ssh -F " + d + "/client_config \"$@\"\n", true);
    pid_ = ::fork();
    // The child leads its own process group, so the destructor can signal the server and its
    // children together. -D keeps sshd in the foreground, so pid_ remains the server's. If exec
    // fails, _exit(127) ends the child without running the parent's exit handlers.
    if (pid_ == 0) {
      ::setpgid(0, 0);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-f", (d + "/sshd_config").c_str(), "-E",
              (d + "/sshd.log").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!accepts(port_)) {
      // Besides the 15 s limit, this notices a server that has already exited, for example over a
      // bad config, and gives up at once.
      if (std::chrono::steady_clock::now() > deadline || ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        throw std::runtime_error("sshd did not start");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + std::getenv("PATH")).c_str(), 1);
  }

  ~LoopbackSshd() {
    // The shared connection is ended first, while the wrapper, the control socket and the server
    // still exist. The directory goes last, after the server has been reaped.
    end_master();
    ::kill(-pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    // With an error code, a failed removal does not throw out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  Json config(bool multiplex) const {
    return {{"remote", {{"mode", "ssh"}, {"ssh_port", port_}, {"ssh_multiplex", multiplex}}}};
  }

  void end_master() const {
    // ssh derives %C from the host, port and user among others, so the port and address must match
    // those of the commands to reach their master. The result is ignored: with no master running,
    // the request just fails.
    env::run_command({"ssh", "-o", "ControlPath=" + (env::ssh_control_dir() / "%C").string(), "-p",
                      std::to_string(port_), "-O", "exit", kAddress},
                     10);
  }

 private:
  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Started on first use, shared by both variants and stopped at program exit. Null means that a
// needed program is missing, which callers must check.
LoopbackSshd* server() {
  static std::unique_ptr<LoopbackSshd> instance = []() -> std::unique_ptr<LoopbackSshd> {
    if (::access("/usr/sbin/sshd", X_OK) != 0 || ::access("/usr/bin/ssh", X_OK) != 0) return nullptr;
    return std::make_unique<LoopbackSshd>();
  }();
  return instance.get();
}

// One iteration: 100 sequential `true` on the node, starting without a shared connection.
void BM_SshTrue100(benchmark::State& state) {
  LoopbackSshd* sshd = server();
  if (sshd == nullptr) {
    state.SkipWithError("sshd or ssh is not installed");
    return;
  }
  const bool multiplex = state.range(0) != 0;
  const Json config = sshd->config(multiplex);
  for (auto _ : state) {
    state.PauseTiming();
    // Untimed. Without it, the first command of an iteration could reuse the previous iteration's
    // connection and skip the set-up cost that the figure should include.
    sshd->end_master();
    state.ResumeTiming();
    for (int i = 0; i < kCommands; ++i) {
      const auto r = env::run_node_shell(kAddress, config, "true", 30);
      // One failed command ends the whole benchmark, since a failure could return sooner than a
      // real run and lower the time.
      if (r.returncode != 0) {
        state.SkipWithError(("ssh failed: " + r.stderr_text).c_str());
        return;
      }
    }
  }
  // A plain count, not a rate: the reported time is for 100 commands, so 500 ms means 5 ms each.
  state.counters["commands"] = benchmark::Counter(kCommands);
  state.SetLabel(multiplex ? "multiplexing on" : "multiplexing off");
}
// Argument 0 runs with sharing off and 1 with it on. Three iterations are fixed because each one
// already starts 100 commands.
BENCHMARK(BM_SshTrue100)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace routing_bench
