// One fleet pass in a process of its own, as a real multi-node run makes it: the program starts
// as the corvane program does (linked the same way, with the code it runs before main:
// corvane_program_startup), the node results are built on a worker thread (as the node runs
// build them, each on a thread of the run), and the pass runs on the main thread. Prints the
// pass's wall-clock and CPU seconds, the memory the heap took from the kernel during the pass
// (all arenas, in bytes) and the page faults it took, on one line.
//
//   corvane_fleet_pass_probe NODES BARE [SHOWN]    (BARE 1: results without node metrics)
//
// With SHOWN 1, a fifth number follows: the seconds that showing every result (to_json) and
// copying the metrics it records took after the pass, their text written out, and a digest of
// that text.
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "fleet_pass/synthetic_fleet.hpp"

namespace {

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s NODES BARE [SHOWN]\n", argv[0]);
    return 2;
  }
  const int nodes = std::atoi(argv[1]);
  const bool bare = std::atoi(argv[2]) != 0;
  if (nodes < 2) {
    std::fprintf(stderr, "%s: NODES must be 2 or more\n", argv[0]);
    return 2;
  }
  std::vector<corvane::checks::NodeTestResult> fleet;
  std::thread([&] { fleet = corvane::bench::synthetic_fleet(nodes, !bare); }).join();
  const auto options = corvane::bench::synthetic_fleet_options();
  const auto heap_size = [] {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<long long>(info.arena) + static_cast<long long>(info.hblkhd);
  };
  const long long heap_before = heap_size();
  const long faults_before = minor_faults();
  const auto started = std::chrono::steady_clock::now();
  const double cpu_started = cpu_seconds();
  corvane::qualification::compute_fleet_percentiles(fleet, options);
  const double cpu = cpu_seconds() - cpu_started;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long faults = minor_faults() - faults_before;
  const long long heap_added = heap_size() - heap_before;
  if (argc == 4 && std::atoi(argv[3]) != 0) {
    const auto shown_started = std::chrono::steady_clock::now();
    // A digest of the text of every result shown and every metrics recorded.
    std::size_t digest = 0;
    for (const auto& r : fleet) {
      digest = digest * 31 + std::hash<std::string>{}(corvane::common::dumps(to_json(r)));
      digest =
          digest * 31 + std::hash<std::string>{}(corvane::common::dumps(corvane::qualification::recorded_metrics(r)));
    }
    const double shown = std::chrono::duration<double>(std::chrono::steady_clock::now() - shown_started).count();
    std::printf("%.9f %.9f %lld %ld %.9f %zx\n", wall, cpu, heap_added, faults, shown, digest);
  } else {
    std::printf("%.9f %.9f %lld %ld\n", wall, cpu, heap_added, faults);
  }
  std::fflush(stdout);
  std::quick_exit(0);  // the fleet's memory goes with the process, as a real run's does
}
