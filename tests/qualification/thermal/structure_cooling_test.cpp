// Structure-function cooling: one GPU's row, the node verdict over rows, the early outcomes of a
// run, and whole runs from canned payload answers.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "environment/config.hpp"
#include "qualification/thermal/thermal_fixture.hpp"

namespace corvane::qualification::thermal::test::structure_cooling_test {
namespace {

constexpr std::string_view kName = "structure_function_cooling";
// Start time of the cooldown curves. Tests that look at burn power put the stop half a second
// earlier, so the burn samples and the cooldown samples do not overlap.
constexpr double kT0 = 1765000000.0;

// Turns samples into (time, value) pairs. Readings are held as text, so stod converts them and
// throws on text that does not start with a number; the samples passed in must parse.
PhaseSeries series_of(const std::vector<Json>& samples, const std::string& field = "temp_c") {
  PhaseSeries out;
  for (const Json& s : samples) out.emplace_back(s["t"].get<double>(), std::stod(s[field].get<std::string>()));
  return out;
}

// A cooldown curve as a series (times from kT0).
PhaseSeries cooldown_of(const Curve& c) { return series_of(cooldown_samples(c)); }

// A flat series of `n` points every `step` s ending at `end`, values cycling through `values`.
PhaseSeries flat(int n, double step, double end, const std::vector<double>& values) {
  // Counts back from the end, so the last point lies exactly on it: 40 points at 1 s start 39 s
  // earlier. The values must not be empty, since their size is the divisor of the index.
  PhaseSeries out;
  for (int i = 0; i < n; ++i) out.emplace_back(end - (n - 1 - i) * step, values[i % values.size()]);
  return out;
}

// Keeps iteration order, which lets the tests pin the order of the fields in a row as well as
// their names.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map.items()) out.push_back(k);
  return out;
}

TEST(StructureFunctionRow, AnalysedRow) {
  // Cooldown 90 s at 0.5 s from 66 C to 27 C; baseline 40, 41, 42, 43; 10.5 W in the burn's last
  // 30 s with a rise of 21 C: Z_th 2.0 K/W.
  const double tau = 90.0 / std::log(10.5);  // ends exactly 2.0 above its ambient of 25
  const PhaseSeries cooldown = cooldown_of({.tau = tau, .t0 = kT0});
  const PhaseSeries baseline = flat(4, 0.5, kT0 - 80, {40.0, 41.0, 42.0, 43.0});
  const double stop = kT0 - 0.5;
  PhaseSeries power = flat(40, 1.0, stop, {10.5});
  // If this sample counted, the mean power would rise to about 22.7 W and Z_th would fall from 2.0
  // to about 0.92, so the last check would catch it.
  power.front().second = 500.0;  // 39 s before the stop: outside the window
  const Json row = structure_function_row("3", cooldown, baseline, power, stop);
  EXPECT_EQ(keys_of(row),
            (std::vector<std::string>{"gpu", "sigma_c", "noise_floor", "t_peak_c", "decay_fit", "sf_lags",
                                      "short_lag_ratio", "long_lag_slope", "monotonicity_violations", "z_th"}));
  EXPECT_EQ(row["gpu"], "3");
  // The mean is 41.5 and the squared deviations add up to 5.0. Divided by 4 that is 1.25, whose
  // root is 1.118; dividing by 3 would give 1.291.
  EXPECT_EQ(row["sigma_c"], 1.118);  // population deviation, not the sample one (1.291)
  // Twice the variance: 2 x 1.25 = 2.5. The smallest deviation of 0.5 gives 2 x 0.25 = 0.5 in the
  // same way.
  EXPECT_EQ(row["noise_floor"], 2.5);
  EXPECT_EQ(row["t_peak_c"], 46.0);
  // Compared as text so that the key order and the form "1.0" are pinned too.
  EXPECT_EQ(common::dumps(row["decay_fit"]),
            common::dumps(Json{{"tau_s", common::round_half_even(tau, 1)}, {"r_squared", 1.0}}));
  // The lags are text keys in numeric order. Sorted as text, "10.0" would come before "2.0".
  EXPECT_EQ(keys_of(row["sf_lags"]), (std::vector<std::string>{"2.0", "4.0", "6.0", "10.0", "20.0", "30.0"}));
  // A clean exponential leaves nothing: every D_2 and the ratio are (rounded) zero.
  for (const auto& [lag, d2] : row["sf_lags"].items()) EXPECT_EQ(d2, 0.0) << lag;
  EXPECT_EQ(row["short_lag_ratio"], 0.0);
  EXPECT_EQ(row["long_lag_slope"], 0.0);
  EXPECT_EQ(row["monotonicity_violations"], 0);
  // The rise is taken from the ambient of 25, not from the last reading of 27: 21 / 10.5 = 2.0,
  // where 19 / 10.5 would give 1.81.
  EXPECT_EQ(row["z_th"], 2.0);
}

TEST(StructureFunctionRow, NoiseFloorAndThermalResistanceEdges) {
  // This curve starts 2.0 x e^3, about 40.17 C, above its ambient; the expected Z_th below divides
  // that rise by the mean power.
  const PhaseSeries cooldown = cooldown_of({.t0 = kT0});
  const double stop = kT0 - 0.5;
  struct Row {
    std::string name;
    PhaseSeries baseline, power;
    double sigma, floor;
    Json z_th;
  };
  // Two baseline pairs are too few, so their deviation of 5.0 is ignored and 0.5 is used; three
  // equal pairs have deviation 0 and are raised to 0.5. Mean power has to be above 10 W, since
  // exactly 10 gives no Z_th. The window includes its edge: the sample 30 s before the stop counts
  // and the one at 40 s does not, so Z_th is 40.17 / 250 = 0.1607.
  const std::vector<Row> rows = {
      {"no baseline, no power", {}, {}, 0.5, 0.5, nullptr},
      {"two baseline pairs", flat(2, 0.5, kT0 - 80, {30.0, 40.0}), {}, 0.5, 0.5, nullptr},
      {"three equal pairs", flat(3, 0.5, kT0 - 80, {35.0}), {}, 0.5, 0.5, nullptr},
      {"mean exactly 10 W", {}, flat(30, 1.0, stop, {10.0}), 0.5, 0.5, nullptr},
      {"burn ended long before the stop", {}, flat(30, 1.0, stop - 31, {300.0}), 0.5, 0.5, nullptr},
      {"sample exactly 30 s before the stop counts",
       {},
       PhaseSeries{{stop - 30.0, 250.0}, {stop - 40.0, 5.0}},
       0.5,
       0.5,
       Json(common::round_half_even(2.0 * std::exp(3.0) / 250.0, 4))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Json got = structure_function_row("0", cooldown, row.baseline, row.power, stop);
    EXPECT_EQ(got["sigma_c"], row.sigma);
    EXPECT_EQ(got["noise_floor"], row.floor);
    // A null has to be told apart first, because get<double> on it would throw.
    if (row.z_th.is_null()) {
      EXPECT_TRUE(got["z_th"].is_null()) << got["z_th"];
    } else {
      EXPECT_NEAR(got["z_th"].get<double>(), row.z_th.get<double>(), 1e-4);
    }
  }
  // A NaN stop time leaves the window empty.
  EXPECT_TRUE(structure_function_row("0", cooldown, {}, flat(30, 1.0, stop, {300.0}),
                                     std::numeric_limits<double>::quiet_NaN())["z_th"]
                  .is_null());
}

TEST(StructureFunctionRow, SkipRows) {
  struct Row {
    std::string name;
    PhaseSeries cooldown;
    std::string reason;
  };
  // The swing runs from the first sample to the lowest one, 60.0 - 50.04 = 9.96, not to the last,
  // which would give 9.5. The unrounded value is compared, so the reason can read "10.0C < 10.0C".
  PhaseSeries almost = {{0, 60.0}, {1, 55.0}, {2, 52.0}, {3, 50.04}, {4, 51.0}, {5, 50.5}};
  // Ends at its lowest point, for a swing of exactly 60.0 - 50.0 = 10.0, which is the smallest one
  // accepted.
  PhaseSeries exactly = {{0, 60.0}, {1, 55.0}, {2, 52.0}, {3, 51.0}, {4, 50.5}, {5, 50.0}};
  // The tests run in order: no samples, then the swing, then the fit. Three samples with a swing
  // of 15 pass the second and fail the third. In the last case the swing is 55 - 47 = 8.0;
  // measured from the hottest sample it would be 23 and the row would not be skipped for it.
  const std::vector<Row> rows = {
      {"empty cooldown", {}, "no_cooldown_samples"},
      {"swing 9.96 prints as 10.0", almost, "insufficient_delta(10.0C < 10.0C)"},
      {"swing 7.26", {{0, 47.26}, {1, 45.0}, {2, 40.0}}, "insufficient_delta(7.3C < 10.0C)"},
      {"one sample", {{0, 70.0}}, "insufficient_delta(0.0C < 10.0C)"},
      {"too few samples to fit", {{0, 70.0}, {1, 60.0}, {2, 55.0}}, "decay_fit_failed"},
      {"hotter second sample, measured from the first",
       {{0, 55.0}, {1, 70.0}, {2, 50.0}, {3, 47.0}},
       "insufficient_delta(8.0C < 10.0C)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A skip row holds these two keys and nothing else. Code that reads rows must look for
    // skip_reason before it uses any analysed field.
    EXPECT_EQ(structure_function_row("2", row.cooldown, {}, {}, 10.0),
              (Json{{"gpu", "2"}, {"skip_reason", row.reason}}));
  }
  // A swing of exactly 10.0 is analysed.
  EXPECT_FALSE(structure_function_row("2", exactly, {}, {}, 10.0).contains("skip_reason"));
}

TEST(StructureFunctionRow, SparseCooldownKeepsNoLag) {
  // Samples 50 s apart: no lag finds three pairs.
  const Json row = structure_function_row("0", cooldown_of({.t0 = kT0, .step = 50.0, .span = 400.0}), {}, {}, kT0);
  // An empty map, not null, so the field can be iterated without a check. The values derived from
  // it are null, because zero would read as a perfect result.
  EXPECT_EQ(row["sf_lags"], Json::object());
  EXPECT_TRUE(row["short_lag_ratio"].is_null());
  EXPECT_TRUE(row["long_lag_slope"].is_null());
  EXPECT_EQ(row["monotonicity_violations"], 0);
}

TEST(StructureFunctionRow, FastTransientRaisesTheShortLagRatio) {
  // A 1 C square wave of 2 s period on top of a clean cooldown: far above a 0.5 C noise floor.
  const PhaseSeries clean = cooldown_of({.t0 = kT0});
  // Two samples up, then two down: at 0.5 s a sample the pattern repeats every 2 s. The
  // exponential fit cannot follow it, so it stays in the residuals.
  const PhaseSeries wobbly = cooldown_of({.t0 = kT0, .noise = [](int i) { return (i / 2) % 2 == 0 ? 1.0 : -1.0; }});
  // Neither row has a baseline, so both use the same noise floor of 0.5 and the ratios differ
  // through the cooldown alone.
  const Json quiet = structure_function_row("0", clean, {}, {}, kT0);
  const Json loud = structure_function_row("1", wobbly, {}, {}, kT0);
  EXPECT_LT(quiet["short_lag_ratio"].get<double>(), 0.01);
  EXPECT_GT(loud["short_lag_ratio"].get<double>(), 2.0);
}

// ---- Verdict ----------------------------------------------------------------------------------

Json analysed(const std::string& gpu, const Json& ratio, int mono = 0, const Json& z_th = nullptr,
              const Json& slope = nullptr) {
  // A row written by hand, so the verdict is tested without any curve fitting. The ratio, Z_th and
  // slope are taken as Json because each may be null; the other fields are the same in each row.
  return Json{{"gpu", gpu},
              {"sigma_c", 0.5},
              {"noise_floor", 0.5},
              {"t_peak_c", 70.0},
              {"decay_fit", {{"tau_s", 30.0}, {"r_squared", 0.999}}},
              {"sf_lags", Json::object()},
              {"short_lag_ratio", ratio},
              {"long_lag_slope", slope},
              {"monotonicity_violations", mono},
              {"z_th", z_th}};
}

Json skipped_row(const std::string& gpu) { return Json{{"gpu", gpu}, {"skip_reason", "decay_fit_failed"}}; }

// The 3.0 is the sf_fail threshold. It is reported in the details, but a straggler with a ratio of
// 4.2 still only warns in the cases below.
CheckResult verdict(const Json& rows, const Json& config = Json::object(), double sf_warn = 1.5) {
  return structure_function_verdict(rows, sf_warn, 3.0, 60, 90, config);
}

// Only for results that were fully judged: the insufficient-data result has no flags key, and at()
// would throw on it.
std::vector<std::string> flags_of(const CheckResult& r) {
  std::vector<std::string> out;
  for (const Json& f : r.details.at("flags")) out.push_back(f.get<std::string>());
  return out;
}

// A straggler needs a ratio of at least 1.5 and at least twice the node median, and the median
// must not be zero. With 1.6, 1.65, 1.7 and 4.2 the median is 1.675, and 4.2 / 1.675 prints as
// 2.5x. With two GPUs at 1.0 and 9.0 the median is 5.0, so 9.0 stays below the 10.0 it would need.
TEST(StructureFunctionVerdict, FlagsAndStatus) {
  struct Row {
    std::string name;
    Json rows;
    std::string status;
    std::vector<std::string> flags;
  };
  // Z_th is compared with its own median: from 1.5 times it is elevated and warns, from 2.0 times
  // it is an excess and fails, both limits included. In the Z_th example the median is 0.178, so
  // 0.412 is 2.31x and 0.290 is 1.63x. The oscillation case counts 2 and not 5, because the row
  // with 5 violations has no ratio and is left out of that count.
  const std::vector<Row> rows = {
      {"one GPU: no straggler test", Json::array({analysed("0", 9.0)}), "PASS", {}},
      {"two GPUs: the median is their mean", Json::array({analysed("0", 1.0), analysed("1", 9.0)}), "PASS", {}},
      {"straggler at 2.5x",
       Json::array({analysed("0", 1.0), analysed("1", 1.0), analysed("2", 2.5)}),
       "WARN",
       {"gpu2:sf_straggler(ratio=2.50x, 2.5x node median)"}},
      {"straggler example",
       Json::array({analysed("0", 1.6), analysed("1", 1.65), analysed("2", 1.7), analysed("3", 4.2)}),
       "WARN",
       {"gpu3:sf_straggler(ratio=4.20x, 2.5x node median)"}},
      {"below the warn ratio is never a straggler",
       Json::array({analysed("0", 0.1), analysed("1", 0.1), analysed("2", 1.4)}),
       "PASS",
       {}},
      {"at the warn ratio and exactly twice the median",
       Json::array({analysed("0", 0.75), analysed("1", 0.75), analysed("2", 1.5)}),
       "WARN",
       {"gpu2:sf_straggler(ratio=1.50x, 2.0x node median)"}},
      {"zero median: no straggler test",
       Json::array({analysed("0", 0.0), analysed("1", 0.0), analysed("2", 5.0)}),
       "PASS",
       {}},
      {"oscillation reported once",
       Json::array({analysed("0", 1.0, 0), analysed("1", 1.0, 0), analysed("2", 1.0, 2), analysed("3", nullptr, 5)}),
       "WARN",
       {"monotonicity_violations=2 (oscillatory thermal behavior)"}},
      {"Z_th example",
       Json::array({analysed("0", 1.0, 0, 0.178), analysed("1", 1.0, 0, 0.412), analysed("2", 1.0, 0, 0.290),
                    analysed("3", 1.0, 0, 0.170), analysed("4", 1.0, 0, 0.178)}),
       "FAIL",
       {"gpu1:z_th_excess(0.412K/W,2.31x vs median 0.178)", "gpu2:z_th_elevated(0.290K/W,1.63x)"}},
      {"Z_th exactly at the fail multiple",
       Json::array({analysed("0", 1.0, 0, 0.1), analysed("1", 1.0, 0, 0.1), analysed("2", 1.0, 0, 0.2)}),
       "FAIL",
       {"gpu2:z_th_excess(0.200K/W,2.00x vs median 0.100)"}},
      {"Z_th exactly at the warn multiple",
       Json::array({analysed("0", 1.0, 0, 0.5), analysed("1", 1.0, 0, 0.5), analysed("2", 1.0, 0, 0.75)}),
       "WARN",
       {"gpu2:z_th_elevated(0.750K/W,1.50x)"}},
      {"a fail stays a fail after later elevated flags",
       Json::array({analysed("0", 1.0, 0, 0.3), analysed("1", 1.0, 0, 0.1), analysed("2", 1.0, 0, 0.1),
                    analysed("3", 1.0, 0, 0.1), analysed("4", 1.0, 0, 0.16)}),
       "FAIL",
       {"gpu0:z_th_excess(0.300K/W,3.00x vs median 0.100)", "gpu4:z_th_elevated(0.160K/W,1.60x)"}},
      {"flag order: stragglers, oscillation, Z_th",
       Json::array({analysed("0", 1.0, 1, 0.1), analysed("1", 1.0, 0, 0.1), analysed("2", 3.0, 0, 0.25)}),
       "FAIL",
       {"gpu2:sf_straggler(ratio=3.00x, 3.0x node median)", "monotonicity_violations=1 (oscillatory thermal behavior)",
        "gpu2:z_th_excess(0.250K/W,2.50x vs median 0.100)"}},
      {"Z_th of a row without a ratio still counts",
       Json::array({analysed("0", 1.0, 0, 0.1), analysed("1", nullptr, 0, 0.5), skipped_row("2")}),
       "FAIL",
       {"gpu1:z_th_excess(0.500K/W,1.67x vs median 0.300)"}},
  };
  // The median of 0.1 and 0.5 is 0.3, so 0.5 is 1.67x: a failure at 1.6, but only elevated at the
  // default of 2.0.
  const Json loose_fail = {{"sf_z_th_fail_mult", 1.6}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The case is picked by its name, so renaming the row means changing this string as well. The
    // conditional yields a temporary, which the reference keeps alive to the end of the loop body.
    const Json& config = row.name == "Z_th of a row without a ratio still counts" ? loose_fail : Json::object();
    const CheckResult r = verdict(row.rows, config);
    EXPECT_EQ(r.name, kName);
    EXPECT_EQ(r.stage, "compute");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(flags_of(r), row.flags);
    // The summary follows from the status alone; which GPU and which measure caused it is told
    // only by the flags.
    const std::string summary =
        row.status == "PASS"   ? "Cooling residuals and thermal resistance consistent across GPUs"
        : row.status == "WARN" ? "Thermal anomaly warning (short-lag variance or elevated Z_th); see flags"
                               : "Thermal anomaly detected (short-lag variance or elevated Z_th); investigate thermal "
                                 "integrity";
    EXPECT_EQ(r.summary, summary);
    // The rows are handed back unchanged, skip rows included, so a reader can see why a GPU took
    // no part.
    EXPECT_EQ(r.details["per_gpu"], row.rows);
  }
}

TEST(StructureFunctionVerdict, ValueAndDetails) {
  // No flag is expected from these numbers: 4.2 is 1.6x the ratio median of 2.6, and 0.412 is
  // 1.37x the Z_th median of 0.3.
  const Json rows = Json::array({analysed("0", 1.0, 0, 0.178, 0.02), analysed("1", 4.2, 0, 0.412, nullptr),
                                 analysed("2", nullptr, 0, 0.3, 0.9), skipped_row("3")});
  const CheckResult r = verdict(rows);
  EXPECT_EQ(r.value, "sf_ratio_max=4.20x mono_violations=0 z_th_max=0.412K/W");
  EXPECT_EQ(keys_of(r.details), (std::vector<std::string>{"metrics", "per_gpu", "flags", "burn_s", "cooldown_s",
                                                          "sf_warn_threshold", "sf_fail_threshold"}));
  // The slope of a row without a ratio takes no part; its Z_th does.
  EXPECT_EQ(common::dumps(r.details["metrics"]),
            R"({"sf_short_lag_ratio_max": 4.2, "sf_monotonicity_violations": 0, "sf_long_lag_slope_max": 0.02, )"
            R"("sf_z_th_max": 0.412})");
  EXPECT_EQ(r.details["burn_s"], 60);
  EXPECT_EQ(r.details["cooldown_s"], 90);
  // Compared as text because 3 and 3.0 are equal as Json numbers; only the dump shows that the
  // thresholds stay floating-point.
  EXPECT_EQ(common::dumps(r.details["sf_warn_threshold"]), "1.5");
  EXPECT_EQ(common::dumps(r.details["sf_fail_threshold"]), "3.0");

  // One Z_th: shown, never compared. None: the value stops after the count, the metric is null.
  const CheckResult one = verdict(Json::array({analysed("0", 1.0, 0, 0.25), analysed("1", 1.0)}));
  EXPECT_EQ(one.status, "PASS");
  EXPECT_EQ(one.value, "sf_ratio_max=1.00x mono_violations=0 z_th_max=0.250K/W");
  const CheckResult none = verdict(Json::array({analysed("0", 1.0, 3)}));
  EXPECT_EQ(none.value, "sf_ratio_max=1.00x mono_violations=3");
  // Null rather than 0, so that nothing measured cannot be mistaken for a perfect value.
  EXPECT_TRUE(none.details["metrics"]["sf_z_th_max"].is_null());
  EXPECT_TRUE(none.details["metrics"]["sf_long_lag_slope_max"].is_null());
}

TEST(StructureFunctionVerdict, InsufficientDataAndMultipliers) {
  const Json bad = {{"sf_z_th_warn_mult", "lots"}};
  // One usable ratio is the least the verdict needs. Neither four violations nor a Z_th of 0.3
  // makes up for a missing one.
  const Json no_ratio = Json::array({skipped_row("0"), analysed("1", nullptr, 4, 0.3)});
  for (const Json& rows : {no_ratio, Json::array()}) {
    // The multipliers are not read on this path: a malformed one goes unnoticed.
    const CheckResult r = verdict(rows, bad);
    expect_outcome(r, kName, "compute", "WARN",
                   "Insufficient data for structure function analysis; GPUs may not have heated enough, or their "
                   "cooldown could not be fit.");
    // The rows are the only detail here: no flags, metrics or thresholds.
    EXPECT_EQ(r.details, (Json{{"per_gpu", rows}}));
  }
  // The median is 0.1, so the third GPU stands at 1.7x, between the default limits of 1.5 and 2.0.
  // The settings below move one limit at a time across that value.
  const Json zs = Json::array({analysed("0", 1.0, 0, 0.1), analysed("1", 1.0, 0, 0.1), analysed("2", 1.0, 0, 0.17)});
  EXPECT_EQ(verdict(zs).status, "WARN");  // 1.7x: elevated at the default 1.5
  const Json text_mult = {{"sf_z_th_warn_mult", "1.8"}};
  EXPECT_EQ(verdict(zs, text_mult).status, "PASS");  // read as 1.8
  const Json fail_mult = {{"sf_z_th_fail_mult", 1.7}};
  // The fail limit is set to the very ratio the GPU has, and reaching it is enough.
  EXPECT_EQ(verdict(zs, fail_mult).status, "FAIL");
  // A key that is present but null is an error as well; it does not fall back to the default.
  for (const Json& config : {Json{{"sf_z_th_warn_mult", nullptr}}, Json{{"sf_z_th_fail_mult", "x"}},
                             Json{{"sf_z_th_fail_mult", Json::array()}}}) {
    EXPECT_THROW(verdict(zs, config), environment::ConfigError) << config;
  }
}

// ---- Whole runs ----------------------------------------------------------------------------------

// Samples of a run: baseline, burn (with power) and cooldown of each GPU, interleaved by query.
struct GpuRun {
  // Defaults describe an ordinary GPU. The baseline alternates between 40 and 41, so its mean is
  // 40.5 and its deviation exactly 0.5. The power applies to the burn only.
  Curve cooldown;
  std::vector<std::string> baseline = {"40", "41", "40", "41", "40", "41"};
  std::string power = "305.5";
};

Json run_samples(const std::vector<GpuRun>& gpus, double t_stop) {
  // Each GPU gets its own complete series first, and interleave then mixes them the way repeated
  // queries would deliver them.
  std::vector<std::vector<Json>> per_gpu;
  for (const GpuRun& g : gpus) {
    std::vector<Json> s;
    for (std::size_t i = 0; i < g.baseline.size(); ++i) {
      s.push_back({{"t", t_stop - 100 + 0.5 * static_cast<double>(i)},
                   {"gpu", g.cooldown.gpu},
                   {"temp_c", g.baseline[i]},
                   {"power_w", "61.2"},
                   {"phase", "baseline"}});
    }
    // One sample a second from 59.5 s to 0.5 s before the stop. The last 30 of them fall into the
    // power window.
    for (int i = 0; i < 60; ++i) {
      s.push_back({{"t", t_stop - 59.5 + i},
                   {"gpu", g.cooldown.gpu},
                   {"temp_c", "80"},
                   {"power_w", g.power},
                   {"phase", "burn"}});
    }
    // Taken by value, since the loop adds a field to each sample before storing it.
    for (Json c : cooldown_samples(g.cooldown)) {
      // Differs from the burn power on purpose: if readings after the stop entered the mean, the
      // Z_th expected from 305.5 W alone would not come out.
      c["power_w"] = "70.1";
      s.push_back(c);
    }
    per_gpu.push_back(s);
  }
  return interleave(per_gpu);
}

Json pass_answer(const Json& samples, const Json& t_stop) {
  Json a = {{"status", "pass"}, {"samples", samples}};
  // A null stop leaves the key out altogether, which is a different answer from a stop of 0; the
  // early outcomes try both.
  if (!t_stop.is_null()) a["t_stop_burn"] = t_stop;
  return a;
}

TEST(StructureFunctionCooling, WholeRunFromSamples) {
  const double stop = kT0 - 0.5;
  // GPU 2 draws far less power for the same rise: its thermal resistance stands out.
  const std::vector<GpuRun> gpus = {{.cooldown = {.gpu = "10"}},
                                    {.cooldown = {.gpu = "1"}},
                                    {.cooldown = {.gpu = "2"}, .power = "120.0"},
                                    {.cooldown = {.gpu = "0"}}};
  // Given as text, to show that a threshold written as a string is read as the number 2.5.
  const Json config = {{"sf_short_lag_ratio_warn", "2.5"}};
  const CheckResult r =
      structure_function_cooling_result(answered(pass_answer(run_samples(gpus, stop), stop)), 60, 90, config);
  EXPECT_EQ(r.status, "FAIL");
  std::vector<std::string> order;
  for (const Json& row : r.details["per_gpu"]) order.push_back(row["gpu"].get<std::string>());
  // Sorted by number: as text, "10" would come before "2".
  EXPECT_EQ(order, (std::vector<std::string>{"0", "1", "2", "10"}));
  const Json& row = r.details["per_gpu"][0];
  EXPECT_EQ(row["sigma_c"], 0.5);  // baseline wobble of 0.5 C: at the floor
  const double rise = 2.0 * std::exp(3.0);
  EXPECT_NEAR(row["z_th"].get<double>(), rise / 305.5, 1e-4);
  // The rise is about 40.17 C in each case: over 120 W that is 0.335, over 305.5 W about 0.13. The
  // factor of 2.55 is beyond the fail limit of 2.0.
  EXPECT_EQ(flags_of(r), (std::vector<std::string>{"gpu2:z_th_excess(0.335K/W,2.55x vs median 0.132)"}));
  EXPECT_EQ(r.details["sf_warn_threshold"], 2.5);
}

TEST(StructureFunctionCooling, EarlyOutcomes) {
  const double stop = kT0 - 0.5;
  const Json some = run_samples({{.cooldown = {.gpu = "0"}}}, stop);
  // Drops the cooldown samples but keeps the rest, so the list is not empty and the run gets as
  // far as the check for that phase.
  Json no_cooldown = Json::array();
  for (const Json& s : some) {
    if (s["phase"] != "cooldown") no_cooldown.push_back(s);
  }
  // The cooldown samples stay in place with their phase and time; only their temperatures cannot
  // be read.
  Json unparsable = some;
  for (Json& s : unparsable) {
    if (s["phase"] == "cooldown") s["temp_c"] = "ERR!";
  }
  struct Row {
    std::string name;
    JsonAnswer run;
    std::string status, summary, value;
  };
  const std::string unavailable = "Structure function analysis unavailable";
  // No answer, a payload skip or a field of the wrong type gives SKIP; a finished burn that lacks
  // usable samples or a stop time gives WARN. Without an answer the value is the last line of the
  // output, here "line two", or "unavailable" if there was none. A stop time of 0 counts as
  // missing. An empty map is not taken for an empty list: it is reported as a wrong type.
  const std::vector<Row> rows = {
      {"no answer", {std::nullopt, "line one\nline two\n"}, "SKIP", unavailable, "line two"},
      {"nothing printed", {std::nullopt, ""}, "SKIP", unavailable, "unavailable"},
      {"skip", answered({{"status", "skip"}, {"summary", "torch.cuda unavailable"}}), "SKIP",
       "Structure function analysis skipped", "torch.cuda unavailable"},
      {"skip without summary", answered({{"status", "skip"}}), "SKIP", "Structure function analysis skipped", "skip"},
      {"empty samples", answered(pass_answer(Json::array(), stop)), "WARN",
       "Structure function burn completed but no telemetry captured", ""},
      {"no t_stop_burn", answered(pass_answer(some, nullptr)), "WARN",
       "Structure function burn completed but no telemetry captured", ""},
      {"t_stop_burn 0", answered(pass_answer(some, 0)), "WARN",
       "Structure function burn completed but no telemetry captured", ""},
      {"baseline and burn only", answered(pass_answer(no_cooldown, stop)), "WARN", "No cooldown-phase samples captured",
       ""},
      {"samples a map", answered(pass_answer(Json::object(), stop)), "SKIP", unavailable,
       "unexpected payload answer: \"samples\" is a map"},
      {"t_stop_burn a list", answered(pass_answer(some, Json::array())), "SKIP", unavailable,
       "unexpected payload answer: \"t_stop_burn\" is a list"},
      {"power a map",
       answered(pass_answer(
           Json::array(
               {Json{{"t", 1.0}, {"gpu", "0"}, {"power_w", Json::object()}, {"temp_c", "1"}, {"phase", "burn"}}}),
           stop)),
       "SKIP", unavailable, "unexpected payload answer: a sample's \"power_w\" is a map"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Json config = Json::object();
    const CheckResult r = structure_function_cooling_result(row.run, 60, 90, config);
    expect_outcome(r, kName, "compute", row.status, row.summary, row.value);
    // These outcomes leave the details empty, so code that reads per_gpu or flags must not assume
    // they exist.
    EXPECT_EQ(r.details, Json::object());
  }
  // A GPU whose every cooldown temperature fails to parse keeps its key with an empty series:
  // it passes the cooldown test and gets a skip row.
  const Json config = Json::object();
  const CheckResult r = structure_function_cooling_result(answered(pass_answer(unparsable, stop)), 60, 90, config);
  // The only row is a skip row, so the verdict has no ratio to work with and warns about
  // insufficient data.
  EXPECT_EQ(r.status, "WARN");
  EXPECT_EQ(r.details["per_gpu"], Json::parse(R"([{"gpu": "0", "skip_reason": "no_cooldown_samples"}])"));
  // Thresholds that do not read as numbers end the check with a configuration error.
  const Json bad = {{"sf_long_lag_slope_warn", "steep"}};
  EXPECT_THROW(structure_function_cooling_result(answered(pass_answer(some, stop)), 60, 90, bad),
               environment::ConfigError);
}

class StructureFunctionRun : public testing::Test {
 protected:
  // The order of the members matters: env and python are both built from tools, and members are
  // destroyed in reverse, so tools outlives them.
  FakeTools tools;
  testing_support::ScopedEnv env = tools.activate();
  FakePython python{tools};
};

TEST_F(StructureFunctionRun, GpuCountGatesTheRun) {
  // An answer is prepared although none should be asked for. Had the payload been sent, the check
  // at the end would show it.
  python.answer("{}\n");
  // An unknown GPU count and a count of zero are treated alike.
  for (const Json& count : {Json(nullptr), Json(0)}) {
    const Json config = thermal_config(count);
    expect_outcome(check_structure_function_cooling("localhost", config), kName, "compute", "SKIP", "No GPUs detected");
  }
  EXPECT_FALSE(python.ran());
  // A configuration without the cluster section is an error and is not taken as a node without
  // GPUs.
  const Json no_cluster = Json::parse(R"({"remote": {"mode": "local"}})");
  EXPECT_THROW(check_structure_function_cooling("localhost", no_cluster), environment::ConfigError);
}

TEST_F(StructureFunctionRun, SendsTheClampedPayload) {
  struct Row {
    StructureOptions options;
    std::string interval;
    std::int64_t burn, cooldown;
  };
  const double stop = kT0 - 0.5;
  // The first row shows the defaults. The second is below the minimums: a burn of 5 becomes 20, a
  // cooldown of 10 becomes 30 and an interval of 0.1 becomes 0.25. The third shows that a whole
  // number of seconds still goes out as "1.0".
  for (const Row& row : std::vector<Row>{{{}, "0.5", 60, 90},
                                         {{.burn_s = 5, .cooldown_s = 10, .sample_every_s = 0.1}, "0.25", 20, 30},
                                         {{.sample_every_s = 1}, "1.0", 60, 90}}) {
    SCOPED_TRACE(row.interval);
    python.answer(common::dumps(pass_answer(run_samples({{.cooldown = {.gpu = "0"}}}, stop), stop)) + "\n");
    const Json config = thermal_config();
    const CheckResult r = check_structure_function_cooling("localhost", config, 60, row.options);
    // A single GPU has no others to be compared with, so a clean curve passes.
    EXPECT_EQ(r.status, "PASS");
    // The details report the lengths that were really used, not the ones asked for.
    EXPECT_EQ(r.details["burn_s"], row.burn);
    EXPECT_EQ(r.details["cooldown_s"], row.cooldown);
    const std::string sent = python.sent();
    // Leading and trailing whitespace is stripped and one newline ends the text, so the expected
    // program is put through the same steps.
    EXPECT_EQ(sent, common::strip(structure_burn_payload(std::stod(row.interval), row.burn, row.cooldown)) + "\n");
    // The comparison above builds its expectation with the same function, so the interval line is
    // also checked against fixed text.
    EXPECT_NE(sent.find("\nINTERVAL_S = " + row.interval + "\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::qualification::thermal::test::structure_cooling_test
