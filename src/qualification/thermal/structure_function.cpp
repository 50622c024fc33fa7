// The residual high-pass filter and the second-order structure function of a cooldown.
//
// Real cooldowns are multi-exponential (a fast die transient and a slow heatsink and board one);
// detrended with a single exponential they keep a slow drift that grows with the temperature
// swing. The centred moving-mean filter takes out what varies slower than its window (6 s by
// default, between the 2-6 s lags the analysis keeps and the drift of tens of seconds) and keeps
// sensor noise and genuine fast transients, so a healthy GPU that merely ran hotter does not read
// as anomalous.
#include <cmath>
#include <vector>

#include "qualification/thermal/thermal_checks.hpp"

namespace corvane::qualification::thermal {

std::vector<double> highpass_residuals(const std::vector<double>& times, const std::vector<double>& residuals,
                                       double window_s) {
  const std::size_t n = times.size();
  std::vector<double> out;
  out.reserve(n);
  const double half = window_s * 0.5;
  std::size_t lo = 0;
  std::size_t hi = 0;
  for (std::size_t i = 0; i < n; ++i) {
    while (lo < n && times[lo] < times[i] - half) ++lo;
    if (hi < lo) hi = lo;
    while (hi < n && times[hi] <= times[i] + half) ++hi;
    const std::size_t count = hi - lo;
    double mean = 0.0;
    if (count != 0) {
      double sum = 0.0;
      for (std::size_t j = lo; j < hi; ++j) sum += residuals[j];
      mean = sum / static_cast<double>(count);
    }
    out.push_back(residuals[i] - mean);
  }
  return out;
}

StructureFunction compute_structure_function(const std::vector<double>& times, const std::vector<double>& residuals,
                                             const std::vector<double>& lags, double tolerance,
                                             std::int64_t min_pairs) {
  StructureFunction result;
  const std::size_t n = times.size();
  const double below = 1.0 - tolerance;
  const double above = 1.0 + tolerance;
  for (const double lag : lags) {
    // A NaN lag would take every pair (no spacing compares with it); an equal lag was done.
    if (std::isnan(lag)) continue;
    bool seen = false;
    for (const auto& entry : result) seen = seen || entry.first == lag;
    if (seen) continue;
    const double lo = lag * below;
    const double hi = lag * above;
    double sum = 0.0;
    std::int64_t pairs = 0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = i + 1; j < n; ++j) {
        const double dt = times[j] - times[i];
        if (dt < lo) continue;
        if (dt > hi) break;
        const double d = residuals[j] - residuals[i];
        sum += d * d;
        ++pairs;
      }
    }
    if (pairs >= min_pairs && pairs > 0) result.emplace_back(lag, sum / static_cast<double>(pairs));
  }
  return result;
}

}  // namespace corvane::qualification::thermal
