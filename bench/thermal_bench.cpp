// The exponential cooldown fit on a long series: 10,000 samples (an 83-minute cooldown read every
// 0.5 s). Baseline: one straight-line least-squares pass over the logarithms of the same series,
// the work of a single candidate ambient; the fit walks up to 50 candidates, so it should cost
// about 50 to 60 baselines (each candidate takes the logarithms and three passes).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "qualification/thermal/thermal_checks.hpp"

namespace thermal_bench {
namespace {

namespace thermal = corvane::qualification::thermal;

constexpr int kSamples = 10000;

struct Series {
  std::vector<double> times;
  std::vector<double> temps;
};

const Series& series() {
  static const Series s = [] {
    Series out;
    for (int i = 0; i < kSamples; ++i) {
      const double t = 0.5 * i;
      out.times.push_back(1765000000.0 + t);
      // Slow cooling with a little sensor wobble.
      out.temps.push_back(25.0 + 50.0 * std::exp(-t / 1500.0) + ((i % 7) - 3) * 0.01);
    }
    return out;
  }();
  return s;
}

void BM_CooldownFitBaselineOneLine(benchmark::State& state) {
  const Series& s = series();
  const double ambient = s.temps.back() - 1.0;
  for (auto _ : state) {
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int i = 0; i < kSamples; ++i) {
      const double x = s.times[i] - s.times[0];
      const double y = std::log((s.temps[i] - ambient) / (s.temps[0] - ambient));
      sx += x;
      sy += y;
      sxx += x * x;
      sxy += x * y;
    }
    benchmark::DoNotOptimize(sxy - sx * sy / kSamples);
    benchmark::DoNotOptimize(sxx);
  }
}
BENCHMARK(BM_CooldownFitBaselineOneLine);

void BM_CooldownFit10kSamples(benchmark::State& state) {
  const Series& s = series();
  for (auto _ : state) benchmark::DoNotOptimize(thermal::fit_exponential_decay(s.times, s.temps));
}
BENCHMARK(BM_CooldownFit10kSamples);

}  // namespace
}  // namespace thermal_bench
