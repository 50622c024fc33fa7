// The output scanner on key/value-dense training lines (running averages in brackets, counters
// reading zero, non-finite values, loss-scale messages), against the least any scanner of those
// lines does, in the same run: a case-insensitive search of each line for "nan" and "inf".
// Counter `x_baseline`: the scanner's time over the baseline's (lower is better; compare it
// between two trees, not its absolute value).
//
// BM_OutputStreamPlainLines/P: the stream scanner (OutputScanner::feed, what `launch` runs on
// every byte of the command's output) over 16 MB of 17-byte lines in reads of the launch's size,
// one line in P holding one of the words the rules look for (0: none), against counting the
// same bytes' line ends with memchr in the same run. Counters: `x_memchr`, the scanner's time
// over that count's, and `scanner_ns_per_byte`.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "monitoring/echo_writer.hpp"
#include "monitoring/output.hpp"
#include "monitoring/output_stream.hpp"

namespace output_scanner_bench {
namespace {

using namespace corvane::monitoring;

// Long lines are written as several literals each.
// NOLINTBEGIN(bugprone-suspicious-missing-comma)
const std::vector<std::string>& shapes() {
  static const std::vector<std::string> all = {
      "Epoch: [3]  [1230/5005]  eta: 0:21:10  lr: 0.000100  loss: 2.3141 (2.4012)  loss_ce: 1.2034 (1.3120)  "
      "grad_norm: 0.3922 (nan)  time: 0.5000  data: 0.0100  max mem: 30123",
      "Epoch: [3]  [1240/5005]  eta: 0:21:05  lr: 0.000100  loss: 2.3002 (2.4011)  loss_ce: 1.1990 (1.3119)  "
      "grad_norm: inf (nan)  time: 0.5001  data: 0.0101  max mem: 30123",
      "{'loss': 2.3141, 'grad_norm': 1.0412, 'learning_rate': 4.9e-05, 'epoch': 0.51}",
      "{'loss': 2.3141, 'grad_norm': inf, 'learning_rate': 4.9e-05, 'epoch': 0.52}",
      " iteration      300/  500000 | consumed samples:       153600 | learning rate: 1.500000E-04 | lm loss: "
      "7.654321E+00 | loss scale: 65536.0 | grad norm: 1.234 | number of skipped iterations:   0 | number of "
      "nan iterations:   0 |",
      "step 1200 loss 2.3141 grad_norm 1.0412 scale 65536.0 lr=0 skipped: 0 nan steps: 0 inf steps: 0",
      "Found inf or nan of loss, current scale is: 32768.0, decrease to: 32768.0*0.5",
      "100/100 [==============================] - 5s 50ms/step - loss: 0.6931 - accuracy: 0.5000 - val_loss: "
      "0.6930 - val_accuracy: 0.5100",
      "step 5 loss nan lr: 0 acc: 0 weight_decay: 0 warmup: 0",
      "loss=2.31 lr=3.0e-04 tokens/s=123456.7 grad_norm=0.98 nan_count=0 inf_count=0 info=ok",
  };
  return all;
}
// NOLINTEND(bugprone-suspicious-missing-comma)

const std::vector<std::string>& dense_lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 1000; ++i) out.insert(out.end(), shapes().begin(), shapes().end());
    return out;
  }();
  return lines;
}

bool has_text(std::string_view line, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= line.size(); ++i) {
    std::size_t j = 0;
    while (j < word.size() && (line[i + j] | 0x20) == word[j]) ++j;
    if (j == word.size()) return true;
  }
  return false;
}

double baseline_seconds(const std::vector<std::string>& lines) {
  const auto start = std::chrono::steady_clock::now();
  std::size_t hits = 0;
  for (const auto& line : lines) hits += (has_text(line, "nan") || has_text(line, "inf")) ? 1 : 0;
  benchmark::DoNotOptimize(hits);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double scanner_seconds(const std::vector<std::string>& lines) {
  const auto start = std::chrono::steady_clock::now();
  std::size_t found = 0;
  OutputClassifier classifier;
  const FindingSink sink = [&](MonitorFinding&&) { ++found; };
  for (const auto& line : lines) classifier.classify(line, sink);
  classifier.finish(sink);
  benchmark::DoNotOptimize(found);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_OutputScannerDenseLines(benchmark::State& state) {
  const auto& lines = dense_lines();
  double baseline = 0, scanner = 0;
  for (auto _ : state) {
    baseline += baseline_seconds(lines);
    scanner += scanner_seconds(lines);
  }
  state.counters["x_baseline"] = baseline > 0 ? scanner / baseline : 0.0;
  state.counters["scanner_us_per_line"] =
      scanner * 1e6 / static_cast<double>(lines.size()) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_OutputScannerDenseLines)->Unit(benchmark::kMillisecond)->UseRealTime();

// One shape of the mix at a time (its index), for where the time goes.
void BM_OutputScannerShape(benchmark::State& state) {
  const std::vector<std::string> lines(1000, shapes().at(static_cast<std::size_t>(state.range(0))));
  double scanner = 0;
  for (auto _ : state) scanner += scanner_seconds(lines);
  state.counters["scanner_us_per_line"] =
      scanner * 1e6 / static_cast<double>(lines.size()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OutputScannerShape)->DenseRange(0, 9)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 16 MB of 17-byte lines, one in `every` (0: none) with "nan" in it.
std::string plain_stream(int every) {
  std::string text;
  text.reserve(16u << 20);
  for (int i = 0; text.size() < (16u << 20); ++i) {
    text += every > 0 && i % every == 0 ? "step 1234 nan ok\n" : "step 12345678 ok\n";
  }
  return text;
}

void BM_OutputStreamPlainLines(benchmark::State& state) {
  const std::string text = plain_stream(static_cast<int>(state.range(0)));
  double baseline = 0, scanner = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    std::size_t ends = 0;
    // string_view::find of one character is a memchr.
    const std::string_view all(text);
    for (std::size_t at = all.find('\n'); at != std::string_view::npos; at = all.find('\n', at + 1)) ++ends;
    benchmark::DoNotOptimize(ends);
    baseline += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    start = std::chrono::steady_clock::now();
    OutputScanner scan(false);
    std::string record;
    std::size_t lines = 0, found = 0;
    const FindingSink sink = [&](MonitorFinding&&) { ++found; };
    for (std::size_t at = 0; at < text.size(); at += kOutputReadBytes) {
      lines += scan.feed(std::string_view(text).substr(at, kOutputReadBytes), record, sink);
    }
    lines += scan.finish(record, sink);
    benchmark::DoNotOptimize(lines);
    benchmark::DoNotOptimize(found);
    scanner += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (lines != ends) state.SkipWithError("the scanner counted other lines than memchr");
  }
  state.counters["x_memchr"] = baseline > 0 ? scanner / baseline : 0.0;
  state.counters["scanner_ns_per_byte"] =
      scanner * 1e9 / static_cast<double>(text.size()) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_OutputStreamPlainLines)->Arg(0)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace output_scanner_bench
