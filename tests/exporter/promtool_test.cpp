// A populated registry's exposition read by the real Prometheus format checker.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/text.hpp"
#include "exporter_fixture.hpp"
#include "support/process.hpp"

namespace corvane::exporter::promtool_test {
namespace {

constexpr const char* kPromtool = "/usr/bin/promtool";

// Fills a registry with every kind of history the exposition shows, awkward label values
// included.
void populate(RegistryFile& r) {
  Json metrics = {{"matmul_tflops_min", 120.5},
                  {"bandwidth_gb_s", 1e-7},
                  {"nccl_allreduce_gb_s", 1e20},
                  {"disk_read_mb_s", std::nan("")}};
  for (int i = 0; i < 4; ++i) {
    r.run("node-" + std::to_string(i), i == 3 ? "FAIL" : "PASS",
          Json::array(
              {Json{{"name", "matmul"}, {"stage", "compute"}, {"status", "PASS"}, {"details", {{"metrics", metrics}}}},
               Json{{"name", "odd \"name\"\\\nline"}, {"stage", "gpu"}, {"status", "WARN"}}}));
  }
  r.reg.ensure_node("node-\"q\"", {.gpu_type = "A100\\80GB", .provider = std::string("vast")});
  r.reg.record_event({.node_id = "node-1", .event_type = "xid", .severity = "CRITICAL", .summary = "xid 79"});
  r.reg.record_event({.node_id = "node-2", .event_type = "thermal", .severity = "WARN", .summary = "hot"});
  r.recovery("completed", 42.0);
  r.recovery("failed", std::nullopt);
}

TEST(Promtool, AcceptsAPopulatedExposition) {
  if (!std::filesystem::exists(kPromtool)) GTEST_SKIP() << kPromtool << " is not installed (Debian package prometheus)";
  RegistryFile r;
  populate(r);
  const std::string text = render_prometheus(r.reg, Json{{"cluster", {{"scheduler", "slurm"}, {"name", "a\"b"}}}});
  const auto result = testing_support::run_capture({kPromtool, "check", "metrics"}, {.input = text});
  if (result.exit_code == 3) {
    // Lint remarks only: allowed for the two downtime gauges, whose names end like a summary's.
    for (const auto& line : common::splitlines(result.err)) {
      EXPECT_TRUE(line.rfind("corvane_recovery_downtime_seconds_sum ", 0) == 0 ||
                  line.rfind("corvane_recovery_downtime_seconds_count ", 0) == 0)
          << line;
    }
  } else {
    EXPECT_EQ(result.exit_code, 0) << result.err << "\n" << text;
  }
}

}  // namespace
}  // namespace corvane::exporter::promtool_test
