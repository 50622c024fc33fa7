// The burn-and-sample payload programs themselves, run under /usr/bin/python3 against a
// stand-in torch module and a fake nvidia-smi, with their fixed phases shortened.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qualification/thermal/thermal_fixture.hpp"

namespace corvane::qualification::thermal::test::payload_test {
namespace {

// The answer line of a finished payload run.
Json answer_of(const testing_support::RunResult& run) {
  // Nothing here stops the test, because the ASSERT macros only work in functions returning void.
  // A failed run is recorded and parsing goes on. Empty output gives a null Json, which the
  // is_object checks in the callers then catch.
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> lines = common::splitlines(common::strip(run.out));
  EXPECT_EQ(lines.size(), 1u) << run.out;
  if (lines.empty()) return Json();
  return common::parse_json(lines.back());
}

// Counts the calls that begin with the word. rfind with start 0 can only match at the front, so a
// longer word such as "randn 4096 4096 float16 cuda:0" narrows the count to one device.
std::size_t count_of(const std::vector<std::string>& calls, const std::string& word) {
  std::size_t n = 0;
  for (const std::string& c : calls) n += c.rfind(word, 0) == 0 ? 1 : 0;
  return n;
}

// Lists the keys in iteration order. The tests compare that order, for example status before
// samples, so Json has to keep keys as they were inserted rather than sorted.
std::vector<std::string> keys_of(const Json& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map.items()) out.push_back(k);
  return out;
}

// The time of the first sample (0.0 without samples).
double samples_t0(const Json& answer) {
  // The fallback matters because the cooldown test calls this before it asserts that there are
  // samples.
  const Json& samples = answer.at("samples");
  return samples.empty() ? 0.0 : samples[0].at("t").get<double>();
}

// The sampler's slice count as the program computes it from its filled interval place.
int slices_of(const std::string& program) {
  // Only the part ahead of the line "try:" is run, so no burn starts. That head has to define
  // SLICES and SLICE_S by itself for the added print to work.
  const std::string head = program.substr(0, program.find("\ntry:\n"));
  testing_support::RunOptions options;
  options.input = head + "\nprint(SLICES, SLICE_S)\n";
  const testing_support::RunResult run = testing_support::run_capture({"/usr/bin/python3", "-"}, options);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const std::vector<std::string> parts = common::split_whitespace(run.out);
  // No row expects -1, so a run that printed nothing fails the comparison instead of throwing in
  // stoi.
  return parts.empty() ? -1 : std::stoi(parts[0]);
}

TEST(ThermalPayloads, IntervalPlacesBecomeSleepSlices) {
  struct Row {
    double interval;
    std::string text;
    int slices;
  };
  // The counts fit whole quarter seconds, rounded down: 0.7 / 0.25 = 2.8 gives 2 and 0.3 / 0.25 =
  // 1.2 gives 1.
  for (const Row& row :
       std::vector<Row>{{0.25, "0.25", 1}, {0.3, "0.3", 1}, {0.5, "0.5", 2}, {0.7, "0.7", 2}, {1.0, "1.0", 4}}) {
    for (const std::string& program :
         {cooldown_burn_payload(row.interval, 60, 90), structure_burn_payload(row.interval, 60, 90)}) {
      // The newlines on both sides make this match a whole line, so 1.0 has to be written "1.0"
      // and not "1".
      EXPECT_NE(program.find("\nINTERVAL_S = " + row.text + "\n"), std::string::npos) << row.text;
      EXPECT_EQ(slices_of(program), row.slices) << row.text;
    }
  }
  // The sustained burn fits slices of half a second instead: 10 / 0.5 = 20 and 2 / 0.5 = 4.
  EXPECT_EQ(slices_of(sustained_burn_payload(10, 300)), 20);
  EXPECT_EQ(slices_of(sustained_burn_payload(2, 60)), 4);
}

TEST(ThermalPayloads, WithoutTorchOrCudaOnlyTheSkipObject) {
  // A module that cannot be imported and a module that reports no CUDA must end in the same
  // answer.
  for (bool has_torch : {false, true}) {
    SCOPED_TRACE(has_torch ? "torch without CUDA" : "no torch");
    PayloadBench bench(2, /*cuda=*/false);
    if (!has_torch) bench.without_torch();
    for (const std::string& program :
         {sustained_burn_payload(2, 60), cooldown_burn_payload(0.25, 20, 30), structure_burn_payload(0.25, 20, 30)}) {
      const Json answer = answer_of(bench.run(program));
      // Comparing the dumped text also pins the order of the keys and rules out extra ones.
      EXPECT_EQ(common::dumps(answer), R"({"status": "skip", "summary": "torch.cuda unavailable"})");
    }
    EXPECT_TRUE(bench.smi_calls().empty());  // no sampler ever ran
    // The check for CUDA comes before the matrices are made, so nothing was allocated.
    EXPECT_EQ(count_of(bench.torch_calls(), "randn"), 0u);
  }
}

TEST(ThermalPayloads, SustainedBurnSamplesEveryGpuAndCountsPasses) {
  PayloadBench bench(2);
  bench.smi_rows(
      "0, 71, 1980, 2619, 650.21, 0x0000000000000000\n"
      "1, 73, 1965, 2619, 640.02, 0x0000000000000004\n"
      "2, 70, 1980, 2619, 655.00\n");  // five fields: dropped
  const Json answer = answer_of(bench.run(sustained_burn_payload(2, 1)));
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(answer["status"], "pass");
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "loops", "samples"}));
  const Json& samples = answer["samples"];
  ASSERT_GE(samples.size(), 2u);
  // A query adds two rows here, one for each complete line, so the total stays even.
  EXPECT_EQ(samples.size() % 2, 0u);
  std::vector<std::string> sample_keys;
  for (const auto& [k, v] : samples[0].items()) sample_keys.push_back(k);
  EXPECT_EQ(sample_keys, (std::vector<std::string>{"t", "gpu", "temp_c", "sm_mhz", "mem_mhz", "power_w", "throttle"}));
  // Readings stay the text nvidia-smi printed; turning them into numbers is left to the analysis.
  // Only the time is a number.
  EXPECT_EQ(samples[1]["gpu"], "1");
  EXPECT_EQ(samples[1]["temp_c"], "73");
  EXPECT_EQ(samples[1]["power_w"], "640.02");
  EXPECT_EQ(samples[1]["throttle"], "0x0000000000000004");
  EXPECT_EQ(samples[0]["t"], samples[1]["t"]);  // one clock reading per query
  EXPECT_TRUE(samples[0]["t"].is_number_float());

  const std::vector<std::string> torch = bench.torch_calls();
  // Two matrices per GPU for the whole burn, however many passes it makes. A higher count would
  // mean that the loop allocates.
  EXPECT_EQ(count_of(torch, "randn 4096 4096 float16 cuda:0"), 2u);
  EXPECT_EQ(count_of(torch, "randn 4096 4096 float16 cuda:1"), 2u);
  // Every pass multiplies on both GPUs and then waits for both.
  const auto loops = answer["loops"].get<std::size_t>();
  EXPECT_GE(loops, 1u);
  EXPECT_EQ(count_of(torch, "matmul"), 2 * loops);
  EXPECT_EQ(count_of(torch, "sync"), 2 * loops);
  EXPECT_EQ(count_of(torch, "free"), 0u);  // the sustained burn releases nothing itself
  // The columns stand in the same order as the sample keys after "t". Changing one without the
  // other would file readings under the wrong key.
  EXPECT_EQ(bench.smi_calls().at(0),
            "--query-gpu=index,temperature.gpu,clocks.sm,clocks.mem,power.draw,clocks_throttle_reasons.active "
            "--format=csv,noheader,nounits");
}

