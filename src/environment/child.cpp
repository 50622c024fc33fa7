#include "environment/child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "environment/spawn_setup.hpp"

namespace corvane::environment {

namespace {

int64_t exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -static_cast<int64_t>(WTERMSIG(status));
  return 1;
}

void throw_errno(int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); }

// Whether our child `pid` has exited, without reaping it (true where it cannot be asked).
bool exited_unreaped(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid;
    if (errno != EINTR) return true;
  }
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) throw_errno(EINVAL, "no program to start");
  int fds[2];
  if (options.conversation) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw_errno(errno, "socketpair");
  } else if (::pipe2(fds, O_CLOEXEC) != 0) {
    throw_errno(errno, "pipe");
  }
  common::Fd ours(fds[0]);
  common::Fd theirs(fds[1]);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  if (options.environment) {
    for (const auto& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }
  // A guarded child is started in the group its guard leads, once the guard is watching: were we
  // killed at any moment from here on, the guard would stop the child, or it never runs.
  if (options.stop_with_owner) start_guard();

  SpawnSetup setup;
  SpawnStreams streams{.in = options.conversation ? theirs.get() : -1,
                       .keep_in = true,
                       .out = theirs.get(),
                       .err = options.merge_stderr ? theirs.get() : -1,
                       .keep_err = options.keep_stderr};
  int rc = setup.prepare(streams, {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGXFSZ}, std::nullopt,
                         guard_pid_ > 0 ? guard_pid_ : 0);
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), env);
  theirs.reset();
  if (rc != 0) {
    abandon_guard();
    throw_errno(rc, "cannot start " + argv[0]);
  }
  pid_ = pid;
  group_ = guard_pid_ > 0 ? guard_pid_ : pid;
  // Until the child is reaped its group id cannot be reused, so a signal handler may stop it.
  group_slot_.hold(group_);
  out_fd_ = std::move(ours);
  pidfd_.reset(open_pidfd(pid));
  if (guard_pid_ <= 0) return;
  // A guard that was killed after saying it was ready still leads the group as a zombie (the
  // child could join it): the unguarded child is stopped at once and the start fails.
  if (!exited_unreaped(guard_pid_)) return;  // the guard is watching
  kill_group(SIGKILL);
  group_slot_.release();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  abandon_guard();
  throw_errno(ESRCH, "the guard of " + argv[0] + " ended before the program started");
}

void ChildProcess::start_guard() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw_errno(errno, "socketpair");
  common::Fd theirs(fds[0]);
  common::Fd ours(fds[1]);
  // The guard is a small shell started like any child (no copy of this process, whose every
  // page would then be copied on our next write to it): its standard input and output are its
  // end of the socket, nothing else of ours is open in it, and it leads a new process group, the
  // one the child is started in (Ctrl-C is ours to handle). It ignores the signals sent to that
  // group (a group SIGKILL ends it with the child) and then says so with an empty line; from
  // then on a line from us releases it, and the end of the socket without one (we are gone)
  // makes it stop its group, itself included ("kill 0").
  const char* script =
      "trap '' INT TERM HUP QUIT PIPE USR1 USR2 ALRM TSTP TTIN TTOU; echo; read -r _ && exit 0; kill -TERM 0; "
      "sleep 2; kill -KILL 0";
  SpawnSetup setup;
  int rc = setup.prepare({.in = theirs.get(), .keep_in = true, .out = theirs.get()}, {SIGCHLD});
  char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(script), nullptr};
  char* env[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  pid_t guard = -1;
  if (rc == 0) rc = ::posix_spawn(&guard, "/bin/sh", setup.actions(), setup.attr(), argv, env);
  if (rc != 0) throw_errno(rc, "cannot start the guard");
  guard_pid_ = guard;
  guard_fd_ = std::move(ours);
  // Its empty line, or the end of the socket when it has ended first.
  constexpr int kReadyMs = 10'000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyMs);
  int err = ETIMEDOUT;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{guard_fd_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) err = errno;
    if (ready <= 0) break;
    char line = 0;
    const ssize_t n = ::read(guard_fd_.get(), &line, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n == 1 && line == '\n') return;
    err = n < 0 ? errno : ESRCH;
    break;
  }
  abandon_guard();
  throw_errno(err, "the guard did not start");
}

void ChildProcess::abandon_guard() {
  if (guard_pid_ <= 0) return;
  ::kill(guard_pid_, SIGKILL);  // unreaped, its pid is still its own
  guard_fd_.reset();
  collect_guard(true);
}

void ChildProcess::release_guard() {
  if (!guard_fd_.open()) return;
  // Once the line is in its socket the guard leaves, whatever becomes of us: nobody waits for it
  // here. It is reaped by the destructor (or now, when it is already gone). A guard that a group
  // SIGKILL ended with the child takes no line, and sends us no SIGPIPE.
  const char line[] = "r\n";
  while (::send(guard_fd_.get(), line, 2, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  guard_fd_.reset();
  collect_guard(false);
}

void ChildProcess::collect_guard(bool block) {
  if (guard_pid_ <= 0) return;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(guard_pid_, &status, block ? 0 : WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return;  // still on its way out
    break;               // reaped (or reaped elsewhere)
  }
  guard_pid_ = -1;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !exit_code_) {
    try {
      terminate();
    } catch (...) {
    }
  }
  release_guard();
  collect_guard(true);
}

void ChildProcess::close_output() { out_fd_.reset(); }

void ChildProcess::reap(bool block) {
  if (exit_code_) return;
  if (block) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
  }
  group_slot_.release();
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) {
      exit_code_ = exit_code_of(status);
      release_guard();
      return;
    }
    if (r < 0 && errno == EINTR) continue;
    // Reaped elsewhere (SIGCHLD ignored): nothing more to learn.
    exit_code_ = 1;
    release_guard();
    return;
  }
}

