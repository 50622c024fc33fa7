// The built `corvane launch` passing a command's output through to a pipe, against `cat` doing
// the same in the same run, from 10 MB to 1 GB of 17-byte lines.
//
// Each iteration runs two shell pipelines, each in a fresh shell whose resource use is taken
// with wait4 (its peak resident size includes the processes it waited for):
//   baseline:   sh -c 'GEN' | cat | cat > /dev/null
//   supervised: corvane launch -- sh -c 'GEN' | cat > /dev/null
// where GEN prints the bytes (`yes` cut by `head -c`). Counters: `x_cat` is the baseline's time
// over the supervised run's (the supervised run's throughput as a share of cat's; the goal is
// at least 0.5), `peak_mb` the supervised pipeline's peak resident size (corvane is its largest
// process), `cat_peak_mb` the baseline's. The peak should not grow with the output. `not_shown`
// is the share of the output's lines that the supervised run did not pass on (it counts them on
// its standard error when the pipe falls behind): a figure only holds where it is 0.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/paths.hpp"

namespace launch_output_bench {
namespace {

struct Outcome {
  double seconds = -1.0;  // negative: the pipeline failed
  double peak_mb = 0.0;
};

Outcome run_shell(const std::string& script) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) return {};
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return {};
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  return {took.count(), static_cast<double>(usage.ru_maxrss) / 1024.0};
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The lines a supervised run says it did not show, from its standard error.
double lines_not_shown(const std::filesystem::path& errors) {
  std::ifstream in(errors);
  const std::string prefix = "[corvane] ", said = " output line(s) of the command were not shown";
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix) && line.find(said) != std::string::npos) return std::stod(line.substr(prefix.size()));
  }
  return 0;
}

void BM_LaunchOutputVsCat(benchmark::State& state) {
  const int64_t megabytes = state.range(0);
  const std::string gen = "yes \"step 12345678 ok\" | head -c " + std::to_string(megabytes * 1000 * 1000);
  const auto dir = std::filesystem::temp_directory_path() / ("corvane-launch-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "home");
  // The run's monitors ask for the GPU inventory through a login shell: a HOME of its own keeps
  // the operator's login profile (and whatever it starts) out of the figures, and the run's end,
  // which stops that shell, out of the operator's files.
  const std::string launch = "HOME=" + quoted((dir / "home").string()) + " " +
                             quoted(corvane::testing_support::corvane_program()) + " --registry " +
                             quoted((dir / "trust.db").string()) + " launch --checkpoint-dir " +
                             quoted((dir / "ck").string()) + " -- sh -c " + quoted(gen);
  const int64_t line_count = megabytes * 1000 * 1000 / 17;  // whole lines of 17 bytes
  const double lines = static_cast<double>(line_count);
  double cat_total = 0, own_total = 0, peak = 0, cat_peak = 0, not_shown = 0;
  for (auto _ : state) {
    const Outcome baseline = run_shell("sh -c " + quoted(gen) + " | cat | cat > /dev/null");
    const Outcome own = run_shell(launch + " 2> " + quoted((dir / "errors").string()) + " | cat > /dev/null");
    if (baseline.seconds < 0 || own.seconds < 0) {
      state.SkipWithError("a pipeline failed");
      break;
    }
    cat_total += baseline.seconds;
    own_total += own.seconds;
    peak = std::max(peak, own.peak_mb);
    cat_peak = std::max(cat_peak, baseline.peak_mb);
    not_shown = std::max(not_shown, lines_not_shown(dir / "errors") / lines);
    state.SetIterationTime(own.seconds);
  }
  std::filesystem::remove_all(dir);
  if (own_total > 0) state.counters["x_cat"] = cat_total / own_total;
  state.counters["peak_mb"] = peak;
  state.counters["cat_peak_mb"] = cat_peak;
  state.counters["not_shown"] = not_shown;
  state.SetBytesProcessed(state.iterations() * megabytes * 1000 * 1000);
}
BENCHMARK(BM_LaunchOutputVsCat)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace
}  // namespace launch_output_bench
