// Reading and writing a ~1 MB document of node telemetry records, with nlohmann's own
// parser and serializer on the same text as a yardstick.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/json.hpp"

namespace json_bench {
namespace {

using corvane::common::Json;

// The text is built by the lambda on the first call and kept in a function-local static, so the
// benchmarks that call this share one identical input. They call it before their timing loops,
// which keeps the build out of the figures.
const std::string& document() {
  static const std::string text = [] {
    Json nodes = Json::array();
    size_t size = 0;
    // The size is tested before each record is added, so the last one may carry the total past the
    // million.
    for (int n = 0; size < 1'000'000; ++n) {
      Json gpus = Json::array();
      for (int g = 0; g < 8; ++g) {
        // All values derive from n and g, so each run gets the same text. For n = 1, g = 2: uuid
        // number 1000010, temp_c 40.5 + 9 * 0.25 = 42.75, util 0.03, ecc_dbe 2, ok true.
        gpus.push_back(Json{{"index", g},
                            {"uuid", "GPU-" + std::to_string(1000000 + n * 8 + g) + "-a1b2-c3d4"},
                            {"temp_c", 40.5 + (n * 7 + g) % 45 * 0.25},
                            {"util", ((n + g) % 101) / 100.0},
                            {"ecc_dbe", (n * g) % 3},
                            {"ok", (n + g) % 17 != 0}});
      }
      // The note mixes multi-byte UTF-8 with a newline and quotes that JSON must escape; score is
      // null for n = 0, 3, 6 and so on.
      Json record{{"node", "gpu-node-" + std::to_string(n)},
                  {"note", "caf\xC3\xA9 \xE2\x82\xAC line\n\"quoted\""},
                  {"score", n % 3 == 0 ? Json(nullptr) : Json(n * 0.001)},
                  {"gpus", std::move(gpus)}};
      // Measured before the record is moved away below. The sum only decides when to stop.
      size += corvane::common::dumps(record).size() + 2;
      nodes.push_back(std::move(record));
    }
    return corvane::common::dumps(nodes);
  }();
  return text;
}

void BM_JsonParse(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) benchmark::DoNotOptimize(corvane::common::parse_json(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond);

void BM_JsonDump(benchmark::State& state) {
  // Parsed once outside the loop, so only serializing is timed.
  const Json value = corvane::common::parse_json(document());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = corvane::common::dumps(value);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JsonDump)->Unit(benchmark::kMillisecond);

void BM_JsonDumpIndentSorted(benchmark::State& state) {
  const Json value = corvane::common::parse_json(document());
  size_t bytes = 0;
  for (auto _ : state) {
    // Bytes are taken from this output, since indentation changes its length from the input's.
    std::string out = corvane::common::dumps(value, {.indent = 2, .sort_keys = true});
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_JsonDumpIndentSorted)->Unit(benchmark::kMillisecond);

void BM_JsonParseDumpRoundTrip(benchmark::State& state) {
  const std::string& text = document();
  // Throughput counts the text once per iteration, though each one both parses and writes it.
  for (auto _ : state) benchmark::DoNotOptimize(corvane::common::dumps(corvane::common::parse_json(text)));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_JsonParseDumpRoundTrip)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseReference(benchmark::State& state) {
  const std::string& text = document();
  // ordered_json keeps keys in insertion order, where plain nlohmann::json would sort them.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_NlohmannParseReference)->Unit(benchmark::kMillisecond);

void BM_NlohmannDumpReference(benchmark::State& state) {
  const auto value = nlohmann::ordered_json::parse(document());
  size_t bytes = 0;
  for (auto _ : state) {
    // Without arguments dump() writes the compact form, so its own length is counted.
    std::string out = value.dump();
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_NlohmannDumpReference)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace json_bench
