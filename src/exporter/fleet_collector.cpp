/*
 * Turns the fleet summary into exposition lines. checked_summary fetches it and yields a map or
 * throws; collect_fleet reads the counts from such a map and appends the gauges to the caller's
 * lines.
 */
#include <nlohmann/json.hpp>

#include "exporter/collectors.hpp"
#include "exporter/families.hpp"

namespace corvane::exporter::detail {

Json checked_summary(const MetricsSource& source) {
  Json summary = source.fleet_summary();
  // An empty summary of whatever kind, null included, becomes an empty map, so the fleet gauges
  // still come out, as 0.
  if (is_empty(summary)) summary = Json::object();
  if (!summary.is_object()) wrong_kind("fleet summary", "a map", summary);
  return summary;
}

void collect_fleet(std::vector<std::string>& lines, const Json& summary) {
  // Fleet families: always one sample each.
  for (const FleetFamily& fleet : kFleetFamilies) {
    const double value = number_or_zero(summary, fleet.key, std::string("fleet summary ") + fleet.key);
    emit(lines, fleet.family.name, fleet.family.help, "gauge", {Sample{{}, value}});
  }

  const double total = number_or_zero(summary, "total_nodes", "fleet summary total_nodes");
  // Guards the division: an empty fleet gets no rate at all rather than a NaN.
  if (total > 0) {
    const double adverse = number_or_zero(summary, "suspect_nodes", "fleet summary suspect_nodes") +
                           number_or_zero(summary, "quarantine_nodes", "fleet summary quarantine_nodes") +
                           number_or_zero(summary, "rma_nodes", "fleet summary rma_nodes");
    emit(lines, kAdverseRate.name, kAdverseRate.help, "gauge", {Sample{{}, adverse / total}});
  }
}

}  // namespace corvane::exporter::detail
