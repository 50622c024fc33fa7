// The silent-data-corruption reference, matrix-multiply throughput and attention-kernel smoke
// checks: verdict tables on canned answers, the GPU-count gate, their real payloads on this host
// (no CUDA) and on CPU PyTorch dressed up as CUDA devices.
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/text.hpp"
#include "environment/config.hpp"
#include "qualification/compute/compute_checks.hpp"
#include "qualification/compute/compute_fixture.hpp"
#include "qualification/results.hpp"

namespace corvane::qualification::compute::test::gpu_probes_test {
namespace {

using testing::HasSubstr;
using testing::MatchesRegex;

// Builds the result a finished payload would give: the parsed object together with its serialised
// text. The verdict functions can then be tested without starting python.
JsonAnswer answer(const Json& object) { return {object, common::dumps(object)}; }
// The opposite case: nothing could be parsed and just the raw output is left, from which the
// verdict functions draw the reason they report.
JsonAnswer no_answer(const std::string& text) { return {std::nullopt, text}; }

// ---- Silent-data-corruption reference -------------------------------------------------------

TEST(SdcReferenceResult, Verdicts) {
  // The metric has a column of its own because the value text is rounded to two decimals:
  // 1.0001e-4 prints as 1.00e-04, exactly like 1e-4, although one warns and the other passes.
  struct Row {
    std::string name;
    Json answer;
    std::string status, summary, value;
    double metric;
  };
  const std::string fail = "Reference inference output deviated from expectation";
  const std::string warn = "Reference inference output drifted slightly from baseline";
  const std::string pass = "Reference inference output matches expected behavior";
  // Both parameters are Json rather than double and bool, so that a row can also send the error as
  // text ("5e-3") or the repeat flag as the number 1.
  const auto reply = [](const Json& error, const Json& repeat) {
    return Json{{"status", "pass"}, {"max_abs_error", error}, {"repeat_match", repeat}, {"hash", "0123456789abcdef"}};
  };
  // A value exactly on a limit gets the milder verdict: 1e-4 still passes and 0.01 still warns,
  // while the rows just above them move one step up. A false repeat flag fails even with zero
  // error. When fields are missing, the error reads as 0 and the flag as false, so a bare "pass"
  // status ends in FAIL.
  const std::vector<Row> rows = {
      {"exact", reply(0.0, true), "PASS", pass, "max_abs=0.00e+00 repeat=True hash=0123456789abcdef", 0.0},
      {"tiny", reply(3.2e-6, true), "PASS", pass, "max_abs=3.20e-06 repeat=True hash=0123456789abcdef", 3.2e-6},
      {"exactly 1e-4", reply(1e-4, true), "PASS", pass, "max_abs=1.00e-04 repeat=True hash=0123456789abcdef", 1e-4},
      {"above 1e-4", reply(1.0001e-4, true), "WARN", warn, "max_abs=1.00e-04 repeat=True hash=0123456789abcdef",
       1.0001e-4},
      {"exactly 0.01", reply(0.01, true), "WARN", warn, "max_abs=1.00e-02 repeat=True hash=0123456789abcdef", 0.01},
      {"above 0.01", reply(0.0100001, true), "FAIL", fail, "max_abs=1.00e-02 repeat=True hash=0123456789abcdef",
       0.0100001},
      {"not repeatable", reply(0.0, false), "FAIL", fail, "max_abs=0.00e+00 repeat=False hash=0123456789abcdef", 0.0},
      {"numeric text", reply("5e-3", 1), "WARN", warn, "max_abs=5.00e-03 repeat=True hash=0123456789abcdef", 5e-3},
      {"status only", Json{{"status", "pass"}}, "FAIL", fail, "max_abs=0.00e+00 repeat=False hash=", 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CheckResult r = sdc_reference_result(answer(row.answer));
    EXPECT_EQ(r.name, "sdc_reference");
    EXPECT_EQ(r.stage, "training");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.summary, row.summary);
    EXPECT_EQ(r.value, row.value);
    // The metric must keep the unrounded error. For the text row it must come out as the number
    // 5e-3, not as the string that was sent.
    EXPECT_EQ(common::dumps(r.details), common::dumps(Json{{"metrics", {{"sdc_max_abs_error", row.metric}}}}));
  }
  // A deviation that is not a number is no match, whatever the repeat flag says.
  const CheckResult nan =
      sdc_reference_result({common::parse_json(R"({"max_abs_error": NaN, "repeat_match": true})"), ""});
  // NaN > 0.01 is false, so a verdict built on nothing but "above the limit" tests would let this
  // reply through as a match.
  EXPECT_EQ(nan.status, "FAIL");
  EXPECT_EQ(nan.value, "max_abs=nan repeat=True hash=");
}

// There are two ways to a SKIP here. A payload that skips itself supplies the summary and leaves
// the value empty; a run without a usable answer gets a fixed summary and carries its reason in
// the value.
TEST(SdcReferenceResult, Skips) {
  struct Row {
    std::string name;
    JsonAnswer run;
    std::string summary, value;
  };
  // Output of several lines is cut down to its last line, so the traceback row shows the
  // RuntimeError and not the "Traceback" heading. Empty output becomes "unavailable". An error
  // field that is present but not numeric makes the reply unreadable, which is a SKIP and not a
  // FAIL, even though its status says "pass".
  const std::vector<Row> rows = {
      {"payload skip", answer({{"status", "skip"}, {"summary", "torch.cuda unavailable"}}), "torch.cuda unavailable",
       ""},
      {"skip without summary", answer({{"status", "skip"}}), "skip", ""},
      {"silent failure", no_answer("python execution failed"), "Reference SDC probe unavailable",
       "python execution failed"},
      {"traceback", no_answer("Traceback (most recent call last):\nRuntimeError: CUDA error: an illegal memory access"),
       "Reference SDC probe unavailable", "RuntimeError: CUDA error: an illegal memory access"},
      {"empty text", no_answer(""), "Reference SDC probe unavailable", "unavailable"},
      {"error not a number", answer({{"status", "pass"}, {"max_abs_error", "big"}, {"repeat_match", true}}),
       "Reference SDC probe unavailable", "max_abs_error is not a number: \"big\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CheckResult r = sdc_reference_result(row.run);
    EXPECT_EQ(r.status, "SKIP");
    EXPECT_EQ(r.summary, row.summary);
    EXPECT_EQ(r.value, row.value);
    // A skipped probe reports an empty object, not null and not a zero metric, so it cannot be
    // mistaken for a measured deviation of 0.
    EXPECT_EQ(r.details, Json::object());
  }
}

// ---- Matrix-multiply throughput -------------------------------------------------------------

TEST(MatmulFlops, EdgeIsClampedAndWrittenIntoThePayload) {
  // The edge is held between 1024 and 8192, both ends included: 512 is raised to 1024 and 16384
  // lowered to 8192. Zero and negative sizes also become 1024, so a profile without a usable size
  // still gives a workload that can run.
  for (const auto& [size, edge] : std::vector<std::pair<std::int64_t, std::int64_t>>{
           {512, 1024}, {16384, 8192}, {4096, 4096}, {1024, 1024}, {8192, 8192}, {0, 1024}, {-7, 1024}}) {
    EXPECT_EQ(matmul_edge(lab_profile(size)), edge) << size;
  }
  const std::string payload = matmul_flops_payload(2048);
  // The match includes the four leading spaces because indentation is syntax in Python: a
  // substituted line at another depth would break the program. An edge of 2048 goes with 40
  // iterations.
  EXPECT_THAT(payload, HasSubstr("\n    size = 2048\n    iterations = 40\n"));
  // No placeholder in double underscores may be left over. The search covers the entire payload,
  // so Python names such as __name__ cannot be used in it either without changing this check.
  EXPECT_EQ(payload.find("__"), std::string::npos);
}

// The verdict follows the minimum taken as a percentage of the profile's reference, which is 100
// here: below 60 fails, from 60 to just under 80 warns, and 80 or more passes. The maximum is
// reported but does not soften the result, as 70 beside 10 shows.
TEST(MatmulFlopsResult, TheSlowestGpuDecides) {
  struct Row {
    std::string name;
    Json results;
    std::string status, summary, value;
  };
  const std::string fail = "One or more GPUs are far below the Lab GPU FLOPS baseline";
  const std::string warn = "One or more GPUs are below the Lab GPU FLOPS healthy range";
  const std::string pass = "Per-GPU matrix multiply FLOPS matches profile baseline";
  // Numbers the GPUs by position, so a row needs to list nothing but its throughputs.
  const auto rows_of = [](const std::vector<double>& tflops) {
    Json rows = Json::array();
    for (std::size_t i = 0; i < tflops.size(); ++i)
      rows.push_back({{"gpu", i}, {"tflops", tflops[i]}, {"ms_per_iter", 1.5}});
    return rows;
  };
  // Both limits belong to the better verdict: 60 of 100 warns and 80 of 100 passes. A row without
  // tflops counts as 0 and pulls the minimum down to a FAIL. Numeric text is accepted: "82.756"
  // prints as 82.76 and 83%.
  const std::vector<Row> rows = {
      {"one slow gpu", rows_of({70.0, 10.0}), "FAIL", fail, "min=10.00 max=70.00 TFLOPS ref=10% of 100"},
      {"exactly fail", rows_of({60.0, 99.0}), "WARN", warn, "min=60.00 max=99.00 TFLOPS ref=60% of 100"},
      {"exactly warn", rows_of({80.0, 99.0}), "PASS", pass, "min=80.00 max=99.00 TFLOPS ref=80% of 100"},
      {"row without tflops", common::parse_json(R"([{"gpu": 0, "tflops": 90}, {"gpu": 1}])"), "FAIL", fail,
       "min=0.00 max=90.00 TFLOPS ref=0% of 100"},
      {"text figure", common::parse_json(R"([{"gpu": 0, "tflops": "82.756"}])"), "PASS", pass,
       "min=82.76 max=82.76 TFLOPS ref=83% of 100"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CheckResult r = matmul_flops_result(answer({{"status", "pass"}, {"size", 4096}, {"results", row.results}}),
                                              lab_profile(), 4096);
    EXPECT_EQ(r.name, "matmul_flops");
    EXPECT_EQ(r.stage, "compute");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.summary, row.summary);
    EXPECT_EQ(r.value, row.value);
    // The rows are handed back just as they arrived: the text figure stays text and a missing
    // tflops stays missing, although the verdict read them as 82.756 and 0.
    EXPECT_EQ(common::dumps(r.details.at("per_gpu")), common::dumps(row.results));
    EXPECT_EQ(r.details.at("matrix_size"), 4096);
  }
  // The percentage is not capped: 612.4 against a reference of 100 is reported as 612.4.
  const CheckResult r =
      matmul_flops_result(answer({{"status", "pass"}, {"results", rows_of({612.4, 640.1})}}), lab_profile(), 2048);
  // Comparing the serialised text also fixes the order of the keys: minimum, maximum, then
  // percentage.
  EXPECT_EQ(common::dumps(r.details.at("metrics")),
            R"({"matmul_tflops_min": 612.4, "matmul_tflops_max": 640.1, "matmul_reference_pct": 612.4})");
  EXPECT_EQ(r.details.at("matrix_size"), 2048) << "no size in the answer: the edge that was sent";

  // A profile without figures passes any reading.
  profiles::GPUProfileFields bare;
  // With nothing but a name set, the reference prints as 0. The percentage then has to be given as
  // 0 instead of being the outcome of a division by zero.
  bare.name = "bare";
  const CheckResult zero =
      matmul_flops_result(answer({{"status", "pass"}, {"results", rows_of({0.0})}}), profiles::GPUProfile(bare), 1024);
  EXPECT_EQ(zero.status, "PASS");
  EXPECT_EQ(zero.value, "min=0.00 max=0.00 TFLOPS ref=0% of 0");
}

// Readings that are not finite are left out of the minimum and maximum but still counted, and one
// of them is enough to hold the result at WARN or worse.
TEST(MatmulFlopsResult, NanOrInfiniteMeasurementIsNeverAPass) {
  // Every comparison with NaN is false: a NaN first row once became the minimum and passed.
  struct Row {
    std::string name;
    Json results;
    std::string status, summary, value;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // In the first row just 95 remains, which alone would pass at 95%; the lost reading lowers it to
  // WARN. If no reading remains, the figures print as 0, yet the verdict is still WARN and not the
  // FAIL that a measured 0 would earn. The text "nan" is treated like the number. In the last row
  // the remaining 10 is below 60%, and that FAIL outranks the warning.
  const std::vector<Row> rows = {
      {"NaN first", Json::array({{{"gpu", 0}, {"tflops", nan}}, {{"gpu", 1}, {"tflops", 95.0}}}), "WARN",
       "1 of 2 GPU(s) gave no valid FLOPS measurement (NaN or infinite)", "min=95.00 max=95.00 TFLOPS ref=95% of 100"},
      {"nan as text", common::parse_json(R"([{"gpu": 0, "tflops": 99}, {"gpu": 1, "tflops": "nan"}])"), "WARN",
       "1 of 2 GPU(s) gave no valid FLOPS measurement (NaN or infinite)", "min=99.00 max=99.00 TFLOPS ref=99% of 100"},
      {"infinite", Json::array({{{"gpu", 0}, {"tflops", inf}}}), "WARN",
       "1 of 1 GPU(s) gave no valid FLOPS measurement (NaN or infinite)", "min=0.00 max=0.00 TFLOPS ref=0% of 100"},
      // A slow GPU beside it still fails the node.
      {"NaN beside a slow GPU", Json::array({{{"gpu", 0}, {"tflops", nan}}, {{"gpu", 1}, {"tflops", 10.0}}}), "FAIL",
       "One or more GPUs are far below the Lab GPU FLOPS baseline", "min=10.00 max=10.00 TFLOPS ref=10% of 100"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CheckResult r = matmul_flops_result(answer({{"status", "pass"}, {"size", 4096}, {"results", row.results}}),
                                              lab_profile(), 4096);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.summary, row.summary);
    EXPECT_EQ(r.value, row.value);
    // Standard JSON has no form for NaN or infinity, so each metric must be finite even when the
    // reading behind it was not.
    for (const auto& [key, value] : r.details.at("metrics").items())
      EXPECT_TRUE(std::isfinite(value.get<double>())) << key;
  }
}

// The summary tells three cases apart: the probe gave no readable answer, the payload skipped
// itself, or it finished without any rows. A self-skip puts its reason in the value here, whereas
// the corruption check above puts it in the summary.
TEST(MatmulFlopsResult, Skips) {
  struct Row {
    std::string name;
    JsonAnswer run;
    std::string summary, value;
  };
  // Missing, empty and null results all count as "no GPU results", but results of the wrong type
  // are an unreadable answer, and the value quotes the offending JSON. The size follows a similar
  // rule: if absent it is replaced by the edge that was sent, but "big" is an error even though
  // 4096 is passed in.
  const std::vector<Row> rows = {
      {"no answer", no_answer("Traceback\ntorch.cuda.OutOfMemoryError: CUDA out of memory"),
       "FLOPS benchmark unavailable", "torch.cuda.OutOfMemoryError: CUDA out of memory"},
      {"payload skip", answer({{"status", "skip"}, {"summary", "torch.cuda unavailable"}}), "FLOPS benchmark skipped",
       "torch.cuda unavailable"},
      {"skip without summary", answer({{"status", "skip"}}), "FLOPS benchmark skipped", "skip"},
      {"results missing", answer({{"status", "pass"}}), "FLOPS benchmark produced no GPU results", ""},
      {"results empty", answer({{"status", "pass"}, {"results", Json::array()}}),
       "FLOPS benchmark produced no GPU results", ""},
      {"results null", answer({{"status", "pass"}, {"results", nullptr}}), "FLOPS benchmark produced no GPU results",
       ""},
      {"row not a map", answer(common::parse_json(R"({"status": "pass", "results": [7]})")),
       "FLOPS benchmark unavailable", "a result row is not a map: 7"},
      {"results a map", answer(common::parse_json(R"({"status": "pass", "results": {"gpu": 0}})")),
       "FLOPS benchmark unavailable", "results is not a list: {\"gpu\": 0}"},
      {"figure not a number",
       answer(common::parse_json(R"({"status": "pass", "results": [{"gpu": 0, "tflops": [1]}]})")),
       "FLOPS benchmark unavailable", "tflops is not a number: [1]"},
      {"size not a number",
       answer(common::parse_json(R"({"status": "pass", "size": "big", "results": [{"tflops": 1}]})")),
       "FLOPS benchmark unavailable", "size is not a whole number: \"big\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CheckResult r = matmul_flops_result(row.run, lab_profile(), 4096);
    EXPECT_EQ(r.status, "SKIP");
    EXPECT_EQ(r.summary, row.summary);
    EXPECT_EQ(r.value, row.value);
    EXPECT_EQ(r.details, Json::object());
  }
}

// ---- Attention-kernel smoke test ------------------------------------------------------------

TEST(AttentionKernelResult, DriftThenStragglers) {
  // Each row brings its own ratios, so that a limit can be put exactly on the measured gap.
  struct Row {
    std::string name;
    Json results;
    StragglerRatios ratios;
    std::string status, summary, value;
  };
  const std::string drift = "Attention kernel repeated output drifted";
  const std::string severe = "Attention workload exposes a severe GPU straggler";
  const std::string slower = "Attention workload exposes a slower GPU";
  const std::string pass = "Transformer attention kernel is deterministic and balanced";
  // Takes pairs of throughput and delta as Json, so that a row can leave out either one by giving
  // null.
  const auto rows_of = [](const std::vector<std::pair<Json, Json>>& figures) {
    Json rows = Json::array();
    for (std::size_t i = 0; i < figures.size(); ++i) {
      Json row = {{"gpu", i}};
      // Null here means that the key is not written at all. Writing a null value would be a
      // different case: the skip test below shows that a null max_abs_delta makes the answer
      // unreadable.
      if (!figures[i].first.is_null()) row["tokens_sec"] = figures[i].first;
      if (!figures[i].second.is_null()) row["max_abs_delta"] = figures[i].second;
      rows.push_back(row);
    }
    return rows;
  };
  const StragglerRatios defaults{};
  // The gap is (max - min) / min: 38000 and 41000 give 3000 / 38000 = 7.9%, and 1000 and 5000 give
  // 400%. Drift is judged first and must exceed 0.01, so exactly 0.01 passes. The straggler limits
  // work the other way: a gap equal to warn already warns and one equal to fail already fails.
  const std::vector<Row> rows = {
      {"worked example", rows_of({{38000.0, 0.0}, {41000.0, 0.0}}), defaults, "PASS", pass,
       "min=38000 tok/s max=41000 tok/s gap=7.9% delta=0.00e+00"},
      {"delta exactly 0.01", rows_of({{1000.0, 0.01}}), defaults, "PASS", pass,
       "min=1000 tok/s max=1000 tok/s gap=0.0% delta=1.00e-02"},
      {"drift wins over a straggler", rows_of({{1000.0, 0.0}, {5000.0, 0.0101}}), defaults, "FAIL", drift,
       "min=1000 tok/s max=5000 tok/s gap=400.0% delta=1.01e-02"},
      {"ratio equals warn",
       rows_of({{1000.0, 0.0}, {1500.0, 0.0}}),
       {.warn = 0.5, .fail = 1.0},
       "WARN",
       slower,
       "min=1000 tok/s max=1500 tok/s gap=50.0% delta=0.00e+00"},
      {"ratio equals fail",
       rows_of({{1000.0, 0.0}, {1500.0, 0.0}}),
       {.warn = 0.5, .fail = 0.5},
       "FAIL",
       severe,
       "min=1000 tok/s max=1500 tok/s gap=50.0% delta=0.00e+00"},
      {"defaults fail the same pair", rows_of({{1000.0, 0.0}, {1500.0, 0.0}}), defaults, "FAIL", severe,
       "min=1000 tok/s max=1500 tok/s gap=50.0% delta=0.00e+00"},
      {"zero and missing throughputs left out", rows_of({{0.0, 0.0}, {nullptr, 0.005}, {2000.0, nullptr}}), defaults,
       "PASS", pass, "min=2000 tok/s max=2000 tok/s gap=0.0% delta=5.00e-03"},
      {"all zero", rows_of({{0.0, 0.0}, {0.0, 0.0}}), defaults, "PASS", pass,
       "min=0 tok/s max=0 tok/s gap=0.0% delta=0.00e+00"},
      {"not-a-number output", common::parse_json(R"([{"gpu": 0, "tokens_sec": 10, "max_abs_delta": NaN},
                                             {"gpu": 1, "tokens_sec": 10, "max_abs_delta": 0.0}])"),
       defaults, "FAIL", drift, "min=10 tok/s max=10 tok/s gap=0.0% delta=nan"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The raw text is left empty, which shows that once an object was parsed the verdict rests on
    // that object and not on the text.
    const CheckResult r = attention_kernel_result({Json{{"status", "pass"}, {"results", row.results}}, ""}, row.ratios);
    EXPECT_EQ(r.name, "attention_kernel_smoke");
    EXPECT_EQ(r.stage, "compute");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.summary, row.summary);
    EXPECT_EQ(r.value, row.value);
    // The NaN row needs this comparison by text: NaN is not equal to itself, so comparing the two
    // Json values directly would fail even when the rows were passed on unchanged.
    EXPECT_EQ(common::dumps(r.details.at("per_gpu")), common::dumps(row.results));
  }
  // This answer has no status key and is still judged by its rows. The delta reported is the
  // largest over the GPUs, 0.001 from the first one, and the gap becomes a percentage: 500 / 1000
  // gives 50.0.
  const CheckResult r =
      attention_kernel_result(answer({{"results", rows_of({{1000.0, 0.001}, {1500.0, 0.0}})}}), defaults);
  EXPECT_EQ(common::dumps(r.details.at("metrics")),
            R"({"attention_tokens_sec_min": 1000.0, "attention_tokens_sec_max": 1500.0, )"
            R"("attention_straggler_pct": 50.0, "attention_max_abs_delta": 0.001})");
}

TEST(AttentionKernelResult, SkipsAndRatiosFromTheConfiguration) {
  struct Row {
    std::string name;
    JsonAnswer run;
    std::string summary, value;
  };
  // The wording follows the throughput check: the last output line is the reason, a self-skip
  // without a summary gives "skip", and an empty list is reported apart from a broken one. A row
  // may lack max_abs_delta, but a null there is rejected.
  const std::vector<Row> rows = {
      {"no answer", no_answer(""), "Attention-kernel probe unavailable", "unavailable"},
      {"crash", no_answer("x\nRuntimeError: CUDA error"), "Attention-kernel probe unavailable",
       "RuntimeError: CUDA error"},
      {"payload skip", answer({{"status", "skip"}}), "Attention-kernel probe skipped", "skip"},
      {"no rows", answer({{"status", "pass"}, {"results", Json::array()}}),
       "Attention-kernel probe produced no GPU results", ""},
      {"row not a map", answer(common::parse_json(R"({"results": ["gpu0"]})")), "Attention-kernel probe unavailable",
       "a result row is not a map: \"gpu0\""},
      {"delta not a number", answer(common::parse_json(R"({"results": [{"max_abs_delta": null}]})")),
       "Attention-kernel probe unavailable", "max_abs_delta is not a number: null"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CheckResult r = attention_kernel_result(row.run, {});
    EXPECT_EQ(r.status, "SKIP");
    EXPECT_EQ(r.summary, row.summary);
    EXPECT_EQ(r.value, row.value);
    EXPECT_EQ(r.details, Json::object());
  }

  // One ratio is text and the other an integer; both must arrive as floating-point numbers.
  const Json text_ratios = common::parse_json(
      R"({"test": {"performance": {"attention_straggler_warn_ratio": "0.5", "attention_straggler_fail_ratio": 2}}})");
  const StragglerRatios got = attention_ratios(text_ratios);
  EXPECT_EQ(got.warn, 0.5);
  EXPECT_EQ(got.fail, 2.0);
  // Leaves out the setting at each depth in turn, from an empty configuration to an empty
  // performance section. A null section counts as absent, and each case falls back to 0.2 and 0.4.
  for (const char* empty :
       {R"({})", R"({"test": {}})", R"({"test": {"performance": null}})", R"({"test": {"performance": {}}})"}) {
    const Json config = common::parse_json(empty);
    EXPECT_EQ(attention_ratios(config).warn, 0.2) << empty;
    EXPECT_EQ(attention_ratios(config).fail, 0.4) << empty;
  }
  // A setting that is present but unusable throws and does not fall back to the default, so a
  // typing error cannot quietly change the limits.
  const Json bad = common::parse_json(R"({"test": {"performance": {"attention_straggler_warn_ratio": "lots"}}})");
  EXPECT_THROW(attention_ratios(bad), environment::ConfigError);
  // A section of the wrong type is an error too; of the odd section values tried here, null is the
  // one that reads as absent.
  const Json list = common::parse_json(R"({"test": {"performance": [1]}})");
  EXPECT_THROW(attention_ratios(list), environment::ConfigError);
}

// ---- Gates and real payloads ------------------------------------------------------------------

class GpuProbes : public LocalNode {};

TEST_F(GpuProbes, GpuCountGatesTheRun) {
  // The canned reply holds a valid result row. If the gate let a run through, the summary would be
  // a FLOPS verdict and not the "No GPUs" text.
  canned_python(R"({"status": "pass", "results": [{"gpu": 0, "tflops": 1.0}]})");
  // A null, zero or negative count all mean that no GPU is expected.
  for (const Json& count : {Json(nullptr), Json(0), Json(-2)}) {
    const Json config = gpu_config(count);
    EXPECT_EQ(check_matmul_flops(kLocal, config, 30, lab_profile()).summary, "No GPUs detected for FLOPS benchmark");
    EXPECT_EQ(check_attention_kernel_smoke(kLocal, config).summary, "No GPUs detected for attention-kernel probe");
  }
  // The gate has to act before python3 is started; a check that ran the payload and then threw its
  // answer away would be caught here.
  EXPECT_FALSE(anything_sent());
  // A configuration without a cluster section is an error, unlike the null count above, which is a
  // plain SKIP.
  const Json no_cluster = Json::object();
  EXPECT_THROW(check_matmul_flops(kLocal, no_cluster, 30, lab_profile()), environment::ConfigError);
  EXPECT_THROW(check_attention_kernel_smoke(kLocal, no_cluster), environment::ConfigError);
  // The count of 1 opens the gate, so the exception comes from the ratio. The check after it shows
  // that the ratio is read before the payload is sent, so no GPU time is spent on a run that could
  // not be judged.
  const Json bad_ratio = {{"cluster", {{"expected_gpu_count", 1}}},
                          {"test", {{"performance", {{"attention_straggler_fail_ratio", "x"}}}}}};
  EXPECT_THROW(check_attention_kernel_smoke(kLocal, bad_ratio), environment::ConfigError);
  EXPECT_FALSE(anything_sent());

  // With GPUs expected the payload goes to python3 as a here-document.
  const Json two = gpu_config("2");
  // The profile asks for 512, which is raised to 1024. The canned reply names no size, so
  // matrix_size must show that adjusted edge. Its 1.0 TFLOPS is 1% of the reference, hence the
  // FAIL summary.
  const CheckResult r = check_matmul_flops(kLocal, two, 30, lab_profile(512));
  EXPECT_EQ(r.summary, "One or more GPUs are far below the Lab GPU FLOPS baseline");
  EXPECT_EQ(r.details.at("matrix_size"), 1024);
  // The here-document ends the program with a newline, which is why one is added to the payload
  // before comparing.
  EXPECT_EQ(sent_program(), matmul_flops_payload(1024) + "\n");
}

TEST_F(GpuProbes, ProfileDetectedFromTheConfigurationWhenNoneIsGiven) {
  canned_python(R"({"status": "pass", "results": [{"gpu": 0, "tflops": 50.0}]})");
  // No profile is passed in the call below, so the reference has to be found through gpu_type.
  const Json config = {{"cluster", {{"expected_gpu_count", 1}, {"gpu_type", "NVIDIA A10"}}}};
  const CheckResult r = check_matmul_flops(kLocal, config);
  EXPECT_EQ(r.status, "PASS");
  // 50 / 28 = 1.786, printed as 179%. The 28 shows that the A10 figures were used.
  EXPECT_EQ(r.value, "min=50.00 max=50.00 TFLOPS ref=179% of 28");
  EXPECT_THAT(sent_program(), HasSubstr("size = 4096\n"));
}

TEST_F(GpuProbes, RealPayloadsWithoutCudaSkip) {
  debian_python();
  // Two expected GPUs open the gate, so the payloads really start and the SKIP below is their own
  // answer.
  const Json config = gpu_config(2);
  const CheckResult sdc = check_sdc_reference(kLocal, config, 60);
  EXPECT_EQ(sdc.status, "SKIP");
  EXPECT_EQ(sdc.summary, "torch.cuda unavailable");
  // The corruption check has already given the reason in its summary; the other two checks have a
  // fixed summary and give it in the value.
  EXPECT_EQ(sdc.value, "");
  const CheckResult flops = check_matmul_flops(kLocal, config, 60, lab_profile());
  EXPECT_EQ(flops.summary, "FLOPS benchmark skipped");
  EXPECT_EQ(flops.value, "torch.cuda unavailable");
  const CheckResult attention = check_attention_kernel_smoke(kLocal, config, 60);
  EXPECT_EQ(attention.summary, "Attention-kernel probe skipped");
  EXPECT_EQ(attention.value, "torch.cuda unavailable");
}

// Under CPU PyTorch the payloads take seconds (mostly loading torch), more on a busy machine:
// each gets a generous time-out of its own.
constexpr std::int64_t kCpuTorchTimeout = 240;

TEST_F(GpuProbes, SdcPayloadOnCpuTorch) {
  CORVANE_SKIP_WITHOUT_TORCH();
  cuda_on_cpu(2);
  const Json config = gpu_config(2);
  // The same arithmetic on the same device: no deviation, a repeatable result and its digest.
  const CheckResult sdc = check_sdc_reference(kLocal, config, kCpuTorchTimeout);
  EXPECT_EQ(sdc.status, "PASS") << sdc.summary << " " << sdc.value;
  // The pattern must cover the whole value. The error has to be exactly zero, and the digest is
  // matched by its form of 16 hex digits because its content is not fixed here.
  EXPECT_THAT(sdc.value, MatchesRegex("max_abs=0\\.00e\\+00 repeat=True hash=[0-9a-f]{16}"));
}

TEST_F(GpuProbes, MatmulPayloadOnCpuTorchDressedAsTwoGpus) {
  CORVANE_SKIP_WITHOUT_TORCH();
  cuda_on_cpu(2);
  const Json config = gpu_config(2);
  // An edge of 1024 is the smallest the clamp allows, which keeps the multiplication affordable on
  // a CPU.
  const CheckResult flops = check_matmul_flops(kLocal, config, kCpuTorchTimeout, lab_profile(1024));
  // Stops the test here with the reason if the run was skipped: a skipped result has empty
  // details, and the lookups below would throw without saying why.
  ASSERT_TRUE(flops.details.contains("per_gpu")) << flops.summary << " " << flops.value;
  ASSERT_EQ(flops.details.at("per_gpu").size(), 2u);
  EXPECT_EQ(flops.details.at("matrix_size"), 1024);
  // The speed depends on the machine, so no status is expected; it is enough that each row carries
  // numbers and a positive time.
  for (const Json& row : flops.details.at("per_gpu")) {
    EXPECT_TRUE(row.at("tflops").is_number());
    EXPECT_GT(row.at("ms_per_iter").get<double>(), 0.0);
  }
}

TEST_F(GpuProbes, AttentionPayloadOnCpuTorchDressedAsTwoGpus) {
  CORVANE_SKIP_WITHOUT_TORCH();
  cuda_on_cpu(2);
  const Json config = gpu_config(2);
  const CheckResult attention = check_attention_kernel_smoke(kLocal, config, kCpuTorchTimeout);
  ASSERT_TRUE(attention.details.contains("per_gpu")) << attention.summary << " " << attention.value;
  ASSERT_EQ(attention.details.at("per_gpu").size(), 2u);
  // Repeating the kernel on the same CPU must give the same output to the last bit, so the delta
  // is compared with exactly zero and not with the 0.01 limit.
  EXPECT_EQ(attention.details.at("metrics").at("attention_max_abs_delta"), 0.0);
  // Zero throughputs are dropped from the minimum, and it reads 0 if none are left. A positive
  // value therefore means that at least one GPU row gave a real figure.
  EXPECT_GT(attention.details.at("metrics").at("attention_tokens_sec_min").get<double>(), 0.0);
}

}  // namespace
}  // namespace corvane::qualification::compute::test::gpu_probes_test
