#pragma once
// The fleet intelligence report: a read-only learning and correlation view over the trust
// history of a time window (reliability signals and adverse nodes, topology incidents, lemon
// candidates, signal calibration, provider/profile baselines and cohort outliers).
//
// The report reads the registry through its read-only connection with four fixed SELECTs,
// consults the cluster topology of the configuration, and returns one map. It catches
// nothing: a failing registry read, a malformed row or topology section ends the call with
// that error and no partial report.
#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/timeutil.hpp"

namespace corvane::registry {
class TrustRegistry;
}

namespace corvane::fleet {

using common::Json;

// An argument of the wrong kind; the message names the argument ("config", "days", ...).
struct ArgumentTypeError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// A value of the right kind that cannot be used (a days value without an integer value, a
// window reaching before year 1, a percentile fraction that is not finite, ...).
struct ArgumentValueError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The status and severity words that count as faults.
inline const std::set<std::string, std::less<>> kFaultStatuses = {"WARN", "FAIL", "CRITICAL"};

// A window length as callers may hold it: an integer, a real (truncated toward zero: 7.9 ->
// 7; NaN and infinities are refused) or a boolean (0 or 1).
using DaysValue = std::variant<int64_t, double, bool>;

// The window length of a dynamic value (a configuration entry, a JSON request): numbers and
// booleans as above; anything else is an ArgumentTypeError naming "days".
int64_t window_days(const Json& value);
int64_t window_days(const DaysValue& value);

struct IntelligenceOptions {
  DaysValue days = int64_t{30};
  // The clock the window is counted back from (the current time when empty).
  std::function<common::TimePoint()> now{};
  // Ask the topology once per node id within one report (the answer is a pure function of
  // the configuration). Off only to measure what the memo saves.
  bool memoize_topology = true;
  // Threads that read the test runs' metrics while the rows are read: 0 as many as the process
  // may run at once (at most 4), 1 none besides the caller's. Fewer than 64 runs are read on
  // the caller's thread.
  std::size_t reading_threads = 0;
};

// The report map: window_days, generated_at, summary (six counts), topology_incidents,
// lemon_candidates, signal_calibration, profile_baselines, cohort_outliers.
// `config` must be a map (ArgumentTypeError naming "config" otherwise).
Json build_fleet_intelligence_report(const registry::TrustRegistry& registry, const Json& config,
                                     const IntelligenceOptions& options = {});

// ---- Helpers shared by the report's sections (exposed for tests) -------------------------

// Nearest-rank percentile: sorts a copy, index = round-half-even((n - 1) * pct) clamped to
// the list, the value rounded to four decimals (integers stay integers). 0.0 for an empty
// list. `values` must be a JSON array of numbers (ArgumentTypeError naming "values"); a pct
// that makes the position non-finite is an ArgumentValueError.
Json percentile(const Json& values, double pct);

// `fallback` for a null/absent or empty text, the decoded value otherwise (JSON null becomes
// a null Json), `fallback` for text that is not valid JSON. A value that is neither text nor
// null is an ArgumentTypeError naming "text".
Json decode_json(const Json& text, const Json& fallback);

// An ISO 8601 date or date-time (optional fraction and offset) as a UTC time; nullopt for
// null, empty or unreadable text. A value that is neither text nor null is an
// ArgumentTypeError naming "value".
std::optional<common::TimePoint> parse_ts(const Json& value);

// The failure domains of a node: ("rack", r), ("switch", s), ("cooling", c) when non-empty,
// then one ("power", p) per power domain and one ("rail", r) per rail, in that order.
using DomainPair = std::pair<std::string, std::string>;
std::vector<DomainPair> node_domains(const Json& config, std::string_view node_id);

// The WARN and FAIL checks of one test run's metrics map, as maps {"signal", "check",
// "stage", "status", "summary"}. `metrics` must be a map.
std::vector<Json> check_signals(const Json& metrics);

// The numeric metrics of one test run: top-level numbers first, then each check's
// details.metrics numbers named "<check>.<metric>". Booleans and numeric text are skipped.
std::vector<std::pair<std::string, double>> iter_numeric_metrics(const Json& metrics);

}  // namespace corvane::fleet
