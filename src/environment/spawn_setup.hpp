#pragma once
// What the process layer's runners (process.cpp, child.cpp) share to start a child: the spawn
// attributes and file actions, and a pidfd to wait on (internal to src/environment).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <optional>
#include <string>

namespace corvane::environment::detail {

// Through syscall(): not every C library declares a wrapper (or declares it for C++).
inline int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// Where the child's three standard streams come from. A descriptor is duplicated onto the
// stream; -1 means /dev/null, or ours where the `keep_` flag says so.
struct SpawnStreams {
  int in = -1;
  bool keep_in = false;
  int out = -1;
  bool null_out = false;  // /dev/null rather than ours when `out` is -1
  int err = -1;
  bool keep_err = false;
  int fd3 = -1;  // given to the child as descriptor 3 (nothing else of ours stays open) when set
};

// Owns the spawn attributes and file actions for one start: a new process group led by the
// child, or an existing one (so that everything the child starts can be stopped together), an
// empty signal mask, the given signals back at their default action, the streams, no other
// descriptor of ours, and optionally another working directory.
class SpawnSetup {
 public:
  SpawnSetup() {
    attr_ok_ = ::posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = ::posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attr_ok_) ::posix_spawnattr_destroy(&attr_);
    if (actions_ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0, or the error number of the step that failed. `group`: the process group to join, 0 for
  // a new one. Joining fails (and the child does not run) unless a process of that group, a
  // zombie included, is left in our session.
  int prepare(const SpawnStreams& streams, std::initializer_list<int> default_signals,
              const std::optional<std::string>& cwd = std::nullopt, pid_t group = 0) {
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    sigset_t empty;
    sigemptyset(&empty);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : default_signals) sigaddset(&defaults, sig);
    int rc = 0;
    if ((rc = ::posix_spawnattr_setflags(&attr_,
                                         POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)) != 0)
      return rc;
    if ((rc = ::posix_spawnattr_setpgroup(&attr_, group)) != 0) return rc;
    if ((rc = ::posix_spawnattr_setsigmask(&attr_, &empty)) != 0) return rc;
    if ((rc = ::posix_spawnattr_setsigdefault(&attr_, &defaults)) != 0) return rc;
    if ((rc = stream(streams.in, !streams.keep_in, STDIN_FILENO, O_RDONLY)) != 0) return rc;
    if ((rc = stream(streams.out, streams.null_out, STDOUT_FILENO, O_WRONLY)) != 0) return rc;
    if ((rc = stream(streams.err, !streams.keep_err, STDERR_FILENO, O_WRONLY)) != 0) return rc;
    if (streams.fd3 >= 0 && (rc = ::posix_spawn_file_actions_adddup2(&actions_, streams.fd3, 3)) != 0) return rc;
    // Whatever a library of ours opened without close-on-exec stays with us.
    if ((rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, streams.fd3 >= 0 ? 4 : 3)) != 0) return rc;
    if (cwd && (rc = ::posix_spawn_file_actions_addchdir_np(&actions_, cwd->c_str())) != 0) return rc;
    return 0;
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  int stream(int fd, bool null_when_unset, int target, int mode) {
    if (fd >= 0) return ::posix_spawn_file_actions_adddup2(&actions_, fd, target);
    if (null_when_unset) return ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", mode, 0);
    return 0;
  }

  posix_spawnattr_t attr_{};
  posix_spawn_file_actions_t actions_{};
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

}  // namespace corvane::environment::detail
