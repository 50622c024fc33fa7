// Cost of the local command runner against the bare system calls it is built from.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "environment/process.hpp"

extern char** environ;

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
const std::string& payload_file() {
  static const std::string path = [] {
    std::string p = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") + "/corvane-bench-" +
                    std::to_string(::getpid()) + ".txt";
    std::ofstream out(p, std::ios::binary);
    std::string line = "gpu 0 temperature 41 power 312.5 clocks 1980 1593 ecc 0 0 utilisation 97\n";
    std::string block;
    while (block.size() < (1u << 20)) block += line;
    block.resize(1u << 20);
    for (size_t i = 0; i < kStreamBytes / block.size(); ++i) out << block;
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

}  // namespace
