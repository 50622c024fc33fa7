// Single-exponential fit of a cooldown series with a searched ambient temperature.
//
// A cooldown cut off before about four time constants still ends above the true ambient, so
// the ambient is not taken from the data: a grid of candidates just below the coolest sample is
// walked, each fitted by linear least squares on the logarithm, and the best R² wins.
//
// Every sum runs in sample order in plain double arithmetic (no reassociation, no fused
// multiply-add), so results are reproducible to the last digit.
#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "qualification/thermal/thermal_checks.hpp"

namespace corvane::qualification::thermal {

namespace {

struct Candidate {
  double tau_s;
  double ambient;
  double r_squared;
};

// The least-squares line through (x_i, ln((T_i - ambient) / (peak - ambient))); nullopt when
// the times do not spread, the line does not fall, or a value is not finite (possible only for
// temperatures so large that the candidate rounds onto a sample).
std::optional<Candidate> fit_for_ambient(const std::vector<double>& xs, const std::vector<double>& temps, double peak,
                                         double ambient) {
  const std::size_t n = xs.size();
  std::vector<double> ys(n);
  for (std::size_t i = 0; i < n; ++i) {
    ys[i] = std::log((temps[i] - ambient) / (peak - ambient));
    if (!std::isfinite(ys[i])) return std::nullopt;
  }
  double x_sum = 0.0;
  double y_sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    x_sum += xs[i];
    y_sum += ys[i];
  }
  const double x_mean = x_sum / static_cast<double>(n);
  const double y_mean = y_sum / static_cast<double>(n);
  double num = 0.0;
  double den = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dx = xs[i] - x_mean;
    num += dx * (ys[i] - y_mean);
    den += dx * dx;
  }
  if (!(den > 0.0)) return std::nullopt;  // all times equal
  if (!(num < 0.0)) return std::nullopt;  // the logarithm does not fall
  const double slope = num / den;
  const double intercept = y_mean - slope * x_mean;
  double ss_tot = 0.0;
  double ss_res = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double dev = ys[i] - y_mean;
    ss_tot += dev * dev;
    const double res = ys[i] - (slope * xs[i] + intercept);
    ss_res += res * res;
  }
  const double r2 = ss_tot > 0.0 ? 1.0 - ss_res / ss_tot : 0.0;
  const double tau = -1.0 / slope;
  if (!std::isfinite(tau) || !std::isfinite(r2)) return std::nullopt;
  return Candidate{tau, ambient, r2};
}

bool all_finite(const std::vector<double>& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

// Calls visit(candidate) for each candidate ambient of a series whose coolest value is t_min.
// The walk stops early if a step no longer moves the candidate (temperatures near 2^53).
template <typename Visit>
void walk_ambients(double t_min, Visit&& visit) {
  const double bound = t_min - kAmbientSearchStep;
  double candidate = t_min - kAmbientSearchSpan;
  while (candidate <= bound) {
    visit(candidate);
    const double next = candidate + kAmbientSearchStep;
    if (!(next > candidate)) break;
    candidate = next;
  }
}

}  // namespace

common::Json DecayFit::to_json() const {
  common::Json m = common::Json::object();
  m["tau_s"] = tau_s;
  m["T_peak"] = T_peak;
  m["T_ambient"] = T_ambient;
  m["r_squared"] = r_squared;
  return m;
}

std::size_t ambient_candidate_count(double t_min) {
  if (!std::isfinite(t_min)) return 0;
  std::size_t count = 0;
  walk_ambients(t_min, [&count](double) { ++count; });
  return count;
}

std::optional<DecayFit> fit_exponential_decay(const std::vector<double>& times, const std::vector<double>& temps) {
  if (times.size() != temps.size() || times.size() < kFitMinSamples) return std::nullopt;
  // A NaN or infinite value would make the ambient walk endless or the fit meaningless.
  if (!all_finite(times) || !all_finite(temps)) return std::nullopt;

  const double t0 = times.front();
  std::vector<double> xs(times.size());
  for (std::size_t i = 0; i < times.size(); ++i) xs[i] = times[i] - t0;
  const double peak = temps.front();
  const double t_min = *std::min_element(temps.begin(), temps.end());
  if (peak - t_min < kFitMinSwing) return std::nullopt;

  std::optional<Candidate> best;
  walk_ambients(t_min, [&](double candidate) {
    const std::optional<Candidate> fit = fit_for_ambient(xs, temps, peak, candidate);
    if (fit && (!best || fit->r_squared > best->r_squared)) best = fit;
  });
  if (!best) return std::nullopt;
  return DecayFit{.tau_s = best->tau_s, .T_peak = peak, .T_ambient = best->ambient, .r_squared = best->r_squared};
}

}  // namespace corvane::qualification::thermal
