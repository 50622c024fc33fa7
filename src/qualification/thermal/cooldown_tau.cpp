// Cooldown time constant: burn every GPU, let it cool, fit each GPU's cooldown to a single
// exponential and compare the decay constants and fitted ambients across the node. Degraded
// thermal interface material, blocked airflow and fan or heatsink faults that look fine at
// steady state show up as an odd time constant, a hot ambient or a cooldown that is not
// exponential.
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

// Has to match the check name in the thermal catalogue row, since results carry this one.
constexpr std::string_view kTauName = "cooldown_tau";

// The fixed outcomes fall in two groups: skip when no usable measurement was obtained from the
// node, warn when the burn ran but its readings allow no judgement. None of them is a fail, which
// is kept for a GPU that stands out from its neighbours.
constexpr FixedOutcome kTauNoGpus{kTauName, kStageGpu, kStatusSkip, "No GPUs detected for cooldown analysis"};
constexpr FixedOutcome kTauUnavailable{kTauName, kStageGpu, kStatusSkip, "Cooldown analysis unavailable"};
constexpr FixedOutcome kTauSkipped{kTauName, kStageGpu, kStatusSkip, "Cooldown analysis skipped"};
constexpr FixedOutcome kTauNoTelemetry{kTauName, kStageGpu, kStatusWarn,
                                       "Cooldown burn completed but no telemetry captured"};
constexpr FixedOutcome kTauNoCooldown{kTauName, kStageGpu, kStatusWarn, "No cooldown-phase samples captured"};
constexpr FixedOutcome kNotHeated{kTauName, kStageGpu, kStatusWarn,
                                  "Cooldown delta too small to fit decay (GPUs may not have heated)"};

constexpr std::string_view kTauSummaryPass = "Cooldown decay constants consistent across GPUs";
constexpr std::string_view kTauSummaryWarn = "Cooldown decay fit noisy on at least one GPU";
constexpr std::string_view kTauSummaryFail =
    "Cooldown decay outlier detected; investigate thermal interface or airflow";

struct Point {
  double t;
  double temp;
};

// The cooldown readings of every GPU, GPUs in order of first appearance.
using PointsByGpu = std::vector<std::pair<std::string, std::vector<Point>>>;

// Groups the usable cooldown samples by GPU. Samples of other phases, without a temperature, or
// without a readable time or temperature are dropped, so a GPU with no usable reading gets no
// entry at all.
PointsByGpu cooldown_points(const Json& samples) {
  PointsByGpu by_gpu;
  std::map<std::string, std::size_t> slot;
  for (const Json& sample : samples) {
    const auto phase = sample.find("phase");
    if (phase == sample.end() || !phase->is_string() || phase->get_ref<const std::string&>() != "cooldown") continue;
    const auto temp_raw = sample.find("temp_c");
    if (temp_raw == sample.end() || detail::reading_missing(&*temp_raw)) continue;
    const std::optional<double> t = detail::sample_time(sample);
    const std::optional<double> temp = detail::reading_value(*temp_raw, "temp_c");
    const std::string key = detail::sample_gpu_key(sample);
    if (!t || !temp) continue;
    // The map holds each GPU's index in by_gpu. The size offered as index counts only for a new
    // key: GPUs seen as 1, 0, 1 get slots 0 and 1, and the third sample goes back to slot 0.
    const auto [it, inserted] = slot.emplace(key, by_gpu.size());
    if (inserted) by_gpu.emplace_back(key, std::vector<Point>{});
    by_gpu[it->second].second.push_back({*t, *temp});
  }
  return by_gpu;
}

