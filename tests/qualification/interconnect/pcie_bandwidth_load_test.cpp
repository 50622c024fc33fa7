// The PCIe loaded bandwidth check: ceiling maths on canned payload answers, skips, malformed
// rows and a run through a fake python3.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qualification/interconnect/interconnect_fixture.hpp"

namespace corvane::qualification::interconnect::test::pcie_bandwidth_load_test {
namespace {

// Generation 4 with 16 lanes has a ceiling of 1.969 x 16 = 31.504 GB/s, which puts the 80 % bound
// at 25.2032 and the 50 % bound at 15.752. The figures in the tables are chosen around these two
// bounds.
const profiles::GPUProfile kGen4x16 = make_test_profile({.name = "H100 PCIe", .pcie_gen = 4, .pcie_width = 16});

// Builds the payload's result rows from pairs of host-to-device and device-to-host figures, with
// the position as GPU index. A null leaves the key out altogether, which is how a test asks for a
// row with a missing reading. Figures stay Json so that text such as "27.5" can be passed through
// unchanged.
Json results_of(const std::vector<std::pair<Json, Json>>& figures) {
  Json rows = Json::array();
  for (std::size_t i = 0; i < figures.size(); ++i) {
    Json row = {{"gpu", i}};
    if (!figures[i].first.is_null()) row["h2d_gbps"] = figures[i].first;
    if (!figures[i].second.is_null()) row["d2h_gbps"] = figures[i].second;
    rows.push_back(row);
  }
  return rows;
}

// Wraps the rows in a passing payload answer. It adds no newline, so the run test can place the
// answer between other output.
std::string pass_line(const Json& results) { return common::dumps(Json{{"status", "pass"}, {"results", results}}); }

constexpr std::string_view kHealthy = "Measured PCIe H2D/D2H healthy";
constexpr std::string_view kWarn = "PCIe throughput below expected ceiling (<80% of 4.0 x16)";
constexpr std::string_view kFail = "PCIe link is severely underperforming (<50% of 4.0 x16 ceiling)";

TEST(PcieBandwidthLoad, CeilingMaths) {
  const double ceiling = 1.969 * 16;  // 31.504
  std::vector<std::pair<Json, Json>> eight_25(8, {Json(26.0), Json(26.1)});
  // One slow GPU among eight sets the result. 25.2 / 31.504 is 79.99 %, so the status is WARN even
  // though the value text rounds it to 80 %: the bound is compared with the unrounded ratio.
  eight_25[6] = {Json(25.2), Json(25.9)};
  struct Row {
    std::string name;
    Json results;
    std::string_view status, summary;
    std::string value;
    double h2d, d2h, ratio;
  };
  // The lower bound is strict: exactly half the ceiling is still WARN. A missing reading counts as
  // 0 and so fails, while numeric text is converted and judged like a number.
  const std::vector<Row> rows = {
      {"25.2 on eight GPUs is just under 80%", results_of(eight_25), "WARN", kWarn,
       "h2d=25.2GB/s d2h=25.9GB/s 80% of gen4 x16 ceiling", 25.2, 25.9, 79.99},
      {"exactly half is WARN, not FAIL", results_of({{Json(ceiling / 2), Json(30.0)}}), "WARN", kWarn,
       "h2d=15.8GB/s d2h=30.0GB/s 50% of gen4 x16 ceiling", ceiling / 2, 30.0, 50.0},
      {"12.0 fails", results_of({{Json(12.0), Json(28.0)}}), "FAIL", kFail,
       "h2d=12.0GB/s d2h=28.0GB/s 38% of gen4 x16 ceiling", 12.0, 28.0, 38.09},
      {"27.5 passes", results_of({{Json(27.5), Json(27.9)}}), "PASS", kHealthy,
       "h2d=27.5GB/s d2h=27.9GB/s 87% of gen4 x16 ceiling", 27.5, 27.9, 87.29},
      {"minima from different GPUs",
       results_of({{Json(24.1), Json(25.0)}, {Json(23.0), Json(25.3)}, {Json(24.5), Json(22.4)}}), "WARN", kWarn,
       "h2d=23.0GB/s d2h=22.4GB/s 71% of gen4 x16 ceiling", 23.0, 22.4, 71.1},
      {"a row without h2d reads 0", results_of({{nullptr, Json(25.0)}}), "FAIL", kFail,
       "h2d=0.0GB/s d2h=25.0GB/s 0% of gen4 x16 ceiling", 0.0, 25.0, 0.0},
      {"numeric text readings", results_of({{Json("27.5"), Json("28")}}), "PASS", kHealthy,
       "h2d=27.5GB/s d2h=28.0GB/s 87% of gen4 x16 ceiling", 27.5, 28.0, 87.29},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CheckResult r = pcie_bandwidth_load_result(answer_of(pass_line(row.results)), kGen4x16);
    expect_outcome(r, "pcie_bandwidth_load", "system", row.status, row.summary, row.value);
    // The metrics hold converted numbers, with the ratio in percent to two decimals. per_gpu
    // returns the rows as the payload gave them, so text figures stay text and a missing key stays
    // missing.
    const Json want = {
        {"metrics", {{"pcie_h2d_gbps", row.h2d}, {"pcie_d2h_gbps", row.d2h}, {"pcie_ratio_of_ceiling", row.ratio}}},
        {"per_gpu", row.results}};
    EXPECT_EQ(r.details, want);
  }
}

TEST(PcieBandwidthLoad, ExactlyEightyPercentPasses) {
  // Generation 2 with 4 lanes: a ceiling of 2.0, so 1.6 is exactly 80 %.
  const auto gen2x4 = make_test_profile({.name = "small", .pcie_gen = 2, .pcie_width = 4});
  // 1.6 / 2.0 only halves the double, which gives exactly the double of 0.8. The case therefore
  // tests the bound itself and not a rounding accident: a ratio equal to 80 % must pass.
  const CheckResult r = pcie_bandwidth_load_result(answer_of(pass_line(results_of({{Json(1.6), Json(1.7)}}))), gen2x4);
  expect_outcome(r, "pcie_bandwidth_load", "system", "PASS", kHealthy,
                 "h2d=1.6GB/s d2h=1.7GB/s 80% of gen2 x4 ceiling");
  EXPECT_EQ(r.details["metrics"]["pcie_ratio_of_ceiling"], 80.0);
}

TEST(PcieBandwidthLoad, NoCeilingReportsTheMeasurementAndPasses) {
  // An unknown generation or a width of zero gives no ceiling. Even 1.0 GB/s then passes, since
  // there is nothing to compare it with, and both the percentage in the value and the ratio metric
  // are left out instead of being shown as 0.
  for (const auto& [gen, width] : std::vector<std::pair<int, int>>{{0, 16}, {7, 16}, {4, 0}}) {
    const auto profile = make_test_profile({.name = "odd", .pcie_gen = gen, .pcie_width = width});
    const CheckResult r =
        pcie_bandwidth_load_result(answer_of(pass_line(results_of({{Json(1.0), Json(2.0)}}))), profile);
    expect_outcome(r, "pcie_bandwidth_load", "system", "PASS", kHealthy, "h2d=1.0GB/s d2h=2.0GB/s");
    EXPECT_EQ(r.details["metrics"], (Json{{"pcie_h2d_gbps", 1.0}, {"pcie_d2h_gbps", 2.0}}));
  }
}

// An answer that cannot be judged ends as SKIP, never FAIL, so a broken benchmark is not reported
// as a slow link. A crash shows its last output line, and a payload skip shows its summary or,
// without one, its status word.
TEST(PcieBandwidthLoad, SkipsAndMalformedRows) {
  struct Row {
    std::string name, text, summary, value;
  };
  const std::string unavailable = "PCIe bandwidth benchmark unavailable";
  // A figure that is present but not numeric makes the whole answer unavailable, unlike a missing
  // figure, which reads as 0. The offending value is quoted as JSON in the message.
  const std::vector<Row> rows = {
      {"crash", "Traceback (most recent call last):\nRuntimeError: CUDA error: out of memory", unavailable,
       "RuntimeError: CUDA error: out of memory"},
      {"payload skip", R"({"status": "skip", "summary": "torch.cuda unavailable"})", "PCIe bandwidth benchmark skipped",
       "torch.cuda unavailable"},
      {"payload skip without summary", R"({"status": "skip"})", "PCIe bandwidth benchmark skipped", "skip"},
      {"empty results", R"({"status": "pass", "results": []})", "No GPU results for PCIe bandwidth benchmark", ""},
      {"missing results", R"({"status": "pass"})", "No GPU results for PCIe bandwidth benchmark", ""},
      {"row not an object", pass_line(Json{3}), unavailable, "result row is not an object: 3"},
      {"figure not a number", pass_line(Json{{{"gpu", 0}, {"h2d_gbps", "n/a"}, {"d2h_gbps", 2.0}}}), unavailable,
       "result h2d_gbps is not a number: \"n/a\""},
      {"results not a list", R"({"status": "pass", "results": {"gpu": 0}})", unavailable, "results is not a list"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CheckResult r = pcie_bandwidth_load_result(answer_of(row.text), kGen4x16);
    expect_outcome(r, "pcie_bandwidth_load", "system", "SKIP", row.summary, row.value);
    EXPECT_EQ(r.details, Json::object());
  }
  // A default answer has neither a payload nor output to quote, so the value falls back to a fixed
  // word.
  EXPECT_EQ(pcie_bandwidth_load_result(JsonAnswer{}, kGen4x16).value, "unavailable");
}

TEST(PcieBandwidthLoad, CountGatesTheRun) {
  LocalNode node;
  CannedTool python(node.tools, "python3", true);
  // The answer is preceded by an ordinary output line, so the check has to find the JSON within
  // the tool's output instead of parsing all of it.
  python.set("warming up\n" + pass_line(results_of({{Json(12.0), Json(28.0)}})) + "\n");
  // A null, zero or negative GPU count stops the check before python3 is started.
  for (const Json& count : {Json(nullptr), Json(0), Json(-1)}) {
    expect_outcome(check_pcie_bandwidth_load(kLocal, kept_config(count), 180, kGen4x16), "pcie_bandwidth_load",
                   "system", "SKIP", "No GPUs detected for PCIe bandwidth test", "");
  }
  // This has to come before the run with a count of 1 below, which does start the fake python3.
  EXPECT_FALSE(python.called());
  // A configuration without the cluster section is an error for the caller to see, not a SKIP like
  // a count of zero.
  EXPECT_THROW(check_pcie_bandwidth_load(kLocal, kNoCluster), environment::ConfigError);
  EXPECT_EQ(check_pcie_bandwidth_load(kLocal, kept_config(1), 180, kGen4x16).summary, kFail);
  // The script reaches python3 on standard input, stripped and closed by a single newline.
  EXPECT_EQ(python.input(), common::strip(pcie_bandwidth_load_payload()) + "\n");
}

}  // namespace
}  // namespace corvane::qualification::interconnect::test::pcie_bandwidth_load_test