std::optional<int64_t> ChildProcess::poll() {
  if (exit_code_) return exit_code_;
  if (!has_exited()) return std::nullopt;
  reap(false);
  return exit_code_;
}

bool ChildProcess::has_exited() const { return exit_code_ || exited_unreaped(pid_); }

bool ChildProcess::wait_exit_for(double seconds) const {
  using Steady = std::chrono::steady_clock;
  const auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                            std::chrono::duration<double>(std::max(0.0, seconds)));
  for (;;) {
    if (has_exited()) return true;
    const auto now = Steady::now();
    if (now >= deadline) return false;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (pidfd_.open()) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::clamp<long long>(ms, 1, 1000)));
    } else {
      ::poll(nullptr, 0, static_cast<int>(std::clamp<long long>(ms, 1, 10)));
    }
  }
}

int64_t ChildProcess::wait() {
  reap(true);
  return *exit_code_;
}

std::optional<int64_t> ChildProcess::wait_for(double seconds) {
  if (!wait_exit_for(seconds)) return std::nullopt;
  return poll();
}

namespace {

// Whether a live process other than `child` and `guard` has process group `group`, from
// /proc/<pid>/stat ("pid (comm) state ppid pgrp ..."; the command name may hold blanks and
// parentheses).
bool group_has_others(pid_t group, pid_t child, pid_t guard) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return true;  // unknown: the caller waits as if some were left
  bool found = false;
  char path[64];
  char text[512];
  while (!found) {
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == child || pid == guard) continue;
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) continue;
    text[n] = '\0';
    const char* close_paren = std::strrchr(text, ')');
    if (close_paren == nullptr) continue;
    char state = 0;
    long parent = 0;
    long process_group = 0;
    if (std::sscanf(close_paren + 1, " %c %ld %ld", &state, &parent, &process_group) != 3) continue;
    found = process_group == group && state != 'Z' && state != 'X';
  }
  ::closedir(dir);
  return found;
}

}  // namespace

bool ChildProcess::wait_group_empty_for(double seconds) const {
  if (pid_ <= 0 || exit_code_) return false;
  using Steady = std::chrono::steady_clock;
  const auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                            std::chrono::duration<double>(std::max(0.0, seconds)));
  for (;;) {
    if (!group_has_others(group_, pid_, guard_pid_)) return true;
    if (Steady::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::signal_group(int sig) {
  if (pid_ > 0 && !exit_code_) kill_group(sig);
}

void ChildProcess::kill_group(int sig) const {
  // Until it is reaped the child keeps its pid, and the group id, from being reused.
  ::kill(-group_, sig);
  if (group_ == pid_) return;
  // A guarded child leads no group, so it may leave the guard's (setsid): it is reached where it
  // went, its new group with it when it leads that one, and so never outlives terminate().
  const pid_t now = ::getpgid(pid_);
  if (now == pid_) {
    ::kill(-pid_, sig);
  } else if (now > 0 && now != group_) {
    ::kill(pid_, sig);
  }
}

int64_t ChildProcess::terminate(double grace_seconds) {
  if (exit_code_) return *exit_code_;
  // The exit is watched without reaping: the unreaped child keeps the group id reserved, so the
  // final SIGKILL reaches whatever the child left in its group (and its guard) and nobody else.
  kill_group(SIGTERM);
  wait_exit_for(grace_seconds);
  kill_group(SIGKILL);
  return wait();
}

void LineSplitter::feed(std::string_view bytes, std::vector<std::string>& out) {
  std::size_t i = 0;
  if (skip_lf_ && !bytes.empty()) {
    skip_lf_ = false;
    if (bytes.front() == '\n') i = 1;
  }
  while (i < bytes.size()) {
    std::size_t end = i;
    while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r') ++end;
    if (end == bytes.size()) {
      pending_.append(bytes.substr(i));
      return;
    }
    if (pending_.empty()) {
      out.emplace_back(bytes.substr(i, end - i));
    } else {
      pending_.append(bytes.substr(i, end - i));
      out.push_back(std::move(pending_));
      pending_ = std::string();
    }
    i = end + 1;
    if (bytes[end] == '\r') {
      if (i < bytes.size()) {
        if (bytes[i] == '\n') ++i;
      } else {
        skip_lf_ = true;
      }
    }
  }
}

std::optional<std::string> LineSplitter::finish() {
  skip_lf_ = false;
  if (pending_.empty()) return std::nullopt;
  std::string rest = std::move(pending_);
  pending_.clear();
  return rest;
}

}  // namespace corvane::environment
