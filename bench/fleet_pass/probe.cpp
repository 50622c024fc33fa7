// One fleet pass in a process of its own, as a real multi-node run makes it: the program starts
// as the corvane program does (linked the same way, with the code it runs before main:
// corvane_program_startup), the node results are built on a worker thread (as the node runs
// build them, each on a thread of the run), and the pass runs on the main thread. Prints the
// pass's wall-clock and CPU seconds, the memory the heap took from the kernel during the pass
// (all arenas, in bytes) and the page faults it took, on one line.
//
//   corvane_fleet_pass_probe NODES BARE    (BARE 1: results without node metrics)
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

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
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s NODES BARE\n", argv[0]);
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
  std::printf("%.9f %.9f %lld %ld\n", wall, cpu, heap_added, faults);
  std::fflush(stdout);
  std::quick_exit(0);  // the fleet's memory goes with the process, as a real run's does
}
