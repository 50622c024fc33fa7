#include "environment/child_guard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/files.hpp"
#include "common/proc_stat.hpp"

namespace corvane::environment::detail::guard {

namespace {

// The descendants of `root`, dead ones (waiting to be reaped) included when `dead`.
std::vector<pid_t> descendants(pid_t root, bool dead) { return common::process_descendants(root, dead); }

// The pids a list of children of the kernel's gives (/proc/<pid>/task/<tid>/children: the
// processes that thread started, and for a subreaper those it took over); nullopt when it cannot
// be read.
std::optional<std::vector<pid_t>> listed_children(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  const int error = common::read_to_end(fd, text);
  ::close(fd);
  if (error != 0) return std::nullopt;
  std::vector<pid_t> pids;
  const char* at = text.c_str();
  for (;;) {
    char* end = nullptr;
    const long pid = std::strtol(at, &end, 10);
    if (end == at) break;
    pids.push_back(static_cast<pid_t>(pid));
    at = end;
  }
  return pids;
}

// Whether no thread of `pid` has a child, from the kernel's lists (false when one cannot be
// read).
bool without_children(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool none = true;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const auto listed = listed_children(tasks + "/" + entry->d_name + "/children");
    if (!listed || !listed->empty()) {
      none = false;
      break;
    }
  }
  ::closedir(dir);
  return none;
}

// The guard's own state: the child and the control socket.
struct Guard {
  pid_t child = -1;
  int control = kGuardControlFd;
  mutable bool child_reaped = false;
  mutable bool told_empty = false;

