#pragma once
// Check results and node test results: the records every check and node run report with,
// the status and stage words, the status ranking, the progress-callback type and the
// time-stamp function.
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"

namespace corvane::checks {

// Status words of check results, ranked by check_priority.
inline constexpr std::string_view kStatusPass = "PASS";
inline constexpr std::string_view kStatusWarn = "WARN";
inline constexpr std::string_view kStatusFail = "FAIL";
inline constexpr std::string_view kStatusSkip = "SKIP";
// Only ever reported to a progress callback, never stored in a result.
inline constexpr std::string_view kStatusStart = "START";

// Stage words written by the checks.
inline constexpr std::string_view kStageGpu = "gpu";
inline constexpr std::string_view kStageInterconnect = "interconnect";
inline constexpr std::string_view kStageSystem = "system";
inline constexpr std::string_view kStageCompute = "compute";
inline constexpr std::string_view kStageTraining = "training";
inline constexpr std::string_view kStageNetwork = "network";

// Node run modes.
inline constexpr std::string_view kModeQuick = "quick";
inline constexpr std::string_view kModeFull = "full";
inline constexpr std::string_view kModeBurnin = "burnin";

// The percentiles the fleet ranking gave every numeric metric of a fleet's checks, check after
// check in the order each check reports its metrics: per value the index of its metric's name and
// its percentile. One table for the whole fleet, shared by its checks.
struct FleetPercentileTable {
  std::vector<std::string> names{};
  std::vector<std::uint32_t> metric{};
  std::vector<double> percentile{};
};

// A check's percentiles, values [first, first + count) of the table, held flat until they are
// written into its details["fleet_percentiles"] (write_fleet_percentiles): the ranking of a large
// fleet would otherwise build two maps per check (the check's and its map form's) that are only
// read once a result is shown or recorded.
struct UnwrittenPercentiles {
  std::shared_ptr<const FleetPercentileTable> table{};
  std::uint32_t first = 0;
  std::uint32_t count = 0;

  bool empty() const { return table == nullptr || count == 0; }
};

// One check's outcome. Mutable: the fleet pass rewrites status, summary and percentile.
// No validation on construction; any text is accepted for stage and status.
struct CheckResult {
  std::string name{};
  std::string stage{};
  std::string status{};
  std::string summary{};
  std::string value{};                            // short reading or the error text of a failed probe
  std::optional<double> percentile{};             // fleet rank 0..100, absent until the fleet pass
  common::Json details = common::Json::object();  // "metrics", "per_gpu", "fleet_percentiles", ...
  // Percentiles of the fleet pass that belong in details["fleet_percentiles"] and are not there
  // yet: to_json writes them, so do write_fleet_percentiles, recorded_metrics and dump_into.
  UnwrittenPercentiles unwritten_percentiles{};
};

// One node run. Mutable: the fleet pass reassigns status and metrics.
struct NodeTestResult {
  std::string node_id{};
  std::string mode{};    // "quick", "full" or "burnin"
  std::string status{};  // "PASS", "WARN" or "FAIL"
  std::string started_at{};
  std::string finished_at{};
  std::vector<CheckResult> checks{};
  common::Json metrics = common::Json::object();  // "min_percentile", "avg_percentile", "checks", ...
  std::string gpu_type = "UNKNOWN";
  std::string gpu_profile = "generic";
  std::string gpu_profile_summary{};
  // The map forms in metrics["checks"] still miss the unwritten percentiles of their checks
  // (checks[i]'s belong in metrics["checks"][i]["details"]); set by the fleet pass.
  bool metrics_miss_percentiles = false;
};

// Called with node id, run mode, index (from 1), total, check name, status, summary.
using ProgressCallback =
    std::function<void(const std::string& node_id, const std::string& mode, int index, int total,
                       const std::string& check_name, const std::string& status, const std::string& summary)>;

// Rank of a status word: "FAIL" 3, "WARN" 2, "PASS" 1, "SKIP" 0, any other text 0.
// Exact, case-sensitive match.
int check_priority(std::string_view status);

// The current UTC time, "YYYY-MM-DDTHH:MM:SS.ffffff+00:00" (fraction left out at 0 µs).
std::string now_iso();

// Map form of a check result: exactly name, stage, status, summary, value, percentile
// (number or null), details (deep copy, its unwritten percentiles written), in that order.
common::Json to_json(const CheckResult& result);

// Map form of a node result, for JSON output: the ten fields in order, checks as map forms,
// metrics as recorded_metrics.
common::Json to_json(const NodeTestResult& result);

// Writes `percentiles` into details["fleet_percentiles"] (metric -> percentile, in their order),
// over the entries it holds; one that is not a map is replaced by one, and an absent one is added
// last. Details that are no map are left alone.
void write_fleet_percentiles(common::Json& details, const UnwrittenPercentiles& percentiles);

// Writes the unwritten percentiles of every check of `result` into its details and into its map
// form in the metrics, where they are then held as any other detail.
void write_fleet_percentiles(NodeTestResult& result);

// A copy of the result's metrics with the unwritten percentiles written into its check maps: the
// metrics as shown and recorded.
common::Json recorded_metrics(const NodeTestResult& result);

// The text of to_json(result) and of recorded_metrics(result), written into `out` as
// common::dump_into would write them standing `level` levels deep, without building the map
// forms or copying the details: a fleet's results are shown and recorded from what they hold.
void dump_into(std::string& out, const CheckResult& result, const common::DumpOptions& options, int level);
void dump_into(std::string& out, const NodeTestResult& result, const common::DumpOptions& options, int level);
void dump_recorded_metrics_into(std::string& out, const NodeTestResult& result, const common::DumpOptions& options,
                                int level);

// Writes the results to `out` as the commands' JSON output shows them: the text of
// common::output_json of the list of their map forms (to_json), written from the results a piece
// at a time.
void write_output_json(std::ostream& out, const std::vector<NodeTestResult>& results);

}  // namespace corvane::checks
