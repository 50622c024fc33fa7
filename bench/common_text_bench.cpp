// Throughput of the shared text helpers on sizes they meet in practice (tool output of
// a few hundred KB, host names, configuration globs).
#include <benchmark/benchmark.h>

#include <string>

#include "common/glob.hpp"
#include "common/regex.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "common/timeutil.hpp"

namespace common_text_bench {
namespace {

using namespace corvane::common;

// Times text helpers on input made before each timed loop, so that only the helper calls are
// measured. The log text behind the line, word and regex benchmarks has two lines per round, a
// message ending in CR LF and one of blanks alone, so 10,000 rounds give 20,000 lines. Where a
// byte rate is reported, it counts the input handled per iteration.
std::string sample_log(size_t lines) {
  std::string out;
  for (size_t i = 0; i < lines; ++i) {
    out += "[ 1234.567890] NVRM: Xid (PCI:0000:3b:00): 79, pid=" + std::to_string(i) +
           ", GPU has fallen off the bus.\r\n  \t\n";
  }
  return out;
}

void BM_Splitlines(benchmark::State& state) {
  const std::string text = sample_log(static_cast<size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(splitlines(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Splitlines)->Arg(10000);

void BM_StripEachLine(benchmark::State& state) {
  const auto lines = splitlines(sample_log(10000));
  size_t bytes = 0;
  // Sums the split lines, which is what strip receives, instead of taking the size of the log.
  for (const auto& l : lines) bytes += l.size();
  for (auto _ : state)
    for (const auto& l : lines) benchmark::DoNotOptimize(strip(l));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_StripEachLine);

void BM_SplitWhitespace(benchmark::State& state) {
  const std::string text = sample_log(10000);
  for (auto _ : state) benchmark::DoNotOptimize(split_whitespace(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_SplitWhitespace);

void BM_FnmatchHostName(benchmark::State& state) {
  for (auto _ : state) {
    // Both patterns match, so the whole name is walked: here 1 falls in [0-4] and ? takes the 7;
    // below, 3 is outside 0-2.
    benchmark::DoNotOptimize(fnmatchcase("gpu-node-017.rack3.example", "gpu-node-0[0-4]?.rack*"));
    benchmark::DoNotOptimize(fnmatchcase("gpu-node-017.rack3.example", "*.rack[!0-2].*"));
  }
}
BENCHMARK(BM_FnmatchHostName);

void BM_FnmatchManyStars(benchmark::State& state) {
  const std::string name(static_cast<size_t>(state.range(0)), 'a');
  // The name holds no b, so the match must fail, and a matcher that retried every split between
  // the eight stars would blow up with length. The complexity fit shows the growth.
  for (auto _ : state) benchmark::DoNotOptimize(fnmatchcase(name, "a*a*a*a*a*a*a*a*b"));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_FnmatchManyStars)->Range(1000, 100000)->Complexity();

void BM_ShellQuote(benchmark::State& state) {
  // Mixes plain words with ones holding spaces, a single quote, a dollar sign and backticks.
  const std::vector<std::string> argv = {"nvidia-smi", "--query-gpu=index,name", "it's a test", "--format=csv,noheader",
                                         "$HOME/`x`"};
  for (auto _ : state) benchmark::DoNotOptimize(pretty_command(argv));
}
BENCHMARK(BM_ShellQuote);

void BM_IsoFormatAndParse(benchmark::State& state) {
  const TimePoint t = now_us();
  for (auto _ : state) benchmark::DoNotOptimize(parse_iso(iso_utc(t)));
}
BENCHMARK(BM_IsoFormatAndParse);

void BM_RegexFindAll(benchmark::State& state) {
  const std::string text = sample_log(10000);
  // Compiled once, outside the loop. Each message line gives one match, with bus 0000:3b:00 and
  // code 79; the blank lines give none.
  const Regex re(R"(Xid \(PCI:(?P<bus>[0-9a-f:.]+)\): (?P<code>\d+))");
  for (auto _ : state) benchmark::DoNotOptimize(re.find_all(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RegexFindAll);

}  // namespace
}  // namespace common_text_bench
