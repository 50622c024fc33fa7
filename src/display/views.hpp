#pragma once
// Terminal views: test results, progress lines, summary panels, the launch summary,
// monitoring findings, the fleet table and doctor results. Each view prints and returns
// nothing; its last argument says where and how (terminal_target() by default: standard
// output, styled when it is a terminal, plain lines otherwise). Views keep no state and
// catch no errors.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "checks/results/results.hpp"
#include "common/json.hpp"
#include "display/console.hpp"
#include "display/cost.hpp"

namespace corvane::display {

// One aligned table of all nodes (plain) or a panel and a check table per node closed by a
// "Qualification Summary" panel (styled). verbose adds per-check tables (plain) or check
// summaries (styled) and the cost annotations.
void display_test_results(const std::vector<checks::NodeTestResult>& results, const CostConfig& cost_config,
                          bool verbose = false, const Target& target = terminal_target());

// The progress callback's arguments besides the counter and the check name. A
// checks::ProgressCallback binds as
//   [](auto& node, auto& mode, int i, int n, auto& name, auto& status, auto& summary) {
//     display_progress(i, n, name, {node, mode, status, summary}); }
struct ProgressInfo {
  std::string node_id{};
  std::string mode{};  // accepted, not shown
  std::string status{};
  std::string summary{};
};

// "[node] Running check 3/12: name" for status "" or "START", else "[node] name -> STATUS | summary".
// Plain lines are flushed one by one.
void display_progress(int64_t current, int64_t total, std::string_view check_name, const ProgressInfo& info = {},
                      const Target& target = terminal_target());

// Title and "key: value" lines (values in their text form), in the map's order; `stats` is a
// map (ordered). Plain: the title line, then each entry indented by two spaces. Styled: one
// cyan panel.
void display_summary_panel(std::string_view title, const common::Json& stats, const Target& target = terminal_target());

// "Launch Summary" panel of a supervised run: job, return code, findings, estimated savings.
void display_launch_summary(const LaunchView& result, const CostConfig& cost_config,
                            const Target& target = terminal_target());

// "[HH:MM:SS SEVERITY] event_type - summary" with the cost label beneath; a CRITICAL finding
// on the styled console is a red panel instead.
void display_monitoring_finding(const FindingView& finding, const CostConfig& cost_config, std::string_view timestamp,
                                const Target& target = terminal_target());

// The plain fleet table's columns: node_id, score, status, last_test, last_fault, tests,
// faults, jobs.
const std::vector<std::string>& fleet_table_columns();

// A trust score as the fleet table shows it on `target`: to two places when styled ("0.95",
// "1.00"), else as the registry keeps it (common::float_repr: "0.95", "1.0", "0.123456").
std::string trust_score_text(double score, const Target& target);

// Node maps with keys node_id, score (or trust_score), status, last_test, last_fault, tests,
// faults, jobs. Plain: format_table of those columns only. Styled: a coloured table and a
// "Fleet Summary" panel. A null score counts as a missing one in both modes. Styled mode
// throws (before printing anything) for a missing key or a score that is not a number.
void display_fleet_table(const std::vector<common::Json>& nodes, const CostConfig& cost_config,
                         const Target& target = terminal_target());
// The same for a selection of the fleet: the summary says "Fleet: 5 of 1,000 nodes" when the
// selection holds fewer than `fleet_size` nodes ("Fleet: 1 node" for a fleet of one). The
// quarantine savings are shown when a GPU hourly rate is set.
void display_fleet_table(const std::vector<common::Json>& nodes, const CostConfig& cost_config,
                         std::optional<std::size_t> fleet_size, const Target& target = terminal_target());

// Doctor check maps with keys "name", "status", "summary" (required; a missing one throws
// std::out_of_range before anything is printed) and "value" (optional).
void display_doctor_results(const std::vector<common::Json>& checks, const Target& target = terminal_target());

}  // namespace corvane::display
