// Device-to-device copy bandwidth of every ordered GPU pair of a node: slow pairs and pairs
// whose two directions differ.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>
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

// Measures copy bandwidth between the GPUs of a node by running an embedded Python program there
// and judging its JSON answer. A node expected to have fewer than two GPUs is skipped before
// anything runs. Reading the answer is separate from running it, so the judgement depends on the
// captured answer alone. Answers that cannot be used go out through the fixed outcomes here;
// measured pairs end in a pass or a warning, based on the slowest row and the largest difference
// between two directions.
constexpr FixedOutcome kP2pOneGpu{"gpu_p2p_bandwidth", "interconnect", "SKIP", "GPU P2P test requires at least 2 GPUs"};
constexpr FixedOutcome kP2pUnavailable{"gpu_p2p_bandwidth", "interconnect", "SKIP", "GPU P2P benchmark unavailable"};
constexpr FixedOutcome kP2pSkipped{"gpu_p2p_bandwidth", "interconnect", "SKIP", "GPU P2P benchmark skipped"};
constexpr FixedOutcome kP2pNoPairs{"gpu_p2p_bandwidth", "interconnect", "SKIP", "No GPU P2P pair results"};

}  // namespace

std::string_view gpu_p2p_bandwidth_payload() { return embedded::gpu_p2p_copy_py; }

