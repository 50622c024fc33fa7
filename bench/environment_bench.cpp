// Cost of the local command runner against the bare system calls it is built from.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "environment/child.hpp"
#include "environment/process.hpp"

namespace environment_bench {
namespace {

namespace env = corvane::environment;

constexpr size_t kStreamBytes = 64u << 20;

void spawn_and_wait(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) std::abort();
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// A 64 MiB file of text lines, written once per run of the binary.
std::string write_payload(const std::string& name, const std::string& line_end) {
  const char* tmpdir = std::getenv("TMPDIR");
  std::string p =
      std::string(tmpdir != nullptr ? tmpdir : "/tmp") + "/corvane-bench-" + std::to_string(::getpid()) + name;
  std::ofstream out(p, std::ios::binary);
  std::string line = "gpu 0 temperature 41 power 312.5 clocks 1980 1593 ecc 0 0 utilisation 97" + line_end;
  std::string block;
  while (block.size() < (1u << 20)) block += line;
  block.resize(1u << 20);
  for (size_t i = 0; i < kStreamBytes / block.size(); ++i) out << block;
  return p;
}

const std::string& payload_file() {
  static const std::string path = [] {
    std::string p = write_payload(".txt", "\n");
    std::atexit([] { ::unlink(path.c_str()); });
    return p;
  }();
  return path;
}

// The same with CR LF line ends: every line is rewritten on the way.
const std::string& crlf_payload_file() {
  static const std::string path = [] {
    std::string p = write_payload("-crlf.txt", "\r\n");
    std::atexit([] { ::unlink(path.c_str()); });
    return p;
  }();
  return path;
}

void BM_RunCommandTrue(benchmark::State& state) {
  for (auto _ : state) {
    auto r = env::run_command({"true"});
    if (r.returncode != 0) state.SkipWithError("true failed");
  }
}
BENCHMARK(BM_RunCommandTrue)->Iterations(1000)->Unit(benchmark::kMicrosecond);

void BM_RawPosixSpawnTrue(benchmark::State& state) {
  for (auto _ : state) spawn_and_wait({"true"});
}
BENCHMARK(BM_RawPosixSpawnTrue)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// A long-running child's whole life (started, exited, reaped, its guard gone) with a guard that
// stops it should we die, against the same child without one, alternating in the same run:
// `x_unguarded` is the guarded life's time over the unguarded one's.
void BM_GuardedChildVsUnguarded(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  double seconds[2] = {0, 0};
  for (auto _ : state) {
    for (const bool guarded : {false, true}) {
      const auto start = Clock::now();
      {
        env::ChildProcess child({"true"}, env::ChildOptions{.stop_with_owner = guarded});
        if (child.wait() != 0) state.SkipWithError("true failed");
      }
      seconds[guarded] += std::chrono::duration<double>(Clock::now() - start).count();
    }
  }
  state.counters["x_unguarded"] = seconds[1] / seconds[0];
}
BENCHMARK(BM_GuardedChildVsUnguarded)->Iterations(300)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RunCommandDrain64MiBEachStream(benchmark::State& state) {
  const std::string& file = payload_file();
  for (auto _ : state) {
    auto r = env::run_command({"sh", "-c", "cat \"$1\" & cat \"$1\" >&2; wait", "sh", file}, 120);
    if (r.returncode != 0 || r.stdout_text.size() + 1 < kStreamBytes || r.stderr_text.size() + 1 < kStreamBytes)
      state.SkipWithError("drain failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * static_cast<int64_t>(kStreamBytes));
}
BENCHMARK(BM_RunCommandDrain64MiBEachStream)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Cat64MiBEachStreamToDevNull(benchmark::State& state) {
  const std::string& file = payload_file();
  for (auto _ : state) spawn_and_wait({"sh", "-c", "cat \"$1\" >/dev/null & cat \"$1\" >/dev/null; wait", "sh", file});
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * static_cast<int64_t>(kStreamBytes));
}
BENCHMARK(BM_Cat64MiBEachStreamToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime();

// Large tool output: 256 MiB on stdout while 64 MiB go to stderr, drained by the runner beside
// the same producer whose streams each go through a pipe into `cat` (the baseline: a reader
// that keeps nothing). The ratio of the two throughputs is what counts.
constexpr size_t kLargeStdoutBytes = 4 * kStreamBytes;
constexpr size_t kLargeOutputBytes = kLargeStdoutBytes + kStreamBytes;

std::vector<std::string> large_output_producer(const std::string& file) {
  return {"sh", "-c", "cat \"$1\" \"$1\" \"$1\" \"$1\" & cat \"$1\" >&2; wait", "sh", file};
}

void drain_through_runner(benchmark::State& state, std::size_t limit, const std::string& file = payload_file()) {
  const auto producer = large_output_producer(file);
  const size_t kept_out = std::min(limit, kLargeStdoutBytes), kept_err = std::min(limit, kStreamBytes);
  for (auto _ : state) {
    auto r = env::run_command(producer, env::RunOptions{.timeout = 300, .output_limit = limit});
    // Stripping takes the final line break, CR LF becomes LF, a cut stream adds its note to stderr.
    if (r.returncode != 0 || r.stdout_text.size() < kept_out / 10 * 9 || r.stderr_text.size() < kept_err / 10 * 9) {
      state.SkipWithError("drain failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLargeOutputBytes));
}

// Everything kept: 320 MiB of text in memory.
void BM_RunnerDrain320MiBKeptWhole(benchmark::State& state) { drain_through_runner(state, size_t{1} << 30); }
BENCHMARK(BM_RunnerDrain320MiBKeptWhole)->Unit(benchmark::kMillisecond)->UseRealTime();

// The default limit: 64 MiB kept of each stream, the rest read and dropped.
void BM_RunnerDrain320MiBDefaultLimit(benchmark::State& state) { drain_through_runner(state, env::kOutputLimit); }
BENCHMARK(BM_RunnerDrain320MiBDefaultLimit)->Unit(benchmark::kMillisecond)->UseRealTime();

// Text with CR LF line ends, which has to be rewritten: the slower path.
void BM_RunnerDrain320MiBCrlfDefaultLimit(benchmark::State& state) {
  drain_through_runner(state, env::kOutputLimit, crlf_payload_file());
}
BENCHMARK(BM_RunnerDrain320MiBCrlfDefaultLimit)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatThroughPipe320MiB(benchmark::State& state) {
  const auto producer = large_output_producer(payload_file());
  auto spawn = [](std::vector<std::string> command, int in, int out, int err, int close_a, int close_b) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (auto [fd, target] : {std::pair{in, 0}, std::pair{out, 1}, std::pair{err, 2}}) {
      if (fd >= 0)
        posix_spawn_file_actions_adddup2(&actions, fd, target);
      else
        posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclose(&actions, close_a);
    posix_spawn_file_actions_addclose(&actions, close_b);
    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  };
  for (auto _ : state) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) std::abort();
    const pid_t readers[] = {spawn({"cat"}, out[0], -1, -1, err[0], err[1]),
                             spawn({"cat"}, err[0], -1, -1, out[0], out[1])};
    const pid_t writer = spawn(producer, -1, out[1], err[1], out[0], err[0]);
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    int status = 0;
    ::waitpid(writer, &status, 0);
    for (pid_t pid : readers) ::waitpid(pid, &status, 0);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kLargeOutputBytes));
}
BENCHMARK(BM_CatThroughPipe320MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace environment_bench
