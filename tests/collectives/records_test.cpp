/*
 * Checks how a benchmark report turns into JSON, how its headline figure is picked from the rows,
 * and how a program path becomes a collective label. Reports are built in memory with designated
 * initialisers, so the fields left out show the type's defaults. The JSON tests compare serialized
 * text or the key sequence, which makes key order part of what they fix.
 */
#include "collectives/records.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "common/json.hpp"

namespace corvane::collectives::records_test {
namespace {

using common::Json;

// Collects the keys in iteration order, so comparing the vector catches a moved key as well as a
// missing one.
std::vector<std::string> keys(const Json& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map.items()) out.push_back(k);
  return out;
}

TEST(NcclReport, MapFormOfADefaultReport) {
  const NcclReport report;
  EXPECT_EQ(common::dumps(report.to_json()),
            R"({"schema_version": 1, "gpu_type": "", "scope": "intra", "num_nodes": 1, "gpus_per_node": 0, )"
            R"("interconnect": "", "results": [], "status": "unknown"})");
  // With no rows the headline is nullopt rather than 0.0, which keeps "not measured" apart from
  // "very slow".
  EXPECT_EQ(report.headline_all_reduce_busbw(), std::nullopt);
}

TEST(NcclReport, MapFormPutsThresholdAndErrorAfterStatus) {
  // Row values are positional: collective, size, busbw, algbw, latency, wrong count. Swapping the
  // two bandwidths would still compile; the row text checked below would catch it.
  NcclReport report{.gpu_type = "H100_SXM", .results = {{"all_reduce", 8192, 0.1, -2.5, 36.51, 0}}};
  report.threshold = Threshold{320.0, 250.0};
  report.status = "warn";
  report.error = "all_gather_perf exited 1: boom";
  const Json map = report.to_json();
  EXPECT_EQ(keys(map), (std::vector<std::string>{"schema_version", "gpu_type", "scope", "num_nodes", "gpus_per_node",
                                                 "interconnect", "results", "status", "threshold", "error"}));
  EXPECT_EQ(common::dumps(map["threshold"]), R"({"pass_min_gbps": 320.0, "warn_min_gbps": 250.0})");
  // Rows keep their key order and every figure unchanged (0.1 stays 0.1, negatives stay negative).
  EXPECT_EQ(common::dumps(map["results"][0]),
            R"({"collective": "all_reduce", "size_bytes": 8192, "busbw_gbps": 0.1, "algbw_gbps": -2.5, )"
            R"("latency_us": 36.51, "wrong": 0})");
  EXPECT_EQ(map["error"], "all_gather_perf exited 1: boom");

  // An empty error text is no error, like none.
  report.error = "";
  EXPECT_FALSE(report.to_json().contains("error"));
  report.error.reset();
  EXPECT_FALSE(report.to_json().contains("error"));
}

TEST(NcclReport, HeadlineIsTheLargestAllReduceBusBandwidth) {
  NcclReport report{.results = {{"all_reduce", 8192, 1.5, 1.0, 10.0, 0},
                                {"all_reduce", 33554432, 310.2, 170.0, 200.0, 0},
                                {"all_gather", 33554432, 400.0, 300.0, 100.0, 0}}};
  // The all_gather row is faster at 400.0, so a maximum taken over all rows would not give 310.2.
  EXPECT_EQ(report.headline_all_reduce_busbw(), 310.2);

  // A row with wrong results still counts.
  report.results.push_back({"all_reduce", 134217728, 330.0, 180.0, 700.0, 3});
  EXPECT_EQ(report.headline_all_reduce_busbw(), 330.0);

  // Only the exact label counts: other collectives and program names do not.
  const NcclReport others{.results = {{"all_gather", 8, 9.0, 9.0, 1.0, 0}, {"all_reduce_perf", 8, 9.0, 9.0, 1.0, 0}}};
  EXPECT_EQ(others.headline_all_reduce_busbw(), std::nullopt);
}

TEST(CollectiveName, ForBinary) {
  // The label is what follows the last slash, with "_perf" removed wherever it occurs:
  // a_perf_b_perf becomes a_b, not a_perf_b. A path ending in a slash leaves nothing, and the
  // match is case-sensitive.
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/nccl-tests/build/all_reduce_perf", "all_reduce"},
      {"broadcast_perf", "broadcast"},
      {"reduce_scatter_perf", "reduce_scatter"},
      {"sendrecv_perf", "sendrecv"},
      {"hypercube", "hypercube"},
      {"a_perf_b_perf", "a_b"},
      {"/opt/nccl-tests/build/", ""},
      {"", ""},
      {"All_Reduce_Perf", "All_Reduce_Perf"},
  };
  for (const auto& [binary, label] : cases) EXPECT_EQ(collective_name_for_binary(binary), label) << binary;
}

}  // namespace
}  // namespace corvane::collectives::records_test
