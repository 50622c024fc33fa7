// Loading a project configuration with one large map, at three sizes: the time should grow with
// the number of keys, not with its square.
//
// BM_ConfigLoad/N: the file's text (a "topology" section whose map of racks has N keys, beside a
// few ordinary sections) read by load_config_text, then its keys checked against the known ones
// (unknown_configuration_keys), as the program does for every command. The median of 3 loads.
// Counters: ms, and per_10x, the time at N against the time at N/10 measured in the same run
// (goal ~10 for a linear load; a quadratic one shows ~100).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/config_loader.hpp"
#include "cli/known_keys.hpp"

namespace config_load_bench {
namespace {

std::string config_text(std::size_t keys) {
  std::string text =
      "cluster:\n"
      "  name: bench\n"
      "  expected_gpu_count: 8\n"
      "topology:\n"
      "  racks:\n";
  text.reserve(text.size() + keys * 32);
  for (std::size_t i = 0; i < keys; ++i)
    text += "    node-" + std::to_string(i) + ": rack-" + std::to_string(i % 97) + "\n";
  return text;
}

double load_ms(const std::string& text) {
  const auto started = std::chrono::steady_clock::now();
  const corvane::common::Json config = corvane::cli::load_config_text(text);
  benchmark::DoNotOptimize(corvane::cli::unknown_configuration_keys(config));
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

double median_load_ms(std::size_t keys) {
  const std::string text = config_text(keys);
  std::vector<double> times;
  for (int i = 0; i < 3; ++i) times.push_back(load_ms(text));
  std::sort(times.begin(), times.end());
  return times[1];
}

void BM_ConfigLoad(benchmark::State& state) {
  const auto keys = static_cast<std::size_t>(state.range(0));
  double ms = 0;
  for (auto _ : state) {
    ms = median_load_ms(keys);
    state.SetIterationTime(ms / 1000.0);
  }
  const double tenth = median_load_ms(keys / 10);
  state.counters["ms"] = ms;
  state.counters["per_10x"] = ms / tenth;
}
BENCHMARK(BM_ConfigLoad)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Arg(200'000)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace config_load_bench
