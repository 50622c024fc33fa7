// The fleet percentile pass over synthetic fleets of 100, 1,000 and 5,000 node results with 40
// checks each (one metric per check, ties and a few NaN values included), beside the direct
// definition that ranks every value against the whole pool (O(n^2) per metric).
//
// BM_FleetPass starts every timed pass from fresh results as a node run leaves them (metrics
// holding metrics_from_checks and the GPU profile keys); BM_FleetPassBareResults from results
// whose metrics are empty. Each of their passes runs in a fresh process, as a real run makes its
// one pass: the probe program (bench/fleet_pass), which starts as the corvane program does (same
// linking and the code it runs before main), builds the fleet on a worker thread as
// the node runs build their results, times the pass on its main thread and prints the time, so
// every page the pass needs is one the kernel has to supply, as it is for a real run.
// BM_FleetPassWarmHeap runs the passes one after the other in this process instead, on a heap
// that earlier passes have warmed.
// Before the first timed pass each size checks that the pass gives the direct definition's
// percentiles, timing the direct definition once in the same run: the counters direct_ms and
// ratio (pass time / direct time) give the comparison without a second run; cpu_ms,
// direct_cpu_ms and cpu_ratio are the same in CPU time (the pass's in all its threads), which a
// busy machine disturbs less than the wall clock. The passes in a process of their own also give
// heap_mb, the memory the heap took from the kernel during the pass (fresh pages, each one the
// kernel has to supply), and faults, the page faults it took.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "checks/results/results.hpp"
#include "fleet_pass/synthetic_fleet.hpp"
#include "qualification/fleet.hpp"
#include "qualification/node_run.hpp"
#include "qualification/values.hpp"

