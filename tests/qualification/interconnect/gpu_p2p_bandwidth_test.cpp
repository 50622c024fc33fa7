// The GPU peer-to-peer bandwidth check: verdict table on canned pair rows, skips and malformed
// rows, and a run through a fake python3.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qualification/interconnect/interconnect_fixture.hpp"

namespace corvane::qualification::interconnect::test::gpu_p2p_bandwidth_test {
namespace {

// Exercises the GPU pair bandwidth check at two levels. Most tests build pair rows, serialise them
// as the line the payload would print, parse that into an answer and give it to
// gpu_p2p_bandwidth_result, so no process is started. The last test calls check_gpu_p2p_bandwidth
// itself, with a canned python3 on the path, to cover what happens before and around the run.
// Passing null as the bandwidth leaves the gbps key out of a row, which is a different input from
// a reading of zero.
Json row_of(int src, int dst, const Json& gbps) {
  Json row = {{"src", src}, {"dst", dst}};
  if (!gbps.is_null()) row["gbps"] = gbps;
  return row;
}

std::string pass_line(const Json& pairs) { return common::dumps(Json{{"status", "pass"}, {"pairs", pairs}}); }

constexpr std::string_view kHealthy = "Pairwise GPU P2P bandwidth healthy";
// The limit is exclusive: the table below has a minimum of exactly 1.0 passing.
constexpr std::string_view kSlow = "One or more GPU P2P pairs below 1 GB/s";

// Asymmetry is the gap between the two directions of a pair as a percentage of the faster one: 20
// and 14 give 6 / 20 = 30%, which is flagged, while 20 and 15 give 25%, which is not, so the limit
// must be exceeded. When a pair is both slow and asymmetric, the asymmetry summary wins.
TEST(GpuP2pBandwidth, VerdictTable) {
  struct Row {
    std::string name;
    Json pairs;
    std::string_view status;
    std::string summary, value;
    double min, max, asym;
  };
  const std::vector<Row> rows = {
      {"asymmetry 20/14 is flagged", Json{row_of(0, 1, 20.0), row_of(1, 0, 14.0)}, "WARN",
       "P2P bandwidth asymmetric across pairs (30%)", "min=14.0GB/s max=20.0GB/s asym=30%", 14.0, 20.0, 30.0},
      {"asymmetry 20/15 is exactly 25, not flagged", Json{row_of(0, 1, 20.0), row_of(1, 0, 15.0)}, "PASS",
       std::string(kHealthy), "min=15.0GB/s max=20.0GB/s asym=25%", 15.0, 20.0, 25.0},
      {"minimum exactly 1.0 passes", Json{row_of(0, 1, 1.0), row_of(1, 0, 1.0)}, "PASS", std::string(kHealthy),
       "min=1.0GB/s max=1.0GB/s asym=0%", 1.0, 1.0, 0.0},
      {"a zero pair is slow; both directions zero add no asymmetry", Json{row_of(0, 1, 0.0), row_of(1, 0, 0.0)}, "WARN",
       std::string(kSlow), "min=0.0GB/s max=0.0GB/s asym=0%", 0.0, 0.0, 0.0},
      {"a row without gbps reads 0", Json{row_of(0, 1, nullptr), row_of(1, 0, 0.0)}, "WARN", std::string(kSlow),
       "min=0.0GB/s max=0.0GB/s asym=0%", 0.0, 0.0, 0.0},
      {"slow and asymmetric: the asymmetry summary", Json{row_of(0, 1, 0.5), row_of(1, 0, 2.0)}, "WARN",
       "P2P bandwidth asymmetric across pairs (75%)", "min=0.5GB/s max=2.0GB/s asym=75%", 0.5, 2.0, 75.0},
      {"one direction only contributes 0", Json{row_of(0, 1, 20.0), row_of(0, 2, 5.0)}, "PASS", std::string(kHealthy),
       "min=5.0GB/s max=20.0GB/s asym=0%", 5.0, 20.0, 0.0},
      {"a repeated row counts for min/max, the later for asymmetry",
       Json{row_of(0, 1, 2.0), row_of(1, 0, 20.0), row_of(0, 1, 20.0)}, "PASS", std::string(kHealthy),
       "min=2.0GB/s max=20.0GB/s asym=0%", 2.0, 20.0, 0.0},
      {"numeric text readings", Json{row_of(0, 1, "24.5"), row_of(1, 0, 24.0)}, "PASS", std::string(kHealthy),
       "min=24.0GB/s max=24.5GB/s asym=2%", 24.0, 24.5, 0.5 / 24.5 * 100.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CheckResult r = gpu_p2p_bandwidth_result(answer_of(pass_line(row.pairs)));
    expect_outcome(r, "gpu_p2p_bandwidth", "interconnect", row.status, row.summary, row.value);
    // The whole details object is compared, so an extra key fails too. The pairs are expected just
    // as they were sent: the text reading "24.5" stays text and an absent gbps stays absent. The
    // percentage is kept unrounded, about 2.04 for 24.5 against 24.0, although the value string
    // shows 2%.
    const Json want = {
        {"metrics", {{"p2p_min_gbps", row.min}, {"p2p_max_gbps", row.max}, {"p2p_asymmetry_pct", row.asym}}},
        {"pairs", row.pairs}};
    EXPECT_EQ(r.details, want);
  }
}

TEST(GpuP2pBandwidth, EightGpusKeepSixteenRowsInDetails) {
  Json rows = Json::array();
  for (int s = 0; s < 8; ++s) {
    for (int d = 0; d < 8; ++d) {
      if (s != d) rows.push_back(row_of(s, d, 40.0));
    }
  }
  // 8 sources times 7 destinations, since a GPU is not paired with itself.
  ASSERT_EQ(rows.size(), 56u);
  const CheckResult r = gpu_p2p_bandwidth_result(answer_of(pass_line(rows)));
  ASSERT_EQ(r.details["pairs"].size(), 16u);
  // The first 16 rows are kept in input order. Sources 0 and 1 take indexes 0 to 13 with 7 rows
  // each, so index 14 is 2 to 0 and index 15 is 2 to 1.
  EXPECT_EQ(r.details["pairs"][14], row_of(2, 0, 40.0));
  EXPECT_EQ(r.details["pairs"][15], row_of(2, 1, 40.0));
}

TEST(GpuP2pBandwidth, SkipsAndMalformedRows) {
  struct Row {
    std::string name, text, summary, value;
  };
  const std::string unavailable = "GPU P2P benchmark unavailable";
  // A crash shows the last line of its output as the value. A malformed row makes the whole result
  // unavailable, with the offending row or field quoted, while an empty, null or missing list
  // counts as having no results.
  const std::vector<Row> rows = {
      {"crash", "Traceback (most recent call last):\ntorch.OutOfMemoryError: CUDA out of memory", unavailable,
       "torch.OutOfMemoryError: CUDA out of memory"},
      {"payload skip", R"({"status": "skip", "summary": "torch.cuda unavailable or <2 GPUs"})",
       "GPU P2P benchmark skipped", "torch.cuda unavailable or <2 GPUs"},
      {"payload skip without summary", R"({"status": "skip"})", "GPU P2P benchmark skipped", "skip"},
      {"empty pairs", R"({"status": "pass", "pairs": []})", "No GPU P2P pair results", ""},
      {"null pairs", R"({"status": "pass", "pairs": null})", "No GPU P2P pair results", ""},
      {"missing pairs", R"({"status": "pass"})", "No GPU P2P pair results", ""},
      {"row without src", pass_line(Json{{{"dst", 1}, {"gbps", 3.0}}}), unavailable,
       R"(pair row without src: {"dst": 1, "gbps": 3.0})"},
      {"row not an object", pass_line(Json{Json::array({0, 1, 3.0})}), unavailable,
       "pair row is not an object: [0, 1, 3.0]"},
      {"gbps not a number", pass_line(Json{row_of(0, 1, Json::object())}), unavailable,
       "pair gbps is not a number: {}"},
      {"dst not an index", pass_line(Json{{{"src", 0}, {"dst", "one"}, {"gbps", 2.0}}}), unavailable,
       "pair dst is not a device index: \"one\""},
      {"pairs not a list", R"({"status": "pass", "pairs": "0->1"})", unavailable, "pairs is not a list"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CheckResult r = gpu_p2p_bandwidth_result(answer_of(row.text));
    expect_outcome(r, "gpu_p2p_bandwidth", "interconnect", "SKIP", row.summary, row.value);
    EXPECT_EQ(r.details, Json::object());
  }
  // With neither text nor a parsed answer there is no line to quote, so the value falls back to a
  // fixed word.
  EXPECT_EQ(gpu_p2p_bandwidth_result(JsonAnswer{}).value, "unavailable");
}

TEST(GpuP2pBandwidth, CountGatesTheRunAndTheProfileChangesNothing) {
  // Must stay in scope for the whole test, because it holds the environment that puts the fake
  // tools first on the path.
  LocalNode node;
  CannedTool python(node.tools, "python3", true);
  python.set(pass_line(Json{row_of(0, 1, 20.0), row_of(1, 0, 14.0)}));
  // A null count leaves the key out of the configuration, and it skips just as 0 and 1 do.
  for (const Json& count : {Json(nullptr), Json(0), Json(1)}) {
    expect_outcome(check_gpu_p2p_bandwidth(kLocal, kept_config(count)), "gpu_p2p_bandwidth", "interconnect", "SKIP",
                   "GPU P2P test requires at least 2 GPUs", "");
  }
  // Has to come before the runs below, which do start python3. It shows that the skips were
  // decided from the count alone.
  EXPECT_FALSE(python.called());
  // A missing cluster section is an error, unlike a missing count inside an existing section,
  // which only skips.
  EXPECT_THROW(check_gpu_p2p_bandwidth(kLocal, kNoCluster), environment::ConfigError);

  // Two is the lowest count that lets the benchmark run.
  const CheckResult plain = check_gpu_p2p_bandwidth(kLocal, kept_config(2));
  const CheckResult profiled =
      check_gpu_p2p_bandwidth(kLocal, kept_config(2), 180, make_test_profile({.name = "H100 SXM"}));
  EXPECT_EQ(plain.summary, "P2P bandwidth asymmetric across pairs (30%)");
  // Compares the complete serialised results, so a profile that altered any reported field would
  // be noticed.
  EXPECT_EQ(to_json(plain), to_json(profiled));
  // The payload reaches python3 on standard input, stripped of surrounding whitespace and ended by
  // one newline.
  EXPECT_EQ(python.input(), common::strip(gpu_p2p_bandwidth_payload()) + "\n");
}

}  // namespace
}  // namespace corvane::qualification::interconnect::test::gpu_p2p_bandwidth_test
