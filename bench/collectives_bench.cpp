// Parsing a large collective benchmark output against splitting the same text into lines and
// words, which any reading of it has to do.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "collectives/parse.hpp"
#include "common/text.hpp"

namespace collectives_bench {
namespace {

constexpr std::size_t kOutputBytes = 10u << 20;

// Sweep output of many runs back to back: headers, device lines, library log lines, rows with
// and without wrong-result checking, summaries.
const std::string& sweep_output() {
  static const std::string text = [] {
    std::string out;
    out.reserve(kOutputBytes + 4096);
    char line[256];
    int run = 0;
    while (out.size() < kOutputBytes) {
      out +=
          "# nThread 1 nGpus 8 minBytes 8 maxBytes 8589934592 step: 2(factor) warmup iters: 5 iters: 50 agg iters: 1 "
          "validation: 1 graph: 0\n#\n# Using devices\n";
      for (int r = 0; r < 8; ++r) {
        std::snprintf(line, sizeof line,
                      "#  Rank %2d Group  0 Pid  41822 on     gpu-a7 device %2d [0x%02x] NVIDIA H100 80GB HBM3\n", r, r,
                      0x18 + r * 16);
        out += line;
      }
      out += "gpu-a7:41822:41822 [0] NCCL INFO Bootstrap : Using eth0:10.1.2.7<0>\n";
      out +=
          "#       size         count      type   redop    root     time   algbw   busbw #wrong     time   algbw   "
          "busbw #wrong\n";
      const bool checked = run++ % 2 == 0;
      for (long long size = 8; size <= 8589934592LL; size *= 2) {
        const double busbw = 350.0 * static_cast<double>(size) / (static_cast<double>(size) + 4194304.0);
        const double algbw = busbw / 1.75;
        const double time = static_cast<double>(size) / (algbw * 1e3 + 1e-9);
        std::snprintf(line, sizeof line,
                      "%12lld  %12lld     float     sum      -1  %7.2f  %6.2f  %6.2f  %6s  %7.2f  %6.2f  %6.2f  %6s\n",
                      size, size / 4, time, algbw, busbw, checked ? "0" : "N/A", time, algbw, busbw,
                      checked ? "0" : "N/A");
        out += line;
      }
      out += "# Out of bounds values : 0 OK\n# Avg bus bandwidth    : 102.113 \n#\n";
    }
    return out;
  }();
  return text;
}

void BM_ParseNcclTable10MiB(benchmark::State& state) {
  const std::string& text = sweep_output();
  for (auto _ : state) {
    auto rows = corvane::collectives::parse_nccl_table(text, "all_reduce");
    if (rows.empty()) state.SkipWithError("no rows");
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_ParseNcclTable10MiB)->Unit(benchmark::kMillisecond);

// Baseline: the same text split into lines and each line into words.
void BM_SplitLinesAndWords10MiB(benchmark::State& state) {
  const std::string& text = sweep_output();
  for (auto _ : state) {
    std::size_t words = 0;
    for (const auto& line : corvane::common::splitlines(text)) words += corvane::common::split_whitespace(line).size();
    benchmark::DoNotOptimize(words);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_SplitLinesAndWords10MiB)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace collectives_bench
