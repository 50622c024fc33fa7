/*
 * Starts a program with a changed copy of the caller's environment and lets a test signal it, wait
 * for it with a time limit and read what it printed. The constructor prepares the argument and
 * environment arrays, the redirections and the signal state before it spawns. The exit code is
 * stored once the child has been reaped, and both wait() and the destructor consult it, so a
 * reaped pid is not waited for again.
 */
#pragma once
// A child process started without waiting for it, for commands that run until a signal.
// Its output goes to files; the destructor kills (SIGKILL) and reaps it if it still runs.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/tempdir.hpp"

namespace corvane::hosted::test {

class Child {
 public:
  // Entries of env are laid over the inherited variables: a value sets or replaces one, nullopt
  // removes it. argv must hold at least the program name.
  Child(std::vector<std::string> argv, const std::map<std::string, std::optional<std::string>>& env) {
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string kv = *e;
      const size_t eq = kv.find('=');
      // Splits at the first '=', so A=b=c gives the name A and the value b=c.
      if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
      if (v) {
        merged[k] = *v;
      } else {
        merged.erase(k);
      }
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : merged) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp, args;
    // These pointers refer into env_strings and argv, so neither may change before the spawn. Both
    // arrays must end in a null pointer.
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Blocked and ignored signals are inherited by a new program. Without the empty mask and the
    // default actions, a SIGTERM sent by signal() could have no effect.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // The error number is the return value, not errno, and is kept so that both helper objects are
    // destroyed before the throw.
    const int rc = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) throw std::runtime_error("cannot start " + argv.at(0));
  }
  ~Child() {
    // Once a child is reaped its pid may be given to another process, so the kill depends on no
    // exit code being stored.
    if (pid_ > 0 && !code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  void signal(int sig) const { ::kill(pid_, sig); }

  // The exit status (128 + signal for a signal death), or nullopt when it still runs after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The child is polled before the deadline is checked, so a timeout of zero still gets one
    // look. Once a code is stored, later calls return it at once.
    while (!code_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        // Exit status 3 gives 3; death by SIGKILL, signal 9, gives 137.
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return code_;
  }

  std::string out() const { return dir_.read("stdout"); }
  std::string err() const { return dir_.read("stderr"); }

 private:
  std::string out_path() const { return (dir_.path() / "stdout").string(); }
  std::string err_path() const { return (dir_.path() / "stderr").string(); }

  // Members are destroyed after the destructor's body, so the directory outlasts the child that
  // writes into it.
  testing_support::TempDir dir_{"corvane-child"};
  pid_t pid_ = -1;
  std::optional<int> code_;
};

}  // namespace corvane::hosted::test
