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
// its standard error when the pipe falls behind): a figure only holds where it is 0. With
// CORVANE_BENCH_PROGRAM naming another build, its supervised run is timed in the same iterations
// too: `other_x_cat`.
//
// The second argument of each (1) puts a GPU tool on the runs' PATH: a stand-in nvidia-smi of an
// eight-GPU node that answers each query in about 5 ms (a real one takes hundreds), so the
// figures show what the calls before and beside the command cost.
//
// BM_LaunchFirstLine: the time from starting `corvane launch -- echo first-line` to that line
// coming out of its standard output (a pipe), against starting `echo first-line` itself with its
// output on a pipe, in the same iterations, each in turn. With CORVANE_BENCH_PROGRAM naming
// another build (the code before a change), that program's launch runs in turn with them too.
// Counters, each the median over the iterations: `first_line_ms` (this build), `echo_ms`,
// `x_echo` (this build over echo), and with another program `other_ms` and `x_other` (this
// build over the other: below 1 is faster). Arg 0: each program keeps its registry from one run
// to the next (as a node's registry is), the first, untimed run having made it; arg 1: a
// registry made anew by each run.
//
// BM_LaunchOverhead: the time `corvane launch -- true` takes from its start to its exit against
// `true` itself, in the same iterations, each in turn (with CORVANE_BENCH_PROGRAM, that program's
// launch too). Counters, medians: `overhead_ms` (this build's launch over true, the goal with the
// tool at most 50), `true_ms`, and with another program `other_overhead_ms`.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_files.hpp"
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

// A stand-in nvidia-smi in `dir`/bin that answers, about 5 ms after bash has started, the inventory's query, the
// telemetry's and the two together for eight GPUs; `dir`/bin for the front of PATH.
std::string add_gpu_tool(const std::filesystem::path& dir) {
  const auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  // The wait and the answers are bash's own (no process started for them): a read of a FIFO
  // nobody writes, timed out.
  ::mkfifo((bin / "wait").c_str(), 0600);
  std::ofstream(bin / "nvidia-smi") << R"(#!/bin/bash
read -r -t 0.005 <> ")" + (bin / "wait").string() +
                                           R"(" || true
case "$*" in
  *name*utilization*) printf '%s' '0, NVIDIA H100 80GB HBM3, 41, 550.54.15, 00000000:18:00.0, GPU-0000, 97, 61234, 81559, 512.31, 700.00, 0x0000000000000000, 0, 0
1, NVIDIA H100 80GB HBM3, 41, 550.54.15, 00000000:19:00.0, GPU-0001, 97, 61234, 81559, 512.31, 700.00, 0x0000000000000000, 0, 0
2, NVIDIA H100 80GB HBM3, 41, 550.54.15, 00000000:1A:00.0, GPU-0002, 97, 61234, 81559, 512.31, 700.00, 0x0000000000000000, 0, 0
3, NVIDIA H100 80GB HBM3, 41, 550.54.15, 00000000:1B:00.0, GPU-0003, 97, 61234, 81559, 512.31, 700.00, 0x0000000000000000, 0, 0
4, NVIDIA H100 80GB HBM3, 41, 550.54.15, 00000000:1C:00.0, GPU-0004, 97, 61234, 81559, 512.31, 700.00, 0x0000000000000000, 0, 0
5, NVIDIA H100 80GB HBM3, 41, 550.54.15, 00000000:1D:00.0, GPU-0005, 97, 61234, 81559, 512.31, 700.00, 0x0000000000000000, 0, 0
6, NVIDIA H100 80GB HBM3, 41, 550.54.15, 00000000:1E:00.0, GPU-0006, 97, 61234, 81559, 512.31, 700.00, 0x0000000000000000, 0, 0
7, NVIDIA H100 80GB HBM3, 41, 550.54.15, 00000000:1F:00.0, GPU-0007, 97, 61234, 81559, 512.31, 700.00, 0x0000000000000000, 0, 0
' ;;
  *name*) printf '%s' '0, NVIDIA H100 80GB HBM3, 41, 550.54.15, 00000000:18:00.0, GPU-0000
1, NVIDIA H100 80GB HBM3, 41, 550.54.15, 00000000:19:00.0, GPU-0001
2, NVIDIA H100 80GB HBM3, 41, 550.54.15, 00000000:1A:00.0, GPU-0002
3, NVIDIA H100 80GB HBM3, 41, 550.54.15, 00000000:1B:00.0, GPU-0003
4, NVIDIA H100 80GB HBM3, 41, 550.54.15, 00000000:1C:00.0, GPU-0004
5, NVIDIA H100 80GB HBM3, 41, 550.54.15, 00000000:1D:00.0, GPU-0005
6, NVIDIA H100 80GB HBM3, 41, 550.54.15, 00000000:1E:00.0, GPU-0006
7, NVIDIA H100 80GB HBM3, 41, 550.54.15, 00000000:1F:00.0, GPU-0007
' ;;
  *utilization*) printf '%s' '0, 00000000:18:00.0, 41, 97, 61234, 81559, 512.31, 700.00, 0x0000000000000000, 0, 0
