// Sustained thermal and power: verdicts from canned payload answers, the early outcomes, and
// what the check sends to the node.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "environment/config.hpp"
#include "qualification/thermal/thermal_fixture.hpp"

namespace corvane::qualification::thermal::test::sustained_thermal_test {
namespace {

// Turns readings into the JSON a burn payload would print and compares the resulting check outcome
// field by field. The plain tests pass that answer straight to sustained_thermal_result, so they
// start no process and depend only on the readings and the stated duration. The
// SustainedThermalRun tests go the whole way through check_sustained_thermal_power with a fake
// python3; there the canned output has to be set with answer() before the check is called, and the
// program text the check sent can be read back afterwards. The expected wording is spelled out in
// full, so a change to a summary or value text must be made here too.
constexpr std::string_view kName = "sustained_thermal_power";

// One sample per reading triple (temperature, power, throttle), on GPU `i % 8`.
Json samples_of(const std::vector<std::vector<Json>>& readings) {
  // Values go into the sample as given, which lets a row hold a text, a number or null. The three
  // elements are read by index without a check, so a shorter triple would read past its end.
  Json out = Json::array();
  for (std::size_t i = 0; i < readings.size(); ++i) {
    // Reading 7 is GPU 7 at the start time, while reading 8 is GPU 0 again, ten seconds later.
    const std::size_t round = i / 8;  // eight GPUs a reading, every ten seconds
    out.push_back(Json{{"t", 1765000000.0 + 10.0 * static_cast<double>(round)},
                       {"gpu", std::to_string(i % 8)},
                       {"temp_c", readings[i][0]},
                       {"sm_mhz", "1980"},
                       {"mem_mhz", "2619"},
                       {"power_w", readings[i][1]},
                       {"throttle", readings[i][2]}});
  }
  return out;
}

Json pass_answer(const Json& samples) { return Json{{"status", "pass"}, {"loops", 7312}, {"samples", samples}}; }

// Several conditions can hold in one row, and the summary names just one. Heat-driven throttling
// comes first, then a peak such as 96, then other harmful throttling, then a hot peak such as 90,
// and last the clean pass.
TEST(SustainedThermal, VerdictsFromReadings) {
  struct Row {
    std::string name;
    std::vector<std::vector<Json>> readings;
    // The value text shows whole numbers, but the verdict is taken from the reading itself: 89.6
    // is shown as 90 and still passes, while a true 90 warns.
    std::string status, summary, value;
    std::vector<std::string> reasons;
  };
  const std::string none = "0x0000000000000000";
  // Throttle samples count only harmful masks, so the power-cap bit 0x4 in the first row leaves
  // 0/3. In the software thermal row the same mask comes twice, once with blanks around it: both
  // samples count, giving 2/3, yet the stripped text is listed once as a reason.
  const std::vector<Row> rows = {
      {"peak 89.6 passes and shows 90",
       {{"71.0", "652.10", none}, {"89.6", "698.40", none}, {"88.0", "701.55", "0x0000000000000004"}},
       "PASS",
       "Sustained 300s burn completed cleanly (peak 90C)",
       "peak=90C power=702W throttle_samples=0/3",
       {}},
      {"peak 90 warns",
       {{"90", "650", none}},
       "WARN",
       "GPU ran hot under sustained burn (peak 90C); check airflow",
       "peak=90C power=650W throttle_samples=0/1",
       {}},
      {"power brake only warns",
       {{"92", "700", "0x0000000000000080"}, {"85", "690", none}},
       "WARN",
       "Hardware throttling observed during 300s burn (0x0000000000000080)",
       "peak=92C power=700W throttle_samples=1/2",
       {"0x0000000000000080"}},
      {"software thermal slowdown at 70 fails",
       {{"65", "500", none}, {"70", "520", " 0x0000000000000020 "}, {"69", "510", "0x0000000000000020"}},
       "FAIL",
       "GPU is thermally throttling under sustained burn (peak 70C); cooling cannot keep up",
       "peak=70C power=520W throttle_samples=2/3",
       {"0x0000000000000020"}},
      {"96 without throttling fails",
       {{"96", "700", none}, {"80", "600", ""}},
       "FAIL",
       "Peak GPU temperature reached 96C under sustained burn (near hard-shutdown)",
       "peak=96C power=700W throttle_samples=0/2",
       {}},
      {"96 with thermal throttling names the throttling",
       {{"96", "700", "0x40"}},
       "FAIL",
       "GPU is thermally throttling under sustained burn (peak 96C); cooling cannot keep up",
       "peak=96C power=700W throttle_samples=1/1",
       {"0x40"}},
      {"ties to even: 88.5 shows 88",
       {{"88.5", "[N/A]", nullptr}},
       "PASS",
       "Sustained 300s burn completed cleanly (peak 88C)",
       "peak=88C power=0W throttle_samples=0/1",
       {}},
      {"unusable readings are passed over but counted",
       {{"[N/A]", "[N/A]", nullptr},
        {"", "abc", none},
        {nullptr, "nan", none},
        {"inf", "1e400", none},
        {"61", "300.5", none}},
       "PASS",
       "Sustained 300s burn completed cleanly (peak 61C)",
       "peak=61C power=300W throttle_samples=0/5",
       {}},
      // A temperature that could not be read is no temperature: never a clean peak of 0.
      {"no temperature at all",
       {{"[N/A]", "[N/A]", "[N/A]"}},
       "WARN",
       "Sustained 300s burn completed, but no GPU temperature could be read during it",
       "peak=n/a power=0W throttle_samples=0/1",
       {}},
      {"no temperature, thermal throttling",
       {{"[N/A]", "450", "0x40"}},
       "FAIL",
       "GPU is thermally throttling under sustained burn (peak not read); cooling cannot keep up",
       "peak=n/a power=450W throttle_samples=1/1",
       {"0x40"}},
      {"numbers instead of texts",
       {{Json(91.2), Json(455), none}},
       "WARN",
       "GPU ran hot under sustained burn (peak 91C); check airflow",
       "peak=91C power=455W throttle_samples=0/1",
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The duration is handed over separately because the answer does not carry it; it returns in
    // the summary and in the details.
    const CheckResult r = sustained_thermal_result(answered(pass_answer(samples_of(row.readings))), 300);
    expect_outcome(r, kName, "gpu", row.status, row.summary, row.value);
    ASSERT_TRUE(r.details.is_object());
    EXPECT_EQ(r.details["duration_s"], 300);
    // Counts every sample, including those whose temperature or power could not be read, so it
    // matches the denominator of throttle_samples and not the number of usable readings.
    EXPECT_EQ(r.details["sample_count"], row.readings.size());
    EXPECT_EQ(r.details["throttle_reasons"], Json(row.reasons));
    // The order matters here: items() is walked into a list and compared element by element, so a
    // key added, dropped or moved in the details fails the test.
    const std::vector<std::string> keys = {"metrics", "duration_s", "sample_count", "throttle_reasons"};
    std::vector<std::string> got;
    for (const auto& [k, v] : r.details.items()) got.push_back(k);
    EXPECT_EQ(got, keys);
  }
}

// Both samples carry the power-brake bit, written once in full width and once as 0x80. Reasons are
// told apart by their text and not by the mask's value, so the summary lists both.
TEST(SustainedThermal, MetricsKeepUnroundedReadings) {
  const CheckResult r = sustained_thermal_result(
      answered(pass_answer(samples_of({{"89.6", "698.4", "0x0000000000000080"}, {"70.25", "701.55", "0x80"}}))), 600);
  // Comparing the dumped text pins the key order and the number format along with the values: 89.6
  // and 701.55 stay as read, where the value text would show 90 and 702.
  EXPECT_EQ(
      common::dumps(r.details["metrics"]),
      R"({"sustained_peak_temp_c": 89.6, "sustained_max_power_w": 701.55, "sustained_throttle_sample_count": 2})");
  EXPECT_EQ(r.status, "WARN");
  EXPECT_EQ(r.summary, "Hardware throttling observed during 600s burn (0x0000000000000080, 0x80)");
  // Hardware slowdown (0x08) is heat-driven as far as the mask goes: FAIL.
  const CheckResult slowdown =
      sustained_thermal_result(answered(pass_answer(samples_of({{"60", "400", "0x0000000000000008"}}))), 300);
  // 60 degrees is far below the readings that warn, so this FAIL comes from the throttle bit
  // alone.
  EXPECT_EQ(slowdown.status, "FAIL");
  EXPECT_EQ(slowdown.summary, "GPU is thermally throttling under sustained burn (peak 60C); cooling cannot keep up");
}

// An unread peak has no key at all in the metrics. A null or a 0 there could be taken for a
// measurement by whoever reads them.
TEST(SustainedThermal, NoTemperatureLeavesThePeakOutOfTheMetrics) {
  const CheckResult r = sustained_thermal_result(answered(pass_answer(samples_of({{"[N/A]", "300", nullptr}}))), 300);
  EXPECT_EQ(common::dumps(r.details["metrics"]),
            R"({"sustained_max_power_w": 300.0, "sustained_throttle_sample_count": 0})");
}

TEST(SustainedThermal, ManyReasonsAreSortedAndCut) {
  std::vector<std::vector<Json>> readings;
  for (int i = 0; i < 8; ++i) {
    // Power brake plus one other bit each: eight distinct harmful texts, none heat-driven.
    const char* masks[] = {"0x0000000000000081", "0x0000000000000082", "0x0000000000000084", "0x0000000000000090",
                           "0x00000000000000A0", "0x0000000000000180", "0x0000000000000280", "0x0000000000000480"};
    // Indexing from the end feeds the masks in falling order, so the rising order expected below
    // can only come from sorting.
    readings.push_back({"80", "600", masks[7 - i]});
  }
  // 0xA0 holds the software thermal bit: take it out so that the verdict stays on throttling.
  readings[3][2] = "0x0000000000000880";
  const CheckResult r = sustained_thermal_result(answered(pass_answer(samples_of(readings))), 300);
  EXPECT_EQ(r.status, "WARN");
  const std::string all =
      "0x0000000000000081, 0x0000000000000082, 0x0000000000000084, 0x0000000000000090, "
      "0x0000000000000180, 0x0000000000000280, 0x0000000000000480, 0x0000000000000880";
  // The joined list is cut by characters and not by whole reasons. Each mask is 18 characters plus
  // 2 for the separator, so 60 characters hold exactly three masks and the text ends in a comma
  // and a blank before the bracket.
  EXPECT_EQ(r.summary, "Hardware throttling observed during 300s burn (" + all.substr(0, 60) + ")");
  // The details have their own limit, the first six reasons after sorting, while the sample count
  // below still covers all eight.
  EXPECT_EQ(r.details["throttle_reasons"], Json({"0x0000000000000081", "0x0000000000000082", "0x0000000000000084",
                                                 "0x0000000000000090", "0x0000000000000180", "0x0000000000000280"}));
  EXPECT_EQ(r.value, "peak=80C power=600W throttle_samples=8/8");
}

// These outcomes are settled before any reading is judged. The summary is one of three fixed
// texts, and the particular cause goes into the value: the last line of the output, the payload's
// own summary, or the part of the answer with the wrong shape.
TEST(SustainedThermal, EarlyOutcomes) {
  struct Row {
    std::string name;
    // Holds the parsed answer, if there was one, and the text that was printed. The two rows
    // without an answer are judged by that text alone.
    JsonAnswer run;
    std::string status, summary, value;
  };
  const std::string unavailable = "Sustained burn benchmark unavailable";
  const std::string skipped = "Sustained burn benchmark skipped";
  const std::string no_telemetry = "Sustained burn completed but no telemetry captured";
  const std::vector<Row> rows = {
      {"no answer, two lines",
       {std::nullopt, "Traceback (most recent call last):\ntorch.OutOfMemoryError: CUDA"},
       "SKIP",
       unavailable,
       "torch.OutOfMemoryError: CUDA"},
      {"no answer, no output", {std::nullopt, ""}, "SKIP", unavailable, "unavailable"},
      {"skip with summary", answered({{"status", "skip"}, {"summary", "torch.cuda unavailable"}}), "SKIP", skipped,
       "torch.cuda unavailable"},
      {"skip without summary", answered({{"status", "skip"}}), "SKIP", skipped, "skip"},
      {"no samples key", answered({{"status", "pass"}, {"loops", 3}}), "WARN", no_telemetry, ""},
      {"null samples", answered({{"status", "pass"}, {"samples", nullptr}}), "WARN", no_telemetry, ""},
      {"empty samples", answered(pass_answer(Json::array())), "WARN", no_telemetry, ""},
      // Answers of a shape no payload prints are the check's SKIP, never an exception.
      {"samples a map", answered({{"status", "pass"}, {"samples", {{"t", 1}}}}), "SKIP", unavailable,
       "unexpected payload answer: \"samples\" is a map"},
      {"sample a number", answered(pass_answer(Json::array({1}))), "SKIP", unavailable,
       "unexpected payload answer: sample 0 is a number"},
      {"temperature a list", answered(pass_answer(Json::array({Json{{"temp_c", Json::array({90})}}}))), "SKIP",
       unavailable, "unexpected payload answer: a sample's \"temp_c\" is a list"},
      {"power a boolean", answered(pass_answer(Json::array({Json{{"temp_c", "50"}, {"power_w", true}}}))), "SKIP",
       unavailable, "unexpected payload answer: a sample's \"power_w\" is a boolean"},
      {"throttle a map", answered(pass_answer(Json::array({Json{{"throttle", Json::object()}}}))), "SKIP", unavailable,
       "unexpected payload answer: a sample's \"throttle\" is a map"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CheckResult r = sustained_thermal_result(row.run, 300);
    expect_outcome(r, kName, "gpu", row.status, row.summary, row.value);
    // An early outcome leaves the details as an empty object, so code reading them must not expect
    // metrics or a sample count on such a result.
    EXPECT_EQ(r.details, Json::object());
  }
}

// Declaration order matters: env and python are both built from tools, so tools has to come first.
// Members are destroyed in reverse, which keeps tools alive until the other two are gone.
class SustainedThermalRun : public testing::Test {
 protected:
  FakeTools tools;
  testing_support::ScopedEnv env = tools.activate();
  FakePython python{tools};
};

TEST_F(SustainedThermalRun, GpuCountGatesTheRun) {
  // A good answer stands ready, so a run that got past the gate would end in PASS and fail the
  // comparison below.
  python.answer(common::dumps(pass_answer(samples_of({{"50", "100", ""}}))) + "\n");
  // thermal_config leaves the key out for null, so that row tests a missing count. 0.9 is less
  // than one whole GPU, and the text "0" is read as a number.
  for (const Json& count : {Json(nullptr), Json(0), Json(-1), Json(0.9), Json("0")}) {
    SCOPED_TRACE(common::dumps(count));
    const Json config = thermal_config(count);
    const CheckResult r = check_sustained_thermal_power("localhost", config);
    expect_outcome(r, kName, "gpu", "SKIP", "No GPUs detected for sustained burn");
  }
  // The fake python3 writes its input to a file before it prints anything, so the absence of that
  // file shows it was never started.
  EXPECT_FALSE(python.ran());
  // A missing cluster section is a configuration error, while a section without the count is a
  // SKIP. A count text that is no number, as below, is an error as well.
  const Json no_cluster = Json::parse(R"({"remote": {"mode": "local"}})");
  EXPECT_THROW(check_sustained_thermal_power("localhost", no_cluster), environment::ConfigError);
  const Json text_count = thermal_config("eight");
  EXPECT_THROW(check_sustained_thermal_power("localhost", text_count), environment::ConfigError);
  EXPECT_FALSE(python.ran());
}

// Requests below the lower limits are raised: 30 s every 1 s becomes 60 s every 2 s, while 600 s
// every 5 s passes unchanged. The raised duration must also appear in the summary and the details,
// since that is how long the burn ran.
TEST_F(SustainedThermalRun, SendsTheClampedPayloadAndJudgesTheAnswer) {
  struct Row {
    SustainedOptions options;
    std::int64_t duration, every;
  };
  for (const Row& row : std::vector<Row>{{{}, 300, 10},
                                         {{.duration_s = 30, .sample_every_s = 1}, 60, 2},
                                         {{.duration_s = 600, .sample_every_s = 5}, 600, 5}}) {
    // The line ahead of the JSON checks that other output before the answer does not spoil the
    // reading of it.
    python.answer("warming up\n" + common::dumps(pass_answer(samples_of({{"89.6", "698.4", "0x0"}}))) + "\n");
    const Json config = thermal_config("2");
    const CheckResult r = check_sustained_thermal_power("localhost", config, 420, row.options);
    expect_outcome(r, kName, "gpu", "PASS",
                   "Sustained " + std::to_string(row.duration) + "s burn completed cleanly (peak 90C)",
                   "peak=90C power=698W throttle_samples=0/1");
    EXPECT_EQ(r.details["duration_s"], row.duration);
    const std::string sent = python.sent();
    // The interval is the first argument of sustained_burn_payload and the duration the second;
    // both are plain integers, so swapping them would still compile.
    EXPECT_EQ(sent, common::strip(sustained_burn_payload(row.every, row.duration)) + "\n");
    // The line above takes its expectation from the same builder, so it cannot show that the
    // numbers reach the program; these two searches do. The line breaks on both sides keep an
    // interval of 2 from matching 20.
    EXPECT_NE(sent.find("\nINTERVAL_S = " + std::to_string(row.every) + "\n"), std::string::npos);
    EXPECT_NE(sent.find("\nBURN_S = " + std::to_string(row.duration) + "\n"), std::string::npos);
  }
  // With nothing on standard output and exit code 1, the cause shown is the last line of standard
  // error, not the traceback heading.
  python.answer("", "Traceback (most recent call last):\nRuntimeError: CUDA error: device-side assert\n", 1);
  const Json config = thermal_config();
  expect_outcome(check_sustained_thermal_power("localhost", config), kName, "gpu", "SKIP",
                 "Sustained burn benchmark unavailable", "RuntimeError: CUDA error: device-side assert");
}

}  // namespace
}  // namespace corvane::qualification::thermal::test::sustained_thermal_test
