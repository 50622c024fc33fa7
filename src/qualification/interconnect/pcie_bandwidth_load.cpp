// Measured host-to-device and device-to-host copy throughput against the PCIe link's ceiling.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/json_value.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "embedded/corvane_qualification_interconnect.hpp"
#include "qualification/interconnect/interconnect_checks.hpp"
#include "qualification/node_exec.hpp"

namespace corvane::qualification::interconnect {

namespace {

using common::Json;

// Grades PCIe copy throughput by running a Python payload on the node and comparing its figures
// with the ceiling of the profile's link. check_pcie_bandwidth_load gathers the profile, the GPU
// count and the payload's answer; pcie_bandwidth_load_result then judges that answer without
// touching the node. Each direction is reduced to its slowest GPU, and the slower direction
// decides the status. An answer that cannot be read or holds no rows ends in SKIP, so FAIL and
// WARN come from measured ratios alone.
constexpr FixedOutcome kLoadNoGpus{"pcie_bandwidth_load", "system", "SKIP", "No GPUs detected for PCIe bandwidth test"};
constexpr FixedOutcome kLoadUnavailable{"pcie_bandwidth_load", "system", "SKIP",
                                        "PCIe bandwidth benchmark unavailable"};
constexpr FixedOutcome kLoadSkipped{"pcie_bandwidth_load", "system", "SKIP", "PCIe bandwidth benchmark skipped"};
constexpr FixedOutcome kLoadNoResults{"pcie_bandwidth_load", "system", "SKIP",
                                      "No GPU results for PCIe bandwidth benchmark"};

// Both limits are strict lower bounds on worst / ceiling: exactly 0.5 is still WARN and exactly
// 0.8 is PASS. For gen 4 x16 the ceiling is 31.504 GB/s, so FAIL starts below 15.752 and WARN
// below about 25.2.
constexpr double kFailRatio = 0.5;
constexpr double kWarnRatio = 0.8;

}  // namespace

std::string_view pcie_bandwidth_load_payload() { return embedded::pcie_host_copy_py; }

CheckResult pcie_bandwidth_load_result(const JsonAnswer& run, const profiles::GPUProfile& profile) {
  // Without a JSON object the last line of the run's text serves as the reason, or "unavailable"
  // when there is none.
  if (!run.answer || !run.answer->is_object()) {
    const std::string line = detail::last_line(run.text);
    return kLoadUnavailable.result(line.empty() ? std::string("unavailable") : line);
  }
  const Json& answer = *run.answer;
  // The is_string test has to come before get<std::string>(), which throws on a JSON value of
  // another type.
  if (const auto status = answer.find("status");
      status != answer.end() && status->is_string() && status->get<std::string>() == "skip") {
    const auto summary = answer.find("summary");
    return kLoadSkipped.result(summary == answer.end() ? std::string("skip") : common::text_form(*summary));
  }
  const auto found = answer.find("results");
  // The dereferences of h2d and d2h after the loop need at least one row, so an empty list must be
  // turned away here.
  if (found == answer.end() || !common::is_truthy(*found)) return kLoadNoResults.result();
  if (!found->is_array()) return detail::unavailable(kLoadUnavailable, "results is not a list");

  std::optional<double> h2d;
  std::optional<double> d2h;
  for (const Json& row : *found) {
    if (!row.is_object())
      return detail::unavailable(kLoadUnavailable, "result row is not an object: " + common::dumps(row));
    // A key the row lacks leaves its figure at 0.0, which then enters the minimum; a key that is
    // present but not a finite number ends the check with SKIP instead.
    double figures[2] = {0.0, 0.0};
    const char* keys[2] = {"h2d_gbps", "d2h_gbps"};
    for (int i = 0; i < 2; ++i) {
      if (const auto it = row.find(keys[i]); it != row.end()) {
        const std::optional<double> x = detail::reading(*it);
        if (!x)
          return detail::unavailable(kLoadUnavailable,
                                     std::string("result ") + keys[i] + " is not a number: " + common::dumps(*it));
        figures[i] = *x;
      }
    }
    // value_or seeds the minimum with the first row's own figure, so no artificial start value can
    // leak into the result.
    h2d = std::min(h2d.value_or(figures[0]), figures[0]);
    d2h = std::min(d2h.value_or(figures[1]), figures[1]);
  }
  const double worst = std::min(*h2d, *d2h);

  const std::int64_t gen = profile.pcie_expected_gen();
  const std::int64_t width = profile.pcie_expected_width();
  const std::optional<double> ceiling = pcie_theoretical_gbps(gen, width);

  CheckResult r;
  r.name = "pcie_bandwidth_load";
  r.stage = std::string(kStageSystem);
  r.status = std::string(kStatusPass);
  r.summary = "Measured PCIe H2D/D2H healthy";
  r.value = "h2d=" + common::format_fixed(*h2d, 1) + "GB/s d2h=" + common::format_fixed(*d2h, 1) + "GB/s";
  Json metrics = {{"pcie_h2d_gbps", *h2d}, {"pcie_d2h_gbps", *d2h}};
  // A generation outside 1 to 6 or a width of zero or less has no ceiling. The result then stays
  // PASS and carries the two rates without a percentage or ratio metric.
  if (ceiling && *ceiling != 0.0) {
    const double ratio = worst / *ceiling;
    const std::string link = std::to_string(gen) + ".0 x" + std::to_string(width);
    // The percentage is rounded for display while the status uses the raw ratio: 0.798 prints as
    // 80% and is still WARN. With h2d 24.0 and d2h 26.0 on gen 4 x16, 24.0 / 31.504 gives WARN,
    // "76%" and a metric of 76.18.
    r.value += " " + common::format_fixed(ratio * 100, 0) + "% of gen" + std::to_string(gen) + " x" +
               std::to_string(width) + " ceiling";
    if (ratio < kFailRatio) {
      r.status = std::string(kStatusFail);
      r.summary = "PCIe link is severely underperforming (<50% of " + link + " ceiling)";
    } else if (ratio < kWarnRatio) {
      r.status = std::string(kStatusWarn);
      r.summary = "PCIe throughput below expected ceiling (<80% of " + link + ")";
    }
    metrics["pcie_ratio_of_ceiling"] = common::round_half_even(ratio * 100.0, 2);
  }
  r.details = Json::object();
  r.details["metrics"] = std::move(metrics);
  r.details["per_gpu"] = *found;
  return r;
}

CheckResult check_pcie_bandwidth_load(const std::string& node_id, const ConfigView& config, std::int64_t timeout,
                                      const OptionalProfile& gpu_profile) {
  const profiles::GPUProfile profile = detail::resolve_profile(config, gpu_profile);
  // A count that is not configured reads as 0 and also skips, before the payload is started on the
  // node.
  if (detail::expected_gpu_count(config) <= 0) return kLoadNoGpus.result();
  const JsonAnswer run = run_python_json_with_base_fallback(
      node_id, config, pcie_bandwidth_load_payload(), timeout,
      {.retry_skip_summaries = std::set<std::string>{std::string(kPcieLoadSkipSummary)}});
  return pcie_bandwidth_load_result(run, profile);
}

}  // namespace corvane::qualification::interconnect
