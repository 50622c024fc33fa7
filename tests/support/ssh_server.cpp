/*
 * Runs a private sshd for tests and builds the client settings that reach it. The constructor
 * makes the keys, then has try_start write a configuration and launch sshd on a freshly picked
 * port, up to five times, and records the host key once the port answers. The client side
 * (ssh_options, write_client_config, route) is derived from the resulting port, user and key
 * paths, so it describes the server only after construction. stop() ends the sessions before sshd
 * itself.
 */
#include "support/ssh_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include "common/shell.hpp"
#include "support/fake_tools.hpp"
#include "support/process.hpp"

namespace corvane::testing_support {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";

sockaddr_in loopback_addr(const std::string& address, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
    throw std::invalid_argument("not an IPv4 address: " + address);
  }
  if ((ntohl(sa.sin_addr.s_addr) >> 24) != 127) throw std::invalid_argument("not a loopback address: " + address);
  return sa;
}

// A port that is free on `address` right now (the kernel's pick for port 0).
int pick_free_port(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in sa = loopback_addr(address, 0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot bind " + address + ": " + std::strerror(errno));
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  // Nothing holds the port once the socket is closed, so another process may take it before sshd
  // binds it. The constructor's retries are there for this.
  return ntohs(sa.sin_port);
}

bool port_accepts(const std::string& address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa = loopback_addr(address, port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  ::close(fd);
  return ok;
}

// Adds quotes without escaping, so s must not hold a double quote itself.
std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// Every process below `root` (children, grandchildren, ...), from /proc.
std::vector<int> descendants(int root) {
  std::multimap<int, int> children;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // The command name stands in parentheses and may itself hold blanks or ')', so parsing starts
    // after the last ')'. From "412 (a) b) S 400 ..." this reads state S and parent 400.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    // A process may vanish while /proc is being read; entries that cannot be opened or parsed are
    // passed over.
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    children.emplace(ppid, std::stoi(name));
  }
  std::vector<int> out;
  std::vector<int> todo{root};
  // Walks the parent-to-child map from root with a work list. root itself is not part of the
  // result.
  while (!todo.empty()) {
    int p = todo.back();
    todo.pop_back();
    auto [b, e] = children.equal_range(p);
    for (auto it = b; it != e; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

void keygen(const fs::path& path) {
  // The empty passphrase (-N "") lets sshd and the BatchMode client load the keys without a
  // prompt.
  auto r = run_capture({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "corvane-test", "-f", path.string()});
  if (r.exit_code != 0) throw std::runtime_error("ssh-keygen failed: " + r.err);
}

}  // namespace

std::optional<std::string> SshServer::unavailable_reason() {
  if (::access(kSshd, X_OK) != 0) return std::string(kSshd) + " is not installed (package openssh-server)";
  if (::access("/usr/bin/ssh", X_OK) != 0) return std::string("/usr/bin/ssh is not installed (package openssh-client)");
  return std::nullopt;
}

SshServer::SshServer(SshServerOptions options) : options_(std::move(options)), dir_("corvane-sshd") {
  if (auto reason = unavailable_reason()) throw std::runtime_error(*reason);
  loopback_addr(options_.address, 0);  // validates the address
  if (const passwd* pw = ::getpwuid(::geteuid())) user_ = pw->pw_name;
  if (user_.empty()) throw std::runtime_error("no passwd entry for the current user");

  keygen(dir_.path() / "host_key");
  keygen(user_key_path());
  // The fixture's own public key becomes the authorized_keys file, so the client logs in with
  // user_key.
  fs::copy_file(dir_.path() / "user_key.pub", dir_.path() / "authorized_keys");
  fs::create_directories(dir_.path() / "remote_home");
  std::error_code ec;
  fs::create_directories("/run/sshd", ec);  // sshd's privilege separation directory

  std::string failure;
  // Only a false return, meaning sshd exited early, leads to another attempt with a new port. An
  // exception from try_start, such as a start timeout or a bad remote_env entry, leaves the
  // constructor at once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (try_start(pick_free_port(options_.address), failure)) {
      std::string key = read_file(dir_.path() / "host_key.pub");
      auto sp = key.find(' ', key.find(' ') + 1);  // keep "type base64", drop the comment
      write_file(known_hosts_path(), "[" + host() + "]:" + std::to_string(port_) + " " + key.substr(0, sp) + "\n");
      return;
    }
  }
  throw std::runtime_error("sshd did not start: " + failure);
}

bool SshServer::try_start(int port, std::string& failure) {
  const fs::path d = dir_.path();
  std::string cfg;
  cfg += "Port " + std::to_string(port) + "\n";
  cfg += "ListenAddress " + options_.address + "\n";
  cfg += "HostKey " + quoted((d / "host_key").string()) + "\n";
  cfg += "AuthorizedKeysFile " + quoted((d / "authorized_keys").string()) + "\n";
  cfg += "PidFile " + quoted((d / "sshd.pid").string()) + "\n";
  cfg += "PasswordAuthentication no\nKbdInteractiveAuthentication no\nPubkeyAuthentication yes\n";
  // prohibit-password still lets root in by key. StrictModes is off because the key files lie in a
  // temp directory, whose owners and modes sshd would otherwise check. The high limits in the next
  // line leave room for tests that open many connections at once.
  cfg += "PermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\nUseDNS no\n";
  cfg += "PrintMotd no\nPrintLastLog no\nMaxStartups 200\nMaxSessions 200\nLogLevel INFO\n";
  cfg += "Subsystem sftp /usr/lib/openssh/sftp-server\n";
  // All variables are gathered into one SetEnv line, because sshd uses the first SetEnv it reads.
  // An entry A with value "x y" adds A="x y" after HOME.
  std::string setenv;
  setenv += " HOME=" + quoted(remote_home_path().string());
  for (const auto& [name, value] : options_.remote_env) {
    // A quote, newline or backslash in a value would break out of the quoting or change its
    // meaning, so such entries are refused before anything is written.
    if (name.empty() ||
        name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") !=
            std::string::npos ||
        value.find_first_of("\"\n\\") != std::string::npos) {
      throw std::invalid_argument("remote_env entry not usable in sshd_config: " + name);
    }
    setenv += " " + name + "=" + quoted(value);
  }
  cfg += "SetEnv" + setenv + "\n";
  // Comes last, so it can add settings, but for a keyword such as LogLevel sshd keeps the first
  // value, the one set above.
  cfg += options_.extra_config;
  if (!cfg.empty() && cfg.back() != '\n') cfg += "\n";
  write_file(d / "sshd_config", cfg);

  const std::string cfg_path = (d / "sshd_config").string();
  // These strings are built before fork, so the child has no need to allocate memory, which could
  // deadlock if another thread held the allocator's lock. The log is then emptied, so that a
  // failure quotes this attempt and not an earlier one.
  const std::string log_file = log_path().string();
  const std::string out_file = (d / "sshd.out").string();
  (void)!::truncate(log_file.c_str(), 0);

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  if (pid == 0) {
    ::setpgid(0, 0);
    // A blocked signal stays blocked across exec, so the mask is cleared to let sshd receive the
    // SIGTERM that stop() sends.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int devnull = ::open("/dev/null", O_RDONLY);
    int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::execl(kSshd, kSshd, "-D", "-f", cfg_path.c_str(), "-E", log_file.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }

  const auto deadline = std::chrono::steady_clock::now() + options_.start_timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // When this returns pid the child is already reaped, so the early return leaves nothing to
    // clean up.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      std::string out;
      try {
        out = read_file(out_file);
      } catch (...) {
      }
      // The status shown is the raw wait status: exit code 1 appears as 256, and 127 from a failed
      // exec as 32512.
      failure = "sshd exited during start-up (status " + std::to_string(status) + ")\n--- sshd log ---\n" + log() +
                "\n--- sshd output ---\n" + out;
      return false;  // most likely someone took the port meanwhile: the caller retries
    }
    if (port_accepts(options_.address, port)) {
      pid_ = pid;
      port_ = port;
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  throw std::runtime_error("sshd did not accept connections on " + options_.address + ":" + std::to_string(port) +
                           " within the start timeout\n--- sshd log ---\n" + log());
}

SshServer::~SshServer() { stop(); }

void SshServer::stop() {
  if (pid_ <= 0) return;
  // Sessions first, while sshd is still there to reap them: closing them ends the clients'
  // connections, so ControlMasters attached to this server exit on their own.
  auto sessions = descendants(pid_);
  // The list was taken while sshd was alive, since orphaned sessions would get another parent and
  // no longer be found below pid_. They get up to 2 s to end.
  for (int p : sessions) ::kill(p, SIGTERM);
  wait_until(
      [&] {
        for (int p : sessions) {
          if (process_alive(p)) return false;
        }
        return true;
      },
      2s);
  // The tree is read again to catch sessions that ignored SIGTERM or started meanwhile. sshd then
  // has 3 s to exit before it is killed too.
  for (int p : descendants(pid_)) ::kill(p, SIGKILL);
  ::kill(pid_, SIGTERM);
  bool reaped = wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 3s);
  if (!reaped) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // Marks the server as stopped, so a second call returns at once and cannot signal a reused pid.
  // port_ keeps its old value.
  pid_ = -1;
}

fs::path SshServer::remote_home_path() const { return options_.remote_home.value_or(dir_.path() / "remote_home"); }

// Returns an empty string when the log cannot be read, so that try_start can use it in its error
// messages without a second exception hiding the first.
std::string SshServer::log() const {
  try {
    return read_file(log_path());
  } catch (...) {
    return "";
  }
}

std::vector<std::string> SshServer::ssh_options() const {
  // BatchMode makes ssh fail instead of waiting for input. IdentitiesOnly and IdentityAgent=none
  // keep keys from a running agent out of the login, so the outcome does not depend on who runs
  // the test.
  return {"-F", "/dev/null",
          "-i", user_key_path().string(),
          "-p", std::to_string(port_),
          "-l", user_,
          "-o", "BatchMode=yes",
          "-o", "IdentitiesOnly=yes",
          "-o", "IdentityAgent=none",
          "-o", "StrictHostKeyChecking=accept-new",
          "-o", "UserKnownHostsFile=" + known_hosts_path().string(),
          "-o", "ConnectTimeout=10",
          "-o", "LogLevel=ERROR"};
}

std::vector<std::string> SshServer::ssh_argv(const std::string& remote_command) const {
  std::vector<std::string> argv{"ssh"};
  auto opts = ssh_options();
  argv.insert(argv.end(), opts.begin(), opts.end());
  argv.push_back(host());
  // The command is a single argument that the remote shell parses, so the caller must quote it for
  // that shell.
  if (!remote_command.empty()) argv.push_back(remote_command);
  return argv;
}

void SshServer::write_client_config(const fs::path& home, const std::string& alias) const {
  // Blanks would split the Host line into several patterns, and '*', '?' and '!' have a meaning in
  // patterns, so an alias with them could match other hosts.
  if (alias.empty() || alias.find_first_of(" \t\n\"*?!") != std::string::npos) {
    throw std::invalid_argument("bad ssh host alias: " + alias);
  }
  const fs::path ssh_dir = home / ".ssh";
  fs::create_directories(ssh_dir);
  fs::permissions(ssh_dir, fs::perms::owner_all);
  std::string block = "Host " + alias + "\n";
  block += "  HostName " + host() + "\n";
  block += "  Port " + std::to_string(port_) + "\n";
  block += "  User " + user_ + "\n";
  block += "  IdentityFile " + quoted(user_key_path().string()) + "\n";
  block += "  IdentitiesOnly yes\n  IdentityAgent none\n  BatchMode yes\n";
  block += "  UserKnownHostsFile " + quoted(known_hosts_path().string()) + "\n";
  block += "  StrictHostKeyChecking accept-new\n  LogLevel ERROR\n\n";
  // Appending lets several servers share one config under different aliases. ssh takes the first
  // value it finds, so a second block for the same alias would not replace the first.
  std::ofstream out(ssh_dir / "config", std::ios::app | std::ios::binary);
  out << block;
  // Closed before the check, so that an error in the final flush is noticed as well.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + (ssh_dir / "config").string());
  fs::permissions(ssh_dir / "config", fs::perms::owner_read | fs::perms::owner_write);
}

void SshServer::route(FakeTools& tools, const std::string& alias) const {
  write_client_config(tools.home(), alias);
  const std::string cfg = common::shell_quote((tools.home() / ".ssh" / "config").string());
  // The wrapper names the real binary by its full path; a plain "ssh" could find the wrapper again
  // through PATH. The config path is shell-quoted because it becomes script text, while "$@" hands
  // the arguments on unchanged.
  tools.add("ssh", "exec /usr/bin/ssh -F " + cfg + " \"$@\"");
  // With -S scp connects through the real ssh, and -F passes the same config on to it.
  tools.add("scp", "exec /usr/bin/scp -S /usr/bin/ssh -F " + cfg + " \"$@\"");
}

}  // namespace corvane::testing_support
