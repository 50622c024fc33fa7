#pragma once
// Cost-impact model: prices failed or degraded checks and runtime findings from three
// cluster cost settings, totals them per run, and writes money as "$" + a whole,
// comma-grouped amount.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "checks/results/results.hpp"
#include "common/json.hpp"

namespace corvane::display {

// Cost settings; 0.0 means "not configured".
struct CostConfig {
  double gpu_hourly_rate = 0.0;
  double total_gpu_count = 0.0;
  double typical_run_hours = 0.0;
};

struct CostConfigError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// Reads the "cluster" section of the project configuration (null or an empty map: no
// section). A missing or false-like value (null, 0, "", false, empty list or map) is 0.0;
// numbers are widened, true is 1.0, decimal text (surrounding white space allowed) is parsed.
// Throws CostConfigError for a "cluster" entry that is not a map, or a value that is neither
// a number nor decimal text (including "nan"/"inf" text).
CostConfig cost_config(const common::Json& config);

// The one thing the cost model and the finding views read of a runtime finding. The
// monitoring records convert to it (their `details` is never shown).
struct FindingView {
  std::string event_type{};
  std::string severity{};
  std::string summary{};
};

// What the launch summary reads of a supervised run's outcome; the defaults are what a
// record without the field shows.
struct LaunchView {
  std::string job_id = "unknown";
  int64_t returncode = 1;
  std::vector<FindingView> findings{};
  // What the run left of each of its nodes in the registry ("vm: trust 93.5, status ok"); none:
  // the summary has no node line.
  std::vector<std::string> node_outcomes{};
  // Whose GPUs were watched, when that is not simply the node line's ("vm: trust 1.0, status ok
  // (this host; the command ran on node01)"); empty: no such line.
  std::string gpus_watched{};
  // The command never ended (it could not be stopped): it has no return code.
  bool not_stopped = false;
  // The stop signal that kept the command from starting (0: it started): it has no return code.
  int not_started_by = 0;
};

// Priced outcome of one check or finding. Kinds: "full_run_restart", "straggler_daily"
// (checks), "critical_restart", "warn_daily" (findings).
struct CostAnnotation {
  std::string kind;
  double amount = 0.0;  // never rounded
  std::string label;    // one line ready for display
};

struct CostSummary {
  int64_t issues = 0;
  double avoided_cost = 0.0;
};

// Exact, case-sensitive names.
bool is_fail_cost_event(const std::string& name);  // the six names or the "nccl_" prefix
std::optional<double> warn_degradation_factor(const std::string& name);

// rate × count × hours, left to right; no rounding, no bound.
double full_run_cost(const CostConfig& costs);

// "$" + amount rounded to a whole number (exact decimal value of the double, ties to even)
// with comma grouping; a minus sign stays behind the "$" ($-1,234). NaN and infinities give
// "$nan", "$inf", "$-inf".
std::string plain_cost(double amount);

// FAIL of a listed or "nccl_"-prefixed name: full run restart (absent when that cost is
// <= 0); WARN of a name with a degradation factor: rate × count × factor × 24 per day.
// Absent when rate or count is 0, and for everything else. Status compared upper-cased.
std::optional<CostAnnotation> estimate_check_cost(const checks::CheckResult& check, const CostConfig& costs);
// CRITICAL (any event type): full run restart; WARN of a listed event type: daily cost.
std::optional<CostAnnotation> estimate_finding_cost(const FindingView& finding, const CostConfig& costs);

// issues = number of annotations; avoided_cost = the largest restart amount (a lost run counts
// once) + the sum of all other amounts.
CostSummary summarize_test_costs(const std::vector<checks::NodeTestResult>& results, const CostConfig& costs);
CostSummary summarize_finding_costs(const std::vector<FindingView>& findings, const CostConfig& costs);

}  // namespace corvane::display
