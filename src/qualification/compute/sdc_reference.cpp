// Silent-data-corruption reference: a fixed network's GPU output against its CPU output and
// against a second GPU run.
#include <cmath>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/json_value.hpp"
#include "common/numbers.hpp"
#include "embedded/corvane_qualification_compute.hpp"
#include "qualification/compute/compute_checks.hpp"
#include "qualification/compute/support.hpp"

namespace corvane::qualification::compute {

namespace {

using common::Json;

constexpr std::string_view kSdcName = "sdc_reference";
constexpr FixedOutcome kSdcUnavailable{kSdcName, kStageTraining, kStatusSkip, "Reference SDC probe unavailable"};
constexpr std::string_view kDeviated = "Reference inference output deviated from expectation";
constexpr std::string_view kDrifted = "Reference inference output drifted slightly from baseline";
constexpr std::string_view kMatches = "Reference inference output matches expected behavior";

// Deviation from the CPU result above which the GPU result is wrong, and above which it drifts.
constexpr double kFailError = 0.01;
constexpr double kWarnError = 1e-4;

}  // namespace

std::string_view sdc_reference_payload() { return embedded::sdc_reference_py; }

// Passes when the GPU output is close to the CPU output and the second GPU run agrees with the
// first. Both must hold: an exact match with the CPU still fails if the repeat differs.
CheckResult sdc_reference_result(const JsonAnswer& run) {
  if (!run.answer) return kSdcUnavailable.result(detail::last_line_or_unavailable(run.text));
  const Json& answer = *run.answer;
  if (detail::is_skip(answer)) {
    // The probe's own reason becomes the summary here, where an unreadable reply gets the fixed
    // "unavailable" summary with the reason as its value.
    return detail::make_result(kSdcName, kStageTraining, kStatusSkip, detail::skip_summary(answer));
  }
  double error = 0.0;
  try {
    // A missing deviation counts as 0.0, which leaves the verdict to the repeat flag.
    error = detail::real_or(answer, "max_abs_error", 0.0);
  } catch (const ReplyError& e) {
    return kSdcUnavailable.result(e.what());
  }
  const auto flag = answer.find("repeat_match");
  // A missing flag counts as a mismatch, so the reply must state the agreement for the check to
  // pass.
  const bool repeat = flag != answer.end() && common::is_truthy(*flag);
  const auto hash = answer.find("hash");

  std::string_view status = kStatusPass;
  std::string_view summary = kMatches;
  // A deviation that is not a number at all (NaN, infinite) is no match either.
  if (!std::isfinite(error) || error > kFailError || !repeat) {
    status = kStatusFail;
    summary = kDeviated;
  } else if (error > kWarnError) {
    status = kStatusWarn;
    summary = kDrifted;
  }
  // The exponent form keeps tiny deviations visible; in fixed notation with two decimals 3e-5
  // would read 0.00. A reply without a hash leaves that part blank.
  std::string value = "max_abs=" + common::format_exponent(error, 2) + " repeat=" + (repeat ? "True" : "False") +
                      " hash=" + (hash == answer.end() ? std::string() : common::text_form(*hash));
  Json details = Json::object();
  details["metrics"] = Json{{"sdc_max_abs_error", error}};
  return detail::make_result(kSdcName, kStageTraining, status, std::string(summary), std::move(value),
                             std::move(details));
}

// No GPU count is consulted here, so the probe is sent to the node in any case.
CheckResult check_sdc_reference(const std::string& node_id, const ConfigView& config, std::int64_t timeout) {
  return sdc_reference_result(
      detail::run_payload(node_id, config, sdc_reference_payload(), timeout, kTorchCudaUnavailable));
}

}  // namespace corvane::qualification::compute