namespace {

using corvane::checks::CheckResult;
using corvane::checks::NodeTestResult;
using corvane::common::Json;
using Clock = std::chrono::steady_clock;

using corvane::bench::synthetic_fleet;
constexpr int kChecks = corvane::bench::kFleetChecks;
const corvane::qualification::FleetOptions kOptions = corvane::bench::synthetic_fleet_options();

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU time of this process, in all its threads (the pass's parts run on threads of their own,
// and nothing else runs while it is timed): less at the mercy of a busy machine than the wall
// clock.
double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Every value ranked against the whole pool with compute_percentile, as the definition reads.
std::vector<double> direct_percentiles(const std::vector<NodeTestResult>& fleet) {
  std::unordered_map<std::string, std::vector<double>> pools;
  for (const auto& r : fleet) {
    for (const auto& c : r.checks) {
      for (const auto& [k, v] : c.details["metrics"].items()) pools[k].push_back(v.get<double>());
    }
  }
  std::vector<double> out;
  for (const auto& r : fleet) {
    for (const auto& c : r.checks) {
      for (const auto& [k, v] : c.details["metrics"].items()) {
        out.push_back(corvane::qualification::compute_percentile(v.get<double>(), pools[k]));
      }
    }
  }
  return out;
}

std::vector<double> pass_percentiles(const std::vector<NodeTestResult>& fleet) {
  std::vector<double> out;
  for (const auto& r : fleet) {
    for (const auto& c : r.checks) {
      const Json shown = to_json(c);
      for (const auto& [k, v] : shown["details"]["fleet_percentiles"].items()) out.push_back(v.get<double>());
    }
  }
  return out;
}

// The direct definition's percentiles and its time, once per fleet size.
struct Direct {
  std::vector<double> percentiles;
  double seconds = 0.0;
  double cpu_seconds = 0.0;
};

const Direct& direct_for(int nodes) {
  static std::map<int, Direct> done;
  auto it = done.find(nodes);
  if (it != done.end()) return it->second;
  const auto fleet = synthetic_fleet(nodes, false);
  Direct d;
  const auto started = Clock::now();
  const double cpu_started = cpu_seconds();
  d.percentiles = direct_percentiles(fleet);
  d.cpu_seconds = cpu_seconds() - cpu_started;
  d.seconds = seconds_since(started);
  return done.emplace(nodes, std::move(d)).first->second;
}

struct PassTimes {
  double seconds = 0.0;
  double cpu_seconds = 0.0;
  long long heap_bytes = 0;
  long faults = 0;
};

// One pass in a fresh process of the probe, which prints "<wall seconds> <cpu seconds> <bytes
// the heap grew by> <page faults>".
PassTimes pass_in_own_process(int nodes, bool node_metrics) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  // CORVANE_BENCH_FLEET_PASS_PROBE: the probe of another build, run alternately with this one.
  const char* other = std::getenv("CORVANE_BENCH_FLEET_PASS_PROBE");
  const std::string program = other != nullptr && *other != '\0' ? other : CORVANE_FLEET_PASS_PROBE;
  const std::string count = std::to_string(nodes);
  const std::string bare = node_metrics ? "0" : "1";
  char* const argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(count.c_str()),
                        const_cast<char*>(bare.c_str()), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  if (spawned == 0) {
    char buf[256];
    for (;;) {
      const ssize_t got = ::read(fds[0], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
  }
  ::close(fds[0]);
  if (spawned != 0) throw std::runtime_error("the probe could not start: " + program);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  PassTimes times;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      std::sscanf(out.c_str(), "%lf %lf %lld %ld", &times.seconds, &times.cpu_seconds, &times.heap_bytes,
                  &times.faults) != 4) {
    throw std::runtime_error("the probe's pass failed");
  }
  return times;
}

void run_pass(benchmark::State& state, bool node_metrics, bool own_process) {
  const int nodes = static_cast<int>(state.range(0));
  const auto fresh = synthetic_fleet(nodes, node_metrics);
  const Direct& direct = direct_for(nodes);
  {
    auto check = fresh;
    corvane::qualification::compute_fleet_percentiles(check, kOptions);
    if (pass_percentiles(check) != direct.percentiles) {
      state.SkipWithError("fleet pass differs from the direct definition");
      return;
    }
  }
  double total = 0.0;
  double cpu = 0.0;
  double heap_bytes = 0.0;
  double faults = 0.0;
  std::vector<NodeTestResult> previous;
  for (auto _ : state) {
    if (own_process) {
      const PassTimes times = pass_in_own_process(nodes, node_metrics);
      state.SetIterationTime(times.seconds);
      total += times.seconds;
      cpu += times.cpu_seconds;
      heap_bytes += static_cast<double>(times.heap_bytes);
      faults += static_cast<double>(times.faults);
      continue;
    }
    auto fleet = fresh;
    // The previous pass's fleet is freed only now, below the new copy, so the heap keeps that
    // memory for this pass instead of handing it back to the kernel and faulting it in again
    // (which costs more than the pass on some virtual machines).
    previous = {};
    const auto started = Clock::now();
    const double cpu_started = cpu_seconds();
    corvane::qualification::compute_fleet_percentiles(fleet, kOptions);
    cpu += cpu_seconds() - cpu_started;
    const double took = seconds_since(started);
    benchmark::DoNotOptimize(fleet.data());
    state.SetIterationTime(took);
    total += took;
    previous = std::move(fleet);
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["checks"] = static_cast<double>(nodes * kChecks);
  state.counters["cpu_ms"] = cpu / runs * 1e3;
  state.counters["direct_ms"] = direct.seconds * 1e3;
  state.counters["direct_cpu_ms"] = direct.cpu_seconds * 1e3;
  state.counters["ratio"] = total / runs / direct.seconds;
  state.counters["cpu_ratio"] = cpu / runs / direct.cpu_seconds;
  if (own_process) {
    state.counters["heap_mb"] = heap_bytes / runs / 1e6;
    state.counters["faults"] = faults / runs;
  }
}

void BM_FleetPass(benchmark::State& state) { run_pass(state, true, true); }
BENCHMARK(BM_FleetPass)->Arg(100)->Arg(1000)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FleetPassWarmHeap(benchmark::State& state) { run_pass(state, true, false); }
BENCHMARK(BM_FleetPassWarmHeap)->Arg(100)->Arg(1000)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FleetPassBareResults(benchmark::State& state) { run_pass(state, false, true); }
BENCHMARK(BM_FleetPassBareResults)->Arg(100)->Arg(1000)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DirectDefinition(benchmark::State& state) {
  const auto fleet = synthetic_fleet(static_cast<int>(state.range(0)), false);
  for (auto _ : state) benchmark::DoNotOptimize(direct_percentiles(fleet));
}
BENCHMARK(BM_DirectDefinition)->Arg(100)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond);

// The pass and what showing and recording every result then costs (to_json of each result and
// the metrics it records), in this process on a warm heap: the percentiles the pass leaves
// unwritten are written there.
void BM_FleetPassShown(benchmark::State& state) {
  const auto fresh = synthetic_fleet(static_cast<int>(state.range(0)), true);
  double shown_seconds = 0.0;
  double recorded_seconds = 0.0;
  for (auto _ : state) {
    auto fleet = fresh;
    const auto started = Clock::now();
    corvane::qualification::compute_fleet_percentiles(fleet, kOptions);
    const auto ranked = Clock::now();
    std::size_t bytes = 0;
    for (const auto& r : fleet) bytes += to_json(r).size();
    const auto shown = Clock::now();
    for (const auto& r : fleet) bytes += corvane::qualification::recorded_metrics(r).size();
    benchmark::DoNotOptimize(bytes);
    shown_seconds += std::chrono::duration<double>(shown - ranked).count();
    recorded_seconds += seconds_since(shown);
    state.SetIterationTime(seconds_since(started));
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["shown_ms"] = shown_seconds / runs * 1e3;
  state.counters["recorded_ms"] = recorded_seconds / runs * 1e3;
}
BENCHMARK(BM_FleetPassShown)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
