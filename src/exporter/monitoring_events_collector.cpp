#include <algorithm>
#include <map>
#include <optional>

#include "exporter/aggregate_rows.hpp"
#include "exporter/aggregates.hpp"
#include "exporter/collectors.hpp"
#include "exporter/families.hpp"

namespace corvane::exporter::detail {

namespace {

// ---- The findings counted from what was added since the last rendering ----

// The findings statement with the table's row count, highest id and digest (of the counted
// columns of every row, registry::Connection) read in the same statement, and the same for the
// rows above a kept id (?1, with the digest of the added rows), with the highest id and the
// digest of the rows at or below it.
constexpr const char* kCountedFindingsStatement =
    "SELECT 0 AS kind, node_id, event_type, severity, COUNT(*) AS n, MAX(id) AS last, 0 AS digest FROM events "
    "GROUP BY node_id, event_type, severity "
    "UNION ALL SELECT 1, NULL, NULL, NULL, COUNT(*), MAX(id), SUM(row_digest(node_id, event_type, severity)) "
    "FROM events";
constexpr const char* kAddedFindingsStatement =
    "SELECT 0 AS kind, node_id, event_type, severity, COUNT(*) AS n, MAX(id) AS last, "
    "SUM(row_digest(node_id, event_type, severity)) AS digest FROM events WHERE id > ?1 "
    "GROUP BY node_id, event_type, severity "
    "UNION ALL SELECT 1, NULL, NULL, NULL, (SELECT COUNT(*) FROM events), (SELECT MAX(id) FROM events WHERE id <= ?1), "
    "(SELECT SUM(row_digest(node_id, event_type, severity)) FROM events WHERE id <= ?1)";

// Folds grouped rows (kind 0) into `counts`; false when a key is not all text, or (when
// `ordered`) the keys do not come in ascending order. The totals row (kind 1) goes to `totals`.
bool fold_groups(const std::vector<Row>& rows, bool ordered, std::map<FindingKey, int64_t>& counts, int64_t& added_rows,
                 int64_t& highest, int64_t& digest, const Row*& totals) {
  const FindingKey* previous = nullptr;
  for (const Row& row : rows) {
    if (id_or_zero(row, "kind") == 1) {
      totals = &row;
      continue;
    }
    const std::string* node = group_text(row, "node_id");
    const std::string* type = group_text(row, "event_type");
    const std::string* severity = group_text(row, "severity");
    if (node == nullptr || type == nullptr || severity == nullptr) return false;
    FindingKey key{*node, *type, *severity};
    if (ordered && previous != nullptr && !(*previous < key)) return false;
    const int64_t n = column_count(row, "n");
    added_rows += n;
    highest = std::max(highest, id_or_zero(row, "last"));
    digest += id_or_zero(row, "digest");
    auto [it, added] = counts.try_emplace(std::move(key), 0);
    it->second += n;
    previous = &it->first;
  }
  return totals != nullptr;
}

}  // namespace

bool count_findings(const MetricsSource& source, KeptFindings& kept, bool& changed) {
  changed = true;
  if (kept.valid) {
    kept.valid = false;
    std::optional<std::vector<Row>> rows;
    try {
      rows = source.connect().execute(kAddedFindingsStatement, {SqlValue(kept.last)}).fetchall();
    } catch (...) {
    }
    if (rows) {
      std::map<FindingKey, int64_t> added_counts;
      int64_t added = 0, highest = kept.last, digest = 0;
      const Row* totals = nullptr;
      const bool read =
          reading_rows([&] { return fold_groups(*rows, false, added_counts, added, highest, digest, totals); });
      // Rows removed, an id taken again or a row edited in place show in the count, the highest
      // id or the digest of the rows counted before: everything is counted again then.
      if (read && column_count(*totals, "n") == kept.rows + added && id_or_zero(*totals, "last") == kept.last &&
          id_or_zero(*totals, "digest") == kept.digest) {
        for (auto& [key, n] : added_counts) kept.counts[key] += n;
        kept.rows += added;
        kept.last = highest;
        kept.digest += digest;
        kept.valid = true;
        changed = added != 0;
        return true;
      }
    }
  }
  // Counted whole; kept when the keys allow it.
  kept.counts.clear();
  kept.text.clear();
  std::optional<std::vector<Row>> rows;
  try {
    rows = source.connect().execute(kCountedFindingsStatement).fetchall();
  } catch (...) {
  }
  if (!rows) return false;
  int64_t added = 0, highest = 0, digest = 0;
  const Row* totals = nullptr;
  const bool read = reading_rows([&] { return fold_groups(*rows, true, kept.counts, added, highest, digest, totals); });
  if (!read || column_count(*totals, "n") != added) {
    kept.counts.clear();
    return false;
  }
  kept.rows = added;
  kept.last = id_or_zero(*totals, "last");
  kept.digest = id_or_zero(*totals, "digest");
  kept.valid = true;
  return true;
}

std::string monitoring_events_text(const MetricsSource& source, bool& complete, KeptFindings* kept) {
  bool changed = true;
  if (kept != nullptr && count_findings(source, *kept, changed)) {
    if (changed || kept->text.empty()) {
      std::string samples_text;
      for (const auto& [key, count] : kept->counts) {
        const auto& [node_id, event_type, severity] = key;
        append_sample(samples_text, kMonitoringEvents.name,
                      {{"node_id", node_id}, {"event_type", event_type}, {"severity", severity}},
                      static_cast<double>(count));
      }
      kept->text.clear();
      append_family(kept->text, kMonitoringEvents, "counter", samples_text);
    }
    return kept->text;
  }
  const FindingsCounts findings = read_findings(source, complete);
  std::vector<Sample> samples;
  for (const auto& [key, count] : findings.entries) {
    const auto& [node_id, event_type, severity] = key;
    samples.push_back(
        {{{"node_id", node_id}, {"event_type", event_type}, {"severity", severity}}, static_cast<double>(count)});
  }
  std::vector<std::string> lines;
  emit(lines, kMonitoringEvents.name, kMonitoringEvents.help, "counter", samples);
  return join_lines(lines);
}

}  // namespace corvane::exporter::detail