// The element at index n / 2 of the ascending copy: the higher middle value for an even count.
double upper_median(std::vector<double> values) {
  // The caller must pass at least one value, as an empty vector has no element to return. For 40
  // and 60 the index is 1 and the result 60.
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

using detail::fixed;

struct Fitted {
  std::string gpu;
  DecayFit fit;
};

// Fits every GPU on its own, then compares the fits with the node's medians. Time constant and
// ambient outliers fail the check, a poor fit only warns, and GPUs without a fit are reported but
// not compared.
CheckResult judge(const Json& samples, std::int64_t burn_s, std::int64_t cooldown_s) {
  PointsByGpu by_gpu = cooldown_points(samples);
  if (by_gpu.empty()) return kTauNoCooldown.result();
  std::stable_sort(by_gpu.begin(), by_gpu.end(),
                   [](const auto& a, const auto& b) { return detail::gpu_key_before(a.first, b.first); });

  Json per_gpu = Json::array();
  std::vector<Fitted> fitted;
  for (auto& [gpu, points] : by_gpu) {
    // The fit takes the first sample as time zero and as the peak temperature, so the points must
    // be in time order before they are split into two parallel vectors.
    std::stable_sort(points.begin(), points.end(), [](const Point& a, const Point& b) { return a.t < b.t; });
    std::vector<double> times, temps;
    times.reserve(points.size());
    temps.reserve(points.size());
    for (const Point& p : points) {
      times.push_back(p.t);
      temps.push_back(p.temp);
    }
    // No fit comes back for too few samples, too small a temperature swing or a curve that does
    // not fall. Such a GPU keeps its row with a null fit and its sample count, so the report still
    // shows it.
    const std::optional<DecayFit> fit = fit_exponential_decay(times, temps);
    Json row = Json::object();
    row["gpu"] = gpu;
    row["fit"] = fit ? fit->to_json() : Json(nullptr);
    row["samples"] = points.size();
    per_gpu.push_back(std::move(row));
    if (fit) fitted.push_back({gpu, *fit});
  }
  // Also guards the code below: the medians, the mean and the minimum and maximum lookups all need
  // at least one fitted GPU.
  if (fitted.empty()) return kNotHeated.result({}, Json{{"per_gpu", std::move(per_gpu)}});

  std::vector<double> taus, t_ambs, r2s;
  double tau_sum = 0.0;
  for (const Fitted& f : fitted) {
    taus.push_back(f.fit.tau_s);
    t_ambs.push_back(f.fit.T_ambient);
    r2s.push_back(f.fit.r_squared);
    tau_sum += f.fit.tau_s;
  }
  // The mean is only reported. Judgement uses the median, which one extreme GPU shifts far less.
  const double tau_mean = tau_sum / static_cast<double>(taus.size());
  const double tau_median = upper_median(taus);
  const double tamb_median = upper_median(t_ambs);

  std::string_view status = kStatusPass;
  Json flags = Json::array();
  // A lone GPU has nothing to be compared with, and the median is a divisor below. With time
  // constants 50, 52 and 80 the median is 52, and the third deviates by 28 / 52, about 0.54, which
  // is held against kTauOutlierShare.
  if (fitted.size() >= 2 && tau_median > 0) {
    for (const Fitted& f : fitted) {
      if (std::fabs(f.fit.tau_s - tau_median) / tau_median > kTauOutlierShare) {
        flags.push_back("gpu" + f.gpu + ":tau_outlier(" + fixed(f.fit.tau_s, 1) + "s vs median " +
                        fixed(tau_median, 1) + "s)");
        status = kStatusFail;
      }
    }
  }
  for (const Fitted& f : fitted) {
    // One-sided on purpose of the comparison: an ambient below the median is not flagged, however
    // far off it is.
    if (f.fit.T_ambient > tamb_median + kHotAmbientMargin) {
      flags.push_back("gpu" + f.gpu + ":hot_ambient(" + fixed(f.fit.T_ambient, 1) + "C)");
      status = kStatusFail;
    }
  }
  for (const Fitted& f : fitted) {
    if (f.fit.r_squared < kNonExponentialR2) {
      flags.push_back("gpu" + f.gpu + ":nonexp(r2=" + fixed(f.fit.r_squared, 2) + ")");
      // Runs after the two failing tests and raises only a pass, so a noisy fit never softens a
      // fail to a warn. The flag itself is added either way.
      if (status == kStatusPass) status = kStatusWarn;
    }
  }

  const double tau_max = *std::max_element(taus.begin(), taus.end());
  const double tau_min = *std::min_element(taus.begin(), taus.end());
  const double r2_min = *std::min_element(r2s.begin(), r2s.end());
  const double tamb_max = *std::max_element(t_ambs.begin(), t_ambs.end());

  CheckResult r;
  r.name = std::string(kTauName);
  r.stage = std::string(kStageGpu);
  r.status = std::string(status);
  r.summary = std::string(status == kStatusFail   ? kTauSummaryFail
                          : status == kStatusWarn ? kTauSummaryWarn
                                                  : kTauSummaryPass);
  r.value = "tau_median=" + fixed(tau_median, 1) + "s tau_mean=" + fixed(tau_mean, 1) + "s r2_min=" + fixed(r2_min, 2) +
            " tamb_max=" + fixed(tamb_max, 1) + "C";
  Json metrics = Json::object();
  metrics["cooldown_tau_s_mean"] = tau_mean;
  metrics["cooldown_tau_s_max"] = tau_max;
  metrics["cooldown_tau_s_min"] = tau_min;
  metrics["cooldown_r2_min"] = r2_min;
  metrics["cooldown_tamb_max_c"] = tamb_max;
  r.details = Json::object();
  r.details["metrics"] = std::move(metrics);
  r.details["per_gpu"] = std::move(per_gpu);
  r.details["flags"] = std::move(flags);
  r.details["burn_s"] = burn_s;
  r.details["cooldown_s"] = cooldown_s;
  return r;
}

}  // namespace

// Turns a payload answer into the result without touching the node. The gate must come first,
// because the code after it dereferences run.answer.
CheckResult cooldown_tau_result(const JsonAnswer& run, std::int64_t burn_s, std::int64_t cooldown_s) {
  if (auto gated = detail::gate_answer(run, kTauUnavailable, kTauSkipped)) return *gated;
  try {
    const Json& samples = detail::answer_samples(*run.answer);
    const double t_stop_burn = detail::answer_t_stop_burn(*run.answer);
    // A stop time of zero or less is treated like an empty sample list: the burn gave nothing to
    // judge.
    if (samples.empty() || t_stop_burn <= 0.0) return kTauNoTelemetry.result();
    return judge(samples, burn_s, cooldown_s);
  } catch (const detail::MalformedAnswer& e) {
    // Only a malformed answer becomes a skip, with the reason attached; other exceptions reach the
    // caller.
    return kTauUnavailable.result(e.what());
  }
}

CheckResult check_cooldown_tau(const std::string& node_id, const ConfigView& config, std::int64_t timeout,
                               const CooldownOptions& options) {
  // The payload builder is handed over as a function, so the shared runner can fill it with the
  // times it settles on. The result reports the burn and cooldown times from the run, not those in
  // options.
  const auto run = detail::run_cooling_payload(node_id, config, timeout, options.burn_s, options.cooldown_s,
                                               options.sample_every_s, cooldown_burn_payload);
  if (!run) return kTauNoGpus.result();
  return cooldown_tau_result(run->answer, run->burn_s, run->cooldown_s);
}

}  // namespace corvane::qualification::thermal
