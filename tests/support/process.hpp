#pragma once
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing_support {

struct RunOptions {
  // Changes to the child's environment: a value sets the variable, std::nullopt removes it.
  // Everything else is inherited from the current process.
  std::map<std::string, std::optional<std::string>> env{};
  // Fed to the child's standard input, which is then closed (an empty string gives EOF at once).
  std::string input{};
  // Working directory of the child; empty keeps the current one.
  std::filesystem::path cwd{};
  // The child (and its process group) is killed with SIGKILL after this long.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
};

struct RunResult {
  // The exit status, or 128 + signal number when the child was killed by a signal.
  int exit_code = -1;
  std::string out{};
  std::string err{};
  bool timed_out = false;
};

// Runs argv (argv[0] without a '/' is looked up on PATH, the overridden PATH when options.env
// sets one), waits for it and returns its exit code and everything it wrote. The child runs in
// its own process group. Output that a background grandchild keeps writing after the child
// exits is read for a short grace period only, so a daemonising command cannot hang the test.
// Throws std::runtime_error when the program cannot be started.
RunResult run_capture(const std::vector<std::string>& argv, const RunOptions& options = {});

// Shorthand for run_capture({"/bin/bash", "-c", script}, options).
RunResult run_bash(const std::string& script, const RunOptions& options = {});

// Polls `pred` every `interval` until it returns true (-> true) or `timeout` passes (-> false;
// `pred` is checked one last time at the deadline).
bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval = std::chrono::milliseconds(10));

// Reads descriptor `fd` (a running child's output, say) until `done` holds for what was read,
// the descriptor ends or `timeout` passes; returns what was read.
std::string read_until(int fd, const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout);

// True while a process with this pid exists (zombies count as gone).
bool process_alive(int pid);

// A pause of 0 to `max_ms` milliseconds, different each time: a signal sent after it comes at a
// random moment of a step that is known to have begun (never a way to order two events).
void random_pause(int max_ms);

}  // namespace corvane::testing_support
