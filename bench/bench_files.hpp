#pragma once
// Where the benchmarks keep their generated data, which program a whole-process benchmark runs,
// and the timing of a whole process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/paths.hpp"

namespace corvane::bench {

// build/bench-data: the registries and inputs a benchmark writes once and keeps between runs.
inline std::filesystem::path bench_dir() {
  std::filesystem::path d = std::filesystem::path(testing_support::binary_dir()) / "bench-data";
  std::filesystem::create_directories(d);
  return d;
}

// The built program, or the one CORVANE_BENCH_PROGRAM names (a build of the code before a change,
// run alternately with this one to compare the two in the same conditions).
inline std::string program() {
  const char* other = std::getenv("CORVANE_BENCH_PROGRAM");
  return other != nullptr && *other != '\0' ? std::string(other) : testing_support::corvane_program();
}

// Starts `argv` (looked up on PATH) with standard input and error on /dev/null and standard
// output on `out_fd` (/dev/null when negative); its pid, or -1 when it could not start. `started`
// is set to the moment just before the start, what was made ready for it not counted.
inline pid_t spawn_quiet(const std::vector<std::string>& argv, std::chrono::steady_clock::time_point& started,
                         int out_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  started = std::chrono::steady_clock::now();
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Whether `pid` ended with 0 (reaped here).
inline bool ended_well(pid_t pid) {
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Seconds from starting `argv` (as spawn_quiet does, its output on /dev/null) to its exit;
// negative when it could not start or did not end with 0.
inline double seconds_to_exit(const std::vector<std::string>& argv) {
  std::chrono::steady_clock::time_point start;
  const pid_t pid = spawn_quiet(argv, start);
  if (!ended_well(pid)) return -1.0;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The median of a benchmark's repeated figures (of an even count, the mean of the middle two);
// 0 for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

}  // namespace corvane::bench
