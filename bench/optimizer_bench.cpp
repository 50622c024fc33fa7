// analyze_script over 10 MB launch scripts of three shapes (long whitespace runs after
// "sleep", many sleep lines, long GPU digit and comma lists), beside the baseline
// `grep -cE` with the same three patterns on the same files. Read the ratio of the two
// times per shape.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "integrations/optimizer.hpp"

namespace optimizer_bench {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kScriptBytes = 10 * 1024 * 1024;

std::string repeat_to_size(const std::string& unit, const std::string& tail = "") {
  std::string out;
  out.reserve(kScriptBytes + unit.size() + tail.size());
  while (out.size() < kScriptBytes) out += unit;
  out += tail;
  return out;
}

std::string shape_text(int shape) {
  switch (shape) {
    case 0:  // "sleep" followed by long whitespace runs and no digits
      return repeat_to_size("sleep" + std::string(4000, ' ') + std::string(95, '\t') + "\nx");
    case 1:  // many sleep lines
      return repeat_to_size("sleep 5   # wait for the shared filesystem to settle on every node\n");
    default:  // long digit runs in GPU settings, a comma list at the very end
      return repeat_to_size("CUDA_VISIBLE_DEVICES=" + std::string(8000, '7') + "\n",
                            "--nproc_per_node=" + std::string(1000, '1') + ",2\n");
  }
}

const char* const kShapeNames[] = {"whitespace_runs", "sleep_lines", "gpu_lists"};

// The three script files, written once per process.
const fs::path& script(int shape) {
  static const fs::path dir = [] {
    fs::path d = fs::temp_directory_path() / ("optimizer-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    for (int s = 0; s < 3; ++s) std::ofstream(d / kShapeNames[s], std::ios::binary) << shape_text(s);
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fs::temp_directory_path() / ("optimizer-bench-" + std::to_string(::getpid())), ec);
    });
    return d;
  }();
  static const fs::path paths[] = {dir / kShapeNames[0], dir / kShapeNames[1], dir / kShapeNames[2]};
  return paths[shape];
}

void BM_AnalyzeScript(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const fs::path& path = script(shape);
  state.SetLabel(kShapeNames[shape]);
  for (auto _ : state) benchmark::DoNotOptimize(corvane::integrations::analyze_script(path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_AnalyzeScript)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: GNU grep counting the lines that match any of the three patterns (ERE has no
// non-capturing group, so the GPU pattern's group captures there).
void BM_GrepBaseline(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const fs::path& path = script(shape);
  state.SetLabel(kShapeNames[shape]);
  const std::string command =
      "grep -cE -e '\\bsleep\\s+([0-9]+)' -e 'OMP_NUM_THREADS\\s*=\\s*([0-9]+)' "
      "-e '(--gres=gpu:|--nproc_per_node=|CUDA_VISIBLE_DEVICES=)([0-9,]+)' '" +
      path.string() + "' >/dev/null";
  for (auto _ : state) {
    const int rc = std::system(command.c_str());
    if (rc == -1 || WEXITSTATUS(rc) > 1) {
      state.SkipWithError("grep failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_GrepBaseline)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace optimizer_bench
