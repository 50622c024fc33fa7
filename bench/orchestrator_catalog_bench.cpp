// The corvane cloud's catalog answers as the orchestrator's optimizer asks them, many times per
// launch: get_hourly_cost and get_default_instance_type through the pybind11 module on a
// 500-entry table, beside the baseline of a plain dictionary lookup of the same table in the
// same interpreter. One child interpreter measures all three with timeit; each benchmark
// reports its per-call time and the ratio to the dictionary lookup.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "environment/process.hpp"
#include "support/paths.hpp"

namespace orchestrator_catalog_bench {
namespace {

namespace fs = std::filesystem;

constexpr const char* kScript = R"PY(
import json, sys, timeit
import corvane_skypilot
from corvane_skypilot import catalog, pricewell
from dataclasses import replace
base = catalog.INSTANCE_TYPES[0]
catalog.INSTANCE_TYPES = [replace(base, instance_type="t%d" % i, list_per_hour=1.0 + (i * 7919 % 500) / 10.0)
                          for i in range(500)]
by_name = {e.instance_type: e for e in catalog.INSTANCE_TYPES}
n = 2000
out = {
    "dict_lookup": timeit.timeit(lambda: by_name["t250"].list_per_hour, number=n) / n,
    "get_hourly_cost": timeit.timeit(lambda: pricewell.get_hourly_cost("t250"), number=n) / n,
    "get_default_instance_type": timeit.timeit(lambda: pricewell.get_default_instance_type(), number=200) / 200,
}
print(json.dumps(out))
)PY";

struct Timings {
  nlohmann::json seconds;
  std::string error;
};

const Timings& timings() {
  static Timings t = [] {
    Timings out;
    char pattern[] = "/tmp/corvane-catalog-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
      out.error = "mkdtemp failed";
      return out;
    }
    fs::path root = pattern;
    // A private copy of the stand-in orchestrator: loading the package writes into it.
    fs::copy(fs::path(::corvane::testing_support::source_dir()) / "tests" / "orchestrator_plugin" / "standin" / "sky",
             root / "sky", fs::copy_options::recursive);
    std::string path = (fs::path(::corvane::testing_support::binary_dir()) / "python").string() + ":" + root.string();
    auto run = corvane::environment::run_command({"/usr/bin/env", "PYTHONPATH=" + path, "PYTHONDONTWRITEBYTECODE=1",
                                                  "HOME=" + root.string(), "/usr/bin/python3", "-c", kScript},
                                                 300);
    std::error_code ec;
    fs::remove_all(root, ec);
    if (run.returncode != 0) {
      out.error = "python3 failed: " + run.stderr_text;
      return out;
    }
    out.seconds = nlohmann::json::parse(run.stdout_text, nullptr, false);
    if (out.seconds.is_discarded()) out.error = "unreadable timings: " + run.stdout_text;
    return out;
  }();
  return t;
}

void report(benchmark::State& state, const char* name) {
  const Timings& t = timings();
  if (!t.error.empty()) {
    state.SkipWithError(t.error.c_str());
    return;
  }
  double seconds = t.seconds.at(name).get<double>();
  for (auto _ : state) state.SetIterationTime(seconds);
  state.counters["ratio_to_dict_lookup"] = seconds / t.seconds.at("dict_lookup").get<double>();
}

void BM_CatalogDictLookupBaseline(benchmark::State& state) { report(state, "dict_lookup"); }
void BM_CatalogGetHourlyCost500(benchmark::State& state) { report(state, "get_hourly_cost"); }
void BM_CatalogDefaultInstanceType500(benchmark::State& state) { report(state, "get_default_instance_type"); }

BENCHMARK(BM_CatalogDictLookupBaseline)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CatalogGetHourlyCost500)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CatalogDefaultInstanceType500)->UseManualTime()->Iterations(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace orchestrator_catalog_bench
