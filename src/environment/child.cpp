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
#include <utility>

#include "common/proc_stat.hpp"
#include "environment/child_guard.hpp"
#include "environment/spawn_setup.hpp"

namespace corvane::environment {

using detail::open_pidfd;
using detail::SpawnSetup;
using detail::SpawnStreams;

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
  SpawnStreams streams{.in = options.conversation ? theirs.get() : -1,
                       .keep_in = true,
                       .out = theirs.get(),
                       .err = options.merge_stderr ? theirs.get() : -1,
                       .keep_err = options.keep_stderr};
  if (options.stop_with_owner) {
    // The guard starts the child: were we killed at any moment from here on, the guard would
    // stop it, or it never runs.
    start_guarded(args.data(), env, streams, argv[0], options.held);
    out_fd_ = std::move(ours);
    return;
  }

  SpawnSetup setup;
  int rc = setup.prepare(streams, {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGXFSZ});
  pid_t pid = -1;
  {
    const StartingChild starting;
    if (rc == 0) rc = ::posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), env);
    // Until the child is reaped its group id cannot be reused, so a signal handler may stop it.
    if (rc == 0) group_slot_.hold(pid);
  }
  theirs.reset();
  if (rc != 0) throw ProgramNotStarted(rc, std::generic_category(), "cannot start " + argv[0]);
  pid_ = pid;
  group_ = pid;
  out_fd_ = std::move(ours);
  pidfd_.reset(open_pidfd(pid));
}

void ChildProcess::start_guarded(char* const* args, char* const* env, const SpawnStreams& streams,
                                 const std::string& program, bool held) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw_errno(errno, "socketpair");
  common::Fd theirs(fds[0]);
  guard_fd_ = std::make_shared<common::Fd>(fds[1]);
  // The guard is this program started again, so it runs without a copy of this process (whose
  // every page would then be copied on our next write to it); it leads a new process group, the
  // one the child is started in (Ctrl-C is ours to handle), and gets the child's streams and
  // environment, and its end of the socket as descriptor 3.
  SpawnStreams guard_streams = streams;
  guard_streams.fd3 = theirs.get();
  SpawnSetup setup;
  int rc = setup.prepare(guard_streams, {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGXFSZ});
  std::vector<char*> argv = {const_cast<char*>(detail::guard::kGuardName),
                             const_cast<char*>(held ? detail::guard::kHeldGuardMarker : detail::guard::kGuardMarker)};
  for (char* const* a = args; *a != nullptr; ++a) argv.push_back(*a);
  argv.push_back(nullptr);
  pid_t guard = -1;
  {
    const StartingChild starting;
    if (rc == 0) rc = ::posix_spawn(&guard, "/proc/self/exe", setup.actions(), setup.attr(), argv.data(), env);
    // Until the guard is reaped the group id cannot be reused, so a signal handler may stop it.
    if (rc == 0) group_slot_.hold(guard);
  }
  theirs.reset();
  if (rc != 0) {
    guard_fd_.reset();
    throw_errno(rc, "cannot start the guard of " + program);
  }
  guard_pid_ = guard;
  group_ = guard;
  if (held) {
    held_program_ = program;
    held_ = true;
    return;
  }
  await_guarded_start(program);
}

