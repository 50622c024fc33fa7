// `corvane agent` on AMD nodes, run as a child process against a loopback collector: fake
// amd-smi and rocm-smi on its own PATH answer amd-smi metric as current releases print it
// (readings {"value": v, "unit": u} or "N/A", amd-smi 25's {"gpu_data": [...]}), and the
// samples it sends carry the readings in the units the collector expects.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "child.hpp"

#include "common/json.hpp"
#include "environment/amd_smi_samples.hpp"
#include "environment/process.hpp"
#include "support/fake_tools.hpp"
#include "support/http_server.hpp"
#include "support/paths.hpp"
#include "support/tempdir.hpp"

namespace amd_telemetry_test {
namespace {

using corvane::common::Json;
using corvane::hosted::test::Child;
using corvane::testing_support::AnsweringFake;
using corvane::testing_support::AnsweringFakeOptions;
using corvane::testing_support::FakeTools;
using corvane::testing_support::HttpServer;
namespace amd = corvane::amd_smi_samples;

// What the agent sent first: its samples, by GPU.
Json first_samples(const std::string& metric, int metric_rc, const std::string& rocm_smi) {
  FakeTools tools;
  AnsweringFake amd_smi(tools, "amd-smi", {.keys = {{"metric --json", "metric"}}});
  amd_smi.set("metric", metric, metric_rc == 0 ? "" : amd::kDriverNotLoaded, metric_rc);
  std::optional<AnsweringFake> rocm;
  if (!rocm_smi.empty()) {
    rocm.emplace(tools, "rocm-smi", AnsweringFakeOptions{.keys = {{"--showallinfo --json", "all"}}});
    rocm->set("all", rocm_smi);
  }
  corvane::testing_support::write_file(tools.root() / "node-token", "nt-secret\n");
  HttpServer collector;
  collector.on_json("POST", "/api/nodes/gpu-node-9/telemetry", "{}");
  Child agent({corvane::testing_support::corvane_program(), "agent", "--collector", collector.url(), "--node-id",
               "gpu-node-9", "--token-file", (tools.root() / "node-token").string()},
              {{"HOME", tools.home().string()},
               {"PATH", tools.bin().string() + ":/usr/bin:/bin"},
               {"CORVANE_TOKEN", std::nullopt},
               {"CORVANE_API_URL", std::nullopt},
               {"CORVANE_HOSTED_ENABLED", std::nullopt}});
  const bool sent = collector.wait_for_requests(1, std::chrono::seconds(20));
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.wait(std::chrono::seconds(10)), 0) << agent.err();
  EXPECT_TRUE(sent) << agent.err();
  if (!sent) return Json::array();
  const Json body = Json::parse(collector.requests().at(0).body);
  Json samples = Json::array();
  for (const Json& record : body.at("samples")) {
    samples.push_back(record.at("sample"));
  }
  return samples;
}

class AmdTelemetry : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* tool : {"nvidia-smi", "amd-smi", "rocm-smi"}) {
      if (corvane::environment::command_exists(tool)) GTEST_SKIP() << tool << " is installed on this host";
    }
  }
};

TEST_F(AmdTelemetry, DataCentreNodeOfAmdSmi25) {
  std::vector<double> hotspot(8, 36.0);
  hotspot[5] = 96.0;
  const Json samples = first_samples(amd::mi300x_metric(amd::Layout::gpu_data, hotspot), 0, "");
  ASSERT_EQ(samples.size(), 8u) << samples.dump();
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(samples[i]["temperature_c"], hotspot[i]) << i;
  EXPECT_EQ(samples[0]["vendor"], "amd");
  EXPECT_EQ(samples[0]["power_draw_w"], 141.0);
  EXPECT_EQ(samples[0]["sm_clock_mhz"], 132.0);
  EXPECT_EQ(samples[0]["memory_used_mb"], 283.0);
  EXPECT_EQ(samples[0]["memory_total_mb"], 196592.0);
  EXPECT_EQ(samples[2]["util_gpu"], 98.0);
  EXPECT_EQ(samples[2]["memory_used_mb"], 143360.0);
  EXPECT_EQ(samples[5]["ecc_corrected"], 4);
}

TEST_F(AmdTelemetry, WorkstationBoardOfRocm61) {
  const Json samples = first_samples(amd::radeon_metric(amd::Layout::bare_list, 36), 0, "");
  ASSERT_EQ(samples.size(), 1u) << samples.dump();
  EXPECT_EQ(samples[0]["temperature_c"], 36.0);
  EXPECT_EQ(samples[0]["power_draw_w"], 23.0);
  EXPECT_EQ(samples[0]["memory_used_mb"], 431.0);
  // No ECC on this board: "N/A" is no count, not a failure of the whole reading.
  EXPECT_FALSE(samples[0].contains("ecc_corrected")) << samples.dump();
}

// amd-smi answering in a form it cannot read, or failing: rocm-smi's readings instead.
TEST_F(AmdTelemetry, RocmSmiWhenAmdSmiCannotBeRead) {
  const std::string rocm = corvane::gpu_samples::mi300x_rocm_json(2);
  for (const auto& [metric, rc] : std::vector<std::pair<std::string, int>>{
           {amd::keyed_by_number(amd::mi300x_metric(amd::Layout::gpu_data, {36, 36})), 0},
           {R"j({"gpu_data": [{"gpu": 0, "mem_usage": {"used_vram": [283, "MB"]}}]})j", 0},
           {"", 1}}) {
    SCOPED_TRACE(metric);
    const Json samples = first_samples(metric, rc, rocm);
    ASSERT_EQ(samples.size(), 2u) << samples.dump();
    EXPECT_EQ(samples[0]["temperature_c"], 42.0);
    EXPECT_EQ(samples[0]["name"], "AMD Instinct MI300X OAM");
  }
}

}  // namespace
}  // namespace amd_telemetry_test
