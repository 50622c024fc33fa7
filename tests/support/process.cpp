/*
 * Starts child processes and collects their output, with helpers that wait on conditions,
 * descriptors and pids. run_capture resolves the program and environment before it forks, learns
 * through an extra pipe whether exec worked, then runs one poll loop that feeds input, drains both
 * outputs, reaps the child and enforces the deadline. A descriptor set to -1 marks a finished
 * stream for that loop.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

namespace corvane::testing_support {
namespace {

using Clock = std::chrono::steady_clock;

// Overridden names are dropped first and those with a value appended, so no name appears twice.
// Setting A to x and removing B turns A=1, B=2, C=3 into C=3, A=x.
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    if (overrides.contains(name)) continue;
    env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : overrides) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::string find_program(const std::string& name, const std::map<std::string, std::optional<std::string>>& overrides) {
  // A name with a slash is not checked here; a relative one is resolved by execve after the change
  // to options.cwd.
  if (name.find('/') != std::string::npos) return name;
  std::string path;
  if (auto it = overrides.find("PATH"); it != overrides.end()) {
    path = it->second.value_or("");
  } else if (const char* p = std::getenv("PATH")) {
    path = p;
  } else {
    path = "/usr/local/bin:/usr/bin:/bin";
  }
  size_t start = 0;
  // The <= lets a trailing empty entry count: "/bin:" yields "/bin" and then "", which stands for
  // the current directory.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + name;
    struct stat st {};
    // Directories can pass the X_OK test too, hence the check for a regular file.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    start = end + 1;
  }
  throw std::runtime_error("run_capture: program not found on PATH: " + name);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Writes without letting a closed pipe raise SIGPIPE in the test process.
ssize_t write_no_sigpipe(int fd, const char* data, size_t size) {
  sigset_t pipe_set, old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  // The signal of a failed write goes to the writing thread, so blocking it here keeps it pending
  // instead of fatal.
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  ssize_t n = ::write(fd, data, size);
  int saved = errno;
  if (n < 0 && errno == EPIPE) {
    // Takes the pending SIGPIPE off without waiting; otherwise it would be delivered once the old
    // mask is restored.
    timespec zero{0, 0};
    sigtimedwait(&pipe_set, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  errno = saved;
  return n;
}

// Exit status 3 gives 3, and death by SIGKILL (9) gives 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

RunResult run_capture(const std::vector<std::string>& argv, const RunOptions& options) {
  if (argv.empty()) throw std::invalid_argument("run_capture: empty argv");
  const std::string program = find_program(argv[0], options.env);
  const std::vector<std::string> env = child_environment(options.env);
  // These arrays point into argv and env, which must stay unchanged until execve. Building them
  // before the fork spares the child any allocation, which could deadlock if another thread held
  // the heap lock.
  std::vector<char*> c_argv, c_env;
  for (const auto& a : argv) c_argv.push_back(const_cast<char*>(a.c_str()));
  c_argv.push_back(nullptr);
  for (const auto& e : env) c_env.push_back(const_cast<char*>(e.c_str()));
  c_env.push_back(nullptr);
  const std::string cwd = options.cwd.string();

  // All ends close on exec; dup2 clears that flag on its copies, so the program inherits only 0, 1
  // and 2 from these pipes.
  int in_pipe[2], out_pipe[2], err_pipe[2], exec_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0 || ::pipe2(exec_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }

  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error(std::string("fork failed: ") + std::strerror(errno));
  if (pid == 0) {
    ::setpgid(0, 0);
    // A blocked signal mask and ignored signals survive exec, so both are reset for the child.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
      int e = errno;
      (void)!::write(exec_pipe[1], &e, sizeof e);
      ::_exit(127);
    }
    ::execve(program.c_str(), c_argv.data(), c_env.data());
    // Reached only when execve failed; the parent reads this errno from exec_pipe.
    int e = errno;
    (void)!::write(exec_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  ::close(exec_pipe[1]);

  int exec_errno = 0;
  // Blocks until the child execs or fails. Success closes the last write end and gives 0 bytes,
  // failure gives a whole int. The parent's own write end has to be closed by now or the read
  // would never end.
  ssize_t got = ::read(exec_pipe[0], &exec_errno, sizeof exec_errno);
  ::close(exec_pipe[0]);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    close_fd(in_pipe[1]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    ::waitpid(pid, nullptr, 0);
    throw std::runtime_error("run_capture: cannot start " + program + ": " + std::strerror(exec_errno));
  }

  int in_fd = in_pipe[1], out_fd = out_pipe[0], err_fd = err_pipe[0];
  // Non-blocking descriptors keep one full or empty pipe from stalling the loop while the child
  // waits on another.
  for (int fd : {in_fd, out_fd, err_fd}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  size_t written = 0;
  if (options.input.empty()) close_fd(in_fd);

  RunResult result;
  const auto deadline = Clock::now() + options.timeout;
  std::optional<Clock::time_point> exited_at;
  bool reaped = false;
  int status = 0;
  char buf[65536];

  while (out_fd >= 0 || err_fd >= 0 || !reaped) {
    if (!reaped) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) {
        reaped = true;
        exited_at = Clock::now();
        // Input the child did not read before it exited is dropped.
        close_fd(in_fd);
      }
    }
    if (reaped && (out_fd < 0 && err_fd < 0)) break;
    // A grandchild may still hold the output pipes open, so reading stops 300 ms after the child's
    // exit.
    if (reaped && Clock::now() - *exited_at > std::chrono::milliseconds(300)) break;
    if (Clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      // This wait can block because SIGKILL cannot be caught; it also fills status for the exit
      // code.
      if (!reaped) ::waitpid(pid, &status, 0);
      result.timed_out = true;
      break;
    }
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    // The child has closed both outputs but still runs, so only its exit or the deadline is left
    // to wait for.
    if (n == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // The 20 ms limit brings the loop back to the exit and deadline checks when no descriptor
    // stirs.
    int pr = ::poll(fds, n, 20);
    if (pr < 0 && errno != EINTR) break;
    for (int i = 0; i < n && pr > 0; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        ssize_t w = write_no_sigpipe(in_fd, options.input.data() + written, options.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A full pipe is retried next round. Another error, such as EPIPE from a child that closed
        // its input, ends the feeding but not the run.
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size()) close_fd(in_fd);
        continue;
      }
      // A reference, so that close_fd sets the loop's own variable to -1.
      int& fd = fds[i].fd == out_fd ? out_fd : err_fd;
      std::string& sink = fds[i].fd == out_fd ? result.out : result.err;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
        close_fd(fd);
      }
    }
  }
  close_fd(in_fd);
  close_fd(out_fd);
  close_fd(err_fd);
  result.exit_code = decode_status(status);
  return result;
}

RunResult run_bash(const std::string& script, const RunOptions& options) {
  return run_capture({"/bin/bash", "-c", script}, options);
}

bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval) {
  const auto deadline = Clock::now() + timeout;
  // The predicate runs at least once, even with a zero timeout, and its own running time is not
  // limited.
  while (Clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(interval);
  }
  return pred();
}

std::string read_until(int fd, const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout) {
  std::string out;
  char buf[4096];
  const auto deadline = Clock::now() + timeout;
  while (!done(out) && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 200 ms means the call can overrun the timeout by about that much.
    if (::poll(&p, 1, 200) <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

bool process_alive(int pid) {
  // Zero and negative pids address process groups in kill, so they are refused.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name sits in parentheses and may itself contain spaces or ')', so the last ')' is
  // the one that ends it. In "12 (a) b) S 1" the state S stands two characters after it.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return true;
  char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

void random_pause(int max_ms) {
  // Seeded once per process and kept, so successive pauses differ.
  static std::mt19937 random{std::random_device{}()};
  std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, max_ms)(random)));
}

}  // namespace corvane::testing_support
