// Cooldown time constant: findings over fitted GPUs, the early outcomes, sample screening and
// what the check sends to the node.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "environment/config.hpp"
#include "qualification/thermal/thermal_fixture.hpp"

namespace corvane::qualification::thermal::test::cooldown_tau_test {
namespace {

constexpr std::string_view kName = "cooldown_tau";
constexpr double kStop = 1764999999.5;  // t_stop_burn of the canned runs

// A null t_stop leaves the key out altogether. An answer that holds the key with a null value is a
// different case and has to be built by hand, as EarlyOutcomes does.
Json pass_answer(const Json& samples, const Json& t_stop = kStop) {
  Json a = {{"status", "pass"}, {"samples", samples}};
  if (!t_stop.is_null()) a["t_stop_burn"] = t_stop;
  return a;
}

// Takes curves straight to a verdict without starting any process: each curve becomes samples, the
// samples of all GPUs are interleaved into one answer, and that answer is judged as a 60 s burn
// with a 90 s cooldown.
CheckResult judge(const std::vector<Curve>& curves) {
  std::vector<std::vector<Json>> per_gpu;
  for (const Curve& c : curves) per_gpu.push_back(cooldown_samples(c));
  return cooldown_tau_result(answered(pass_answer(interleave(per_gpu))), 60, 90);
}

// at() throws when "flags" is absent, so this suits only results that got as far as judging the
// fits. The early outcomes carry no such key.
std::vector<std::string> flags_of(const CheckResult& r) {
  std::vector<std::string> out;
  for (const Json& f : r.details.at("flags")) out.push_back(f.get<std::string>());
  return out;
}

// An alternating wobble that lowers R² of the log-linear fit.
std::function<double(int)> wobble(double amplitude) {
  // The amplitude is captured by value because the function outlives this call. With 3.0 the even
  // samples move up by 3 and the odd ones down by 3.
  return [amplitude](int i) { return (i % 2 == 0 ? 1 : -1) * amplitude; };
}

TEST(CooldownTau, Findings) {
  struct Row {
    std::string name;
    std::vector<Curve> curves;
    std::string status;
    std::vector<std::string> flags;
  };
  // A tau outlier or a hot ambient makes the check FAIL, while a poor fit alone gives WARN. Curve
  // fields that a row does not set keep their defaults, so each row names only what matters to its
  // case.
  const std::vector<Row> rows = {
      {"consistent GPUs", {{.gpu = "0", .tau = 30}, {.gpu = "1", .tau = 31}, {.gpu = "2", .tau = 29}}, "PASS", {}},
      // Median of 30 and 45 is the upper one, 45: the first deviates by one third.
      {"tau outlier against the upper median",
       {{.gpu = "0", .tau = 30}, {.gpu = "1", .tau = 45}},
       "FAIL",
       {"gpu0:tau_outlier(30.0s vs median 45.0s)"}},
      // Median 50: 40 deviates by a fifth, 62.5 by a quarter, neither more.
      {"deviations up to a quarter pass",
       {{.gpu = "0", .tau = 40}, {.gpu = "1", .tau = 50}, {.gpu = "2", .tau = 62.5}},
       "PASS",
       {}},
      // Median ambient 25.5: only 33.6 lies more than 8 above it.
      {"hot ambient",
       {{.gpu = "0", .ambient = 25}, {.gpu = "1", .ambient = 25.5}, {.gpu = "2", .ambient = 33.6}},
       "FAIL",
       {"gpu2:hot_ambient(33.6C)"}},
      {"single noisy GPU warns, never compared with itself",
       {{.gpu = "0", .peak = 55, .noise = wobble(3.0)}},
       "WARN",
       {"gpu0:nonexp(r2=0.75)"}},
      {"a fail stays a fail; the noisy GPU is still listed",
       {{.gpu = "0", .tau = 56, .ambient = 40},
        {.gpu = "1", .tau = 56},
        {.gpu = "2", .tau = 56},
        {.gpu = "3", .peak = 55, .noise = wobble(3.0)}},
       "FAIL",
       {"gpu0:hot_ambient(40.0C)", "gpu3:nonexp(r2=0.75)"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CheckResult r = judge(row.curves);
    EXPECT_EQ(r.name, kName);
    EXPECT_EQ(r.stage, "gpu");
    EXPECT_EQ(r.status, row.status);
    // The flags are compared as whole texts and in order, which pins the rounding of the figures
    // and the GPU order as well as the verdict.
    EXPECT_EQ(flags_of(r), row.flags);
    // The summary follows from the status alone, so a FAIL that also lists a noisy fit still
    // carries the outlier sentence.
    const std::string summary = row.status == "PASS"   ? "Cooldown decay constants consistent across GPUs"
                                : row.status == "WARN" ? "Cooldown decay fit noisy on at least one GPU"
                                                       : "Cooldown decay outlier detected; investigate thermal "
                                                         "interface or airflow";
    EXPECT_EQ(r.summary, summary);
    EXPECT_EQ(r.details["burn_s"], 60);
    EXPECT_EQ(r.details["cooldown_s"], 90);
  }
}

TEST(CooldownTau, ValueMetricsAndRows) {
  // GPU 1 is given before GPU 0, so the row order checked below has to come from sorting and not
  // from the input.
  const CheckResult r = judge({{.gpu = "1", .tau = 45}, {.gpu = "0", .tau = 30, .ambient = 31.2}});
  // Rows in GPU order, each with its fit as a map and its point count.
  const Json& per_gpu = r.details["per_gpu"];
  ASSERT_EQ(per_gpu.size(), 2u);
  EXPECT_EQ(per_gpu[0]["gpu"], "0");
  EXPECT_EQ(per_gpu[1]["gpu"], "1");
  // Half-second steps over 90 s, both ends included, give 90 / 0.5 + 1 = 181 points.
  EXPECT_EQ(per_gpu[0]["samples"], 181);
  std::vector<std::string> fit_keys;
  for (const auto& [k, v] : per_gpu[0]["fit"].items()) fit_keys.push_back(k);
  EXPECT_EQ(fit_keys, (std::vector<std::string>{"tau_s", "T_peak", "T_ambient", "r_squared"}));
  // The peak is the first cooldown reading, not a fitted figure, so it can be compared exactly.
  // Readings travel as texts, hence the conversion of the same curve's first sample.
  EXPECT_EQ(per_gpu[0]["fit"]["T_peak"].get<double>(),
            std::stod(cooldown_samples({.gpu = "0", .ambient = 31.2})[0]["temp_c"].get<std::string>()));
  // These fitted figures, not the nominal 30 and 45, are the reference for the exact comparisons
  // further down. The nominal values are only approached to within 1e-6.
  const double tau0 = per_gpu[0]["fit"]["tau_s"].get<double>();
  const double tau1 = per_gpu[1]["fit"]["tau_s"].get<double>();
  const double amb0 = per_gpu[0]["fit"]["T_ambient"].get<double>();
  EXPECT_NEAR(tau0, 30.0, 1e-6);
  EXPECT_NEAR(tau1, 45.0, 1e-6);
  EXPECT_NEAR(amb0, 31.2, 1e-6);
  // Metrics are the unrounded figures.
  const Json& m = r.details["metrics"];
  std::vector<std::string> metric_keys;
  for (const auto& [k, v] : m.items()) metric_keys.push_back(k);
  EXPECT_EQ(metric_keys, (std::vector<std::string>{"cooldown_tau_s_mean", "cooldown_tau_s_max", "cooldown_tau_s_min",
                                                   "cooldown_r2_min", "cooldown_tamb_max_c"}));
  EXPECT_EQ(m["cooldown_tau_s_mean"].get<double>(), (tau0 + tau1) / 2);
  EXPECT_EQ(m["cooldown_tau_s_min"].get<double>(), tau0);
  EXPECT_EQ(m["cooldown_tamb_max_c"].get<double>(), amb0);
  // With two GPUs the median is the upper value, so the text reads tau_median=45.0s next to
  // tau_mean=37.5s. Rounding happens only in this text.
  EXPECT_EQ(r.value, "tau_median=" + common::format_fixed(tau1, 1) +
                         "s tau_mean=" + common::format_fixed((tau0 + tau1) / 2, 1) +
                         "s r2_min=" + common::format_fixed(m["cooldown_r2_min"].get<double>(), 2) +
                         " tamb_max=" + common::format_fixed(amb0, 1) + "C");
  std::vector<std::string> detail_keys;
  for (const auto& [k, v] : r.details.items()) detail_keys.push_back(k);
  EXPECT_EQ(detail_keys, (std::vector<std::string>{"metrics", "per_gpu", "flags", "burn_s", "cooldown_s"}));
}

TEST(CooldownTau, GpuOrderAndUnfittedGpus) {
  // Keys met as 10, 2, ?, 0: ordered 0-rank first in meeting order ("?" ranks as 0), then 2, 10.
  std::vector<std::vector<Json>> per_gpu = {cooldown_samples({.gpu = "10"}), cooldown_samples({.gpu = "2"})};
  std::vector<Json> unkeyed = cooldown_samples({.gpu = "x"});
  // Without a "gpu" key the samples are grouped under "?", so the "x" given to the curve never
  // shows up in the result.
  for (Json& s : unkeyed) s.erase("gpu");
  per_gpu.push_back(unkeyed);
  // GPU 0 stayed cool: fewer than five points, no fit.
  std::vector<Json> cool = cooldown_samples({.gpu = "0", .span = 1.5});
  per_gpu.push_back(cool);
  const CheckResult r = cooldown_tau_result(answered(pass_answer(interleave(per_gpu))), 60, 90);
  std::vector<std::string> order;
  for (const Json& row : r.details["per_gpu"]) order.push_back(row["gpu"].get<std::string>());
  // "?" and "0" share rank 0 and keep the order in which they were met. The others sort as
  // numbers, since sorting by text would put "10" before "2".
  EXPECT_EQ(order, (std::vector<std::string>{"?", "0", "2", "10"}));
  EXPECT_TRUE(r.details["per_gpu"][1]["fit"].is_null());
  // A span of 1.5 s in half-second steps gives the points 0, 0.5, 1.0 and 1.5, one short of the
  // five that a fit needs.
  EXPECT_EQ(r.details["per_gpu"][1]["samples"], 4);
  EXPECT_EQ(r.status, "PASS");  // the unfitted GPU takes no part
  // The fitted GPUs all share the default curve, so the minimum equals the tau of any of them. An
  // unfitted GPU counted as zero would pull it down.
  EXPECT_EQ(r.details["metrics"]["cooldown_tau_s_min"].get<double>(),
            r.details["per_gpu"][0]["fit"]["tau_s"].get<double>());
}

TEST(CooldownTau, SampleScreening) {
  // Samples that cannot be used are dropped one by one; what is left is still fitted.
  std::vector<Json> samples = cooldown_samples({.gpu = "0"});
  // Each entry has one defect: the wrong phase, a temperature that is not a finite number, a time
  // that is missing or not finite, or no phase at all.
  std::vector<Json> extra = {
      {{"t", kStop - 5}, {"gpu", "0"}, {"temp_c", "30.0"}, {"phase", "burn"}},
      {{"t", kStop + 3}, {"gpu", "0"}, {"temp_c", "[N/A]"}, {"phase", "cooldown"}},
      {{"t", kStop + 3}, {"gpu", "0"}, {"temp_c", ""}, {"phase", "cooldown"}},
      {{"t", kStop + 3}, {"gpu", "0"}, {"temp_c", nullptr}, {"phase", "cooldown"}},
      {{"t", kStop + 3}, {"gpu", "0"}, {"temp_c", "ERR!"}, {"phase", "cooldown"}},
      {{"t", "soon"}, {"gpu", "0"}, {"temp_c", "20.0"}, {"phase", "cooldown"}},
      {{"gpu", "0"}, {"temp_c", "20.0"}, {"phase", "cooldown"}},
      // Non-finite readings would stall the fit's ambient search: dropped.
      {{"t", kStop + 4}, {"gpu", "0"}, {"temp_c", "-inf"}, {"phase", "cooldown"}},
      {{"t", kStop + 4}, {"gpu", "0"}, {"temp_c", "nan"}, {"phase", "cooldown"}},
      {{"t", "inf"}, {"gpu", "0"}, {"temp_c", "20.0"}, {"phase", "cooldown"}},
      {{"t", std::numeric_limits<double>::quiet_NaN()}, {"gpu", "0"}, {"temp_c", "20.0"}, {"phase", "cooldown"}},
      {{"t", kStop + 4}, {"gpu", "0"}, {"temp_c", "20.0"}},
  };
  Json all = Json::array();
  for (const Json& s : extra) all.push_back(s);
  for (const Json& s : samples) all.push_back(s);
  const CheckResult clean = cooldown_tau_result(answered(pass_answer(Json(samples))), 60, 90);
  const CheckResult screened = cooldown_tau_result(answered(pass_answer(all)), 60, 90);
  EXPECT_EQ(screened.status, "PASS");
  // The details hold the point count as well as the fit, so a single unusable sample that got
  // through would already make them differ.
  EXPECT_EQ(screened.details, clean.details);
  // Times given as texts are read like numbers.
  std::vector<Json> texts = cooldown_samples({.gpu = "0"});
  // The text has to read back as exactly the same number, because the resulting details are
  // compared for equality.
  for (Json& s : texts) s["t"] = common::float_repr(s["t"].get<double>());
  EXPECT_EQ(cooldown_tau_result(answered(pass_answer(Json(texts))), 60, 90).details, clean.details);
}

TEST(CooldownTau, EarlyOutcomes) {
  struct Row {
    std::string name;
    JsonAnswer run;
    std::string status, summary, value;
  };
  const std::string unavailable = "Cooldown analysis unavailable";
  const std::string skipped = "Cooldown analysis skipped";
  const std::string no_telemetry = "Cooldown burn completed but no telemetry captured";
  const std::string no_cooldown = "No cooldown-phase samples captured";
  const Json some = Json(cooldown_samples({}));
  // Samples from before the cooldown are present in number but must not be fitted, so the outcome
  // is the same as for readings that are all unusable.
  Json burn_only = Json(cooldown_samples({}, "burn"));
  for (const Json& s : cooldown_samples({}, "baseline")) burn_only.push_back(s);
  Json all_na = some;
  for (Json& s : all_na) s["temp_c"] = "[N/A]";
  // The rows separate a run that gave no usable answer (SKIP), one that finished without usable
  // readings (WARN) and an answer of the wrong shape (SKIP, with the offending field named in the
  // value). A t_stop_burn of 0 counts as missing and gives WARN, whereas an explicit null is a
  // wrong shape and gives SKIP. For a traceback, the value is its last line.
  const std::vector<Row> rows = {
      {"traceback",
       {std::nullopt, "Traceback (most recent call last):\nMemoryError"},
       "SKIP",
       unavailable,
       "MemoryError"},
      {"nothing printed", {std::nullopt, ""}, "SKIP", unavailable, "unavailable"},
      {"skip", answered({{"status", "skip"}, {"summary", "torch.cuda unavailable"}}), "SKIP", skipped,
       "torch.cuda unavailable"},
      {"skip without summary", answered({{"status", "skip"}}), "SKIP", skipped, "skip"},
      {"no t_stop_burn", answered(pass_answer(some, nullptr)), "WARN", no_telemetry, ""},
      {"t_stop_burn 0", answered(pass_answer(some, 0)), "WARN", no_telemetry, ""},
      {"empty samples", answered(pass_answer(Json::array())), "WARN", no_telemetry, ""},
      {"only baseline and burn", answered(pass_answer(burn_only)), "WARN", no_cooldown, ""},
      {"every cooldown reading N/A", answered(pass_answer(all_na)), "WARN", no_cooldown, ""},
      // Shapes no payload prints: SKIP, never an exception.
      {"t_stop_burn null", answered(Json{{"status", "pass"}, {"samples", some}, {"t_stop_burn", nullptr}}), "SKIP",
       unavailable, "unexpected payload answer: \"t_stop_burn\" is null"},
      {"t_stop_burn text", answered(pass_answer(some, "later")), "SKIP", unavailable,
       "unexpected payload answer: \"t_stop_burn\" is a text"},
      {"samples a text", answered(pass_answer("none")), "SKIP", unavailable,
       "unexpected payload answer: \"samples\" is a text"},
      {"t null", answered(pass_answer(Json::array({Json{{"t", nullptr}, {"temp_c", "50"}, {"phase", "cooldown"}}}))),
       "SKIP", unavailable, "unexpected payload answer: a sample's \"t\" is null"},
      {"t a list",
       answered(pass_answer(Json::array({Json{{"t", Json::array()}, {"temp_c", "50"}, {"phase", "cooldown"}}}))),
       "SKIP", unavailable, "unexpected payload answer: a sample's \"t\" is a list"},
      {"temperature a map",
       answered(pass_answer(Json::array({Json{{"t", 1.0}, {"temp_c", Json::object()}, {"phase", "cooldown"}}}))),
       "SKIP", unavailable, "unexpected payload answer: a sample's \"temp_c\" is a map"},
      {"gpu a list",
       answered(pass_answer(
           Json::array({Json{{"t", 1.0}, {"gpu", Json::array()}, {"temp_c", "5"}, {"phase", "cooldown"}}}))),
       "SKIP", unavailable, "unexpected payload answer: a sample's \"gpu\" is a list"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CheckResult r = cooldown_tau_result(row.run, 60, 90);
    expect_outcome(r, kName, "gpu", row.status, row.summary, row.value);
    // All these outcomes leave the details as an empty map, without even the burn and cooldown
    // times.
    EXPECT_EQ(r.details, Json::object());
  }
  // No GPU heated enough to fit: WARN listing every GPU with a null fit and its point count.
  Json cool = interleave({cooldown_samples({.gpu = "0", .span = 1.5}), cooldown_samples({.gpu = "1", .peak = 26.5})});
  const CheckResult r = cooldown_tau_result(answered(pass_answer(cool)), 60, 90);
  expect_outcome(r, kName, "gpu", "WARN", "Cooldown delta too small to fit decay (GPUs may not have heated)");
  // Only per_gpu is present here: without a single fit there are no metrics, flags or run times in
  // the details.
  EXPECT_EQ(r.details, Json::parse(R"({"per_gpu": [{"gpu": "0", "fit": null, "samples": 4},
                                                   {"gpu": "1", "fit": null, "samples": 181}]})"));
}

class CooldownTauRun : public testing::Test {
 protected:
  FakeTools tools;
  testing_support::ScopedEnv env = tools.activate();
  FakePython python{tools};
};

TEST_F(CooldownTauRun, GpuCountGatesTheRun) {
  // A good answer is prepared on purpose: if the GPU count failed to stop the run, the result
  // would no longer be the expected SKIP.
  python.answer(common::dumps(pass_answer(Json(cooldown_samples({})))) + "\n");
  for (const Json& count : {Json(nullptr), Json(0), Json(-3)}) {
    const Json config = thermal_config(count);
    expect_outcome(check_cooldown_tau("localhost", config), kName, "gpu", "SKIP",
                   "No GPUs detected for cooldown analysis");
  }
  // Checked once after the loop, this covers the null, zero and negative counts together.
  EXPECT_FALSE(python.ran());
  const Json no_cluster = Json::parse(R"({"remote": {"mode": "local"}})");
  // A missing cluster section is a configuration error and throws, unlike a null count inside an
  // existing section, which only skips.
  EXPECT_THROW(check_cooldown_tau("localhost", no_cluster), environment::ConfigError);
}

TEST_F(CooldownTauRun, SendsTheClampedPayloadAndJudgesTheAnswer) {
  struct Row {
    CooldownOptions options;
    std::string interval;
    std::int64_t burn, cooldown;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The second row shows the lower limits: 10 s of burn becomes 20, 5 s of cooldown becomes 30 and
  // an interval of 0.1 becomes 0.25. The third row lies within the limits and passes unchanged.
  // NaN and infinity both end at the lowest interval, 0.25, so neither reaches the payload.
  for (const Row& row : std::vector<Row>{{{}, "0.5", 60, 90},
                                         {{.burn_s = 10, .cooldown_s = 5, .sample_every_s = 0.1}, "0.25", 20, 30},
                                         {{.burn_s = 200, .cooldown_s = 90, .sample_every_s = 1}, "1.0", 200, 90},
                                         {{.sample_every_s = nan}, "0.25", 60, 90},
                                         {{.sample_every_s = inf}, "0.25", 60, 90}}) {
    SCOPED_TRACE(row.interval);
    // Two GPUs with identical curves cannot be outliers to each other, so the verdict is PASS
    // whatever options the row sets.
    python.answer(
        common::dumps(pass_answer(interleave({cooldown_samples({.gpu = "0"}), cooldown_samples({.gpu = "1"})}))) +
        "\n");
    const Json config = thermal_config();
    const CheckResult r = check_cooldown_tau("localhost", config, 100, row.options);
    EXPECT_EQ(r.status, "PASS");
    // The details report the limited times that were actually sent, not the ones requested.
    EXPECT_EQ(r.details["burn_s"], row.burn);
    EXPECT_EQ(r.details["cooldown_s"], row.cooldown);
    const std::string sent = python.sent();
    // The newlines on both sides force a match on a whole line, so 20 is not found inside 200 and
    // BURN_S not inside a longer name. The interval is written with a decimal point even when it
    // is whole, as in 1.0.
    EXPECT_NE(sent.find("\nINTERVAL_S = " + row.interval + "\n"), std::string::npos);
    EXPECT_NE(sent.find("\nBURN_S = " + std::to_string(row.burn) + "\n"), std::string::npos);
    EXPECT_NE(sent.find("\nCOOLDOWN_S = " + std::to_string(row.cooldown) + "\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace corvane::qualification::thermal::test::cooldown_tau_test
