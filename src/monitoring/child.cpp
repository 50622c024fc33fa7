/*
 * Starts a program in its own process group with its output on a pipe, watches for its exit, and
 * stops the whole group on request; a splitter turns raw output chunks into lines. The constructor
 * spawns the child and may fork a guard, which waits on a pipe and kills the group if the owner
 * goes away without releasing it. Reaping fills exit_code_, which later calls return from then on,
 * and the guard is released only after that. Signals to the group must come before the reaping,
 * while the pid is still reserved.
 */
#include "monitoring/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

extern char** environ;

namespace corvane::monitoring {

namespace {

// Returns a descriptor that becomes readable when the process exits, or -1 when the system call
// fails or is unknown at build time. The timed waits then fall back to short sleeps.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Folds both endings into one number: exit(3) gives 3, death by SIGKILL (9) gives -9, so a
// negative code always means a signal.
int64_t exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -static_cast<int64_t>(WTERMSIG(status));
  return 1;
}

// Ties the spawn attributes and file actions to scope, so they are destroyed on the throwing path
// of the constructor too.
struct SpawnSetup {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  SpawnSetup() {
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
  }
};

void throw_errno(int err, const std::string& what) { throw std::system_error(err, std::generic_category(), what); }

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ChildOptions& options) {
  if (argv.empty()) throw_errno(EINVAL, "no program to start");
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
  const int read_end = fds[0];
  const int write_end = fds[1];

  SpawnSetup setup;
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  // Ignored signals stay ignored across exec, so these are reset to their defaults; otherwise a
  // child of an owner that ignores SIGPIPE would inherit that.
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGXFSZ}) sigaddset(&defaults, sig);
  int rc = ::posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK |
                                                       POSIX_SPAWN_SETSIGDEF);
  // Group 0 means the child's own pid becomes its group id, which is why kill(-pid_) reaches the
  // child and its descendants that stay in the group.
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(&setup.attr, 0);
  // The signal mask also survives exec. An empty one lets SIGTERM through even if the starting
  // thread has it blocked.
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&setup.attr, &empty);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  // The duplicate loses close-on-exec, so standard output survives the exec while the original
  // pipe ends do not.
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&setup.actions, write_end, STDOUT_FILENO);
  if (rc == 0) {
    rc = options.merge_stderr
             ? ::posix_spawn_file_actions_adddup2(&setup.actions, write_end, STDERR_FILENO)
             : ::posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Descriptors a library opened without close-on-exec stay with us.
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  std::vector<char*> args;
  // The pointers borrow the caller's strings, which must stay unchanged until the spawn call
  // returns.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  char** env = environ;
  // A given environment replaces the inherited one entirely; nothing is merged.
  if (options.environment) {
    for (const auto& e : *options.environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    env = envp.data();
  }
  pid_t pid = -1;
  if (rc == 0) rc = ::posix_spawnp(&pid, args[0], &setup.actions, &setup.attr, args.data(), env);
  ::close(write_end);
  // The spawn functions return the error number instead of setting errno. Our write end is closed
  // by now, since holding it would keep a reader of out_fd_ from ever seeing end of file.
  if (rc != 0) {
    ::close(read_end);
    throw_errno(rc, "cannot start " + argv[0]);
  }
  pid_ = pid;
  out_fd_ = read_end;
  pidfd_ = open_pidfd(pid);
  if (options.stop_with_owner) start_guard();
}

void ChildProcess::start_guard() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw_errno(errno, "pipe");
  const pid_t group = pid_;
  const pid_t guard = ::fork();
  if (guard < 0) {
    const int err = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    throw_errno(err, "cannot start the guard of " + std::to_string(group));
  }
  if (guard == 0) {
    // The guard: a copy of a threaded process, so only async-signal-safe calls from here on.
    // It keeps nothing of ours open but its end of the pipe, leaves the terminal's process
    // group (Ctrl-C is ours to handle) and ignores the stop signals while it waits.
    ::dup2(fds[0], STDIN_FILENO);
    ::close_range(STDOUT_FILENO, ~0U, 0);
    ::setpgid(0, 0);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::sigaction(sig, &ignore, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    char word = 0;
    ssize_t n;
    do {
      n = ::read(STDIN_FILENO, &word, 1);
    } while (n < 0 && errno == EINTR);
    // Zero bytes means end of file: the owner's write end closed without a release byte, as when
    // it dies. The group then gets SIGTERM, and SIGKILL two seconds later.
    if (n == 1) ::_exit(0);  // released: the child was reaped by its owner
    ::kill(-group, SIGTERM);
    timespec grace{2, 0};
    // The time left is written back into grace, so an interrupted sleep resumes instead of
    // starting over.
    while (::nanosleep(&grace, &grace) != 0 && errno == EINTR) {
    }
    ::kill(-group, SIGKILL);
    ::_exit(0);
  }
  ::close(fds[0]);
  guard_pid_ = guard;
  guard_fd_ = fds[1];
}

// Safe to call repeatedly, as guard_fd_ is -1 after the first time. The byte has to go before the
// close, or the guard would read end of file and kill the group. The wait keeps the guard from
// staying a zombie.
void ChildProcess::release_guard() {
  if (guard_fd_ < 0) return;
  const char word = 'r';
  while (::write(guard_fd_, &word, 1) < 0 && errno == EINTR) {
  }
  ::close(guard_fd_);
  guard_fd_ = -1;
  int status = 0;
  while (::waitpid(guard_pid_, &status, 0) < 0 && errno == EINTR) {
  }
  guard_pid_ = -1;
}

ChildProcess::~ChildProcess() {
  // A child not yet reaped is stopped here; exceptions are swallowed because a destructor must not
  // throw.
  if (pid_ > 0 && !exit_code_) {
    try {
      terminate();
    } catch (...) {
    }
  }
  close_output();
  if (pidfd_ >= 0) ::close(pidfd_);
  release_guard();
}

void ChildProcess::close_output() {
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
}

std::optional<int64_t> ChildProcess::poll() {
  // After reaping, the pid may belong to another process, so it is not waited for again.
  if (exit_code_) return exit_code_;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_code_ = exit_code_of(status);
      release_guard();
      return exit_code_;
    }
    if (r == 0) return std::nullopt;
    if (errno == EINTR) continue;
    // Reaped elsewhere (SIGCHLD ignored): nothing more to learn.
    exit_code_ = 1;
    release_guard();
    return exit_code_;
  }
}