CheckResult gpu_p2p_bandwidth_result(const JsonAnswer& run) {
  if (!run.answer || !run.answer->is_object()) {
    const std::string line = detail::last_line(run.text);
    return kP2pUnavailable.result(line.empty() ? std::string("unavailable") : line);
  }
  const Json& answer = *run.answer;
  // Only the exact string "skip" ends here; any other status, or none, goes on to the pairs.
  if (const auto status = answer.find("status");
      status != answer.end() && status->is_string() && status->get<std::string>() == "skip") {
    const auto summary = answer.find("summary");
    return kP2pSkipped.result(summary == answer.end() ? std::string("skip") : common::text_form(*summary));
  }
  const auto found = answer.find("pairs");
  // Pairs that hold nothing must stop here, since the minimum and maximum below are dereferenced
  // and need at least one row.
  if (found == answer.end() || !common::is_truthy(*found)) return kP2pNoPairs.result();
  if (!found->is_array()) return detail::unavailable(kP2pUnavailable, "pairs is not a list");
  const Json& rows = *found;

  // Bandwidth per row (every row, zeros included) and per ordered pair (a later row replaces an
  // earlier one; first-seen order kept for the asymmetry walk).
  std::vector<double> bandwidths;
  std::map<std::pair<std::int64_t, std::int64_t>, double> by_pair;
  std::vector<std::pair<std::int64_t, std::int64_t>> pair_order;
  for (const Json& row : rows) {
    if (!row.is_object())
      return detail::unavailable(kP2pUnavailable, "pair row is not an object: " + common::dumps(row));
    // A row without gbps counts as 0 and so pulls the minimum down to 0, while a gbps that is not
    // a number rejects the whole answer.
    double gbps = 0.0;
    if (const auto it = row.find("gbps"); it != row.end()) {
      const std::optional<double> x = detail::reading(*it);
      if (!x) return detail::unavailable(kP2pUnavailable, "pair gbps is not a number: " + common::dumps(*it));
      gbps = *x;
    }
    std::int64_t ends[2] = {0, 0};
    const char* keys[2] = {"src", "dst"};
    for (int i = 0; i < 2; ++i) {
      const auto it = row.find(keys[i]);
      if (it == row.end())
        return detail::unavailable(kP2pUnavailable,
                                   std::string("pair row without ") + keys[i] + ": " + common::dumps(row));
      const std::optional<std::int64_t> index = detail::device_index(*it);
      if (!index)
        return detail::unavailable(kP2pUnavailable,
                                   std::string("pair ") + keys[i] + " is not a device index: " + common::dumps(*it));
      ends[i] = *index;
    }
    bandwidths.push_back(gbps);
    const std::pair<std::int64_t, std::int64_t> key{ends[0], ends[1]};
    // emplace leaves an existing entry alone, so a repeated pair keeps its first place in the
    // order and gets its new value below. With 0 to 1 reported as 5 and then 9, the asymmetry uses
    // 9 but the minimum still sees 5.
    if (by_pair.emplace(key, gbps).second) {
      pair_order.push_back(key);
    } else {
      by_pair[key] = gbps;
    }
  }
  const double minimum = *std::min_element(bandwidths.begin(), bandwidths.end());
  const double maximum = *std::max_element(bandwidths.begin(), bandwidths.end());

  // Each GPU pair judged once, from the direction seen first.
  std::set<std::pair<std::int64_t, std::int64_t>> seen;
  double asymmetry = 0.0;
  for (const auto& key : pair_order) {
    const std::pair<std::int64_t, std::int64_t> unordered{std::min(key.first, key.second),
                                                          std::max(key.first, key.second)};
    // 0 to 1 and 1 to 0 both become {0, 1}, so the second is passed over.
    if (!seen.insert(unordered).second) continue;
    const double b = by_pair[key];
    const auto reverse_it = by_pair.find({key.second, key.first});
    // A direction without its opposite is compared with itself and adds no asymmetry.
    const double reverse = reverse_it == by_pair.end() ? b : reverse_it->second;
    const double larger = std::max(b, reverse);
    // Relative to the faster direction: 10 and 8 give 2 / 10, or 20%. The test avoids dividing by
    // zero when both are 0.
    if (larger > 0) asymmetry = std::max(asymmetry, std::fabs(b - reverse) / larger * 100.0);
  }

  CheckResult r;
  r.name = "gpu_p2p_bandwidth";
  r.stage = std::string(kStageInterconnect);
  r.status = std::string(kStatusPass);
  r.summary = "Pairwise GPU P2P bandwidth healthy";
  if (minimum < kP2pFloorGbps) {
    r.status = std::string(kStatusWarn);
    r.summary = "One or more GPU P2P pairs below 1 GB/s";
  }
  // Tested last, so its summary replaces the slow-pair one when both apply; the value line still
  // shows the minimum.
  if (asymmetry > kP2pAsymmetryLimitPct) {
    r.status = std::string(kStatusWarn);
    r.summary = "P2P bandwidth asymmetric across pairs (" + common::format_fixed(asymmetry, 0) + "%)";
  }
  r.value = "min=" + common::format_fixed(minimum, 1) + "GB/s max=" + common::format_fixed(maximum, 1) +
            "GB/s asym=" + common::format_fixed(asymmetry, 0) + "%";
  Json listed = Json::array();
  // The cap shortens only the listed rows; the metrics cover them all.
  for (std::size_t i = 0; i < rows.size() && i < kP2pDetailPairs; ++i) listed.push_back(rows[i]);
  r.details = Json::object();
  r.details["metrics"] = Json{{"p2p_min_gbps", minimum}, {"p2p_max_gbps", maximum}, {"p2p_asymmetry_pct", asymmetry}};
  r.details["pairs"] = std::move(listed);
  return r;
}

CheckResult check_gpu_p2p_bandwidth(const std::string& node_id, const ConfigView& config, std::int64_t timeout,
                                    const OptionalProfile& /*gpu_profile*/) {
  // Decided from the configured count, before any work is started on the node.
  if (detail::expected_gpu_count(config) < 2) return kP2pOneGpu.result();
  const JsonAnswer run = run_python_json_with_base_fallback(
      node_id, config, gpu_p2p_bandwidth_payload(), timeout,
      {.retry_skip_summaries = std::set<std::string>{std::string(kGpuP2pSkipSummary)}});
  return gpu_p2p_bandwidth_result(run);
}

}  // namespace corvane::qualification::interconnect
