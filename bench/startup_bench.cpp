// Start-up time of short `corvane` commands against starting /bin/true, and beside a Python
// interpreter importing json, argparse and sqlite3.
//
// Each iteration spawns the command (output on /dev/null) and waits for it, then does the same
// for /bin/true; the reported time is the command's alone, and the counter `x_true` is the
// command's total time over /bin/true's in the same iterations, so the ratio holds while the
// machine's speed drifts. BM_Startup/true gives /bin/true's own time.
//
// BM_Startup/cxx_runtime_floor runs a C++ program that prints one line, linked the way corvane is
// (bench/startup_floor): what the C++ runtime's start-up costs before corvane does anything.
//
// The floor the corvane commands are given against is that program linked statically
// (BM_Startup/cxx_static_floor: no loader, no shared library): each corvane iteration runs it
// too, and the counter `x_static_floor` is the command's total time over the static floor's in
// the same iterations (the goal for `checks`: at most 2.0).
//
// CORVANE_STARTUP_OTHER=/path/to/another/corvane adds the same commands for that program
// (another build, for a before/after comparison in one run).
//
// How a program's file came into the page cache moves these figures: a file the linker has just
// written (lld maps its output) starts slower than the same bytes copied (cp) or read back from
// disk, and the static floor gains more from being a copy than corvane does (`checks` measured
// about 1.86 x_static_floor with both files freshly linked, 2.08 with both copied). Compare
// programs whose files came into the cache the same way (all freshly linked, or all copied).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>
#include "bench_files.hpp"
#include "built_paths.hpp"
#include "support/paths.hpp"

namespace startup_bench {
namespace {

constexpr const char* kBaseline = "/bin/true";
constexpr const char* kPython = "/usr/bin/python3";

// Seconds taken to start `args` and reap it; a negative value when it did not exit with 0.
double spawn_and_wait(const std::vector<std::string>& args) { return ::corvane::bench::seconds_to_exit(args); }

// `with_floor`: the static floor run in each iteration too, for x_static_floor.
void run_startup(benchmark::State& state, const std::vector<std::string>& args, bool with_floor = false) {
  double own = 0;
  double baseline = 0;
  double floor = 0;
  for (auto _ : state) {
    const double t = spawn_and_wait(args);
    const double b = spawn_and_wait({kBaseline});
    const double f = with_floor ? spawn_and_wait({::corvane::bench::kStartupStaticFloorProgram}) : 0.0;
    if (t < 0 || b < 0 || f < 0) {
      state.SkipWithError(("failed to run " + args.front()).c_str());
      return;
    }
    state.SetIterationTime(t);
    own += t;
    baseline += b;
    floor += f;
  }
  if (baseline > 0) state.counters["x_true"] = own / baseline;
  if (floor > 0) state.counters["x_static_floor"] = own / floor;
}

void register_startup(const std::string& name, const std::vector<std::string>& args, bool with_floor = false) {
  benchmark::RegisterBenchmark(("BM_Startup/" + name).c_str(),
                               [args, with_floor](benchmark::State& state) { run_startup(state, args, with_floor); })
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime();
}

void register_corvane(const std::string& label, const std::string& program) {
  register_startup(label + "_help", {program, "--help"}, true);
  register_startup(label + "_version", {program, "--version"}, true);
  register_startup(label + "_checks", {program, "checks"}, true);
}

const bool registered = [] {
  register_startup("true", {kBaseline});
  // A C++ program that prints one line, linked as corvane is: the C++ runtime's own start-up.
  register_startup("cxx_runtime_floor", {::corvane::bench::kStartupFloorProgram});
  register_startup("cxx_static_floor", {::corvane::bench::kStartupStaticFloorProgram});
  register_corvane("corvane", ::corvane::testing_support::corvane_program());
  if (const char* other = std::getenv("CORVANE_STARTUP_OTHER"); other != nullptr && *other != '\0') {
    register_corvane("other", other);
  }
  register_startup("python_json_argparse_sqlite3", {kPython, "-c", "import json, argparse, sqlite3"});
  return true;
}();

}  // namespace
}  // namespace startup_bench
