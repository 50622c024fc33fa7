#pragma once
// Check results and node test results: the records every check and node run report with,
// the status and stage words, the status ranking, the progress-callback type and the
// time-stamp function.
#include <functional>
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
// (number or null), details (deep copy), in that order.
common::Json to_json(const CheckResult& result);

// Map form of a node result, for JSON output: the ten fields in order, checks as map forms.
common::Json to_json(const NodeTestResult& result);

}  // namespace corvane::checks
