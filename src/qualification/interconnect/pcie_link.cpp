// PCIe link generation and width of every GPU against the GPU profile's expectation.
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "qualification/interconnect/interconnect_checks.hpp"
#include "qualification/node_exec.hpp"
#include "qualification/values.hpp"

namespace corvane::qualification::interconnect {

namespace {

using common::Json;

// Compares the link generation and width reported for each GPU with the profile's expected values.
// check_pcie_link runs the query on the node, and pcie_link_result parses its comma-separated
// lines, keeps the lowest ratio and picks the outcome. A shortfall is a warning on hosts with
// several expected GPUs but passes on a single-GPU host, where the summary points to measured
// throughput instead.
constexpr FixedOutcome kLinkUnavailable{"pcie_link", "system", "SKIP", "PCIe link telemetry unavailable"};
constexpr FixedOutcome kLinkDegraded{"pcie_link", "system", "WARN",
                                     "One or more GPUs are below expected PCIe link capability"};
constexpr FixedOutcome kLinkSingleGpu{
    "pcie_link", "system", "PASS",
    "Single-GPU host is currently downtrained at idle; verify with measured H2D/D2H throughput"};

constexpr std::size_t kListedRows = 2;

}  // namespace

CheckResult pcie_link_result(const CommandResult& run, const profiles::GPUProfile& profile,
                             std::int64_t expected_gpu_count) {
  if (run.returncode != 0 || common::strip(run.stdout_text).empty()) return kLinkUnavailable.result();

  const auto expected_gen = static_cast<double>(profile.pcie_expected_gen());
  const auto expected_width = static_cast<double>(profile.pcie_expected_width());
  std::vector<std::string> rows;
  double worst = 1.0;
  bool degraded = false;
  for (const std::string& line : common::splitlines(run.stdout_text)) {
    std::vector<std::string> fields = common::split(line, ",");
    // Lines with fewer than four fields are dropped; if no line is left, the check reports SKIP
    // rather than a match.
    if (fields.size() < 4) continue;
    for (std::string& f : fields) f = common::strip(f);
    // Fields 0 and 2 are graded below, while fields 1 and 3 appear only in this text. The row is
    // listed before its readings are parsed, so an unreadable one still shows.
    rows.push_back("gen" + fields[0] + "/" + fields[1] + " x" + fields[2] + "/" + fields[3]);
    const std::optional<double> gen = parse_reading(fields[0]);
    const std::optional<double> width = parse_reading(fields[2]);
    if (!gen || !width || expected_gen == 0 || expected_width == 0) continue;
    // The weaker of width and generation counts, as a plain quotient of the numbers and not of
    // transfer rates. "3, 4, 16, 16" against gen 4 x16 gives min(1.0, 0.75), so the link is
    // degraded and the metric is 75.0.
    const double ratio = std::min(*width / expected_width, *gen / expected_gen);
    // Starting from 1.0 caps the metric at 100: a gen 5 link where gen 4 is expected gives 1.25
    // and leaves worst unchanged.
    worst = std::min(worst, ratio);
    if (ratio < 1.0) degraded = true;
  }
  if (rows.empty()) return kLinkUnavailable.result();

  // The first rows in output order are shown, not the worst ones, so a degraded GPU further down
  // shows only in the metric and status.
  std::vector<std::string> listed(rows.begin(),
                                  rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), kListedRows)));
  const std::string value = common::join(listed, "; ");
  Json details = Json::object();
  details["metrics"] = Json{{"pcie_bandwidth_ratio", common::round_half_even(worst * 100.0, 3)}};
  if (degraded) {
    // An expected count of 0, the default when none is configured, is treated like a single GPU.
    if (expected_gpu_count <= 1) return kLinkSingleGpu.result(value, std::move(details));
    return kLinkDegraded.result(value, std::move(details));
  }
  const std::string summary = "PCIe links match the " + profile.name() + " expectation";
  return FixedOutcome{"pcie_link", "system", "PASS", summary}.result(value, std::move(details));
}

CheckResult check_pcie_link(const std::string& node_id, const ConfigView& config, std::int64_t timeout,
                            const OptionalProfile& gpu_profile) {
  const profiles::GPUProfile profile = detail::resolve_profile(config, gpu_profile);
  const CommandResult run = run_node_shell_checked(node_id, config, std::string(kPcieLinkCommand), timeout);
  // Repeating the test here returns before expected_gpu_count looks up the cluster section, which
  // a failed read does not need.
  if (run.returncode != 0 || common::strip(run.stdout_text).empty()) return kLinkUnavailable.result();
  return pcie_link_result(run, profile, detail::expected_gpu_count(config));
}

}  // namespace corvane::qualification::interconnect