TEST(ThermalPayloads, CooldownBurnLabelsPhasesAndReleasesTheGpus) {
  PayloadBench bench(2);
  bench.smi_rows("0, 41\n1, 43\n\n2\n");  // a blank line and a one-field row add nothing
  std::string program = cooldown_burn_payload(0.25, 1, 1);
  // Long enough for the first query to come back inside the baseline even on a loaded machine.
  program = with_line(program, "BASELINE_S", "1.5");
  const Json answer = answer_of(bench.run(program));
  ASSERT_TRUE(answer.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : answer.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "samples", "t_stop_burn"}));
  EXPECT_GT(answer["t_stop_burn"].get<double>(), samples_t0(answer));
  const Json& samples = answer["samples"];
  ASSERT_FALSE(samples.empty());
  std::vector<std::string> sample_keys;
  for (const auto& [k, v] : samples[0].items()) sample_keys.push_back(k);
  EXPECT_EQ(sample_keys, (std::vector<std::string>{"t", "gpu", "temp_c", "phase"}));
  // Phases come in order baseline, burn, cooldown; cooldown readings are taken after the stop.
  const std::vector<std::string> order = {"baseline", "burn", "cooldown"};
  // The position only moves forward. Repeated phases leave it alone, but a burn sample after a
  // cooldown one runs it to 3, past the end, and the assert stops the test.
  std::size_t at = 0;
  std::set<std::string> seen;
  for (const Json& s : samples) {
    const std::string phase = s["phase"].get<std::string>();
    while (at < order.size() && order[at] != phase) ++at;
    ASSERT_LT(at, order.size()) << "phase out of order: " << phase;
    seen.insert(phase);
    EXPECT_TRUE(s["gpu"] == "0" || s["gpu"] == "1");
  }
  // The scan above lets a phase be skipped, so the set has to show that each of the three was
  // seen.
  EXPECT_EQ(seen, (std::set<std::string>{"baseline", "burn", "cooldown"}));

  const std::vector<std::string> torch = bench.torch_calls();
  EXPECT_EQ(count_of(torch, "free"), 2u);  // every device's cache returned after the burn
  // With the release as the last torch call, no multiplication can warm a GPU during the cooldown.
  EXPECT_EQ(torch.back(), "free");
  // The two counts are compared with each other because the number of passes that fit into one
  // second varies between machines.
  EXPECT_EQ(count_of(torch, "matmul"), count_of(torch, "sync"));
  EXPECT_EQ(bench.smi_calls().at(0), "--query-gpu=index,temperature.gpu --format=csv,noheader,nounits");
}

