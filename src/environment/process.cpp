#include "environment/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <span>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "common/fd.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "environment/child_groups.hpp"
#include "environment/output_text.hpp"
#include "environment/spawn_setup.hpp"

namespace corvane::environment {

using detail::open_pidfd;
using detail::SpawnSetup;
using detail::SpawnStreams;
namespace {

using SteadyClock = std::chrono::steady_clock;

// Poll slice used only when the kernel cannot give us a pidfd for the child.
constexpr int kFallbackSliceMs = 10;
constexpr size_t kReadChunk = 64 * 1024;
// Bytes read when the pipe reports nothing waiting (usually the end of the stream).
constexpr size_t kEndProbe = 512;
// A stream that has brought this much is large: its pipe is widened to kLargePipe.
constexpr size_t kLargeStream = size_t{1} << 20;
constexpr size_t kLargePipe = size_t{1} << 20;

using common::Fd;

struct Pipe {
  Fd read_end;
  Fd write_end;
};

int make_pipe(Pipe& p) {
  int fds[2];
  // Close-on-exec from birth, so a process spawned by another thread never inherits it.
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read_end.reset(fds[0]);
  p.write_end.reset(fds[1]);
  return 0;
}

std::string error_text(int err) { return std::generic_category().message(err); }

std::string start_failure(int err, const std::string& program) {
  return "[Errno " + std::to_string(err) + "] " + error_text(err) + ": '" + program + "'";
}

// Where a program named without a slash lives, remembered for the process: posix_spawnp would
// otherwise try every PATH directory before the one holding it, at every start. Entries hold
// for one PATH value (a new value empties the cache). Only a PATH whose entries are all absolute
// is used, and only what find_executable() finds there: a relative entry depends on the working
// directory, ours or the child's, so such searches (and misses, and an unset PATH) stay with
// posix_spawnp, as do programs whose remembered file can no longer be started.
class ProgramPaths {
 public:
  std::optional<std::string> find(const std::string& name) {
    const char* path_env = ::getenv("PATH");
    if (path_env == nullptr || !all_absolute(path_env)) return std::nullopt;
    const std::string path(path_env);
    std::lock_guard<std::mutex> lock(mutex_);
    if (path != path_) {
      path_ = path;
      found_.clear();
    }
    if (auto it = found_.find(name); it != found_.end()) return it->second;
    std::optional<std::string> found = find_executable(name);
    if (!found || found->empty() || found->front() != '/') return std::nullopt;
    // PATH changed by another thread meanwhile: the find may belong to either value.
    if (const char* now = ::getenv("PATH"); now == nullptr || path != now) return std::nullopt;
    found_.emplace(name, *found);
    return found;
  }

  void forget(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    found_.erase(name);
  }

 private:
  static bool all_absolute(std::string_view path) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t colon = path.find(':', start);
      const std::string_view entry = path.substr(start, colon == std::string_view::npos ? colon : colon - start);
      if (entry.empty() || entry.front() != '/') return false;
      if (colon == std::string_view::npos) return true;
      start = colon + 1;
    }
  }

  std::mutex mutex_;
  std::string path_;
  std::unordered_map<std::string, std::string> found_;
};

ProgramPaths& program_paths() {
  // Never destroyed: a thread still running at exit (a detached monitor, a worker joined with a
  // time-out) may start a program while static objects are being torn down.
  static ProgramPaths& paths = *new ProgramPaths;
  return paths;
}

std::vector<std::string> build_environment(const RunOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& [key, value] : options.env) {
    std::erase_if(env, [&, &key = key](const std::string& entry) {
      return entry.size() > key.size() && entry.compare(0, key.size(), key) == 0 && entry[key.size()] == '=';
    });
    if (value) env.push_back(key + "=" + *value);
  }
  return env;
}

// The child's state without reaping it: a zombie keeps its pid and process group id
// reserved, so signalling the group stays safe until we reap.
struct ChildState {
  bool exited = false;
  bool lost = false;  // reaped by someone else (SIGCHLD ignored, a foreign waitpid(-1))
};

void check_exited(pid_t pid, ChildState& state) {
  if (state.exited) return;
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      if (info.si_pid == pid) state.exited = true;
      return;
    }
    if (errno == EINTR) continue;
    state.exited = true;
    state.lost = true;
    return;
  }
}

