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
// BM_FleetPassShownAndRecorded times what recording and showing every result then costs, in the
// probe's process, beside the probe of another build when one is given.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <map>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_files.hpp"
#include "built_paths.hpp"
#include "checks/results/results.hpp"
#include "fleet_pass/synthetic_fleet.hpp"
#include "fleet_pass/text_sink.hpp"
#include "qualification/fleet.hpp"
#include "qualification/node_run.hpp"
#include "qualification/storage.hpp"
#include "qualification/values.hpp"

namespace noderun_bench {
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

// The probe of this build, or CORVANE_BENCH_FLEET_PASS_PROBE: the probe of another build, run
// alternately with this one.
std::string own_probe() {
  const char* other = std::getenv("CORVANE_BENCH_FLEET_PASS_PROBE");
  return other != nullptr && *other != '\0' ? other : ::corvane::bench::kFleetPassProbe;
}

// What the probe printed, on one line.
std::string probe_output(const std::string& program, const std::vector<std::string>& args) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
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
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the probe's pass failed: " + program);
  return out;
}

// One pass in a fresh process of the probe, which prints "<wall seconds> <cpu seconds> <bytes
// the heap grew by> <page faults>".
PassTimes pass_in_own_process(int nodes, bool node_metrics) {
  const std::string out = probe_output(own_probe(), {std::to_string(nodes), node_metrics ? "0" : "1"});
  PassTimes times;
  if (std::sscanf(out.c_str(), "%lf %lf %lld %ld", &times.seconds, &times.cpu_seconds, &times.heap_bytes,
                  &times.faults) != 4) {
    throw std::runtime_error("the probe's pass printed no times");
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

// The pass and what recording and showing every result then costs (the metrics text each stored
// run holds, then the text of the JSON output), in this process on a warm heap: the percentiles
// the pass leaves unwritten are written there.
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
    for (const auto& r : fleet) bytes += corvane::qualification::stored_metrics_text(r).size();
    const auto recorded = Clock::now();
    corvane::bench::TextSink sink(false);
    std::ostream out(&sink);
    corvane::checks::write_output_json(out, fleet);
    bytes += sink.bytes();
    benchmark::DoNotOptimize(bytes);
    recorded_seconds += std::chrono::duration<double>(recorded - ranked).count();
    shown_seconds += seconds_since(recorded);
    state.SetIterationTime(seconds_since(started));
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["shown_ms"] = shown_seconds / runs * 1e3;
  state.counters["recorded_ms"] = recorded_seconds / runs * 1e3;
}
BENCHMARK(BM_FleetPassShown)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A probe's recording and showing after its pass (probe NODES 0 1): their seconds and the digest
// of the text they wrote.
struct ShownTimes {
  double shown = 0.0;
  double recorded = 0.0;
  std::string digest;

  double total() const { return shown + recorded; }
};

ShownTimes shown_in_own_process(const std::string& program, int nodes) {
  const std::string out = probe_output(program, {std::to_string(nodes), "0", "1"});
  double wall = 0.0;
  double cpu = 0.0;
  long long heap = 0;
  long faults = 0;
  ShownTimes times;
  char digest[64] = {};
  if (std::sscanf(out.c_str(), "%lf %lf %lld %ld %lf %lf %63s", &wall, &cpu, &heap, &faults, &times.shown,
                  &times.recorded, digest) != 7) {
    throw std::runtime_error("the probe printed no times of showing and recording: " + program);
  }
  times.digest = digest;
  return times;
}

using corvane::bench::median;

// Recording and showing every result of a pass, each time in a fresh process of the probe after
// its pass, as a multi-node run records its results and then writes its JSON output. With
// CORVANE_BENCH_FLEET_PASS_BASELINE (the probe of the build to compare with, which prints the
// same seven numbers), that probe runs alternately with this one, each going first every other
// time, and both must write the same text (the same digest): ratio is the median of this build's
// seconds over the other's, pair by pair; shown_ms, recorded_ms and their baseline_ forms are
// medians.
void BM_FleetPassShownAndRecorded(benchmark::State& state) {
  const int nodes = static_cast<int>(state.range(0));
  const char* env = std::getenv("CORVANE_BENCH_FLEET_PASS_BASELINE");
  const std::string baseline = env != nullptr ? env : "";
  std::vector<double> shown, recorded, baseline_shown, baseline_recorded, ratios;
  bool baseline_first = false;
  for (auto _ : state) {
    ShownTimes theirs;
    if (!baseline.empty() && baseline_first) theirs = shown_in_own_process(baseline, nodes);
    const ShownTimes mine = shown_in_own_process(own_probe(), nodes);
    if (!baseline.empty() && !baseline_first) theirs = shown_in_own_process(baseline, nodes);
    baseline_first = !baseline_first;
    state.SetIterationTime(mine.total());
    shown.push_back(mine.shown);
    recorded.push_back(mine.recorded);
    if (baseline.empty()) continue;
    if (theirs.digest != mine.digest) {
      state.SkipWithError("the baseline's probe wrote other text than this build's");
      return;
    }
    baseline_shown.push_back(theirs.shown);
    baseline_recorded.push_back(theirs.recorded);
    ratios.push_back(mine.total() / theirs.total());
  }
  state.counters["shown_ms"] = median(shown) * 1e3;
  state.counters["recorded_ms"] = median(recorded) * 1e3;
  if (!baseline.empty()) {
    state.counters["baseline_shown_ms"] = median(baseline_shown) * 1e3;
    state.counters["baseline_recorded_ms"] = median(baseline_recorded) * 1e3;
    state.counters["ratio"] = median(ratios);
  }
}
BENCHMARK(BM_FleetPassShownAndRecorded)->Arg(5000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace noderun_bench
