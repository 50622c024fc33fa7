// The exponential cooldown fit: golden fits, the ambient walk, and every series it declines.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "qualification/thermal/thermal_checks.hpp"

namespace corvane::qualification::thermal::test::decay_fit_test {
namespace {

struct Series {
  std::vector<double> times;
  std::vector<double> temps;
};

// T = ambient + amplitude * exp(-t / tau) for t = 0, 0.5, ... 90 s, times shifted by `origin`.
Series curve(double tau, double ambient = 25.0, double amplitude = 50.0, double origin = 0.0) {
  Series s;
  for (int i = 0; i <= 180; ++i) {
    const double t = i * 0.5;
    s.times.push_back(origin + t);
    s.temps.push_back(ambient + amplitude * std::exp(-t / tau));
  }
  return s;
}

TEST(DecayFit, GoldenCurves) {
  struct Row {
    std::string name;
    Series series;
    double tau, ambient, r2_min;
  };
  const Series golden = curve(30.0);
  const double t_min60 = curve(60.0).temps.back();
  const std::vector<Row> rows = {
      {"tau 30 from t = 0", golden, 30.04, 24.99, 0.9999},
      {"tau 30 on epoch times", curve(30.0, 25.0, 50.0, 1765432100.0), 30.04, 24.99, 0.9999},
      // The true ambient lies more than 5 below the coolest sample: the first candidate wins.
      {"tau 60, ambient out of reach", curve(60.0), 42.7, t_min60 - 5.0, 0.99},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::optional<DecayFit> fit = fit_exponential_decay(row.series.times, row.series.temps);
    ASSERT_TRUE(fit.has_value());
    EXPECT_NEAR(fit->tau_s, row.tau, 0.05);
    EXPECT_NEAR(fit->T_ambient, row.ambient, 0.005);
    EXPECT_GT(fit->r_squared, row.r2_min);
    EXPECT_EQ(fit->T_peak, 75.0);  // the first sample, passed through
  }
  // Whole seconds added to every time change nothing at all.
  const Series shifted = curve(30.0, 25.0, 50.0, 1765432100.0);
  EXPECT_EQ(fit_exponential_decay(golden.times, golden.temps), fit_exponential_decay(shifted.times, shifted.temps));
  // The fit travels as a map with its four keys in order.
  const DecayFit fit{.tau_s = 30.5, .T_peak = 75.0, .T_ambient = 25.0, .r_squared = 0.99};
  EXPECT_EQ(common::dumps(fit.to_json()), R"({"tau_s": 30.5, "T_peak": 75.0, "T_ambient": 25.0, "r_squared": 0.99})");
}

TEST(DecayFit, AmbientWalkCountsFollowRepeatedAddition) {
  struct Row {
    double t_min;
    std::size_t candidates;
  };
  for (const Row& row : std::vector<Row>{{17.0, 50}, {18.0, 49}, {30.0, 49}, {64.0, 49}, {65.0, 50}, {120.0, 50}}) {
    EXPECT_EQ(ambient_candidate_count(row.t_min), row.candidates) << row.t_min;
  }
  EXPECT_EQ(ambient_candidate_count(std::numeric_limits<double>::infinity()), 0u);
}

TEST(DecayFit, DeclinedSeriesGiveNoFit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    std::string name;
    std::vector<double> times, temps;
  };
  const std::vector<Row> rows = {
      {"four samples", {0, 1, 2, 3}, {60, 50, 45, 42}},
      {"unequal lengths", {0, 1, 2, 3, 4, 5}, {60, 50, 45, 42, 40}},
      {"swing 1.9", {0, 1, 2, 3, 4}, {31.9, 31.0, 30.5, 30.2, 30.0}},
      {"flat", {0, 1, 2, 3, 4}, {40, 40, 40, 40, 40}},
      {"rising after the first sample", {0, 1, 2, 3, 4}, {30, 35, 40, 45, 50}},
      {"equal times", {5, 5, 5, 5, 5}, {60, 50, 45, 42, 40}},
      {"empty", {}, {}},
      // Non-finite values must return at once (an infinite coolest sample never ends the walk).
      {"infinite temperature", {0, 1, 2, 3, 4}, {60, 50, 45, 42, -inf}},
      {"NaN temperature", {0, 1, 2, 3, 4}, {60, 50, nan, 42, 40}},
      {"infinite first temperature", {0, 1, 2, 3, 4}, {inf, 50, 45, 42, 40}},
      {"NaN time", {0, 1, nan, 3, 4}, {60, 50, 45, 42, 40}},
      {"infinite time", {0, 1, 2, 3, inf}, {60, 50, 45, 42, 40}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(fit_exponential_decay(row.times, row.temps), std::nullopt) << row.name;
  }
}

TEST(DecayFit, SwingAndPeakComeFromTheFirstSample) {
  // A swing of exactly 2.0 is fitted; 1.9 is not (above).
  const auto two = fit_exponential_decay({0, 1, 2, 3, 4}, {32.0, 31.0, 30.5, 30.2, 30.0});
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->T_peak, 32.0);
  // The hottest sample comes second: the first still sets T_peak and the swing.
  const auto later_peak = fit_exponential_decay({0, 1, 2, 3, 4, 5}, {60.0, 61.0, 52.0, 47.0, 44.0, 42.0});
  ASSERT_TRUE(later_peak.has_value());
  EXPECT_EQ(later_peak->T_peak, 60.0);
  EXPECT_EQ(fit_exponential_decay({0, 1, 2, 3, 4}, {31.0, 40.0, 33.0, 31.5, 30.0}), std::nullopt);  // swing 1.0
  // Noisy but falling: a fit with a lower R².
  const auto noisy = fit_exponential_decay({0, 1, 2, 3, 4, 5, 6, 7}, {70, 58, 62, 49, 52, 44, 47, 42});
  ASSERT_TRUE(noisy.has_value());
  EXPECT_LT(noisy->r_squared, 0.95);
  EXPECT_GT(noisy->tau_s, 0.0);
}

TEST(DecayFit, HugeTemperaturesEndTheWalk) {
  // Near 2^53 a step of 0.1 no longer moves the candidate; the walk must still end.
  for (double base : {1e15, 4e15, 1e17, 1e300}) {
    const auto fit = fit_exponential_decay({0, 1, 2, 3, 4}, {base + 64, base + 32, base + 16, base + 8, base});
    if (fit) {
      EXPECT_TRUE(std::isfinite(fit->tau_s)) << base;
      EXPECT_TRUE(std::isfinite(fit->r_squared)) << base;
    }
  }
}

}  // namespace
}  // namespace corvane::qualification::thermal::test::decay_fit_test
