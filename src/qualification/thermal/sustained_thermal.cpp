// Sustained thermal and power: does the node's cooling keep up with a long full-load burn?
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "qualification/node_exec.hpp"
#include "qualification/thermal/thermal_checks.hpp"
#include "qualification/values.hpp"

namespace corvane::qualification::thermal {

namespace {

using common::Json;

constexpr std::string_view kSustainedName = "sustained_thermal_power";

// As in the other check, skip means no measurement was made and warn means that the burn finished
// without telemetry.
constexpr FixedOutcome kSustainedNoGpus{kSustainedName, kStageGpu, kStatusSkip, "No GPUs detected for sustained burn"};
constexpr FixedOutcome kSustainedUnavailable{kSustainedName, kStageGpu, kStatusSkip,
                                             "Sustained burn benchmark unavailable"};
constexpr FixedOutcome kSustainedSkipped{kSustainedName, kStageGpu, kStatusSkip, "Sustained burn benchmark skipped"};
constexpr FixedOutcome kSustainedNoTelemetry{kSustainedName, kStageGpu, kStatusWarn,
                                             "Sustained burn completed but no telemetry captured"};

// A temperature or power in a result text: a whole number, ties to even.
std::string whole(double x) { return common::format_fixed(x, 0); }

// The reading `field` of a sample when one was taken and reads as a finite number.
std::optional<double> sample_reading(const Json& sample, std::string_view field) {
  const auto found = sample.find(field);
  // A missing reading has to be caught here, because reading_value treats null as malformed and
  // would cause the whole answer to be rejected.
  if (found == sample.end() || detail::reading_missing(&*found)) return std::nullopt;
  return detail::reading_value(*found, field);
}

// The throttle text of a sample, stripped; "" when absent, null or empty.
std::string sample_throttle(const Json& sample) {
  const auto found = sample.find("throttle");
  if (found == sample.end() || found->is_null()) return "";
  // Stripping makes texts that differ only in outer white space count as one reason in judge's
  // set.
  if (found->is_string()) return common::strip(found->get_ref<const std::string&>());
  if (found->is_number()) return common::text_form(*found);
  throw detail::MalformedAnswer(std::string("unexpected payload answer: a sample's \"throttle\" is ") +
                                (found->is_boolean() ? "a boolean"
                                 : found->is_array() ? "a list"
                                                     : "a map"));
}

// Gathers the extremes over all samples, then picks the verdict by letting later, graver findings
// overwrite the status and summary of earlier ones. The order of the blocks is therefore the order
// of priority. Samples are not separated by GPU, so the figures are for the node as a whole.
CheckResult judge(const Json& samples, std::int64_t duration_s) {
  std::optional<double> peak;
  double max_power = 0.0;
  std::int64_t throttle_events = 0;
  std::set<std::string> reasons;  // ascending byte order is code-point order for UTF-8
  for (const Json& sample : samples) {
    if (const auto temp = sample_reading(sample, "temp_c")) peak = peak ? std::max(*peak, *temp) : *temp;
    // Starting from 0, the maximum stays 0 when no power was read; unlike the temperature, this
    // case is not marked in the result.
    if (const auto power = sample_reading(sample, "power_w"); power && *power > max_power) max_power = *power;
    const std::string throttle = sample_throttle(sample);
    if (is_harmful_throttle(throttle)) {
      // Counts samples, not separate episodes: three samples in a row with the same harmful text
      // add 3 here but only one entry to the reasons.
      ++throttle_events;
      reasons.insert(throttle);
    }
  }
  // No sample with a temperature is no reading: never a peak of 0.
  const double peak_temp = peak.value_or(0.0);
  // Only harmful reasons were collected, so a thermal text that is_harmful_throttle rejects can't
  // lead to a fail.
  const bool thermal =
      std::any_of(reasons.begin(), reasons.end(), [](const std::string& r) { return is_thermal_throttle(r); });
  const std::string duration = std::to_string(duration_s);
  const std::string peak_text = whole(peak_temp);
  const std::string peak_shown = peak ? peak_text + "C" : std::string("not read");

  CheckResult r;
  r.name = std::string(kSustainedName);
  r.stage = std::string(kStageGpu);
  r.status = std::string(kStatusPass);
  // Without a temperature this text would claim a peak of 0C, but the branch below then replaces
  // it.
  r.summary = "Sustained " + duration + "s burn completed cleanly (peak " + peak_text + "C)";
  if (!peak) {
    r.status = std::string(kStatusWarn);
    r.summary = "Sustained " + duration + "s burn completed, but no GPU temperature could be read during it";
  } else if (peak_temp >= kSustainedHotPeak) {
    r.status = std::string(kStatusWarn);
    r.summary = "GPU ran hot under sustained burn (peak " + peak_text + "C); check airflow";
  }
  // Overrides the notes on a hot or unread temperature, since observed throttling says more than
  // either. The reasons come from a set, so each appears once and in a fixed order.
  if (throttle_events > 0) {
    const std::vector<std::string> sorted(reasons.begin(), reasons.end());
    r.status = std::string(kStatusWarn);
    r.summary = "Hardware throttling observed during " + duration + "s burn (" +
                common::first_chars(common::join(sorted, ", "), kThrottleReasonsTextLimit) + ")";
  }
  // Fails even if no temperature was read, which is why the summary uses peak_shown and can say
  // "not read".
  if (thermal) {
    r.status = std::string(kStatusFail);
    // Reached only without thermal throttling. Both branches fail the node; the order just decides
    // which cause the summary names.
    r.summary = "GPU is thermally throttling under sustained burn (peak " + peak_shown + "); cooling cannot keep up";
  } else if (peak && peak_temp >= kSustainedShutdownPeak) {
    r.status = std::string(kStatusFail);
    r.summary = "Peak GPU temperature reached " + peak_text + "C under sustained burn (near hard-shutdown)";
  }
  // Reads, for example, "peak=84C power=700W throttle_samples=3/240", where the last number counts
  // all samples, including those without readings.
  r.value = "peak=" + (peak ? peak_text + "C" : std::string("n/a")) + " power=" + whole(max_power) +
            "W throttle_samples=" + std::to_string(throttle_events) + "/" + std::to_string(samples.size());

  Json listed = Json::array();
  for (const std::string& reason : reasons) {
    // When the limit cuts the list, the reasons that remain are the first in byte order, not the
    // most frequent ones.
    if (listed.size() == kThrottleReasonsListed) break;
    listed.push_back(reason);
  }
  Json metrics = Json::object();
  // Left out when unread, so that nobody takes a 0 for a measured temperature.
  if (peak) metrics["sustained_peak_temp_c"] = peak_temp;
  metrics["sustained_max_power_w"] = max_power;
  metrics["sustained_throttle_sample_count"] = throttle_events;
  r.details = Json::object();
  r.details["metrics"] = std::move(metrics);
  r.details["duration_s"] = duration_s;
  r.details["sample_count"] = samples.size();
  r.details["throttle_reasons"] = std::move(listed);
  return r;
}

}  // namespace

CheckResult sustained_thermal_result(const JsonAnswer& run, std::int64_t duration_s) {
  if (auto gated = detail::gate_answer(run, kSustainedUnavailable, kSustainedSkipped)) return *gated;
  // Covers judge as well, because sample fields are only parsed there and can still turn out
  // malformed. No partial result escapes in that case.
  try {
    const Json& samples = detail::answer_samples(*run.answer);
    if (samples.empty()) return kSustainedNoTelemetry.result();
    return judge(samples, duration_s);
  } catch (const detail::MalformedAnswer& e) {
    return kSustainedUnavailable.result(e.what());
  }
}

CheckResult check_sustained_thermal_power(const std::string& node_id, const ConfigView& config, std::int64_t timeout,
                                          const SustainedOptions& options) {
  const std::int64_t expected =
      environment::get_int(environment::require_section(config, "cluster"), "expected_gpu_count", 0);
  // A missing count reads as 0 and so also ends in a skip, before anything is run on the node.
  if (expected <= 0) return kSustainedNoGpus.result();
  const std::int64_t duration_s = std::max(kSustainedMinDuration, options.duration_s);
  const std::int64_t sample_every_s = std::max(kSustainedMinSampleEvery, options.sample_every_s);
  // The host has to wait at least for the full burn plus a margin; a shorter timeout from the
  // caller is raised, a longer one kept. The saturating sum keeps a huge configured duration from
  // wrapping to a negative timeout.
  const std::int64_t host_timeout = std::max(timeout, detail::saturating_add(duration_s, kSustainedTimeoutMargin));
  const JsonAnswer run = run_python_json_with_base_fallback(
      node_id, config, sustained_burn_payload(sample_every_s, duration_s), host_timeout,
      {.retry_skip_summaries = std::set<std::string>{std::string(kTorchCudaUnavailable)}});
  // Gets the raised duration, so the summary states how long the burn was really asked to run.
  return sustained_thermal_result(run, duration_s);
}

}  // namespace corvane::qualification::thermal
