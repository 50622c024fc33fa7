// Start-up time of `corvane --help` beside a Python interpreter importing json, argparse and
// sqlite3: each iteration spawns the program with its output on /dev/null and waits for it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace {

bool spawn_and_wait(std::vector<std::string> args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void run_startup(benchmark::State& state, const std::vector<std::string>& args) {
  for (auto _ : state) {
    if (!spawn_and_wait(args)) {
      state.SkipWithError(("failed to run " + args.front()).c_str());
      break;
    }
  }
}

void BM_CorvaneHelpStartup(benchmark::State& state) {
  run_startup(state, {std::string(CORVANE_BINARY_DIR) + "/corvane", "--help"});
}

void BM_PythonImportStartup(benchmark::State& state) {
  run_startup(state, {"/usr/bin/python3", "-c", "import json, argparse, sqlite3"});
}

}  // namespace

BENCHMARK(BM_CorvaneHelpStartup)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PythonImportStartup)->Unit(benchmark::kMillisecond)->UseRealTime();
