// Host ECC: error counters of the EDAC memory controllers.
#include <cmath>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "embedded/corvane_qualification_host.hpp"
#include "qualification/host/host_checks.hpp"

namespace corvane::qualification::host {

namespace {

constexpr std::string_view kEccName = "host_ecc_errors";
// Returned when the run failed or printed nothing. It is a skip, so a node whose counters were not
// read does not show up as free of errors.
constexpr FixedOutcome kEccUnavailable{kEccName, kStageSystem, kStatusSkip, "Host ECC telemetry unavailable"};
constexpr FixedOutcome kEccUnparseable{kEccName, kStageSystem, kStatusSkip, "Host ECC telemetry unparseable"};
// The payload's own reason replaces this summary when it gives one.
constexpr FixedOutcome kEdacUnavailable{kEccName, kStageSystem, kStatusSkip, "EDAC unavailable"};
constexpr FixedOutcome kNoControllers{kEccName, kStageSystem, kStatusSkip, "No EDAC memory controllers exposed"};
constexpr FixedOutcome kClean{kEccName, kStageSystem, kStatusPass, "No host memory ECC errors reported"};
// The error count follows these summaries in parentheses.
constexpr FixedOutcome kUncorrectable{kEccName, kStageSystem, kStatusFail,
                                      "Uncorrectable host memory ECC errors present"};
constexpr FixedOutcome kElevated{kEccName, kStageSystem, kStatusWarn, "Elevated correctable host memory ECC errors"};
// More corrected errors than this make the check warn.
constexpr std::int64_t kCorrectedLimit = 100;

// One counter as an integer: null, missing and zero add nothing; integers as they are, reals
// truncated, texts read as integers. nullopt for anything that cannot be read as a count.
std::optional<std::int64_t> counter(const common::Json* value) {
  if (value == nullptr || value->is_null()) return 0;
  // A boolean counts as one error or none: true adds 1, false adds 0.
  if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) return std::nullopt;  // beyond int64
  if (value->is_number_float()) {
    const double x = value->get<double>();
    // Casting a double outside the int64 range is undefined, and the bound of 9.0e18 stays below
    // the largest int64, about 9.22e18. The cast drops the fraction, so 3.9 becomes 3.
    if (std::isfinite(x) && std::fabs(x) < 9.0e18) return static_cast<std::int64_t>(x);
    return std::nullopt;
  }
  if (value->is_string()) return common::parse_int(value->get<std::string>());
  return std::nullopt;
}

// Adds without wrapping around; nullopt when the sum leaves the int64 range.
std::optional<std::int64_t> add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // The builtin returns true on overflow. A plain signed addition could not be checked afterwards,
  // because its overflow is undefined.
  if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
  return sum;
}

}  // namespace

std::string host_ecc_command() { return "\n" + heredoc_command(embedded::host_ecc_errors_py); }

// Works from a finished run alone, so it needs no node. The exits are ordered: a failed or silent
// run, an unreadable reply, the payload's own skip, no controllers, and only then the totals.
CheckResult host_ecc_errors_result(const CommandResult& run) {
  using detail::kValueLimit;
  const std::string output = common::strip(run.stdout_text);
  if (run.returncode != 0 || output.empty()) {
    // This path also takes a run that exited with 0 but printed nothing, where stderr may be empty
    // too; the value then reads "unavailable".
    const std::string error = common::strip(run.stderr_text.empty() ? std::string("unavailable") : run.stderr_text);
    return kEccUnavailable.result(common::first_chars(error, kValueLimit));
  }
  // Only the last line is parsed, so anything printed ahead of the reply does not disturb it.
  const std::string line = detail::last_line(output);
  // Shared by every later exit for a malformed reply, so each shows the line that was received,
  // cut to kValueLimit characters.
  const auto unparseable = [&] { return kEccUnparseable.result(common::first_chars(line, kValueLimit)); };
  const std::optional<common::Json> reply = common::try_parse_json(line);
  // Only an object is an answer of the payload; any other JSON value reads as unparseable.
  if (!reply || !reply->is_object()) return unparseable();

  const common::Json* status = detail::member(*reply, "status");
  // A missing status, or any other than "skip", falls through to the controllers.
  if (status != nullptr && status->is_string() && status->get<std::string>() == "skip") {
    const common::Json* summary = detail::member(*reply, "summary");
    CheckResult r = kEdacUnavailable.result();
    // A summary that is not a string is shown as its JSON text.
    if (summary != nullptr) r.summary = summary->is_string() ? summary->get<std::string>() : common::dumps(*summary);
    return r;
  }

  const common::Json* controllers = detail::member(*reply, "controllers");
  // Has to come before the array test below, which would report a missing or null list as
  // unparseable.
  if (controllers == nullptr || controllers->is_null() || (controllers->is_array() && controllers->empty())) {
    return kNoControllers.result();
  }
  if (!controllers->is_array()) return unparseable();

  std::int64_t ce_total = 0;
  std::int64_t ue_total = 0;
  // One bad entry or an overflowing sum rejects the whole reply, because a partial total could
  // hide errors.
  for (const common::Json& entry : *controllers) {
    if (!entry.is_object()) return unparseable();
    const auto ce = counter(detail::member(entry, "ce"));
    const auto ue = counter(detail::member(entry, "ue"));
    if (!ce || !ue) return unparseable();
    const auto ce_sum = add(ce_total, *ce);
    const auto ue_sum = add(ue_total, *ue);
    if (!ce_sum || !ue_sum) return unparseable();
    ce_total = *ce_sum;
    ue_total = *ue_sum;
  }
  const auto count = static_cast<std::int64_t>(controllers->size());

  // Two entries with ce 60 and 50 and no ue give "controllers=2 ce=110 ue=0".
  std::string value =
      "controllers=" + std::to_string(count) + " ce=" + std::to_string(ce_total) + " ue=" + std::to_string(ue_total);
  common::Json metrics = common::Json::object();
  metrics["host_ecc_ce_total"] = ce_total;
  metrics["host_ecc_ue_total"] = ue_total;
  metrics["host_ecc_controllers"] = count;
  common::Json details = common::Json::object();
  details["metrics"] = std::move(metrics);

  // Moves value and details out, so it may run only once; each call below returns at once.
  const auto counted = [&](const FixedOutcome& outcome, std::int64_t n) {
    CheckResult r = outcome.result(std::move(value), std::move(details));
    r.summary += " (" + std::to_string(n) + ")";
    return r;
  };
  // Uncorrectable errors are tested first: ue=1 with ce=500 fails with "(1)" and does not merely
  // warn. Without them, ce=100 still passes and ce=101 warns.
  if (ue_total > 0) return counted(kUncorrectable, ue_total);
  if (ce_total > kCorrectedLimit) return counted(kElevated, ce_total);
  return kClean.result(std::move(value), std::move(details));
}

CheckResult check_host_ecc_errors(const std::string& node_id, const ConfigView& config, std::int64_t timeout) {
  return host_ecc_errors_result(run_node_shell_checked(node_id, config, host_ecc_command(), timeout));
}

}  // namespace corvane::qualification::host