1, 00000000:19:00.0, 41, 97, 61234, 81559, 512.31, 700.00, 0x0000000000000000, 0, 0
2, 00000000:1A:00.0, 41, 97, 61234, 81559, 512.31, 700.00, 0x0000000000000000, 0, 0
3, 00000000:1B:00.0, 41, 97, 61234, 81559, 512.31, 700.00, 0x0000000000000000, 0, 0
4, 00000000:1C:00.0, 41, 97, 61234, 81559, 512.31, 700.00, 0x0000000000000000, 0, 0
5, 00000000:1D:00.0, 41, 97, 61234, 81559, 512.31, 700.00, 0x0000000000000000, 0, 0
6, 00000000:1E:00.0, 41, 97, 61234, 81559, 512.31, 700.00, 0x0000000000000000, 0, 0
7, 00000000:1F:00.0, 41, 97, 61234, 81559, 512.31, 700.00, 0x0000000000000000, 0, 0
' ;;
  *) exit 2 ;;
esac
)";
  std::filesystem::permissions(bin / "nvidia-smi", std::filesystem::perms::owner_all);
  return bin.string();
}

// PATH with `front` before it, for as long as it lives (nothing when `front` is empty).
struct PathInFront {
  std::string saved;
  bool set = false;
  explicit PathInFront(const std::string& front) {
    if (front.empty()) return;
    const char* path = std::getenv("PATH");
    saved = path != nullptr ? path : "/usr/bin:/bin";
    ::setenv("PATH", (front + ":" + saved).c_str(), 1);
    set = true;
  }
  PathInFront(const PathInFront&) = delete;
  PathInFront& operator=(const PathInFront&) = delete;
  ~PathInFront() {
    if (set) ::setenv("PATH", saved.c_str(), 1);
  }
};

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
  const PathInFront tool(state.range(1) == 1 ? add_gpu_tool(dir) : std::string());
  // A HOME of its own keeps the operator's files under HOME (settings, a default registry) out of
  // the figures, and the runs' files out of the operator's.
  const auto launch_of = [&](const std::string& program, const std::string& name) {
    return "HOME=" + quoted((dir / "home").string()) + " " + quoted(program) + " --registry " +
           quoted((dir / (name + ".db")).string()) + " launch --checkpoint-dir " + quoted((dir / "ck").string()) +
           " -- sh -c " + quoted(gen);
  };
  const std::string launch = launch_of(corvane::testing_support::corvane_program(), "trust");
  // Another build (CORVANE_BENCH_PROGRAM), in the same iterations: `other_x_cat`.
  const std::string other_program = corvane::bench::program();
  const bool other = other_program != corvane::testing_support::corvane_program();
  const std::string other_launch = launch_of(other_program, "other");
  double other_total = 0;
  const int64_t line_count = megabytes * 1000 * 1000 / 17;  // whole lines of 17 bytes
  const double lines = static_cast<double>(line_count);
  double cat_total = 0, own_total = 0, peak = 0, cat_peak = 0, not_shown = 0;
  for (auto _ : state) {
    const Outcome baseline = run_shell("sh -c " + quoted(gen) + " | cat | cat > /dev/null");
    const Outcome own = run_shell(launch + " 2> " + quoted((dir / "errors").string()) + " | cat > /dev/null");
    const Outcome theirs = other ? run_shell(other_launch + " 2> /dev/null | cat > /dev/null") : Outcome{0.0};
    if (baseline.seconds < 0 || own.seconds < 0 || theirs.seconds < 0) {
      state.SkipWithError("a pipeline failed");
      break;
    }
    cat_total += baseline.seconds;
    own_total += own.seconds;
    other_total += theirs.seconds;
    peak = std::max(peak, own.peak_mb);
    cat_peak = std::max(cat_peak, baseline.peak_mb);
    not_shown = std::max(not_shown, lines_not_shown(dir / "errors") / lines);
    state.SetIterationTime(own.seconds);
  }
  std::filesystem::remove_all(dir);
  if (own_total > 0) state.counters["x_cat"] = cat_total / own_total;
  if (other && other_total > 0) state.counters["other_x_cat"] = cat_total / other_total;
  state.counters["peak_mb"] = peak;
  state.counters["cat_peak_mb"] = cat_peak;
  state.counters["not_shown"] = not_shown;
  state.SetBytesProcessed(state.iterations() * megabytes * 1000 * 1000);
}
BENCHMARK(BM_LaunchOutputVsCat)
    ->Args({10, 0})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({10, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// Seconds from starting `argv` (standard output on a pipe) to `line` coming out of it; negative
// when it did not come, or the program did not then end with 0.
double seconds_to_line(const std::vector<std::string>& argv, const std::string& line) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1.0;
  std::chrono::steady_clock::time_point start;
  const pid_t pid = corvane::bench::spawn_quiet(argv, start, out[1]);
  const int rc = pid > 0 ? 0 : -1;
  ::close(out[1]);
  double seconds = -1.0;
  std::string text;
  char buffer[65536];
  for (bool seen = false; rc == 0;) {
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (seen) continue;  // the rest is drained
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.find(line) != std::string::npos) {
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      seen = true;
    }
  }
  ::close(out[0]);
  if (rc != 0 || !corvane::bench::ended_well(pid)) return -1.0;
  return seconds;
}

