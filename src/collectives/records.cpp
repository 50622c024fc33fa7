/*
 * Turns result rows and the report into JSON, finds the headline bandwidth and gives each program
 * the label its rows carry. That label links the steps: the sweep stamps it on parsed rows, and
 * the headline search later matches it exactly. Both maps read the fields as they stand, so
 * convert a report only after finalize_status() has set its status and threshold.
 */
#include "collectives/records.hpp"

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace corvane::collectives {

namespace {

struct ProgramLabel {
  std::string_view program;
  std::string_view label;
};

constexpr ProgramLabel kCollectiveNameFromBinary[] = {
    {"all_reduce_perf", "all_reduce"},
    {"all_gather_perf", "all_gather"},
    {"reduce_scatter_perf", "reduce_scatter"},
    {"broadcast_perf", "broadcast"},
};

// Must stay equal to the label in the table above, or the headline search matches no row and gives
// nullopt.
constexpr const char* kAllReduce = "all_reduce";

}  // namespace

common::Json NcclResult::to_json() const {
  common::Json out = common::Json::object();
  out["collective"] = collective;
  out["size_bytes"] = size_bytes;
  out["busbw_gbps"] = busbw_gbps;
  out["algbw_gbps"] = algbw_gbps;
  out["latency_us"] = latency_us;
  out["wrong"] = wrong;
  return out;
}

common::Json NcclReport::to_json() const {
  common::Json out = common::Json::object();
  out["schema_version"] = schema_version;
  out["gpu_type"] = gpu_type;
  out["scope"] = scope;
  out["num_nodes"] = num_nodes;
  out["gpus_per_node"] = gpus_per_node;
  out["interconnect"] = interconnect;
  common::Json rows = common::Json::array();
  for (const auto& row : results) rows.push_back(row.to_json());
  out["results"] = std::move(rows);
  out["status"] = status;
  if (threshold) {
    common::Json thr = common::Json::object();
    thr["pass_min_gbps"] = threshold->pass_min_gbps;
    thr["warn_min_gbps"] = threshold->warn_min_gbps;
    out["threshold"] = std::move(thr);
  }
  if (error && !error->empty()) out["error"] = *error;
  if (out_of_bounds > 0) out["out_of_bounds"] = out_of_bounds;
  return out;
}

std::optional<double> NcclReport::headline_all_reduce_busbw() const {
  std::optional<double> best;
  for (const auto& row : results) {
    if (row.collective != kAllReduce) continue;
    // The first matching row is taken whatever its value, so a lone row of 0.0 gives 0.0, not
    // nullopt.
    if (!best || row.busbw_gbps > *best) best = row.busbw_gbps;
  }
  return best;
}

std::string collective_name_for_binary(std::string_view binary) {
  const auto slash = binary.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? binary : binary.substr(slash + 1);
  for (const auto& entry : kCollectiveNameFromBinary) {
    if (base == entry.program) return std::string(entry.label);
  }
  // Works on the base name, so "/opt/my_perf/sendrecv_perf" gives "sendrecv", untouched by its
  // directory.
  return common::replace_all(base, "_perf", "");
}

}  // namespace corvane::collectives
