#pragma once
// The trust history's grouped aggregates: monitoring events counted per node, event type and
// severity, and recovery events counted per status with their downtime, live and simulated
// apart. Database trouble leaves them empty; a row value that does not read is a RenderError.
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "exporter/render_error.hpp"

namespace corvane::exporter::detail {

inline constexpr const char* kFindingsStatement =
    "SELECT node_id, event_type, severity, COUNT(*) AS n FROM events GROUP BY node_id, event_type, severity";
inline constexpr const char* kRecoveryStatement =
    "SELECT status, COUNT(*) AS n, COALESCE(SUM(downtime_seconds), 0.0) AS dt FROM recovery_events GROUP BY status";
// The same with simulated recoveries told apart (simulated 1, registry::kSimulatedRecoverySql). A
// table without details (an older or foreign layout) is read with kRecoveryStatement, every event
// then counted as live.
const std::string& recovery_kind_statement();

using FindingKey = std::tuple<std::string, std::string, std::string>;  // node id, event type, severity

// Entries in the order in which each key first occurs among the rows.
struct FindingsCounts {
  std::vector<std::pair<FindingKey, int64_t>> entries{};
};

// Live recoveries (counts, their downtime and their number) and simulated ones (counted apart:
// nothing was drained or restarted, so their downtime is no one's).
struct RecoverySummary {
  std::vector<std::pair<std::string, int64_t>> counts{};  // per status, first-seen order
  double total_downtime = 0.0;
  int64_t total_count = 0;
  std::vector<std::pair<std::string, int64_t>> simulated_counts{};  // per status, first-seen order
};

// Monitoring events counted per (node, event type, severity). Empty when the connection or
// the statement fails; an unreadable row value throws RenderError.
FindingsCounts findings_aggregates(const MetricsSource& source);
// Recovery events counted per status, with the downtime sum and the event total, live and
// simulated apart. Empty (no counts, 0.0, 0) when the connection or the statement fails.
RecoverySummary recovery_aggregates(const MetricsSource& source);

// The same, `complete` cleared when database trouble left them empty.
FindingsCounts read_findings(const MetricsSource& source, bool& complete);
RecoverySummary read_recovery(const MetricsSource& source, bool& complete);

}  // namespace corvane::exporter::detail
