// Structure-function cooling: is the fine-scale variance left in each GPU's cooldown, after the
// fitted exponential and the slow drift are taken out, consistent with plain sensor noise? Excess
// variance at short lags points to transient thermal trouble (a failing memory cell, a
// delaminated thermal-interface patch, an oscillating fan or controller) that need not change the
// cooldown time constant. Each GPU's thermal resistance (rise over burn power) is compared with
// the node as well.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/numbers.hpp"
#include "qualification/node_exec.hpp"
#include "qualification/thermal/thermal_checks.hpp"

namespace corvane::qualification::thermal {

namespace {

using common::Json;

constexpr std::string_view kStructureName = "structure_function_cooling";

// The outcomes that end the check early. Skip means nothing could be measured; warn means the burn
// ran but left too little to judge.
constexpr FixedOutcome kStructureNoGpus{kStructureName, kStageCompute, kStatusSkip, "No GPUs detected"};
constexpr FixedOutcome kStructureUnavailable{kStructureName, kStageCompute, kStatusSkip,
                                             "Structure function analysis unavailable"};
constexpr FixedOutcome kStructureSkipped{kStructureName, kStageCompute, kStatusSkip,
                                         "Structure function analysis skipped"};
constexpr FixedOutcome kStructureNoTelemetry{kStructureName, kStageCompute, kStatusWarn,
                                             "Structure function burn completed but no telemetry captured"};
constexpr FixedOutcome kStructureNoCooldown{kStructureName, kStageCompute, kStatusWarn,
                                            "No cooldown-phase samples captured"};
constexpr FixedOutcome kInsufficient{kStructureName, kStageCompute, kStatusWarn,
                                     "Insufficient data for structure function analysis; GPUs may not have heated "
                                     "enough, or their cooldown could not be fit."};

constexpr std::string_view kStructureSummaryPass = "Cooling residuals and thermal resistance consistent across GPUs";
constexpr std::string_view kStructureSummaryWarn =
    "Thermal anomaly warning (short-lag variance or elevated Z_th); see flags";
constexpr std::string_view kStructureSummaryFail =
    "Thermal anomaly detected (short-lag variance or elevated Z_th); investigate thermal integrity";

constexpr std::string_view kNoCooldownSamples = "no_cooldown_samples";
constexpr std::string_view kDecayFitFailed = "decay_fit_failed";

// Per-GPU series of one phase, GPUs in order of their first usable-looking sample.
using SeriesMap = std::vector<std::pair<std::string, PhaseSeries>>;

// The series of `field` readings of the samples of phase `phase`. A GPU's key goes in as soon as
// one of its samples of the phase has a reading that is not missing, before its numbers are read,
// so a GPU whose readings all fail to parse keeps an empty series.
SeriesMap parse_phase(const Json& samples, std::string_view phase, std::string_view field) {
  SeriesMap map;
  // Maps a key to its index in the vector, which keeps the GPUs in first-seen order while samples
  // still find their series quickly.
  std::map<std::string, std::size_t> slot;
  for (const Json& sample : samples) {
    const auto p = sample.find("phase");
    if (p == sample.end() || !p->is_string() || p->get_ref<const std::string&>() != phase) continue;
    const auto raw = sample.find(field);
    if (raw == sample.end() || detail::reading_missing(&*raw)) continue;
    const std::string key = detail::sample_gpu_key(sample);
    // The size is taken before the append, so a new key gets the index of the entry added on the
    // next line. For a known key, emplace changes nothing and returns the existing index.
    const auto [it, inserted] = slot.emplace(key, map.size());
    if (inserted) map.emplace_back(key, PhaseSeries{});
    const std::optional<double> t = detail::sample_time(sample);
    // A sample needs both a time and a value to become a point; lacking either, it only leaves its
    // GPU's key behind.
    if (!t) continue;
    const std::optional<double> value = detail::reading_value(*raw, field);
    if (!value) continue;
    map[it->second].second.emplace_back(*t, *value);
  }
  for (auto& entry : map) {
    // Later steps rely on ascending times: the filter slides its window forward, the pair loop
    // stops at the first spacing that is too large, and the row takes its first point as the start
    // of the cooldown. Points with equal times keep their order in the answer.
    std::stable_sort(entry.second.begin(), entry.second.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return map;
}

const PhaseSeries& series_of(const SeriesMap& map, const std::string& gpu) {
  // A GPU without this phase gets an empty series and not an error, so its row falls back to the
  // floored sensor noise or to a null z_th.
  static const PhaseSeries kNone;
  for (const auto& entry : map) {
    if (entry.first == gpu) return entry.second;
  }
  return kNone;
}

double round_to(double x, int places) { return common::round_half_even(x, places); }
using detail::fixed;

// A skip row has neither short_lag_ratio nor z_th, so the verdict leaves it out of every median
// and maximum but still lists it under per_gpu.
Json skip_row(const std::string& gpu, std::string reason) {
  Json row = Json::object();
  row["gpu"] = gpu;
  row["skip_reason"] = std::move(reason);
  return row;
}

// Sorted copy's middle value, or the mean of the two middle values for an even count.
double true_median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  // The list must not be empty: for n = 0 the index n / 2 - 1 would wrap around. The values 1, 2,
  // 4 and 9 give (2 + 4) / 2 = 3.
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) / 2.0;
}

// The entry `key` of a row when present and not null.
const Json* row_value(const Json& row, std::string_view key) {
  // Absent and null count as the same here, because full rows write null for a figure that could
  // not be computed while skip rows have no such entry.
  if (!row.is_object()) return nullptr;
  const auto found = row.find(key);
  if (found == row.end() || found->is_null()) return nullptr;
  return &*found;
}

}  // namespace

namespace detail {

// Counts the steps at which the structure function falls as the lag grows, looking only at lags of
// 4 s and more. Each value is compared with its direct predecessor, not with the highest value so
// far.
std::int64_t monotonicity_violations(const StructureFunction& sf, double noise_floor) {
  StructureFunction ordered;
  for (const auto& entry : sf) {
    if (entry.first >= 4.0) ordered.push_back(entry);
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::int64_t violations = 0;
  for (std::size_t i = 1; i < ordered.size(); ++i) {
    // Drops of up to half the noise floor are tolerated. With a floor of 0.08, a fall from 0.20 to
    // 0.15 counts, as 0.15 is below 0.20 - 0.04 = 0.16; a fall to 0.17 does not.
    if (ordered[i].second < ordered[i - 1].second - 0.5 * noise_floor) ++violations;
  }
  return violations;
}

// The slope of the straight line between the shortest and the longest lag of at least 10 s; lags
// in between have no influence. For example, 0.10 at lag 10 and 0.15 at lag 20 give 0.005. The
// division relies on distinct lags, which compute_structure_function ensures by skipping repeats.
std::optional<double> long_lag_slope(const StructureFunction& sf) {
  StructureFunction long_lags;
  for (const auto& entry : sf) {
    if (entry.first >= 10.0) long_lags.push_back(entry);
  }
  if (long_lags.size() < 2) return std::nullopt;
  std::stable_sort(long_lags.begin(), long_lags.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto& first = long_lags.front();
  const auto& last = long_lags.back();
  return round_to((last.second - first.second) / (last.first - first.first), 5);
}

}  // namespace detail

// Builds one GPU's row, or a skip row when the cooldown is empty, too shallow or can't be fitted.
// Only the cooldown is essential: a missing baseline leads to the minimum sigma and missing burn
// power to a null z_th. All series must be in ascending time order, as parse_phase leaves them.
Json structure_function_row(const std::string& gpu, const PhaseSeries& cooldown, const PhaseSeries& baseline,
                            const PhaseSeries& burn_power, double t_stop_burn) {
  // This happens for a GPU whose cooldown readings were present but could not be parsed, as
  // parse_phase keeps its key with an empty series.
  if (cooldown.empty()) return skip_row(gpu, std::string(kNoCooldownSamples));
  std::vector<double> times, temps;
  times.reserve(cooldown.size());
  temps.reserve(cooldown.size());
  for (const auto& [t, temp] : cooldown) {
    times.push_back(t);
    temps.push_back(temp);
  }

  // Sensor noise of the idle baseline: population standard deviation, floored.
  double sigma = 0.0;
  if (baseline.size() > 2) {
    double sum = 0.0;
    for (const auto& point : baseline) sum += point.second;
    const double mean = sum / static_cast<double>(baseline.size());
    double squares = 0.0;
    for (const auto& point : baseline) {
      const double d = point.second - mean;
      squares += d * d;
    }
    sigma = std::sqrt(squares / static_cast<double>(baseline.size()));
  }
  // A baseline of fewer than three points, or a perfectly flat one, leaves sigma at 0, and the
  // ratio below would then have no noise to be measured against.
  if (sigma < kMinSensorSigma) sigma = kMinSensorSigma;
  // The mean squared difference of two independent readings with variance sigma squared is twice
  // that variance. Plain sensor noise thus gives a ratio near 1; a sigma of 0.2 gives a floor of
  // 0.08.
  const double noise_floor = 2.0 * sigma * sigma;

  // The peak is the first cooldown reading, not the highest one, so the swing measures the fall
  // from the start of the cooldown.
  const double t_peak = temps.front();
  const double swing = t_peak - *std::min_element(temps.begin(), temps.end());
  // Tested before the fit, so a GPU that barely warmed up is reported with its actual swing and
  // not as a failed fit.
  if (swing < kMinCooldownSwing) {
    return skip_row(gpu, "insufficient_delta(" + fixed(swing, 1) + "C < " + fixed(kMinCooldownSwing, 1) + "C)");
  }

  const std::optional<DecayFit> fit = fit_exponential_decay(times, temps);
  if (!fit) return skip_row(gpu, std::string(kDecayFitFailed));
  const double tau = fit->tau_s;
  const double t_peak_fit = fit->T_peak;
  const double t_amb = fit->T_ambient;
  const double t0 = times.front();

  // Thermal resistance: the rise above the fitted ambient over the power of the burn's last 30 s.
  std::optional<double> z_th;
  if (!burn_power.empty()) {
    double sum = 0.0;
    std::size_t count = 0;
    for (const auto& [t, watts] : burn_power) {
      // Only a lower bound is needed, because the series holds burn-phase samples alone. With a
      // stop at 600 s and the 30 s window, samples from 570 s on are averaged.
      if (t >= t_stop_burn - kZthPowerWindow) {
        sum += watts;
        ++count;
      }
    }
    const double rise = t_peak_fit - t_amb;
    if (count > 0) {
      const double p_mean = sum / static_cast<double>(count);
      // A rise of 40 degrees at 400 W gives 0.1 K/W. At very low power the quotient would be
      // dominated by measurement error, and a rise of zero or less has no meaning as a resistance,
      // so z_th stays null in both cases.
      if (p_mean > kMinZthPower && rise > 0) z_th = rise / p_mean;
    }
  }

  std::vector<double> residuals(times.size());
  for (std::size_t i = 0; i < times.size(); ++i) {
    // Time counts from the first cooldown sample, where the exponential is 1 and the model equals
    // the fitted peak.
    residuals[i] = temps[i] - (t_amb + (t_peak_fit - t_amb) * std::exp(-(times[i] - t0) / tau));
  }
  // The exponential has to come off first: the moving mean is meant to remove only the slow drift
  // that the fit leaves behind.
  residuals = highpass_residuals(times, residuals);
  const StructureFunction sf =
      compute_structure_function(times, residuals, std::vector<double>(kStructureLags.begin(), kStructureLags.end()));

  std::optional<double> short_lag_ratio;
  for (const auto& [lag, d2] : sf) {
    // The exact comparison works because the lag is copied unchanged from the requested list. When
    // lag 2 has too few pairs it has no entry, the ratio stays null and the verdict does not count
    // this row as valid.
    if (lag == 2.0 && noise_floor > 0) short_lag_ratio = d2 / noise_floor;
  }

  // Both figures are computed from the unrounded structure function; the rounding below affects
  // only what the row shows.
  const std::int64_t violations = detail::monotonicity_violations(sf, noise_floor);
  const std::optional<double> long_lag_slope = detail::long_lag_slope(sf);

  Json sf_lags = Json::object();
  // Lags become text keys with one decimal, so a lag of 2 is stored under "2.0".
  for (const auto& [lag, d2] : sf) sf_lags[fixed(lag, 1)] = round_to(d2, 4);
  Json row = Json::object();
  row["gpu"] = gpu;
  row["sigma_c"] = round_to(sigma, 3);
  row["noise_floor"] = round_to(noise_floor, 4);
  row["t_peak_c"] = round_to(t_peak, 1);
  row["decay_fit"] = Json{{"tau_s", round_to(tau, 1)}, {"r_squared", round_to(fit->r_squared, 3)}};
  row["sf_lags"] = std::move(sf_lags);
  row["short_lag_ratio"] = short_lag_ratio ? Json(round_to(*short_lag_ratio, 3)) : Json(nullptr);
  // Already rounded to five places by long_lag_slope.
  row["long_lag_slope"] = long_lag_slope ? Json(*long_lag_slope) : Json(nullptr);
  row["monotonicity_violations"] = violations;
  row["z_th"] = z_th ? Json(round_to(*z_th, 4)) : Json(nullptr);
  return row;
}

// Judges the node from the finished rows in three steps: short-lag stragglers, monotonicity
// violations and thermal resistance. The status can only get worse on the way, and only the
// resistance step can set it to fail. If no row has a short-lag ratio, the result is the
// insufficient-data warning, even where some rows have a z_th.
CheckResult structure_function_verdict(const Json& per_gpu_results, double sf_warn, double sf_fail, std::int64_t burn_s,
                                       std::int64_t cooldown_s, const ConfigView& config) {
  // Points into per_gpu_results, which must stay unchanged while these pointers are in use.
  std::vector<const Json*> valid;
  for (const Json& row : per_gpu_results) {
    if (const Json* ratio = row_value(row, "short_lag_ratio"); ratio && ratio->is_number()) valid.push_back(&row);
  }
  if (valid.empty()) return kInsufficient.result({}, Json{{"per_gpu", per_gpu_results}});

  std::vector<double> ratios;
  std::int64_t mono_total = 0;
  std::optional<double> slope_max;
  for (const Json* row : valid) {
    // Can't be a null pointer, since only rows with a numeric ratio were collected.
    ratios.push_back(row_value(*row, "short_lag_ratio")->get<double>());
    if (const Json* v = row_value(*row, "monotonicity_violations"); v && v->is_number()) {
      mono_total += v->get<std::int64_t>();
    }
    if (const Json* s = row_value(*row, "long_lag_slope"); s && s->is_number()) {
      slope_max = slope_max ? std::max(*slope_max, s->get<double>()) : s->get<double>();
    }
  }
  const double ratio_median = true_median(ratios);
  const double ratio_max = *std::max_element(ratios.begin(), ratios.end());

  std::string_view status = kStatusPass;
  Json flags = Json::array();
  // A lone GPU would be its own median and always have a relative ratio of 1. The second test
  // keeps the division below from a zero median.
  if (valid.size() >= 2 && ratio_median > 0) {
    for (const Json* row : valid) {
      const double r = row_value(*row, "short_lag_ratio")->get<double>();
      // A straggler must pass two tests, the configured absolute limit and the distance from the
      // node median. Ratios of 1.0, 1.2 and 6.0 have the median 1.2, so the last one stands at 5
      // times the median. If all GPUs share the same high ratio, each has a relative value of 1.
      if (r < sf_warn) continue;
      const double rel = r / ratio_median;
      if (rel >= kStragglerMedianFactor) {
        flags.push_back("gpu" + common::text_form(row->at("gpu")) + ":sf_straggler(ratio=" + fixed(r, 2) + "x, " +
                        fixed(rel, 1) + "x node median)");
        if (status == kStatusPass) status = kStatusWarn;
      }
    }
  }
  // A single violation on a single GPU is enough for a warning.
  if (mono_total > 0) {
    flags.push_back("monotonicity_violations=" + std::to_string(mono_total) + " (oscillatory thermal behavior)");
    if (status == kStatusPass) status = kStatusWarn;
  }

  const double warn_mult = environment::get_real(config, kSfZthWarnMultKey, kSfZthWarnMultDefault);
  const double fail_mult = environment::get_real(config, kSfZthFailMultKey, kSfZthFailMultDefault);
  std::vector<double> z_values;
  // Goes over all rows again and not just the valid ones, because a row without a short-lag ratio
  // can still carry a z_th.
  for (const Json& row : per_gpu_results) {
    if (const Json* z = row_value(row, "z_th"); z && z->is_number()) z_values.push_back(z->get<double>());
  }
  std::optional<double> z_max;
  if (!z_values.empty()) z_max = *std::max_element(z_values.begin(), z_values.end());
  if (z_values.size() >= 2) {
    // With exactly two GPUs the median is their mean, so the hotter one's ratio stays below 2:
    // 0.10 and 0.30 K/W give a median of 0.20 and a ratio of 1.5. The values come from the rows
    // and are already rounded to four places.
    const double z_median = true_median(z_values);
    if (z_median > 0) {
      for (const Json& row : per_gpu_results) {
        const Json* zv = row_value(row, "z_th");
        if (zv == nullptr || !zv->is_number()) continue;
        const double z = zv->get<double>();
        const double ratio = z / z_median;
        const std::string gpu = common::text_form(row.at("gpu"));
        // The fail limit is tested first, so a GPU beyond it gets one flag and not two.
        if (ratio >= fail_mult) {
          flags.push_back("gpu" + gpu + ":z_th_excess(" + fixed(z, 3) + "K/W," + fixed(ratio, 2) + "x vs median " +
                          fixed(z_median, 3) + ")");
          status = kStatusFail;
        } else if (ratio >= warn_mult) {
          flags.push_back("gpu" + gpu + ":z_th_elevated(" + fixed(z, 3) + "K/W," + fixed(ratio, 2) + "x)");
          // Leaves a fail set by an earlier GPU in place.
          if (status == kStatusPass) status = kStatusWarn;
        }
      }
    }
  }

  CheckResult r;
  r.name = std::string(kStructureName);
  r.stage = std::string(kStageCompute);
  r.status = std::string(status);
  r.summary = std::string(status == kStatusFail   ? kStructureSummaryFail
                          : status == kStatusWarn ? kStructureSummaryWarn
                                                  : kStructureSummaryPass);
  r.value = "sf_ratio_max=" + fixed(ratio_max, 2) + "x mono_violations=" + std::to_string(mono_total);
  // The text leaves the resistance out when no GPU has one, whereas the metrics below keep the key
  // with a null.
  if (z_max) r.value += " z_th_max=" + fixed(*z_max, 3) + "K/W";
  Json metrics = Json::object();
  metrics["sf_short_lag_ratio_max"] = ratio_max;
  metrics["sf_monotonicity_violations"] = mono_total;
  metrics["sf_long_lag_slope_max"] = slope_max ? Json(*slope_max) : Json(nullptr);
  metrics["sf_z_th_max"] = z_max ? Json(*z_max) : Json(nullptr);
  r.details = Json::object();
  r.details["metrics"] = std::move(metrics);
  r.details["per_gpu"] = per_gpu_results;
  r.details["flags"] = std::move(flags);
  r.details["burn_s"] = burn_s;
  r.details["cooldown_s"] = cooldown_s;
  r.details["sf_warn_threshold"] = sf_warn;
  r.details["sf_fail_threshold"] = sf_fail;
  return r;
}

// Takes the payload's answer through the gate, the parsing, one row per GPU and the verdict. It
// runs nothing on the node itself.
CheckResult structure_function_cooling_result(const JsonAnswer& run, std::int64_t burn_s, std::int64_t cooldown_s,
                                              const ConfigView& config) {
  if (auto gated = detail::gate_answer(run, kStructureUnavailable, kStructureSkipped)) return *gated;
  SeriesMap baseline, cooldown, burn_power;
  double t_stop_burn = 0.0;
  // One malformed value in a field that is read discards the whole answer, so no verdict rests on
  // part of the telemetry. Unreadable text is milder and costs only its own sample.
  try {
    const Json& samples = detail::answer_samples(*run.answer);
    t_stop_burn = detail::answer_t_stop_burn(*run.answer);
    // The stop time is also 0 when the payload sent none; without it the power window at the end
    // of the burn can't be placed.
    if (samples.empty() || t_stop_burn <= 0.0) return kStructureNoTelemetry.result();
    baseline = parse_phase(samples, "baseline", "temp_c");
    cooldown = parse_phase(samples, "cooldown", "temp_c");
    burn_power = parse_phase(samples, "burn", "power_w");
  } catch (const detail::MalformedAnswer& e) {
    return kStructureUnavailable.result(e.what());
  }
  // Empty only if no cooldown sample had a temperature present. If readings were there but could
  // not be parsed, the GPUs get skip rows instead.
  if (cooldown.empty()) return kStructureNoCooldown.result();

  const double sf_warn = environment::get_real(config, kSfShortLagRatioWarnKey, kSfShortLagRatioWarnDefault);
  const double sf_fail = environment::get_real(config, kSfShortLagRatioFailKey, kSfShortLagRatioFailDefault);
  // Read and checked like the others; no rule uses it yet.
  (void)environment::get_real(config, kSfLongLagSlopeWarnKey, kSfLongLagSlopeWarnDefault);

  // Puts the GPUs in numeric order, which the rows and the per-GPU flags then follow.
  std::stable_sort(cooldown.begin(), cooldown.end(),
                   [](const auto& a, const auto& b) { return detail::gpu_key_before(a.first, b.first); });
  Json per_gpu = Json::array();
  // The cooldown decides which GPUs are listed; one seen only in the baseline or the burn gets no
  // row.
  for (const auto& [gpu, series] : cooldown) {
    per_gpu.push_back(
        structure_function_row(gpu, series, series_of(baseline, gpu), series_of(burn_power, gpu), t_stop_burn));
  }
  return structure_function_verdict(per_gpu, sf_warn, sf_fail, burn_s, cooldown_s, config);
}

CheckResult check_structure_function_cooling(const std::string& node_id, const ConfigView& config, std::int64_t timeout,
                                             const StructureOptions& options) {
  const auto run = detail::run_cooling_payload(node_id, config, timeout, options.burn_s, options.cooldown_s,
                                               options.sample_every_s, structure_burn_payload);
  if (!run) return kStructureNoGpus.result();
  // Passes on the durations the run really used, which may be longer than those in the options.
  return structure_function_cooling_result(run->answer, run->burn_s, run->cooldown_s, config);
}

}  // namespace corvane::qualification::thermal