TEST(ThermalPayloads, StructureBurnAddsPowerAndALongerBaseline) {
  const std::string program = structure_burn_payload(0.25, 1, 1);
  // The fixed baseline is checked in the untouched program, before the run below shortens it to
  // 0.3 s.
  EXPECT_NE(program.find("\nBASELINE_S = 10.0\n"), std::string::npos);
  PayloadBench bench(1);
  bench.smi_rows("0, 41, 61.20\n1, 40\n");  // GPU 1 reports no power field
  const Json answer = answer_of(bench.run(with_line(program, "BASELINE_S", "0.3")));
  ASSERT_TRUE(answer.is_object());
  EXPECT_EQ(keys_of(answer), (std::vector<std::string>{"status", "samples", "t_stop_burn"}));
  const Json& samples = answer["samples"];
  ASSERT_GE(samples.size(), 2u);
  EXPECT_EQ(keys_of(samples[0]), (std::vector<std::string>{"t", "gpu", "temp_c", "power_w", "phase"}));
  EXPECT_EQ(samples[0]["power_w"], "61.20");
  // A missing power field becomes null and the row stays, whereas the cooldown burn drops a row
  // that lacks its temperature.
  EXPECT_TRUE(samples[1]["power_w"].is_null());
  std::set<std::string> phases;
  for (const Json& s : samples) phases.insert(s["phase"].get<std::string>());
  // The baseline phase is not required here: at 0.3 s the first query may return only after it has
  // ended.
  EXPECT_TRUE(phases.contains("burn") && phases.contains("cooldown")) << samples;
  EXPECT_EQ(bench.smi_calls().at(0), "--query-gpu=index,temperature.gpu,power.draw --format=csv,noheader,nounits");
  EXPECT_EQ(count_of(bench.torch_calls(), "free"), 1u);
}

TEST(ThermalPayloads, MissingOrFailingNvidiaSmiLeavesNoSamples) {
  PayloadBench missing(1);
  missing.without_smi();
  // Telemetry is optional to the payload: without nvidia-smi the burn still passes, with an empty
  // list rather than a missing key.
  const Json sustained = answer_of(missing.run(sustained_burn_payload(2, 1)));
  EXPECT_EQ(sustained["status"], "pass");
  EXPECT_EQ(sustained["samples"], Json::array());

  PayloadBench failing(1);
  failing.smi_rows("0, 41\n", 9);  // prints a row but exits non-zero: the query counts as failed
  const Json cooldown = answer_of(failing.run(with_line(cooldown_burn_payload(0.25, 1, 1), "BASELINE_S", "0.1")));
  EXPECT_EQ(cooldown["status"], "pass");
  EXPECT_EQ(cooldown["samples"], Json::array());
  // The stop time comes from the burn itself, so it is present even when no query succeeded.
  EXPECT_TRUE(cooldown["t_stop_burn"].is_number_float());
  EXPECT_GE(failing.smi_calls().size(), 2u);  // the sampler kept asking
}

TEST(ThermalPayloads, FilledPlacesAreTheOnlyChange) {
  const std::string base = cooldown_burn_payload(0.5, 60, 90);
  const std::string filled = cooldown_burn_payload(2.0, 45, 120);
  // Writing the three values back must give the base text exactly. Any other place that depended
  // on an argument would show up as a difference.
  EXPECT_EQ(with_line(with_line(with_line(filled, "INTERVAL_S", "0.5"), "BURN_S", "60"), "COOLDOWN_S", "90"), base);
  EXPECT_EQ(with_line(with_line(sustained_burn_payload(3, 90), "INTERVAL_S", "10"), "BURN_S", "300"),
            sustained_burn_payload(10, 300));
  // The payloads travel in a here-document ending at a line "PY": none may hold one.
  for (const std::string& program : {base, sustained_burn_payload(10, 300), structure_burn_payload(0.5, 60, 90)}) {
    EXPECT_NO_THROW(heredoc_command(program));
  }
}

}  // namespace
}  // namespace corvane::qualification::thermal::test::payload_test