// Blocks until the child is reaped; its wait status, or nullopt when someone else reaped it.
std::optional<int> reap(pid_t pid, const ChildState& state) {
  if (state.lost) return std::nullopt;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

// Waits until the child has exited or `until` passes.
void wait_exit_until(pid_t pid, int pidfd, ChildState& state, SteadyClock::time_point until) {
  for (;;) {
    check_exited(pid, state);
    if (state.exited) return;
    auto now = SteadyClock::now();
    if (now >= until) return;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    int wait_ms = static_cast<int>(std::min<long long>(ms, pidfd >= 0 ? INT_MAX : kFallbackSliceMs));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, wait_ms);
    } else {
      ::poll(nullptr, 0, wait_ms);
    }
  }
}

// Output collected from one pipe: the bytes go straight into the collector, which checks them
// as they arrive.
class StreamBuffer {
 public:
  explicit StreamBuffer(size_t limit) : collector_(limit) {}
  bool truncated() const { return truncated_; }
  std::string take_text() { return collector_.take_text(); }

  // Takes what one read gives; false at end of stream or on a read error (also when memory
  // runs out: the stream is then treated as ended and the reader stops). Past the limit the
  // stream is still read, so the writer never blocks, but nothing more is kept.
  bool read_from(int fd) {
    if (!large_ && (truncated_ || collector_.size() >= kLargeStream)) widen_pipe(fd);
    if (collector_.full()) {
      char sink[kReadChunk];
      for (;;) {
        ssize_t n = ::read(fd, sink, sizeof sink);
        if (n > 0) {
          truncated_ = true;
          return true;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      }
    }
    // Room for just what the pipe holds, so that no memory is cleared for bytes that never come.
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0) waiting = static_cast<int>(kReadChunk);
    if (waiting <= 0) {
      // Most likely the end of the stream: probe without growing the buffer.
      char probe[kEndProbe];
      const size_t room = std::min(sizeof probe, kept_room());
      for (;;) {
        ssize_t n = ::read(fd, probe, room);
        if (n > 0) return append(std::string_view(probe, static_cast<size_t>(n)));
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
      }
    }
    std::span<char> room;
    try {
      room = collector_.space(static_cast<size_t>(waiting));
    } catch (const std::bad_alloc&) {
      return false;
    }
    for (;;) {
      ssize_t n = ::read(fd, room.data(), room.size());
      if (n > 0) {
        collector_.commit(static_cast<size_t>(n));
        return true;
      }
      if (n < 0 && errno == EINTR) continue;
      collector_.commit(0);
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
  }

 private:
  size_t kept_room() const { return collector_.limit() - collector_.size(); }

  bool append(std::string_view bytes) {
    try {
      collector_.append(bytes);
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  // A stream of many megabytes gets a larger pipe, so it arrives in fewer, larger reads. Only
  // an optimisation: the system may refuse it.
  void widen_pipe(int fd) {
    large_ = true;
#ifdef F_SETPIPE_SZ
    ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kLargePipe));
#else
    (void)fd;
#endif
  }

  OutputCollector collector_;
  bool truncated_ = false;
  bool large_ = false;
};

// Writes what the input pipe takes now. False once the input is done with: all of it written,
// or the child closed its end (EPIPE, whose SIGPIPE is caught here so that it never reaches
// the process) or another error.
bool feed_input(int fd, std::string_view& rest) {
  if (rest.empty()) return false;
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  sigset_t old_mask;
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &old_mask);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = 0;
  do {
    n = ::write(fd, rest.data(), rest.size());
  } while (n < 0 && errno == EINTR);
  const int error = n < 0 ? errno : 0;
  if (error == EPIPE && !was_pending) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_signal, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (n > 0) rest.remove_prefix(static_cast<size_t>(n));
  if (error == EAGAIN || error == EWOULDBLOCK) return true;
  return error == 0 && !rest.empty();
}

// common::strip(), done in place for the ASCII white space at both ends so that large
// outputs are not copied; the general helper handles any non-ASCII white space left there.
std::string strip_output(std::string text) {
  auto ascii_space = [](unsigned char c) { return c < 0x80 && common::is_py_space(c); };
  size_t end = text.size();
  while (end > 0 && ascii_space(static_cast<unsigned char>(text[end - 1]))) --end;
  text.resize(end);
  size_t begin = 0;
  while (begin < text.size() && ascii_space(static_cast<unsigned char>(text[begin]))) ++begin;
  if (begin > 0) text.erase(0, begin);
  if (!text.empty() &&
      (static_cast<unsigned char>(text.front()) >= 0x80 || static_cast<unsigned char>(text.back()) >= 0x80)) {
    return common::strip(text);
  }
  return text;
}

