#include <map>

#include "exporter/aggregate_rows.hpp"
#include "exporter/collectors.hpp"
#include "exporter/families.hpp"
#include "registry/registry.hpp"

namespace corvane::exporter::detail {

const std::string& recovery_kind_statement() {
  static const std::string kStatement = std::string("SELECT status, ") + registry::kSimulatedRecoverySql +
                                        " AS simulated, COUNT(*) AS n, COALESCE(SUM(downtime_seconds), 0.0) AS dt "
                                        "FROM recovery_events GROUP BY status, simulated";
  return kStatement;
}

RecoverySummary read_recovery(const MetricsSource& source, bool& complete) {
  RecoverySummary out;
  auto rows = fetch(source, recovery_kind_statement().c_str(), kRecoveryStatement);
  if (!rows) {
    complete = false;
    return out;
  }
  std::map<std::string, size_t> live_index, simulated_index;
  reading_rows([&] {
    for (const Row& row : *rows) {
      std::string status = column_text(row, "status", "unknown");
      const int64_t n = column_count(row, "n");
      const bool simulated = row.has("simulated") && column_count(row, "simulated") != 0;
      auto& counts = simulated ? out.simulated_counts : out.counts;
      auto& index = simulated ? simulated_index : live_index;
      auto [it, added] = index.try_emplace(status, counts.size());
      if (added) {
        counts.emplace_back(std::move(status), n);
      } else {
        counts[it->second].second += n;
      }
      if (simulated) continue;
      out.total_downtime += column_real(row, "dt");
      out.total_count += n;
    }
    return 0;
  });
  return out;
}

RecoverySummary recovery_aggregates(const MetricsSource& source) {
  bool complete = true;
  return read_recovery(source, complete);
}

void collect_recovery(std::vector<std::string>& lines, const MetricsSource& source, bool& complete) {
  std::vector<Sample> samples;
  const RecoverySummary recovery = read_recovery(source, complete);
  for (const auto& [status, count] : recovery.counts) {
    samples.push_back({{{"status", status}}, static_cast<double>(count)});
  }
  emit(lines, kRecoveryEvents.name, kRecoveryEvents.help, "counter", samples);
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