void ChildProcess::start_held() {
  if (!std::exchange(held_, false)) throw_errno(EALREADY, "the child is not held");
  const std::string program = std::exchange(held_program_, std::string());
  const char line[] = "G\n";
  while (::send(guard_fd_->get(), line, 2, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  // A guard that is gone took nothing: await_guarded_start says so.
  await_guarded_start(program);
}

void ChildProcess::await_guarded_start(const std::string& program) {
  // "P <pid>", or "F <errno>", or the end of the socket when the guard ended first.
  constexpr int kReadyMs = 10'000;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyMs);
  int err = ETIMEDOUT;
  bool exec_failed = false;  // the guard said why the program did not start
  for (;;) {
    const auto lf = guard_text_.find('\n');
    if (lf != std::string::npos) {
      const std::string line = guard_text_.substr(0, lf);
      guard_text_.erase(0, lf + 1);
      if (line.size() > 2 && line[0] == 'P') {
        pid_ = static_cast<pid_t>(std::atol(line.c_str() + 2));
        return;
      }
      exec_failed = line.size() > 2 && line[0] == 'F';
      err = exec_failed ? std::atoi(line.c_str() + 2) : EPROTO;
      break;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || guard_gone_) {
      if (guard_gone_) err = ESRCH;
      break;
    }
    read_guard(static_cast<int>(left.count()));
  }
  release_guard();
  collect_guard(true);
  group_slot_.release();
  if (exec_failed) throw ProgramNotStarted(err, std::generic_category(), "cannot start " + program);
  throw_errno(err, "cannot start " + program);
}

namespace {

// Takes the guard's whole lines from `text` but a start's ("P", "F"), which its reader takes.
void parse_guard_lines(std::string& text, std::optional<int>& status, std::vector<pid_t>& not_stopped, bool& empty) {
  for (std::size_t lf; (lf = text.find('\n')) != std::string::npos;) {
    if (text[0] == 'P' || text[0] == 'F') return;
    if (lf > 2 && text[0] == 'X') status = std::atoi(text.c_str() + 2);
    if (lf == 1 && text[0] == 'E') empty = true;
    if (lf > 2 && text[0] == 'L') not_stopped.push_back(static_cast<pid_t>(std::atol(text.c_str() + 2)));
    text.erase(0, lf + 1);
  }
}

}  // namespace

bool ChildProcess::read_guard(int timeout_ms) const {
  parse_guard_lines(guard_text_, guard_status_, not_stopped_, guard_empty_);
  if (guard_gone_ || !guard_fd_) return false;
  pollfd p{guard_fd_->get(), POLLIN, 0};
  const int ready = ::poll(&p, 1, guard_status_ && !guard_stopping_ ? 0 : timeout_ms);
  if (ready <= 0) return true;
  char buffer[256];
  const ssize_t n = ::recv(guard_fd_->get(), buffer, sizeof buffer, MSG_DONTWAIT);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  if (n <= 0) {
    guard_gone_ = true;
    return false;
  }
  guard_text_.append(buffer, static_cast<std::size_t>(n));
  parse_guard_lines(guard_text_, guard_status_, not_stopped_, guard_empty_);
  return true;
}

void ChildProcess::release_guard() {
  if (!guard_fd_) return;
  // Once "K" is in its socket the guard stops what is left of the child's descendants and
  // leaves, whatever becomes of us: nobody waits for it here. It is reaped by the destructor (or
  // now, when it is already gone). A guard that is gone takes no line, and sends us no SIGPIPE.
  const char line[] = "K\n";
  while (::send(guard_fd_->get(), line, 2, MSG_NOSIGNAL) < 0 && errno == EINTR) {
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
  if (guard_pid_ > 0) {
    // The guard reaped the child and says how it ended; once told to stop everything, it also
    // says what it could not stop before it leaves.
    while (block && (!guard_status_ || guard_stopping_) && read_guard(1000)) {
    }
    group_slot_.release();
    exit_code_ = guard_status_ ? exit_code_of(*guard_status_) : -SIGKILL;  // a guard gone first took it along
    release_guard();
    return;
  }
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
      return;
    }
    if (r < 0 && errno == EINTR) continue;
    // Reaped elsewhere (SIGCHLD ignored): nothing more to learn.
    exit_code_ = 1;
    return;
  }
}

std::optional<int64_t> ChildProcess::poll() {
  if (exit_code_) return exit_code_;
  if (!has_exited()) return std::nullopt;
  reap(false);
  return exit_code_;
}

bool ChildProcess::has_exited() const {
  if (exit_code_) return true;
  if (guard_pid_ <= 0) return exited_unreaped(pid_);
  read_guard(0);
  return guard_status_ || guard_gone_;
}

bool ChildProcess::wait_exit_for(double seconds) const {
  using Steady = std::chrono::steady_clock;
  const auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                            std::chrono::duration<double>(std::max(0.0, seconds)));
  for (;;) {
    if (has_exited()) return true;
    const auto now = Steady::now();
    if (now >= deadline) return false;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (guard_pid_ > 0) {
      read_guard(static_cast<int>(std::clamp<long long>(ms, 1, 1000)));
    } else if (pidfd_.open()) {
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

// Whether a live process other than `child` and `guard` has process group `group`.
bool group_has_others(pid_t group, pid_t child, pid_t guard) {
  bool found = false;
  const bool listed = common::visit_proc_stats([&](const common::ProcStat& p) {
    found = p.pid != child && p.pid != guard && p.group == group && p.live();
    return !found;
  });
  return found || !listed;  // unknown: the caller waits as if some were left
}

}  // namespace

bool ChildProcess::wait_group_empty_for(double seconds) const {
  if (pid_ <= 0 || exit_code_) return false;
  using Steady = std::chrono::steady_clock;
  const auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                            std::chrono::duration<double>(std::max(0.0, seconds)));
  for (;;) {
    if (guard_pid_ > 0 && guard_status_ && guard_fd_) {
      // The child has exited: the guard says when nothing it started is left, and is waited for.
      read_guard(0);
      if (guard_empty_ || guard_gone_) return true;
      const auto now = Steady::now();
      if (now >= deadline) return false;
      pollfd p{guard_fd_->get(), POLLIN, 0};
      ::poll(&p, 1,
             static_cast<int>(
                 std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count(), 1, 1000)));
      continue;
    }
    if (guard_pid_ > 0) {
      const auto left = detail::guard::live_descendants(guard_pid_);
      if (std::all_of(left.begin(), left.end(), [this](pid_t p) { return p == pid_; })) return true;
    } else if (!group_has_others(group_, pid_, -1)) {
      return true;
    }
    if (Steady::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::signal_group(int sig) {
  if (pid_ > 0 && !exit_code_) kill_group(sig);
}

void ChildProcess::kill_group(int sig) const {
  if (guard_fd_ && !guard_gone_) {
    // The guard reaches every descendant, wherever it went; the group signal would reach the
    // child a second time.
    const std::string line = "S " + std::to_string(sig) + "\n";
    if (::send(guard_fd_->get(), line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) return;
  }
  // Until it is reaped the child (or its guard) keeps the group id from being reused.
  ::kill(-group_, sig);
}

std::function<void(int)> ChildProcess::signal_sender() const {
  if (guard_fd_) {
    return [fd = guard_fd_](int sig) {
      const std::string line = "S " + std::to_string(sig) + "\n";
      ::send(fd->get(), line.data(), line.size(), MSG_NOSIGNAL);
    };
  }
  return [group = group_](int sig) { ::kill(-group, sig); };
}

int64_t ChildProcess::terminate(double grace_seconds) {
  if (exit_code_) return *exit_code_;
  // The exit is watched without reaping: the unreaped child (or guard) keeps the group id
  // reserved, so the final SIGKILL reaches whatever the child left in its group and nobody else.
  kill_group(SIGTERM);
  wait_exit_for(grace_seconds);
  if (guard_fd_) {
    // The guard SIGKILLs every descendant until none is left, tells the child's end and what it
    // could not stop, and leaves.
    const char line[] = "K\n";
    if (::send(guard_fd_->get(), line, 2, MSG_NOSIGNAL) == 2) guard_stopping_ = true;
  } else {
    kill_group(SIGKILL);
  }
  return wait();
}

}  // namespace corvane::environment