using corvane::bench::median;

// This build's launch, and another's (CORVANE_BENCH_PROGRAM) beside it, each with a directory of
// its own for its registry and checkpoints.
struct Program {
  std::string path;
  std::filesystem::path state;
  std::vector<double> seconds{};
};

std::vector<Program> launch_programs(const std::filesystem::path& dir) {
  std::vector<Program> programs = {{corvane::testing_support::corvane_program(), dir / "own"}};
  if (const std::string other = corvane::bench::program(); other != programs.front().path) {
    programs.push_back({other, dir / "other"});
  }
  return programs;
}

// After one untimed `launch` of each program (which makes its registry), every iteration times
// `launch` of each program and `plain` in turn, the order moving on by one each iteration; each
// program's times go to its `seconds`, plain's to `plain_seconds`. False, with the benchmark
// skipped, when a run failed.
bool take_turns(benchmark::State& state, std::vector<Program>& programs,
                const std::function<double(const Program&)>& launch, const std::function<double()>& plain,
                std::vector<double>& plain_seconds) {
  for (const Program& p : programs) {
    if (launch(p) < 0) {
      state.SkipWithError(("a launch of " + p.path + " failed").c_str());
      return false;
    }
  }
  std::size_t turn = 0;
  for (auto _ : state) {
    const std::size_t count = programs.size() + 1;
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t which = (turn + k) % count;
      const double seconds = which == programs.size() ? plain() : launch(programs[which]);
      if (seconds < 0) {
        state.SkipWithError("a run failed");
        return false;
      }
      (which == programs.size() ? plain_seconds : programs[which].seconds).push_back(seconds);
    }
    ++turn;
    state.SetIterationTime(programs.front().seconds.back());
  }
  return true;
}

void BM_LaunchFirstLine(benchmark::State& state) {
  const bool fresh_registry = state.range(0) == 1;
  const auto dir = std::filesystem::temp_directory_path() / ("corvane-launch-first-line-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "home");
  ::setenv("HOME", (dir / "home").c_str(), 1);  // see BM_LaunchOutputVsCat
  const PathInFront tool(state.range(1) == 1 ? add_gpu_tool(dir) : std::string());
  std::vector<Program> programs = launch_programs(dir);
  const std::string line = "first-line\n";
  auto launch = [&](const Program& p) {
    if (fresh_registry) std::filesystem::remove_all(p.state);
    return seconds_to_line({p.path, "--registry", (p.state / "trust.db").string(), "launch", "--checkpoint-dir",
                            (p.state / "ck").string(), "--", "echo", "first-line"},
                           line);
  };
  std::vector<double> echo;
  const bool ran = take_turns(
      state, programs, launch,
      [&] {
        return seconds_to_line({"echo", "first-line"}, line);
      },
      echo);
  std::filesystem::remove_all(dir);
  if (!ran) return;
  const double own = median(programs.front().seconds);
  state.counters["first_line_ms"] = own * 1000.0;
  state.counters["echo_ms"] = median(echo) * 1000.0;
  if (median(echo) > 0) state.counters["x_echo"] = own / median(echo);
  if (programs.size() > 1) {
    const double other = median(programs.back().seconds);
    state.counters["other_ms"] = other * 1000.0;
    if (other > 0) state.counters["x_other"] = own / other;
  }
}
BENCHMARK(BM_LaunchFirstLine)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(21);

void BM_LaunchOverhead(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / ("corvane-launch-overhead-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "home");
  ::setenv("HOME", (dir / "home").c_str(), 1);  // see BM_LaunchOutputVsCat
  const PathInFront tool(state.range(0) == 1 ? add_gpu_tool(dir) : std::string());
  std::vector<Program> programs = launch_programs(dir);
  auto launch = [](const Program& p) {
    return corvane::bench::seconds_to_exit({p.path, "--registry", (p.state / "trust.db").string(), "launch",
                                            "--checkpoint-dir", (p.state / "ck").string(), "--", "true"});
  };
  std::vector<double> plain;
  const bool ran = take_turns(
      state, programs, launch, [] { return corvane::bench::seconds_to_exit({"/bin/true"}); }, plain);
  std::filesystem::remove_all(dir);
  if (!ran) return;
  state.counters["overhead_ms"] = (median(programs.front().seconds) - median(plain)) * 1000.0;
  state.counters["true_ms"] = median(plain) * 1000.0;
  if (programs.size() > 1) {
    state.counters["other_overhead_ms"] = (median(programs.back().seconds) - median(plain)) * 1000.0;
  }
}
BENCHMARK(BM_LaunchOverhead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(21);

}  // namespace
}  // namespace launch_output_bench