// WNOWAIT leaves the zombie in place, so the pid and group id stay reserved. With nothing to
// report, waitid succeeds with si_pid 0, which compares unequal to pid_.
bool ChildProcess::has_exited() const {
  if (exit_code_) return true;
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) return info.si_pid == pid_;
    if (errno != EINTR) return true;
  }
}

bool ChildProcess::wait_exit_for(double seconds) const {
  using Steady = std::chrono::steady_clock;
  // A negative timeout counts as zero, which still checks once.
  const auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(
                                            std::chrono::duration<double>(std::max(0.0, seconds)));
  for (;;) {
    if (has_exited()) return true;
    const auto now = Steady::now();
    if (now >= deadline) return false;
    // Rounded up so that 0.4 ms left sleeps 1 ms; rounding down would give 0 and spin until the
    // deadline.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::clamp<long long>(ms, 1, 1000)));
    } else {
      ::poll(nullptr, 0, static_cast<int>(std::clamp<long long>(ms, 1, 10)));
    }
  }
}

int64_t ChildProcess::wait() {
  while (!exit_code_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) {
      exit_code_ = exit_code_of(status);
    } else if (r < 0 && errno != EINTR) {
      exit_code_ = 1;
    }
  }
  release_guard();
  return *exit_code_;
}

// Unlike wait_exit_for, this reaps the child through poll(), which also releases the guard. An
// empty result means the time ran out, and the child is left running.
std::optional<int64_t> ChildProcess::wait_for(double seconds) {
  using Steady = std::chrono::steady_clock;
  const auto deadline =
      Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(std::max(0.0, seconds)));
  for (;;) {
    if (auto code = poll()) return code;
    const auto now = Steady::now();
    if (now >= deadline) return std::nullopt;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    if (pidfd_ >= 0) {
      pollfd p{pidfd_, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1000)));
    } else {
      ::poll(nullptr, 0, static_cast<int>(std::min<long long>(ms, 10)));
    }
  }
}

void ChildProcess::signal_group(int sig) {
  // Until it is reaped the child's pid (and so its group id) cannot be reused.
  if (pid_ > 0 && !exit_code_) ::kill(-pid_, sig);
}

int64_t ChildProcess::terminate(double grace_seconds) {
  if (exit_code_) return *exit_code_;
  // The exit is watched without reaping: a zombie leader keeps the group id reserved, so the
  // final SIGKILL reaches whatever the child left in its group and nobody else.
  ::kill(-pid_, SIGTERM);
  // The result is ignored: SIGKILL follows either way, for group members that outlive the leader.
  wait_exit_for(grace_seconds);
  ::kill(-pid_, SIGKILL);
  return wait();
}

// Appends complete lines to out, without their terminators, and keeps an unfinished tail for the
// next call. LF, CR and CRLF each end one line, even when CRLF is split: "ab\r" then "\ncd\n"
// gives "ab" and "cd", with no empty line between.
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
      // A moved-from string has an unspecified value, so it is reset before the next line builds
      // on it.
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

// Hands over a last line that had no terminator: after "ab" it returns "ab", after "ab\n" nothing.
// The splitter can then take a new stream.
std::optional<std::string> LineSplitter::finish() {
  skip_lf_ = false;
  if (pending_.empty()) return std::nullopt;
  std::string rest = std::move(pending_);
  pending_.clear();
  return rest;
}

}  // namespace corvane::monitoring
