// The residual high-pass filter, the structure function and its two reductions.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qualification/thermal/thermal_checks.hpp"

namespace corvane::qualification::thermal::test::structure_function_test {
namespace {

std::vector<double> spaced(int n, double step) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) t.push_back(i * step);
  return t;
}

TEST(HighpassResiduals, WindowIsCentredInTimeAndCutAtTheEnds) {
  struct Row {
    std::string name;
    std::vector<double> times, residuals;
    double window;
    std::vector<double> want;
  };
  const std::vector<double> ramp = spaced(11, 1.0);
  const std::vector<Row> rows = {
      {"empty", {}, {}, 6.0, {}},
      {"single sample", {3.0}, {2.5}, 6.0, {0.0}},
      {"constant", spaced(5, 0.5), {1.5, 1.5, 1.5, 1.5, 1.5}, 6.0, {0, 0, 0, 0, 0}},
      // Residuals equal to the times: each interior window holds the samples 3 s either side.
      {"ramp", ramp, ramp, 6.0, {-1.5, -1.0, -0.5, 0, 0, 0, 0, 0, 0.5, 1.0, 1.5}},
      {"negative window leaves the residuals", {0, 1, 2}, {4.0, -2.0, 7.5}, -1.0, {4.0, -2.0, 7.5}},
      // Uneven spacing: the window counts seconds, not samples (0 and 10 are alone in theirs).
      {"time-centred", {0, 1, 2, 10}, {0, 3, 6, 9}, 6.0, {-3.0, 0.0, 3.0, 0.0}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<double> got = highpass_residuals(row.times, row.residuals, row.window);
    ASSERT_EQ(got.size(), row.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], row.want[i], 1e-12) << i;
  }
}

TEST(StructureFunction, PairsWithinTheToleranceOfEachLag) {
  // Ten samples 0.5 s apart alternating +0.5 / -0.5.
  const std::vector<double> t = spaced(10, 0.5);
  std::vector<double> r;
  for (int i = 0; i < 10; ++i) r.push_back(i % 2 == 0 ? 0.5 : -0.5);
  const StructureFunction sf = compute_structure_function(t, r, {2.0, 4.0, 10.0});
  // Lag 2 takes the 18 pairs 1.5, 2.0 and 2.5 s apart (8 odd spacings of 1.0 each, 10 even of 0);
  // lag 4 the 10 pairs 3.0 to 4.5 s apart; lag 10 none.
  ASSERT_EQ(sf.size(), 2u);
  EXPECT_EQ(sf[0].first, 2.0);
  EXPECT_DOUBLE_EQ(sf[0].second, 2.0 / 3.0);
  EXPECT_EQ(sf[1].first, 4.0);
  EXPECT_DOUBLE_EQ(sf[1].second, 0.4);

  // Bounds are inclusive: 20 samples 1 s apart at lag 10 (7 to 13 s) make 70 pairs, not 50.
  // With residuals equal to the times, D_2 is the mean squared spacing of the pairs taken.
  const std::vector<double> t20 = spaced(20, 1.0);
  double want = 0;
  int pairs = 0;
  for (int d = 7; d <= 13; ++d) {
    want += (20 - d) * static_cast<double>(d * d);
    pairs += 20 - d;
  }
  EXPECT_EQ(pairs, 70);
  const StructureFunction sf20 = compute_structure_function(t20, t20, {10});
  ASSERT_EQ(sf20.size(), 1u);
  EXPECT_DOUBLE_EQ(sf20[0].second, want / 70);
}

TEST(StructureFunction, LagKeysAndMinimumPairs) {
  const std::vector<double> t = spaced(6, 1.0);
  const std::vector<double> r = {0, 1, 0, 1, 0, 1};
  // Lag 4 (2.8 to 5.2 s): spacings 3, 4 and 5 give 3 + 2 + 1 = 6 pairs.
  EXPECT_EQ(compute_structure_function(t, r, {4.0}, 0.3, 6).size(), 1u);
  EXPECT_TRUE(compute_structure_function(t, r, {4.0}, 0.3, 7).empty());
  // 2 and 2.0 are one key, kept where it first came; a lag of 0 counts only equal times; negative
  // and NaN lags count nothing.
  const StructureFunction sf =
      compute_structure_function(t, r, {2, 3.0, 2.0, 0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}, 0.3, 1);
  ASSERT_EQ(sf.size(), 2u);
  EXPECT_EQ(sf[0].first, 2.0);
  EXPECT_EQ(sf[1].first, 3.0);
  EXPECT_TRUE(compute_structure_function({}, {}, {2.0}).empty());
}

TEST(StructureFunctionReductions, MonotonicityAndLongLagSlope) {
  // Falls of more than half the noise floor count, from 4 s up.
  EXPECT_EQ(detail::monotonicity_violations({{4.0, 1.0}, {6.0, 0.6}, {10.0, 0.9}}, 0.5), 1);
  EXPECT_EQ(detail::monotonicity_violations({{2.0, 9.0}, {4.0, 1.0}, {6.0, 0.75}, {10.0, 0.9}}, 0.5), 0);
  EXPECT_EQ(detail::monotonicity_violations({{4.0, 3.0}, {6.0, 2.0}, {10.0, 1.0}, {20.0, 0.1}}, 0.5), 3);
  EXPECT_EQ(detail::monotonicity_violations({{10.0, 1.0}}, 0.5), 0);
  EXPECT_EQ(detail::monotonicity_violations({}, 0.5), 0);

  // The straight slope between the end lags from 10 s up; a middle lag plays no part.
  EXPECT_EQ(detail::long_lag_slope({{10.0, 2.0}, {20.0, 5.0}, {30.0, 4.0}}), 0.1);
  EXPECT_EQ(detail::long_lag_slope({{2.0, 7.0}, {10.0, 2.0}, {30.0, 4.0}}), 0.1);
  EXPECT_EQ(detail::long_lag_slope({{2.0, 7.0}, {10.0, 2.0}}), std::nullopt);
  EXPECT_EQ(detail::long_lag_slope({{10.0, 0.0}, {30.0, 0.000123456}}), 0.00001);  // 5 decimals
}

}  // namespace
}  // namespace corvane::qualification::thermal::test::structure_function_test