std::string timeout_text(std::int64_t timeout) {
  return "Command timed out after " + std::to_string(timeout) + " seconds";
}

}  // namespace

CommandResult run_command(const std::vector<std::string>& command, std::int64_t timeout) {
  return run_command(command, RunOptions{.timeout = timeout});
}

namespace {

// A command that cannot be started as given (empty, or an argument holding a NUL byte).
bool malformed(const std::vector<std::string>& command) {
  if (command.empty()) return true;
  for (const auto& arg : command) {
    if (arg.find('\0') != std::string::npos) return true;
  }
  return false;
}

bool stop_requested(int stop_fd) {
  if (stop_fd < 0) return false;
  pollfd stop{stop_fd, POLLIN, 0};
  return ::poll(&stop, 1, 0) > 0;
}

// A started child and our ends of its pipes.
struct Spawned {
  pid_t pid = -1;
  Pipe in, out, err;
};

// Starts `command` with its output on two pipes (and its input on a third when there is input
// to give); 0, or the errno of what failed.
int spawn(const std::vector<std::string>& command, const RunOptions& options, Spawned& child) {
  if (int e = make_pipe(child.out); e != 0) return e;
  if (int e = make_pipe(child.err); e != 0) return e;
  if (options.input) {
    if (int e = make_pipe(child.in); e != 0) return e;
    // Written as the child reads, between reads of its output: a full pipe must not block us.
    ::fcntl(child.in.write_end.get(), F_SETFL, ::fcntl(child.in.write_end.get(), F_GETFL) | O_NONBLOCK);
  }

  SpawnSetup setup;
  const SpawnStreams streams{.in = child.in.read_end.get(),
                             .keep_in = options.inherit_stdin,
                             .out = child.out.write_end.get(),
                             .err = child.err.write_end.get(),
                             .keep_err = false};
  if (int e = setup.prepare(streams, {SIGPIPE, SIGXFSZ}, options.cwd); e != 0) return e;

  std::vector<char*> argv;
  argv.reserve(command.size() + 1);
  for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_storage;
  std::vector<char*> envp;
  char** env = environ;
  if (!options.env.empty()) {
    env_storage = build_environment(options);
    for (auto& entry : env_storage) envp.push_back(entry.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  int spawn_rc = -1;
  if (command[0].find('/') == std::string::npos) {
    if (const auto program = program_paths().find(command[0])) {
      spawn_rc = ::posix_spawn(&child.pid, program->c_str(), setup.actions(), setup.attr(), argv.data(), env);
      // Moved, removed or no longer executable: searched afresh, and reported as before.
      if (spawn_rc != 0) program_paths().forget(command[0]);
    }
  }
  if (spawn_rc != 0) spawn_rc = ::posix_spawnp(&child.pid, argv[0], setup.actions(), setup.attr(), argv.data(), env);
  child.in.read_end.reset();
  child.out.write_end.reset();
  child.err.write_end.reset();
  return spawn_rc;
}

enum class WaitEnd { kExited, kTimedOut, kStopped };

// Feeds the child its input and reads both its streams until it has exited and closed them,
// the deadline passes or the stop descriptor becomes readable. A pidfd lets one poll() wait for
// output and for the exit together; without one the exit is looked at every few milliseconds.
WaitEnd pump(Spawned& child, const RunOptions& options, SteadyClock::time_point deadline, const Fd& pidfd,
             ChildState& state, StreamBuffer& out_bytes, StreamBuffer& err_bytes) {
  std::string_view input_left = options.input ? std::string_view(*options.input) : std::string_view();
  if (input_left.empty()) child.in.write_end.reset();
  bool out_open = true, err_open = true;
  for (;;) {
    if (!pidfd.open()) check_exited(child.pid, state);
    if (!out_open && !err_open && state.exited) return WaitEnd::kExited;
    auto now = SteadyClock::now();
    if (now >= deadline) return WaitEnd::kTimedOut;
    long long remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    int wait_ms = static_cast<int>(std::min<long long>(remaining, INT_MAX));
    if (!pidfd.open() && !state.exited) wait_ms = std::min(wait_ms, kFallbackSliceMs);

    pollfd fds[5];
    nfds_t nfds = 0;
    int out_slot = -1, err_slot = -1, pid_slot = -1, in_slot = -1, stop_slot = -1;
    if (out_open) {
      out_slot = static_cast<int>(nfds);
      fds[nfds++] = pollfd{child.out.read_end.get(), POLLIN, 0};
    }
    if (err_open) {
      err_slot = static_cast<int>(nfds);
      fds[nfds++] = pollfd{child.err.read_end.get(), POLLIN, 0};
    }
    if (child.in.write_end.open()) {
      in_slot = static_cast<int>(nfds);
      fds[nfds++] = pollfd{child.in.write_end.get(), POLLOUT, 0};
    }
    if (pidfd.open() && !state.exited) {
      pid_slot = static_cast<int>(nfds);
      fds[nfds++] = pollfd{pidfd.get(), POLLIN, 0};
    }
    if (options.stop_fd >= 0) {
      stop_slot = static_cast<int>(nfds);
      fds[nfds++] = pollfd{options.stop_fd, POLLIN, 0};
    }
    int ready = ::poll(fds, nfds, wait_ms);
    if (ready < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      // Cannot wait any more: treat it like a time-out so nothing is left running.
      return WaitEnd::kTimedOut;
    }
    if (ready == 0) continue;
    // Nobody waits for the result any more: ended like a time-out, without waiting for it.
    if (stop_slot >= 0 && fds[stop_slot].revents != 0) return WaitEnd::kStopped;
    if (out_slot >= 0 && fds[out_slot].revents != 0 && !out_bytes.read_from(child.out.read_end.get())) {
      out_open = false;
      child.out.read_end.reset();
    }
    if (err_slot >= 0 && fds[err_slot].revents != 0 && !err_bytes.read_from(child.err.read_end.get())) {
      err_open = false;
      child.err.read_end.reset();
    }
    if (in_slot >= 0 && fds[in_slot].revents != 0 && !feed_input(child.in.write_end.get(), input_left)) {
      child.in.write_end.reset();
    }
    if (pid_slot >= 0 && fds[pid_slot].revents != 0) check_exited(child.pid, state);
  }
}

// Ends a child that outlived its time or its caller: SIGTERM to its group, SIGKILL after the
// grace period. Our pipe ends are closed first, so a descendant that holds them cannot keep
// us here.
void stop_group(Spawned& child, const Fd& pidfd, ChildState& state, std::chrono::milliseconds term_grace) {
  child.in.write_end.reset();
  child.out.read_end.reset();
  child.err.read_end.reset();
  if (state.lost) return;
  // The child is not reaped yet, so its process group id cannot have been reused.
  ::kill(-child.pid, SIGTERM);
  const auto grace = std::max(term_grace, std::chrono::milliseconds(0));
  wait_exit_until(child.pid, pidfd.get(), state, SteadyClock::now() + grace);
  if (!state.lost) ::kill(-child.pid, SIGKILL);
}

void take_output(ProcessOutcome& outcome, StreamBuffer& out_bytes, StreamBuffer& err_bytes) {
  outcome.stdout_text = out_bytes.take_text();
  outcome.stderr_text = err_bytes.take_text();
  outcome.stdout_truncated = out_bytes.truncated();
  outcome.stderr_truncated = err_bytes.truncated();
}

}  // namespace

ProcessOutcome run_process(const std::vector<std::string>& command, const RunOptions& options) {
  ProcessOutcome outcome;
  if (malformed(command)) {
    outcome.start_error = EINVAL;
    return outcome;
  }
  if (stop_requested(options.stop_fd)) {
    // Told to stop already: nothing is started.
    outcome.stopped = true;
    return outcome;
  }

  const auto start = SteadyClock::now();
  // Clamp absurd time-outs so the deadline arithmetic cannot overflow (about a century).
  const std::int64_t bounded = std::clamp<std::int64_t>(options.timeout, 0, std::int64_t{3'153'600'000});
  const auto deadline = start + std::chrono::seconds(bounded);

  Spawned child;
  // Until reaped the child's group id cannot be reused, so a signal handler may stop it.
  ChildGroupSlot group_slot;
  {
    const StartingChild starting;
    if (int e = spawn(command, options, child); e != 0) {
      outcome.start_error = e;
      return outcome;
    }
    group_slot.hold(child.pid);
  }
  Fd pidfd(open_pidfd(child.pid));
  ChildState state;
  StreamBuffer out_bytes(options.output_limit), err_bytes(options.output_limit);
  const WaitEnd end = pump(child, options, deadline, pidfd, state, out_bytes, err_bytes);

  if (end != WaitEnd::kExited) {
    stop_group(child, pidfd, state, options.term_grace);
    group_slot.release();
    reap(child.pid, state);
    outcome.timed_out = end == WaitEnd::kTimedOut;
    outcome.stopped = end == WaitEnd::kStopped;
    take_output(outcome, out_bytes, err_bytes);
    return outcome;
  }

  child.in.write_end.reset();
  group_slot.release();
  const std::optional<int> status = reap(child.pid, state);
  take_output(outcome, out_bytes, err_bytes);
  if (!status) {
    outcome.status_lost = true;
  } else if (WIFSIGNALED(*status)) {
    outcome.returncode = -static_cast<std::int64_t>(WTERMSIG(*status));
  } else {
    outcome.returncode = WEXITSTATUS(*status);
  }
  return outcome;
}

CommandResult run_command(const std::vector<std::string>& command, const RunOptions& options) {
  CommandResult result{command, 1, "", ""};
  if (command.empty()) {
    result.stderr_text = "empty command";
    return result;
  }
  for (const auto& arg : command) {
    if (arg.find('\0') != std::string::npos) {
      result.stderr_text = "embedded null byte";
      return result;
    }
  }

  ProcessOutcome outcome = run_process(command, options);
  if (outcome.start_error != 0) {
    result.stderr_text = start_failure(outcome.start_error, command[0]);
    return result;
  }
  if (outcome.timed_out) {
    // Output of a timed-out command is not trustworthy: it is dropped.
    result.stderr_text = timeout_text(options.timeout);
    return result;
  }
  if (outcome.stopped) {
    result.stderr_text = "Command stopped before it ended";
    return result;
  }
  result.stdout_text = strip_output(std::move(outcome.stdout_text));
  result.stderr_text = strip_output(std::move(outcome.stderr_text));
  for (const auto& [cut, stream] :
       {std::pair{outcome.stdout_truncated, "stdout"}, std::pair{outcome.stderr_truncated, "stderr"}}) {
    if (!cut) continue;
    result.stderr_text += std::string(result.stderr_text.empty() ? "" : "\n") + stream + " output truncated after " +
                          std::to_string(options.output_limit) + " bytes";
  }
  if (outcome.status_lost) {
    // The status is gone (SIGCHLD ignored by the process, or a foreign wait): never claim success.
    result.returncode = 1;
    result.stderr_text += std::string(result.stderr_text.empty() ? "" : "\n") + "exit status of '" + command[0] +
                          "' unavailable: the process was reaped elsewhere";
  } else {
    result.returncode = outcome.returncode;
  }
  return result;
}

CommandResult run_shell(const std::string& command, std::int64_t timeout) {
  return run_command({"bash", "-c", command}, timeout);
}

CommandResult run_shell(const std::string& command, const RunOptions& options) {
  return run_command({"bash", "-c", command}, options);
}

std::optional<std::string> find_executable(std::string_view name) {
  auto usable = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
  };
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (usable(path)) return path;
    return std::nullopt;
  }

  std::string search;
  if (const char* path = ::getenv("PATH")) {
    search = path;
  } else {
    size_t n = ::confstr(_CS_PATH, nullptr, 0);
    if (n > 0) {
      search.resize(n);
      ::confstr(_CS_PATH, search.data(), n);
      search.resize(n - 1);
    } else {
      search = "/bin:/usr/bin";
    }
  }
  if (search.empty()) return std::nullopt;
  size_t pos = 0;
  for (;;) {
    size_t colon = search.find(':', pos);
    std::string dir = search.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
    // An empty entry means the current directory, as for exec.
    std::string candidate = dir.empty() ? std::string(name) : dir + "/" + std::string(name);
    if (usable(candidate)) return candidate;
    if (colon == std::string::npos) return std::nullopt;
    pos = colon + 1;
  }
}

bool command_exists(std::string_view name) { return find_executable(name).has_value(); }

std::string pretty_command(const std::vector<std::string>& command) { return common::pretty_command(command); }

}  // namespace corvane::environment