  void tell(const std::string& line) const {
    const std::string text = line + "\n";
    while (::send(control, text.data(), text.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
  }

  // Reaps every child that has ended (the child's own end is told, and then, once, that nothing
  // of it is left).
  void reap() const {
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(-1, &status, WNOHANG);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      if (r == child) {
        child_reaped = true;
        tell("X " + std::to_string(status));
      }
    }
    if (child_reaped && !told_empty && !has_children()) {
      told_empty = true;
      tell("E");
    }
  }

  // Every descendant, dead ones (waiting to be reaped) included when `dead`. As their subreaper
  // the guard has all of them below it, so when its only child is the child and the child has
  // none, the child is all there is: the kernel's lists of children say so in a few reads, where
  // any other tree is read from the whole of /proc. The guard's own list is exact: only the
  // guard, which is reading it, takes a child off it (by reaping it).
  std::vector<pid_t> descendants(bool dead) const {
    const auto own = listed_children("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    if (child > 0 && own && *own == std::vector<pid_t>{child} && without_children(child)) {
      if (dead) return {child};
      if (const auto stat = common::read_proc_stat(child)) {
        if (stat->live()) return {child};
        return {};
      }
    }
    return guard::descendants(::getpid(), dead);
  }

  // Whether any process of ours is left, a dead one waiting to be reaped included: as the
  // subreaper of all the child started, with no child of its own the guard has no descendant.
  static bool has_children() {
    siginfo_t info{};
    return !(::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD);
  }

  void signal_all(int sig) const {
    if (!has_children()) return;
    for (pid_t p : descendants(false)) ::kill(p, sig);
  }

  // SIGKILL to every descendant until none is left, each reaped; a process that SIGKILL cannot
  // end (stuck in a driver call) is left after kKillSeconds, and one that is not ours to signal
  // (a set-user-ID program, what it started) at once. Those left are told ("L <pid>").
  void kill_all() const {
    constexpr double kKillSeconds = 10.0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::duration<double>(kKillSeconds);
    while (std::chrono::steady_clock::now() < give_up) {
      reap();
      if (!has_children()) return;
      const std::vector<pid_t> left = descendants(true);
      bool killable = false;
      for (pid_t p : left) {
        if (::kill(p, SIGKILL) == 0 || errno != EPERM) killable = true;
      }
      reap();
      if (left.empty()) {
        errno = 0;
        if (::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) return;
      }
      if (!left.empty() && !killable) break;  // only processes we may not signal are left
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (pid_t p : descendants(false)) tell("L " + std::to_string(p));
  }

  // The owner is gone: SIGTERM, a grace, then SIGKILL.
  [[noreturn]] void stop_all() const {
    signal_all(SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(kGuardOrphanGraceSeconds);
    while (std::chrono::steady_clock::now() < deadline && has_children() && !descendants(false).empty()) {
      reap();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill_all();
    ::_exit(0);
  }
};

constexpr int kGroupSignals[] = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGPIPE, SIGUSR1,
                                 SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU};

[[noreturn]] void guard_main(char** argv, char** envp) {
  ::prctl(PR_SET_NAME, kGuardName, 0, 0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  // The signals sent to the group it leads are the child's, not the guard's.
  for (int sig : kGroupSignals) ::signal(sig, SIG_IGN);
  Guard guard;
  ::fcntl(guard.control, F_SETFD, FD_CLOEXEC);
  sigset_t children;
  sigemptyset(&children);
  sigaddset(&children, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &children, nullptr);
  const int child_ended = ::signalfd(-1, &children, SFD_CLOEXEC | SFD_NONBLOCK);

  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : kGroupSignals) sigaddset(&defaults, sig);
  sigaddset(&defaults, SIGCHLD);
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  ::posix_spawnattr_setpgroup(&attr, ::getpid());
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setsigmask(&attr, &none);
  std::string pending;
  if (std::strcmp(argv[1], kHeldGuardMarker) == 0) {
    // Started held: nothing is started before the owner says "G"; without it there is nothing
    // to stop.
    for (bool go = false; !go;) {
      char buffer[256];
      const ssize_t n = ::read(guard.control, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ::_exit(0);
      pending.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t lf; !go && (lf = pending.find('\n')) != std::string::npos; pending.erase(0, lf + 1)) {
        const std::string_view line(pending.data(), lf);
        if (line == "K") ::_exit(0);
        go = line == "G";
      }
    }
  }
  pid_t child = -1;
  const int rc = ::posix_spawnp(&child, argv[2], nullptr, &attr, argv + 2, envp);
  if (rc != 0) {
    guard.tell("F " + std::to_string(rc));
    ::_exit(127);
  }
  guard.child = child;
  // The child's streams are its own: the guard keeps none of them open (so that the child's
  // output ends when the child and its descendants have ended).
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  guard.tell("P " + std::to_string(child));

  for (;;) {
    pollfd p[2] = {{guard.control, POLLIN, 0}, {child_ended, POLLIN, 0}};
    const int ready = ::poll(p, child_ended >= 0 ? 2 : 1, child_ended >= 0 ? -1 : 50);
    if (ready < 0 && errno != EINTR) guard.stop_all();
    if (child_ended >= 0 && (p[1].revents & POLLIN)) {
      signalfd_siginfo info;
      while (::read(child_ended, &info, sizeof info) > 0) {
      }
    }
    guard.reap();
    if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buffer[256];
    const ssize_t n = ::read(guard.control, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) guard.stop_all();  // the owner is gone
    pending.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t lf; (lf = pending.find('\n')) != std::string::npos; pending.erase(0, lf + 1)) {
      const std::string line = pending.substr(0, lf);
      if (line == "K") {
        guard.kill_all();
        ::_exit(0);
      }
      if (line.size() > 2 && line[0] == 'S') guard.signal_all(std::atoi(line.c_str() + 2));
    }
  }
}

// Runs before the program's own start: a process started as a guard is one from its first
// instruction on. Its priority puts it ahead of every static initialiser of the program (the
// command table, the check catalogue, the YAML scanner's tables), none of which the guard uses,
// so that a guard, and with it the command it starts, is not held up by them.
__attribute__((constructor(101))) void guard_entry(int argc, char** argv, char** envp) {
  if (argc >= 3 && argv[1] != nullptr &&
      (std::strcmp(argv[1], kGuardMarker) == 0 || std::strcmp(argv[1], kHeldGuardMarker) == 0)) {
    guard_main(argv, envp);
  }
}

}  // namespace

std::vector<pid_t> live_descendants(pid_t root) { return descendants(root, false); }

}  // namespace corvane::environment::detail::guard
