// The check pass read straight from a node's stored latest metrics gives what the parsed
// document gives: the same sample lines, or the same error.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "exporter/node_families.hpp"
#include "exporter/prometheus_exposition.hpp"

namespace corvane::exporter::detail::check_pass_test {
namespace {

using common::Json;

// The check pass's text, or the error it ends in.
struct Outcome {
  std::string text;
  std::optional<std::string> error;
};

Outcome from_text(const std::string& stored) {
  NodeFamilies families("slurm", "train-a");
  Outcome out;
  try {
    families.add_checks_text("gpu-1", stored);
    out.text = families.text();
  } catch (const RenderError& e) {
    out.error = e.what();
  }
  return out;
}

// The same from the document as parse_json builds it (a text that does not read: no checks).
Outcome from_document(const std::string& stored) {
  NodeFamilies families("slurm", "train-a");
  Outcome out;
  try {
    families.add_checks("gpu-1", common::try_parse_json(stored).value_or(Json::object()));
    out.text = families.text();
  } catch (const RenderError& e) {
    out.error = e.what();
  }
  return out;
}

void expect_same(const std::string& stored) {
  const Outcome quick = from_text(stored);
  const Outcome whole = from_document(stored);
  EXPECT_EQ(quick.text, whole.text) << stored;
  EXPECT_EQ(quick.error, whole.error) << stored;
}

// A node run's latest metrics: two checks with metrics, fleet percentiles and all.
const std::string kStored =
    R"({"min_percentile": 12.5, "checks": [)"
    R"({"name": "gpu_matmul", "stage": "gpu", "status": "pass", "summary": "within range", "value": "3/8",)"
    R"( "percentile": 40.5, "details": {"metrics": {"matmul_tflops_min": 612.25, "temperature_c": 61,)"
    R"( "bandwidth_gb_s": 1800}, "fleet_percentiles": {"matmul_tflops_min": 40.5}}},)"
    R"({"name": "disk", "stage": "host", "status": "WARN", "details": {"metrics": {"disk_write_mb_s": 2.5e-7,)"
    R"( "disk_read_mb_s": -0}}}], "gpu_profile": "h100_sxm"})";

TEST(CheckPass, EachKindOfStoredTextGivesWhatItsDocumentGives) {
  const std::string cases[] = {
      kStored,
      "",
      "   ",
      "{}",
      "[]",
      "null",
      "0",
      "[1]",  // no map: the render fails
      "\xEF\xBB\xBF" + kStored,
      kStored + " \n",
      kStored + " x",                         // trailing text: does not read
      kStored.substr(0, kStored.size() / 2),  // cut short
      R"({"checks": null})",
      R"({"checks": {}})",
      R"({"checks": "text"})",
      R"({"checks": {"name": "x"}})",
      R"({"checks": [{"name": "a"}, 3]})",
      R"({"checks": [{"name": "a"}], "checks": [{"name": "b", "status": "fail"}]})",
      R"({"checks": [{"name": "a"}], "checks": null})",
      R"({"checks": [{"name": "a"}], "checks": 7})",
      R"({"checks": [{}]})",
      R"({"checks": [{"name": "", "stage": "", "status": ""}]})",
      R"({"checks": [{"name": 5, "stage": true, "status": null}]})",
      R"({"checks": [{"name": 1.5, "stage": [1, "x"], "status": {"a": 1}}]})",
      R"({"checks": [{"name": "a", "name": "b", "status": "skip", "status": "Pass"}]})",
      R"({"checks": [{"name": "m\u00e9tric \"q\"\n", "stage": "g\\pu", "status": "p\u0041ss"}]})",
      R"({"checks": [{"name": "\ud83d\ude00", "status": "PASS"}]})",
      // Statuses in any case, and words a byte or a letter away from them.
      R"({"checks": [{"status": "pAsS"}, {"status": "wArN"}, {"status": "FAil"}, {"status": "PAS"}, {"status": "PASSE"},)"  // NOLINT(bugprone-suspicious-missing-comma): one case over two lines
      R"( {"status": "p@ss"}, {"status": "0ail"}, {"status": "W\u0041RN"}, {"status": "fai\u0000"}, {"status": 1234}]})",
      // A name or a stage alone that needs escapes, beside the other that needs none.
      R"({"checks": [{"name": "plain", "stage": "a\"b", "details": {"metrics": {"bandwidth_gb_s": 1}}},)"
      R"( {"name": "q\"x\\", "stage": "gpu", "details": {"metrics": {"disk_read_mb_s": 2}}},)"
      R"( {"name": "new\nline", "stage": "", "details": {"metrics": {"disk_write_mb_s": 3}}}]})",
      R"({"checks": [{"name": "a", "details": null}, {"name": "b", "details": [1]}]})",
      R"({"checks": [{"name": "a", "details": {"metrics": [1, 2]}}]})",
      R"({"checks": [{"name": "a", "details": {"metrics": {"bandwidth_gb_s": 1}}, "details": {}}]})",
      R"({"checks": [{"name": "a", "details": {"metrics": {"bandwidth_gb_s": 1}, "metrics": {"disk_read_mb_s": 2}}}]})",
      R"({"checks": [{"details": {"metrics": {"bandwidth_gb_s": 1, "disk_read_mb_s": 2, "bandwidth_gb_s": "x"}}}]})",
      R"({"checks": [{"details": {"metrics": {"bandwidth_gb_s": 1, "disk_read_mb_s": 2, "bandwidth_gb_s": 3}}}]})",
      R"({"checks": [{"details": {"metrics": {"bandwidth_gb_s": true, "disk_read_mb_s": "5", "p2p_bandwidth_gb_s": null}}}]})",
      R"({"checks": [{"details": {"metrics": {"bandwidth_gb_s": NaN, "disk_read_mb_s": Infinity, "disk_write_mb_s": -Infinity}}}]})",
      R"({"checks": [{"details": {"metrics": {"bandwidth_gb_s": 1e999, "disk_read_mb_s": 123456789012345678901234567890}}}]})",
      R"({"checks": [{"details": {"metrics": {"bandwidth_gb_s": {"a": 1}, "disk_read_mb_s": [2]}}}]})",
      R"({"checks": [{"details": {"metrics": {"bandwidth\u005fgb_s": 4, "nccl_allreduce_gb_s": 18446744073709551615}}}]})",
      R"({"checks": [{"name": "a"}], "rest": [01]})",                 // a number JSON refuses, after the checks
      R"({"checks": [{"name": "a"}], "rest": "\x"})",                 // an escape JSON refuses
      R"({"checks": [{"name": "a"}], "rest": [1,]})",                 // a trailing comma
      R"({"checks": [{"name": "a"}], "rest": "tab	in text"})",  // a control character in a string
      R"({"checks": [{"name": "a"},]})",
      R"({"checks": [{"name": "a"}] "x": 1})",
      R"({'checks': []})",
  };
  for (const std::string& stored : cases) expect_same(stored);
}

