#pragma once
// Where the benchmarks keep their generated data, and which program a whole-process benchmark
// runs.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/paths.hpp"

namespace corvane::bench {

// build/bench-data: the registries and inputs a benchmark writes once and keeps between runs.
inline std::filesystem::path bench_dir() {
  std::filesystem::path d = std::filesystem::path(testing_support::binary_dir()) / "bench-data";
  std::filesystem::create_directories(d);
  return d;
}

// The built program, or the one CORVANE_BENCH_PROGRAM names (a build of the code before a change,
// run alternately with this one to compare the two in the same conditions).
inline std::string program() {
  const char* other = std::getenv("CORVANE_BENCH_PROGRAM");
  return other != nullptr && *other != '\0' ? std::string(other) : testing_support::corvane_program();
}

// The median of a benchmark's repeated figures (of an even count, the mean of the middle two);
// 0 for none.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

}  // namespace corvane::bench
