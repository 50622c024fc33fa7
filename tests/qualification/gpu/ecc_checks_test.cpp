// ECC health and GPU ECC counters through a fake nvidia-smi.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "environment/config.hpp"
#include "profiles/gpu_profiles.hpp"
#include "qualification/gpu/gpu_fixture.hpp"

namespace corvane::qualification::gpu::test::ecc_checks_test {
namespace {

using common::Json;

// Fixture for the tests that query a fake nvidia-smi. The declaration order counts: smi is built
// from tools, and env is destroyed before both.
class EccChecksTest : public testing::Test {
 protected:
  FakeTools tools;
  SmiFake smi{tools};
  testing_support::ScopedEnv env = tools.activate();
};

// One ECC health row: index, corrected, uncorrectable, retired sbe, dbe, pending.
std::string health_row(int index, const std::string& ce, const std::string& ue, const std::string& sbe = "[N/A]",
                       const std::string& dbe = "[N/A]", const std::string& pending = "[N/A]") {
  // Each row ends in a line break, so rows for several GPUs can simply be added together. The
  // retirement fields default to [N/A], which the check reads as 0.
  return std::to_string(index) + ", " + ce + ", " + ue + ", " + sbe + ", " + dbe + ", " + pending + "\n";
}

// One counter row: index, then volatile corrected and uncorrectable, then aggregate corrected and
// uncorrectable. The values are text so that tests can pass markers, reals and negative numbers.
std::string counters_row(int index, const std::string& ce_v, const std::string& ue_v, const std::string& ce_a,
                         const std::string& ue_a) {
  return std::to_string(index) + ", " + ce_v + ", " + ue_v + ", " + ce_a + ", " + ue_a + "\n";
}

// ---- ECC health --------------------------------------------------------------------------------

TEST_F(EccChecksTest, EccHealthOutcomes) {
  std::string h100_clean;  // H100 remaps rows; the retired-page fields read [N/A]
  for (int i = 0; i < 8; ++i) h100_clean += health_row(i, "0", "0");
  std::string three_by_two;
  // Three GPUs with 2 corrected errors each give a total of 6, just above the default limit of 5,
  // though no single GPU exceeds it.
  for (int i = 0; i < 3; ++i) three_by_two += health_row(i, "2", "0", "0", "0", "No");

  struct EccRow {
    std::string name, out, err;
    int rc;
    // Kept as JSON because the setting may be an integer, a real or text. 2.9 is cut to 2, so a
    // count of 2 still passes.
    Json threshold;
    Json max_sbe;  // null: key left out of the full map
    std::string status, summary, value;
  };
  const std::string healthy = "ECC counters look healthy";
  const std::string uncorrectable = "Detected uncorrectable ECC errors";
  const std::string retired = "Retired pages exceed RMA threshold";
  const std::string accumulating = "Correctable ECC errors accumulating";
  const std::string unavailable = "ECC telemetry unavailable";
  // Limits are exceeded only by a larger value, so 60 retired pages pass and 61 fail.
  // Uncorrectable errors are judged by the worst GPU: two GPUs with 2 each stay under a threshold
  // of 3. Corrected errors are summed over all GPUs. Retired pages add up the last three fields,
  // so 50 + 20 + 1 gives 71. Uncorrectable errors are decided before retired pages, and corrected
  // errors come last. A non-zero exit code means SKIP even when rows were printed.
  const std::vector<EccRow> rows = {
      {"h100 clean", h100_clean, "", 0, 0, 5, "PASS", healthy, "corrected=0 uncorrectable=0 retired=0"},
      {"worst gpu over threshold", health_row(0, "0", "0") + health_row(1, "0", "3"), "", 0, 2, 5, "FAIL",
       uncorrectable, "corrected=0 uncorrectable=3 retired=0"},
      {"peak not sum", health_row(0, "0", "2") + health_row(1, "0", "2"), "", 0, 3, 5, "PASS", healthy,
       "corrected=0 uncorrectable=2 retired=0"},
      {"peak equal to threshold", health_row(0, "0", "3"), "", 0, 3, 5, "PASS", healthy,
       "corrected=0 uncorrectable=3 retired=0"},
      {"a100 retired 61", health_row(0, "0", "0", "40", "21", "No") + health_row(1, "0", "0", "0", "0", "No"), "", 0, 0,
       5, "FAIL", retired, "corrected=0 uncorrectable=0 retired=61"},
      {"retired exactly 60", health_row(0, "0", "0", "40", "20", "No"), "", 0, 0, 5, "PASS", healthy,
       "corrected=0 uncorrectable=0 retired=60"},
      {"uncorrectable wins over retired", health_row(0, "0", "1", "50", "20", "1"), "", 0, 0, 5, "FAIL", uncorrectable,
       "corrected=0 uncorrectable=1 retired=71"},
      {"corrected total over default", three_by_two, "", 0, 0, nullptr, "WARN", accumulating,
       "corrected=6 uncorrectable=0 retired=0"},
      {"corrected total exactly 5", health_row(0, "2", "0") + health_row(1, "3", "0"), "", 0, 0, nullptr, "PASS",
       healthy, "corrected=5 uncorrectable=0 retired=0"},
      {"configured sbe limit", three_by_two, "", 0, 0, 10, "PASS", healthy, "corrected=6 uncorrectable=0 retired=0"},
      {"real threshold truncated", health_row(0, "0", "2"), "", 0, 2.9, 5, "PASS", healthy,
       "corrected=0 uncorrectable=2 retired=0"},
      {"text threshold", health_row(0, "0", "2"), "", 0, "1", 5, "FAIL", uncorrectable,
       "corrected=0 uncorrectable=2 retired=0"},
      {"unreadable fields count as 0", health_row(0, "[Not Supported]", "N/A", "n/a", "7 pages", "Yes"), "", 0, 0, 5,
       "PASS", healthy, "corrected=0 uncorrectable=0 retired=7"},
      {"only short lines", "No devices were found\nERROR, see log\n", "", 0, 0, 5, "SKIP", unavailable, "no rows"},
      {"six fields without a GPU index", "Unable to query, x, y, z, w, v\n", "", 0, 0, 5, "SKIP", unavailable,
       "no rows"},
      {"failure with error text", h100_clean, "Failed to initialize NVML: Driver/library version mismatch", 9, 0, 5,
       "SKIP", unavailable, "Failed to initialize NVML: Driver/library version mismatch"},
      {"failure with rows only", health_row(0, "0", "9"), "", 4, 0, 5, "SKIP", unavailable,
       "0, 0, 9, [N/A], [N/A], [N/A]"},
      {"silent success", "", "", 0, 0, 5, "SKIP", unavailable, "unavailable"},
  };
  for (const EccRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh configuration for each row, because the erase below would otherwise carry over to
    // the next one.
    Json config = base_config();
    config["test"]["quick"]["ecc_dbe_threshold"] = row.threshold;
    if (row.max_sbe.is_null()) {
      // Without the key the built-in limit of 5 applies. The totals of 6 and 5 in the table check
      // both sides of it.
      config["test"]["full"].erase("max_ecc_sbe");
    } else {
      config["test"]["full"]["max_ecc_sbe"] = row.max_sbe;
    }
    smi.set("ecc_health", row.out, row.err, row.rc);
    const CheckResult r = check_ecc_health("localhost", config);
    expect_outcome(r, "ecc_health", "gpu", row.status, row.summary, row.value);
    EXPECT_EQ(r.details, Json::object());
  }
}

TEST_F(EccChecksTest, EccHealthConfigurationIsReadWhereNeeded) {
  // No row, no profile capability: neither path reads the test section.
  smi.set("ecc_health", "garbage without commas\n");
  // This configuration has no test section, so any attempt to read a threshold would throw. The
  // output above holds no usable row, and the check must end before it gets that far.
  const Json bare = Json{{"remote", {{"mode", "local"}}}};
  EXPECT_EQ(check_ecc_health("localhost", bare).value, "no rows");
  const profiles::GPUProfile rtx = profiles::detect_gpu_profile("NVIDIA GeForce RTX 4090");
  // Empties the call log of the query just made, so that the check after the profile case sees
  // only new calls.
  smi.take_calls();
  // With a profile that records no ECC the answer is given without asking the node, which the
  // empty call log on the next check proves.
  expect_outcome(check_ecc_health("localhost", bare, kEccHealthTimeout, rtx), "ecc_health", "gpu", "SKIP",
                 "ECC is not available on this GPU class", "RTX 4090");
  EXPECT_TRUE(smi.take_calls().empty());
  // ECC not recorded for the generic profile: the node is asked.
  Json generic = base_config();
  generic["cluster"]["gpu_type"] = "Some Future Accelerator";
  smi.set("ecc_health", health_row(0, "0", "0"));
  EXPECT_EQ(check_ecc_health("localhost", generic).status, "PASS");
  // The log was emptied above, so the single call is the query for the unknown GPU type.
  EXPECT_EQ(smi.take_calls().size(), 1u);

  struct Row {
    std::string name, rows;
    Json config;
    std::string key_path;
  };
  // Each row leaves out or spoils one setting, and the error must name the exact key path. The
  // corrected rule needs test.full even when the counts are zero, since it is reached whenever the
  // earlier rules do not fail.
  const std::vector<Row> rows = {
      {"no test section", health_row(0, "0", "0"), Json::object(), "test"},
      {"no threshold", health_row(0, "0", "0"), Json{{"test", {{"quick", Json::object()}, {"full", Json::object()}}}},
       "test.quick.ecc_dbe_threshold"},
      {"no full map when the corrected rule is reached", health_row(0, "0", "0"),
       Json{{"test", {{"quick", {{"ecc_dbe_threshold", 0}}}}}}, "test.full"},
      {"threshold not a number", health_row(0, "0", "0"),
       Json{{"test", {{"quick", {{"ecc_dbe_threshold", "two"}}}, {"full", Json::object()}}}},
       "test.quick.ecc_dbe_threshold"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    smi.set("ecc_health", row.rows);
    // The exception is caught by hand because its key path is checked as well as its type.
    try {
      check_ecc_health("localhost", row.config);
      // Reached only when the check returned normally, which would otherwise pass unnoticed.
      ADD_FAILURE() << "expected a configuration error";
    } catch (const environment::ConfigError& e) {
      EXPECT_EQ(e.key_path(), row.key_path);
    }
  }
  // A FAIL decided before the sbe rule needs no full map.
  smi.set("ecc_health", health_row(0, "0", "1"));
  // The same configuration throws for test.full in the table above. Here 1 uncorrectable error
  // exceeds the threshold of 0 and settles the result before that section is read.
  const Json quick_only = Json{{"test", {{"quick", {{"ecc_dbe_threshold", 0}}}}}};
  EXPECT_EQ(check_ecc_health("localhost", quick_only).status, "FAIL");
}

// ---- GPU ECC counters --------------------------------------------------------------------------

TEST_F(EccChecksTest, GpuEccCounterOutcomes) {
  std::string clean, na, four_fields, bracket_not_supported, word_not_supported;
  for (int i = 0; i < 8; ++i) {
    clean += counters_row(i, "0", "0", "0", "0");
    na += counters_row(i, "[N/A]", "[N/A]", "[N/A]", "[N/A]");
    // One field short of the five a counter row needs, so none of these rows can be used.
    four_fields += std::to_string(i) + ", 0, 0, 0\n";
    bracket_not_supported += counters_row(i, "[Not Supported]", "[Not Supported]", "0", "0");
    word_not_supported += counters_row(i, "0", "0", "Not Supported", "0");
  }
  const std::string long_error(300, 'e');
  // Each é takes two bytes, so a cut after 140 characters falls at byte 280. A cut by bytes would
  // keep only half as many characters.
  std::string accented;
  for (int i = 0; i < 150; ++i) accented += "\xc3\xa9";  // é

  struct CounterRow {
    std::string name, out, err;
    int rc;
    std::string status, summary, value;
  };
  const std::string not_exposed = "GPU ECC counters not exposed on this GPU";
  const std::string unavailable = "GPU ECC telemetry unavailable";
  // Counts are totals over the usable rows. Volatile uncorrectable errors fail, volatile corrected
  // ones warn, and aggregate uncorrectable ones warn only when neither applies; aggregate
  // corrected errors alone still pass. A row with a field that is not an integer is dropped whole,
  // so the 9 beside "3.0" does not count. When no row is usable, a marker such as [N/A] gives "not
  // supported" and its absence gives "no rows". The marker counts even past the fifth field.
  const std::vector<CounterRow> rows = {
      {"h100 clean", clean, "", 0, "PASS", "No GPU ECC errors detected", "ce_vol=0 ue_vol=0 ue_agg=0"},
      {"one volatile uncorrectable", counters_row(0, "0", "0", "0", "0") + counters_row(1, "0", "1", "0", "0"), "", 0,
       "FAIL", "Uncorrectable GPU ECC errors detected (1 volatile)", "ce_vol=0 ue_vol=1 ue_agg=0"},
      {"volatile corrected before historical", counters_row(0, "3", "0", "3", "2"), "", 0, "WARN",
       "Correctable GPU ECC errors detected (3 volatile)", "ce_vol=3 ue_vol=0 ue_agg=2"},
      {"historical uncorrectable", counters_row(0, "0", "0", "3", "2"), "", 0, "WARN",
       "Historical uncorrectable GPU ECC errors present (2 aggregate)", "ce_vol=0 ue_vol=0 ue_agg=2"},
      {"aggregate corrected alone", counters_row(0, "0", "0", "120", "0") + counters_row(1, "0", "0", "5", "0"), "", 0,
       "PASS", "No GPU ECC errors detected", "ce_vol=0 ue_vol=0 ue_agg=0"},
      {"real-valued row dropped", counters_row(0, "3.0", "9", "0", "0") + counters_row(1, "1", "0", "0", "0"), "", 0,
       "WARN", "Correctable GPU ECC errors detected (1 volatile)", "ce_vol=1 ue_vol=0 ue_agg=0"},
      {"all [N/A]", na, "", 0, "SKIP", not_exposed, "not supported"},
      {"Not Supported word", word_not_supported, "", 0, "SKIP", not_exposed, "not supported"},
      {"marker past the fifth field", "0, 0, 0, 0, 0, [N/A]\n", "", 0, "SKIP", not_exposed, "not supported"},
      {"four fields only", four_fields, "", 0, "SKIP", not_exposed, "no rows"},
      {"[Not Supported] is unreadable, not a marker", bracket_not_supported, "", 0, "SKIP", not_exposed, "no rows"},
      {"long error text cut", "", "  " + long_error + "  ", 6, "SKIP", unavailable, long_error.substr(0, 140)},
      {"cut counts characters", "", accented, 6, "SKIP", unavailable, accented.substr(0, 280)},
      {"failure without error text", clean, "", 6, "SKIP", unavailable, "unavailable"},
      {"blank output", "  \n\n  ", "", 0, "SKIP", unavailable, "unavailable"},
  };
  const Json config = base_config();
  for (const CounterRow& row : rows) {
    SCOPED_TRACE(row.name);
    smi.set("ecc_counters", row.out, row.err, row.rc);
    const CheckResult r = check_gpu_ecc_counters("localhost", config);
    expect_outcome(r, "gpu_ecc_counters", "gpu", row.status, row.summary, row.value);
    // Only skipped results have empty details. The others carry metrics and per-GPU rows, which
    // GpuEccCounterDetails checks.
    if (row.status == "SKIP") {
      EXPECT_EQ(r.details, Json::object());
    }
  }
}

TEST_F(EccChecksTest, GpuEccCounterDetails) {
  // GPU 1 has one [N/A] field and is left out whole, yet the check goes on with the other rows.
  // The negative count is kept as read, so the volatile corrected total is 0 - 1 + 4 = 3; with GPU
  // 1 it would be 5.
  smi.set("ecc_counters", counters_row(0, "0", "0", "120", "0") + "1, 2, 0, [N/A], 0\n" +
                              counters_row(2, "-1", "0", "0", "1") + counters_row(3, "4", "0", "7", "0"));
  const Json config = base_config();
  const CheckResult r = check_gpu_ecc_counters("localhost", config);
  expect_outcome(r, "gpu_ecc_counters", "gpu", "WARN", "Correctable GPU ECC errors detected (3 volatile)",
                 "ce_vol=3 ue_vol=0 ue_agg=1");
  // The aggregate corrected counts appear per GPU but not among the metrics. The gap between GPU 0
  // and 2 shows that the index comes from the row, not from its position.
  const Json expected = Json::parse(R"({
    "metrics": {"gpu_ecc_ce_volatile_total": 3, "gpu_ecc_ue_volatile_total": 0, "gpu_ecc_ue_aggregate_total": 1},
    "per_gpu": [
      {"gpu": 0, "ce_volatile": 0, "ue_volatile": 0, "ce_aggregate": 120, "ue_aggregate": 0},
      {"gpu": 2, "ce_volatile": -1, "ue_volatile": 0, "ce_aggregate": 0, "ue_aggregate": 1},
      {"gpu": 3, "ce_volatile": 4, "ue_volatile": 0, "ce_aggregate": 7, "ue_aggregate": 0}
    ]})");
  EXPECT_EQ(r.details, expected);
  EXPECT_EQ(r.details.dump(), expected.dump());  // key order as well
}

TEST_F(EccChecksTest, GpuEccCountersExpectedCount) {
  // One row is enough for every case, because the number of rows is not compared with the expected
  // count: "eight" passes with this single GPU.
  smi.set("ecc_counters", counters_row(0, "0", "0", "0", "0"));
  struct Row {
    std::string name;
    Json cluster;         // null: no cluster section
    std::string outcome;  // status, or the key path of the configuration error
  };
  // The count is cut to an integer before it is compared with zero, so 0.9 is treated like 0 and
  // skipped. A missing count also skips, but a missing cluster section or a word in place of a
  // number is a configuration error.
  const std::vector<Row> rows = {
      {"no expected count", Json::object(), "SKIP"},
      {"zero", Json{{"expected_gpu_count", 0}}, "SKIP"},
      {"negative", Json{{"expected_gpu_count", -2}}, "SKIP"},
      {"fraction below one", Json{{"expected_gpu_count", 0.9}}, "SKIP"},
      {"eight", Json{{"expected_gpu_count", 8}}, "PASS"},
      {"text eight", Json{{"expected_gpu_count", "8"}}, "PASS"},
      {"no cluster section", nullptr, "cluster"},
      {"not an integer", Json{{"expected_gpu_count", "eight"}}, "cluster.expected_gpu_count"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Json config = base_config();
    // Null removes the whole section, unlike the empty object in the first row, which keeps the
    // section without a count.
    if (row.cluster.is_null()) {
      config.erase("cluster");
    } else {
      config["cluster"] = row.cluster;
    }
    // Clears calls left by an earlier row, so the checks for an empty log below concern this row
    // only.
    smi.take_calls();
    try {
      const CheckResult r = check_gpu_ecc_counters("localhost", config);
      // For rows that expect an error the outcome is a key path, so a check that returns normally
      // fails here, as no status equals "cluster".
      EXPECT_EQ(r.status, row.outcome);
      if (r.status == "SKIP") {
        expect_outcome(r, "gpu_ecc_counters", "gpu", "SKIP", "No GPUs detected for ECC counter query", "");
        // A count that skips the check must do so before nvidia-smi is run.
        EXPECT_TRUE(smi.take_calls().empty());
      }
    } catch (const environment::ConfigError& e) {
      EXPECT_EQ(e.key_path(), row.outcome) << e.what();
      // A bad configuration must be reported before the node is queried.
      EXPECT_TRUE(smi.take_calls().empty());
    }
  }
}

}  // namespace
}  // namespace corvane::qualification::gpu::test::ecc_checks_test
