// One fleet pass in a process of its own, as a real multi-node run makes it: the program starts
// as the corvane program does (linked the same way, with the code it runs before main:
// corvane_program_startup), the node results are built on a worker thread (as the node runs
// build them, each on a thread of the run), and the pass runs on the main thread. Prints the
// pass's wall-clock and CPU seconds, the memory the heap took from the kernel during the pass
// (all arenas, in bytes) and the page faults it took, on one line.
//
//   corvane_fleet_pass_probe NODES BARE [SHOWN]    (BARE 1: results without node metrics)
//
// With SHOWN 1, three more follow: the seconds that showing every result (the text of the JSON
// output) took after the pass, the seconds that writing the metrics text of every stored run took
// before it, and a digest of all that text (the stored texts, then the output).
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "checks/results/results.hpp"
#include "common/json.hpp"
#include "fleet_pass/synthetic_fleet.hpp"
#include "fleet_pass/text_sink.hpp"
#include "qualification/storage.hpp"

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
    // As a multi-node run records and shows its results: the metrics text each stored row holds,
    // then the JSON output, written where it is only counted. The digest of all that text is
    // taken afterwards, outside the times.
    const auto recorded_started = std::chrono::steady_clock::now();
    std::size_t bytes = 0;
    for (const auto& r : fleet) bytes += corvane::qualification::stored_metrics_text(r).size();
    const auto shown_started = std::chrono::steady_clock::now();
    corvane::bench::TextSink shown(false);
    std::ostream shown_out(&shown);
    corvane::checks::write_output_json(shown_out, fleet);
    const auto done = std::chrono::steady_clock::now();
    corvane::bench::TextSink all(true);
    std::ostream all_out(&all);
    for (const auto& r : fleet) all_out << corvane::qualification::stored_metrics_text(r);
    corvane::checks::write_output_json(all_out, fleet);
    if (all.bytes() != bytes + shown.bytes()) return 1;
    std::printf("%.9f %.9f %lld %ld %.9f %.9f %016llx\n", wall, cpu, heap_added, faults,
                std::chrono::duration<double>(done - shown_started).count(),
                std::chrono::duration<double>(shown_started - recorded_started).count(),
                static_cast<unsigned long long>(all.digest()));
  } else {
    std::printf("%.9f %.9f %lld %ld\n", wall, cpu, heap_added, faults);
  }
  std::fflush(stdout);
  std::quick_exit(0);  // the fleet's memory goes with the process, as a real run's does
}