TEST(CheckPass, NestingBeyondTheParsersLimitReadsAsNoChecks) {
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  expect_same(R"({"checks": [{"name": "a"}], "rest": )" + deep + "}");
  const std::string allowed = std::string(100, '[') + std::string(100, ']');
  expect_same(R"({"checks": [{"name": "a"}], "rest": )" + allowed + "}");
}

// Texts made from the stored one by cutting, doubling and changing bytes: whatever they read
// as, both ways agree.
TEST(CheckPass, ChangedStoredTextsGiveWhatTheirDocumentsGive) {
  std::mt19937 random(20261219);
  const std::string pieces[] = {"\"",      "\\",       "{",          "}",           "[",           "]",
                                ",",       ":",        "1",          "-",           "e",           ".",
                                "null",    "\"name\"", "\"checks\"", "\"details\"", "\"metrics\"", "\"bandwidth_gb_s\"",
                                "\\u0041", "\n",       "NaN"};
  for (int round = 0; round < 3000; ++round) {
    std::string stored = kStored;
    const int changes = 1 + static_cast<int>(random() % 3);
    for (int c = 0; c < changes; ++c) {
      const size_t at = random() % stored.size();
      switch (random() % 4) {
        case 0:
          stored.erase(at, 1 + random() % 8);
          break;
        case 1:
          stored.insert(at, pieces[random() % std::size(pieces)]);
          break;
        case 2:
          stored[at] = static_cast<char>(random() % 128);
          break;
        default: {
          // A stretch written twice (a repeated member, say).
          const size_t length = std::min<size_t>(1 + random() % 60, stored.size() - at);
          stored.insert(at, stored.substr(at, length));
        }
      }
      if (stored.empty()) stored = "{}";
    }
    expect_same(stored);
    if (HasFailure()) return;
  }
}

// The twelve exported metric names, each by its exact name only: a metric that differs in case,
// by a byte or in length is not exported, whichever way the check pass reads it.
TEST(CheckPass, ExportsTheTwelveMetricsByTheirExactNamesOnly) {
  const std::vector<std::string> exported = {"matmul_tflops_min",
                                             "matmul_tflops_mean",
                                             "matmul_tflops_max",
                                             "short_training_step_ms_min",
                                             "short_training_step_ms_mean",
                                             "short_training_step_ms_max",
                                             "bandwidth_gb_s",
                                             "p2p_bandwidth_gb_s",
                                             "nccl_allreduce_gb_s",
                                             "disk_write_mb_s",
                                             "disk_read_mb_s",
                                             "memory_bandwidth_gb_s"};
  const std::vector<std::string> others = {
      "Bandwidth_gb_s", "bandwidth_gb_s ",    "bandwidth_gb",     "matmul_tflops_avg",          "disk_read_mb_s2",
      "disk_read_mb_x", "p2p_bandwidth_gb_t", "memory_bandwidth", "short_training_step_ms_mid", "",
      "temperature_c"};
  std::string metrics;
  std::string want;
  int value = 0;
  for (const auto* names : {&exported, &others}) {
    for (const std::string& name : *names) {
      metrics += (metrics.empty() ? "" : ", ") + ("\"" + name + "\": " + std::to_string(++value));
      if (names == &exported) {
        want += "corvane_check_metric{node_id=\"gpu-1\",check=\"c\",metric=\"" + name + "\"} " + std::to_string(value) +
                "\n";
      }
    }
  }
  const std::string stored = R"({"checks": [{"name": "c", "stage": "s", "details": {"metrics": {)" + metrics + "}}}]}";
  const Outcome quick = from_text(stored);
  EXPECT_NE(quick.text.find(want), std::string::npos) << quick.text;
  size_t lines = 0;
  for (size_t at = quick.text.find("corvane_check_metric{"); at != std::string::npos;
       at = quick.text.find("corvane_check_metric{", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, exported.size()) << quick.text;
  expect_same(stored);
}

}  // namespace
}  // namespace corvane::exporter::detail::check_pass_test
