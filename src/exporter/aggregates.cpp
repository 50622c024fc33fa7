/*
 * Runs the grouped counts over events and recovery events and folds their rows into vectors in
 * first-seen order. A map from key to vector position merges rows that SQL groups apart but whose
 * labels become equal once NULL or empty text is replaced. A failed query clears the caller's
 * complete flag and returns an empty result; the flag is never set to true here, so the caller
 * must initialise it.
 */
#include "exporter/aggregates.hpp"

#include <map>
#include <utility>

#include "exporter/aggregate_rows.hpp"
#include "registry/registry.hpp"

namespace corvane::exporter::detail {

const std::string& recovery_kind_statement() {
  // Built once and kept for the program's life, so the c_str() handed to fetch stays valid.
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
      // The has() test must come first: rows from the fallback statement lack this column.
      const bool simulated = row.has("simulated") && column_count(row, "simulated") != 0;
      auto& counts = simulated ? out.simulated_counts : out.counts;
      auto& index = simulated ? simulated_index : live_index;
      auto [it, added] = index.try_emplace(status, counts.size());
      if (added) {
        counts.emplace_back(std::move(status), n);
      } else {
        // A NULL status with n 2 and an empty one with n 3 both read as "unknown", leaving one
        // entry of 5.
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

FindingsCounts read_findings(const MetricsSource& source, bool& complete) {
  FindingsCounts out;
  auto rows = fetch(source, kFindingsStatement);
  if (!rows) {
    complete = false;
    return out;
  }
  std::map<FindingKey, size_t> index;
  reading_rows([&] {
    for (const Row& row : *rows) {
      FindingKey key{column_text(row, "node_id", ""), column_text(row, "event_type", ""),
                     column_text(row, "severity", "")};
      const int64_t n = column_count(row, "n");
      // The map takes a copy of the key, so moving it into entries below leaves the index intact.
      auto [it, added] = index.try_emplace(key, out.entries.size());
      if (added) {
        out.entries.emplace_back(std::move(key), n);
      } else {
        out.entries[it->second].second += n;
      }
    }
    return 0;
  });
  return out;
}

FindingsCounts findings_aggregates(const MetricsSource& source) {
  bool complete = true;
  return read_findings(source, complete);
}

}  // namespace corvane::exporter::detail
