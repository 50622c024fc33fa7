// The PCIe link state check: judgement table on query outputs and runs through a fake nvidia-smi.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qualification/interconnect/interconnect_fixture.hpp"

namespace corvane::qualification::interconnect::test::pcie_link_test {
namespace {

// The expectation most rows are compared with. The current generation and width are measured
// against this profile, not against the maximum that the GPU itself reports.
const profiles::GPUProfile kGen4x16 = make_test_profile({.name = "H100 PCIe", .pcie_gen = 4, .pcie_width = 16});

// Ends every row with a newline, the last one too, as a command's raw output does.
std::string rows_of(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line + "\n";
  return out;
}

std::vector<std::string> eight(const std::string& line) { return std::vector<std::string>(8, line); }

constexpr std::string_view kMatch = "PCIe links match the H100 PCIe expectation";
constexpr std::string_view kDegraded = "One or more GPUs are below expected PCIe link capability";
// On a host configured with at most one GPU, a link below expectation may just be idling, so this
// summary goes with PASS and points to the bandwidth measurement.
constexpr std::string_view kSingle =
    "Single-GPU host is currently downtrained at idle; verify with measured H2D/D2H throughput";

// A row holds current generation, maximum generation, current width and maximum width. The metric
// is the lowest ratio of current to expected in percent, capped at 100: x8 against 16 lanes gives
// 50.0, and generation 5 against 4 gives 100.0.
TEST(PcieLink, JudgementTable) {
  std::vector<std::string> one_gen1 = eight("4, 4, 16, 16");
  // The slow link is the sixth GPU, but the value lists only the first two rows. Its text
  // therefore looks healthy while the metric falls to 1/4 = 25.0.
  one_gen1[5] = "1, 4, 16, 16";
  std::vector<std::string> na_row = eight("4, 4, 16, 16");
  // The unreadable generation must not count as 0, which would pull the metric down to 0. The 50.0
  // expected for this input comes from the x8 link in the fourth row.
  na_row[0] = "[N/A], 4, 16, 16";
  na_row[3] = "4, 4, 8, 16";
  struct Row {
    std::string name, out;
    std::int64_t expected_count;
    profiles::GPUProfile profile;
    std::string_view status, summary;
    std::string value;
    double metric;
  };
  // The configured count decides between WARN and PASS, not the number of rows: the same eight
  // rows pass with a count of 1 or 0. Lines with fewer than four fields are dropped, a fifth field
  // is ignored, and when nothing can be compared the metric stays at 100.
  const std::vector<Row> rows = {
      {"eight healthy links", rows_of(eight("4, 4, 16, 16")), 8, kGen4x16, "PASS", kMatch,
       "gen4/4 x16/16; gen4/4 x16/16", 100.0},
      {"one GPU at gen1 among eight", rows_of(one_gen1), 8, kGen4x16, "WARN", kDegraded, "gen4/4 x16/16; gen4/4 x16/16",
       25.0},
      {"the same on a single-GPU host", rows_of(one_gen1), 1, kGen4x16, "PASS", kSingle, "gen4/4 x16/16; gen4/4 x16/16",
       25.0},
      {"the same with no count configured", rows_of(one_gen1), 0, kGen4x16, "PASS", kSingle,
       "gen4/4 x16/16; gen4/4 x16/16", 25.0},
      {"x8 at full generation", rows_of({"4, 4, 8, 16"}), 8, kGen4x16, "WARN", kDegraded, "gen4/4 x8/16", 50.0},
      {"gen5 on a gen4 expectation", rows_of({"5, 5, 16, 16", "5, 5, 16, 16"}), 8, kGen4x16, "PASS", kMatch,
       "gen5/5 x16/16; gen5/5 x16/16", 100.0},
      {"profile without an expectation", rows_of({"1, 4, 1, 16"}), 8, make_test_profile({.name = "generic"}), "PASS",
       "PCIe links match the generic expectation", "gen1/4 x1/16", 100.0},
      {"[N/A] field shown and not compared", rows_of(na_row), 8, kGen4x16, "WARN", kDegraded,
       "gen[N/A]/4 x16/16; gen4/4 x16/16", 50.0},
      {"five fields, blank and short lines", "4, 4, 16, 16, 3\n\n4, 4\n3, 4, 16, 16\n", 8, kGen4x16, "WARN", kDegraded,
       "gen4/4 x16/16; gen3/4 x16/16", 75.0},
      {"nothing comparable", rows_of({"[N/A], [N/A], [N/A], [N/A]"}), 8, kGen4x16, "PASS", kMatch,
       "gen[N/A]/[N/A] x[N/A]/[N/A]", 100.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The output is stripped before the judgement, so the blank line inside the five-field row is
    // the one the parser itself has to skip.
    const CommandResult run{.returncode = 0, .stdout_text = common::strip(row.out), .stderr_text = ""};
    const CheckResult r = pcie_link_result(run, row.profile, row.expected_count);
    expect_outcome(r, "pcie_link", "system", row.status, row.summary, row.value);
    EXPECT_EQ(r.details, (Json{{"metrics", {{"pcie_bandwidth_ratio", row.metric}}}}));
  }
  // 3/4 of the generation: the metric keeps three decimals.
  const CommandResult odd{.returncode = 0, .stdout_text = "2, 4, 16, 16\n3, 3, 11, 16", .stderr_text = ""};
  // The first GPU gives 2/3 = 66.667 % of generation 3 and the second 11/16 = 68.75 % of the
  // width, so the lower figure is reported. The reported maximum of 4 plays no part.
  EXPECT_EQ(pcie_link_result(odd, make_test_profile({.name = "x", .pcie_gen = 3, .pcie_width = 16}), 8)
                .details["metrics"]["pcie_bandwidth_ratio"],
            66.667);
}

TEST(PcieLink, TelemetryUnavailable) {
  // A non-zero exit code overrules a well-formed row, and a successful run without a single
  // four-field row is no better than empty output. Neither may turn into a PASS with a metric of
  // 100.
  for (const auto& [out, rc] : std::vector<std::pair<std::string, int>>{
           {"", 0}, {"4, 4, 16, 16", 1}, {"4, 4\nnot, csv", 0}, {"No devices were found", 6}}) {
    SCOPED_TRACE(out);
    const CommandResult run{.returncode = rc, .stdout_text = out, .stderr_text = ""};
    const CheckResult r = pcie_link_result(run, kGen4x16, 8);
    expect_outcome(r, "pcie_link", "system", "SKIP", "PCIe link telemetry unavailable", "");
    EXPECT_EQ(r.details, Json::object());
  }
}

TEST(PcieLink, RunsTheQueryAndReadsTheCountAfterIt) {
  LocalNode node;
  SmiFake smi(node.tools);
  std::vector<std::string> one_gen1 = eight("4, 4, 16, 16");
  one_gen1[2] = "1, 4, 16, 16";
  smi.set("pcie", rows_of(one_gen1));
  EXPECT_EQ(check_pcie_link(kLocal, kept_config(8), 20, kGen4x16).summary, kDegraded);
  // The fake records only the arguments it was called with, so the program name is cut from the
  // command before comparing.
  const std::string query(kPcieLinkCommand.substr(std::string_view("nvidia-smi ").size()));
  EXPECT_EQ(smi.take_calls(), std::vector<std::string>{query});

  // The count is read only once the query answered; then the cluster section is required.
  const Json no_cluster = Json::parse(R"({"remote": {"mode": "local"}})");
  // The fake still answers with the rows set above, so the check gets as far as reading the count
  // and throws.
  EXPECT_THROW(check_pcie_link(kLocal, no_cluster, 20, kGen4x16), environment::ConfigError);
  smi.set("pcie", "", "NVIDIA-SMI has failed", 9);
  // With the same configuration a failing query returns SKIP and does not throw, which pins the
  // order: query first, count second.
  EXPECT_EQ(check_pcie_link(kLocal, no_cluster, 20, kGen4x16).status, "SKIP");

  // No profile passed: detected from cluster.gpu_type (none here: the generic gen3 x16 profile).
  smi.set("pcie", rows_of({"3, 4, 16, 16"}));
  // Generation 3 meets the generic expectation although the GPU reports a maximum of 4. Generation
  // 2 in the next step falls short and is degraded because the count is 8.
  EXPECT_EQ(check_pcie_link(kLocal, kept_config(8)).summary, "PCIe links match the generic expectation");
  smi.set("pcie", rows_of({"2, 4, 16, 16"}));
  EXPECT_EQ(check_pcie_link(kLocal, kept_config(8)).summary, kDegraded);
}

}  // namespace
}  // namespace corvane::qualification::interconnect::test::pcie_link_test
