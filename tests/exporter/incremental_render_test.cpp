// The scrapes of a registry render only the nodes whose rows changed since the last rendering;
// their text must be a full rendering's at every step, whatever is written in between.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "exporter_fixture.hpp"

namespace corvane::exporter {
namespace {

// What a scrape or a render gives: the text, or the error's kind and message.
template <typename F>
std::string outcome(F&& render) {
  try {
    return render();
  } catch (const RenderError& e) {
    return std::string("RenderError: ") + e.what();
  } catch (const registry::RegistryError& e) {
    return std::string("RegistryError: ") + e.what();
  }
}

Json random_checks(std::mt19937& rng) {
  static const char* const kStatuses[] = {"PASS", "WARN", "FAIL", "SKIP", "pass", "odd"};
  static const char* const kMetrics[] = {"bandwidth_gb_s", "matmul_tflops_min", "disk_read_mb_s", "temperature_c"};
  Json checks = Json::array();
  const int count = static_cast<int>(rng() % 4);
  for (int c = 0; c < count; ++c) {
    Json metrics = Json::object();
    for (const char* metric : kMetrics) {
      if (rng() % 2 == 0) metrics[metric] = static_cast<double>(rng() % 1000) / 8.0;
    }
    checks.push_back({{"name", "check_" + std::to_string(rng() % 5)},
                      {"stage", rng() % 3 == 0 ? "gpu" : "host"},
                      {"status", kStatuses[rng() % 6]},
                      {"details", {{"metrics", metrics}}}});
  }
  return checks;
}

TEST(IncrementalRender, RandomWritesGiveAFullRenderingsTextAtEveryStep) {
  const Json configs[] = {Json{{"cluster", {{"scheduler", "slurm"}, {"name", "train-a"}}}}, Json(),
                          Json{{"cluster", {{"name", "train \"b\""}}}}};
  for (const unsigned seed : {1U, 2U, 3U, 4U}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    RegistryFile r;
    const RegistrySource source(r.reg);
    const auto node = [&] { return "gpu-" + std::to_string(rng() % 40); };
    // Each write, as the registry's own writers and an operator's hand make them.
    const std::vector<std::function<void()>> writes = {
        [&] {
          static const char* const kRun[] = {"PASS", "WARN", "FAIL", "SKIP"};
          r.run(node(), kRun[rng() % 4], random_checks(rng), rng() % 2 == 0 ? "quick" : "full");
        },
        [&] {
          static const char* const kSeverity[] = {"INFO", "WARN", "CRITICAL"};
          r.reg.record_event({.node_id = node(),
                              .event_type = rng() % 2 == 0 ? "xid" : "thermal",
                              .severity = kSeverity[rng() % 3],
                              .summary = "s"});
        },
        [&] {
          static const char* const kStatus[] = {"ok", "suspect", "quarantine", "rma-pending"};
          const std::string id = node();
          r.reg.ensure_node(id);
          r.reg.set_node_status(id, kStatus[rng() % 4], static_cast<double>(rng() % 100) / 100.0, "operator");
        },
        [&] {
          r.reg.ensure_node(node(), {.gpu_type = rng() % 2 == 0 ? "H100" : "A100",
                                     .provider = std::string(rng() % 2 == 0 ? "vast" : "lambda")});
        },
        [&] { r.recovery(rng() % 2 == 0 ? "completed" : "failed", static_cast<double>(rng() % 50) / 4.0); },
        [&] {
          const std::string id = node();
          r.reg.start_job("job-" + id, "train", Json::object());
          r.reg.finish_job("job-" + id, "completed", {id});
        },
        // By hand: a node removed, a stored text changed without changing its length, a value of
        // the wrong kind (which fails every render until it is mended).
        [&] { r.sql("DELETE FROM nodes WHERE node_id = '" + node() + "'"); },
        [&] {
          r.sql("UPDATE nodes SET latest_metrics_json = replace(latest_metrics_json, 'PASS', 'FAIL') WHERE node_id = '" +
                node() + "'");
        },
        [&] {
          const std::string id = node();
          r.sql("UPDATE nodes SET latest_metrics_json = '{\"checks\": [7]}' WHERE node_id = '" + id + "'");
          r.sql("UPDATE nodes SET latest_metrics_json = '{}' WHERE node_id = '" + id + "' AND " +
                std::to_string(rng() % 2));
        },
        [&] { r.sql("UPDATE nodes SET trust_score = -0.0 WHERE node_id = '" + node() + "'"); },
    };
    for (int step = 0; step < 160; ++step) {
      const size_t pick = rng() % writes.size();
      writes[pick]();
      const Json& config = configs[step / 60];
      const std::string scraped = outcome([&] { return render_scrape(source, config); });
      ASSERT_EQ(scraped, outcome([&] { return render_prometheus(source, config); }))
          << "step " << step << ", write " << pick;
      // A second scrape without a write in between gives the same text.
      if (step % 7 == 0) {
        ASSERT_EQ(outcome([&] { return render_scrape(source, config); }), scraped);
      }
    }
  }
}

}  // namespace
}  // namespace corvane::exporter
