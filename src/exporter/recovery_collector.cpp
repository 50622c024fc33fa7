/*
 * Turns the recovery summary of a source into exposition lines: event counts per status, the same
 * for simulated events, then the downtime sum and count as gauges. read_recovery gets `complete`
 * by reference, so whatever it notes there reaches the caller.
 */
#include <string>
#include <vector>

#include "exporter/aggregates.hpp"
#include "exporter/collectors.hpp"
#include "exporter/exposition_text.hpp"
#include "exporter/families.hpp"

namespace corvane::exporter::detail {

void collect_recovery(std::vector<std::string>& lines, const MetricsSource& source, bool& complete) {
  std::vector<Sample> samples;
  const RecoverySummary recovery = read_recovery(source, complete);
  for (const auto& [status, count] : recovery.counts) {
    samples.push_back({{{"status", status}}, static_cast<double>(count)});
  }
  emit(lines, kRecoveryEvents.name, kRecoveryEvents.help, "counter", samples);
  // Without this the statuses of the first family would appear again under the second name.
  samples.clear();
  for (const auto& [status, count] : recovery.simulated_counts) {
    samples.push_back({{{"status", status}}, static_cast<double>(count)});
  }
  emit(lines, kSimulatedRecoveryEvents.name, kSimulatedRecoveryEvents.help, "counter", samples);
  if (recovery.total_count > 0) {
    emit(lines, kDowntimeSum.name, kDowntimeSum.help, "gauge", {Sample{{}, recovery.total_downtime}});
    emit(lines, kDowntimeCount.name, kDowntimeCount.help, "gauge",
         {Sample{{}, static_cast<double>(recovery.total_count)}});
  }
}

}  // namespace corvane::exporter::detail
