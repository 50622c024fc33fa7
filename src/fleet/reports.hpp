#pragma once
// Fleet and node reports over the trust registry: the fleet rows, the markdown and JSON fleet
// reports, the node report, the node comparison table, and the report-file writer.
//
// The reports read the registry's maps as the registry gives them (`to_json()` of its
// records): a key a report needs and does not find ends the call with a MissingKeyError
// naming it; null and empty values are values. Report texts join their lines with single
// line feeds and end without one; nothing here prints, logs or catches.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "common/json_member.hpp"
#include "registry/sources.hpp"

namespace corvane::registry {
class TrustRegistry;
}

namespace corvane::fleet {

// A registry map without a key a report reads (the message names the key).
using common::MissingKeyError;

// What the reports read of the trust registry, and the registry as such a source (the one
// adapter, shared with the metrics exposition).
using registry::RegistrySource;
using registry::ReportSource;

// The fleet table's columns, in order: node_id, trust_score, status, last_test, last_fault,
// tests, faults, jobs (also the keys of a fleet row, in the same order).
const std::vector<std::string>& fleet_columns();
// The comparison table's columns: node_id, score, status, tests, faults.
const std::vector<std::string>& comparison_columns();

// The fleet row of one node map (MissingKeyError for a key it lacks).
common::Json fleet_row(const common::Json& node_map);

// One flat row per node, in the registry's order. Values are copied unchanged, except that a
// last test or last fault without a value (null, "", 0, false) becomes "never".
std::vector<common::Json> fleet_rows(const ReportSource& source);
std::vector<common::Json> fleet_rows(const registry::TrustRegistry& registry);

// "# Corvane Fleet Report", the node, quarantine and suspect counts, the recovery-event and
// optimizer-run counts of the fleet summary, and the fleet table in a fenced text block; an
// empty fleet gives the title and "No nodes recorded yet." only.
std::string markdown_fleet_report(const ReportSource& source);
std::string markdown_fleet_report(const registry::TrustRegistry& registry);

// The fleet summary, fleet rows, latest job, recovery events and optimizer runs as one JSON
// document (members latest_job, nodes, optimizer_runs, recoveries, summary; keys sorted at
// every level, two-space indent, no final line feed).
std::string json_report(const ReportSource& source);
std::string json_report(const registry::TrustRegistry& registry);

// How many test runs and events the node report lists.
inline constexpr std::size_t kNodeReportHistory = 10;

struct NodeReportOptions {
  bool include_history = false;
  std::size_t history_limit = kNodeReportHistory;  // entries listed per history list
};

// One node's header (node, status, trust score, GPU type, last test, last fault) and, with
// history, its recent test runs and events as the registry orders them. An unknown node gives
// the one line "Node ID not found.".
std::string node_report(const ReportSource& source, const std::string& node_id, const NodeReportOptions& options = {});
std::string node_report(const registry::TrustRegistry& registry, const std::string& node_id,
                        const NodeReportOptions& options = {});

// The named nodes side by side (node_id, score, status, tests, faults), one line per entry in
// the order given; unknown ids are skipped; no known node gives "(no rows)".
std::string compare_nodes(const ReportSource& source, const std::vector<std::string>& node_ids);
std::string compare_nodes(const registry::TrustRegistry& registry, const std::vector<std::string>& node_ids);
// The ids of `node_ids` that the source does not know, each once, in the order given.
std::vector<std::string> unknown_nodes(const ReportSource& source, const std::vector<std::string>& node_ids);

// Writes `content` as the whole file at `path` (in place, UTF-8 bytes as given, no final line
// feed added), creating missing parent directories. Throws std::filesystem::filesystem_error
// naming the path when a directory cannot be created or the file cannot be written (a
// directory at the target, a parent that is a file, no permission, a full disk).
void write_report(const std::filesystem::path& path, std::string_view content);

}  // namespace corvane::fleet
