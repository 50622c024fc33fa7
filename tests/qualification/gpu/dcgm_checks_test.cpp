// DCGM access and the DCGM diagnostic through a fake dcgmi on the node's PATH.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "environment/config.hpp"
#include "qualification/gpu/gpu_checks.hpp"
#include "qualification/gpu/gpu_fixture.hpp"
#include "qualification/results.hpp"

namespace corvane::qualification::gpu::test::dcgm_checks_test {
namespace {

using common::Json;

// Shared check for answers that collapse into a single dcgm_diag result, such as a missing tool or
// a diagnostic that gave no usable document. Details must be an empty object and no percentile may
// be set, so a stray metric on such a result fails the test.
void expect_single(const std::vector<CheckResult>& results, std::string_view status, std::string_view summary,
                   std::string_view value) {
  // A fatal assertion returns from this helper only, not from the calling test. It keeps
  // results[0] from being read on an empty vector.
  ASSERT_EQ(results.size(), 1u);
  const CheckResult& r = results[0];
  EXPECT_EQ(r.name, "dcgm_diag");
  EXPECT_EQ(r.stage, "gpu");
  EXPECT_EQ(r.status, status);
  EXPECT_EQ(r.summary, summary);
  EXPECT_EQ(r.value, value);
  EXPECT_EQ(r.details, Json::object());
  EXPECT_FALSE(r.percentile.has_value());
}

// A diagnostic document of an 8-GPU node: software checks without GPU ids, then per-GPU
// results of the hardware and integration tests. `fail_gpu` (>= 0) fails GPU Memory there.
std::string eight_gpu_document(int fail_gpu = -1) {
  Json software = Json::array();
  for (const char* name :
       {"Denylist", "NVML Library", "CUDA Main Library", "Permissions and OS Blocks", "Persistence Mode",
        "Environment Variables", "Page Retirement/Row Remap", "Graphics Processes", "Inforom"}) {
    // These entries carry no GPU id, so their results are expected without a _gpuN suffix, for
    // example dcgm_denylist.
    software.push_back({{"name", name}, {"status", "Pass"}});
  }
  // Builds one test object with eight results, one per GPU. The memory flag is true for GPU Memory
  // alone, so fail_gpu can spoil exactly one entry of the whole document.
  auto per_gpu = [&](const std::string& name, bool memory) {
    Json results = Json::array();
    for (int g = 0; g < 8; ++g) {
      // The default fail_gpu of -1 never equals an index from 0 to 7, which gives the healthy
      // document.
      const bool failed = memory && g == fail_gpu;
      // The id is written as text here, while other documents below use numbers. Both forms have
      // to end in the same gpu=N value.
      Json entry = {{"gpu_id", std::to_string(g)}, {"test", name}, {"status", failed ? "Fail" : "Pass"}};
      // The warning object has no status of its own, so it must not add a result. The expected
      // total stays at 57 whether or not a GPU fails.
      if (failed) entry["warnings"] = Json::array({{{"warning", "Memory errors detected on GPU"}, {"error_id", 83}}});
      results.push_back(entry);
    }
    return Json{{"name", name}, {"results", results}};
  };
  // Categories and tests sit in arrays, so their order here fixes the result indexes that
  // EightGpuNodeDocuments checks. Moving a test means recomputing those indexes.
  Json doc = {
      {"DCGM GPU Diagnostic",
       {{"test_categories",
         Json::array({{{"category", "Deployment"}, {"tests", software}},
                      {{"category", "Integration"}, {"tests", Json::array({per_gpu("PCIe", false)})}},
                      {{"category", "Hardware"},
                       {"tests", Json::array({per_gpu("GPU Memory", true), per_gpu("Diagnostic", false)})}},
                      {{"category", "Stress"},
                       {"tests", Json::array({per_gpu("Targeted Stress", false), per_gpu("Targeted Power", false),
                                              per_gpu("Memory Bandwidth", false)})}}})},
        {"version", "3.3.5"},
        {"Driver Version Detected", "550.54.15"},
        {"GPU Device IDs", Json::array({"2330", "2330", "2330", "2330", "2330", "2330", "2330", "2330"})}}}};
  // Indented output makes the answer span many lines, so the check has to parse the whole of
  // stdout and not just its first line.
  return common::dumps(doc, {.indent = 4});
}

// Fixture for the tests that run a fake dcgmi. Members are built in the order they are declared
// and destroyed in reverse: dcgmi needs tools to exist first, and env goes away before the tools
// it was activated from.
class DcgmChecksTest : public testing::Test {
 protected:
  FakeTools tools;
  DcgmiFake dcgmi{tools};
  testing_support::ScopedEnv env = tools.activate();
};

TEST_F(DcgmChecksTest, DiagCommandCarriesOnlyIntegers) {
  // The arguments are the level, the timeout and the GPU count. Only the end of the command is
  // compared, so whatever precedes the discovery line can change without touching this test.
  const std::string command = dcgm_diag_command(3, 900, 8);
  // The discovery line throws its output away and ends in "|| true", so neither its text nor its
  // exit code can mix with the JSON that the diag line prints.
  const std::string tail =
      "dcgmi discovery -l >/dev/null 2>&1 || true\ndcgmi diag -r 3 -j -t 900 --gpuList 0,1,2,3,4,5,6,7";
  // Without this guard the unsigned subtraction below would wrap for a short command, and substr
  // would throw instead of reporting a clear failure.
  ASSERT_GE(command.size(), tail.size());
  EXPECT_EQ(command.substr(command.size() - tail.size()), tail);
  EXPECT_TRUE(command.ends_with("\ndcgmi diag -r 1 -j -t 60") == false);
  // A count of zero, or the negative one on the next line, drops --gpuList altogether instead of
  // producing an empty list.
  EXPECT_TRUE(dcgm_diag_command(1, 60, 0).ends_with("\ndcgmi diag -r 1 -j -t 60"));
  EXPECT_TRUE(dcgm_diag_command(2, 900, -3).ends_with("\ndcgmi diag -r 2 -j -t 900"));
  // The list runs from 0 to count - 1, so one GPU gives just "0".
  EXPECT_TRUE(dcgm_diag_command(3, 900, 1).ends_with(" -t 900 --gpuList 0"));
}

TEST_F(DcgmChecksTest, LevelFallbackAndFinalOutcomes) {
  // The smallest document that yields an entry. Rows reuse it wherever a level is meant to
  // succeed.
  const std::string doc =
      R"({"DCGM GPU Diagnostic": {"tests": [{"name": "GPU Memory", "gpu_id": 0, "status": "Pass"}]}})";
  const std::string no_sub = "level 3: diagnostic JSON did not expose sub-tests";
  // What the fake prints and returns at one level. An empty {} in the table means no output and
  // exit code 0.
  struct Level {
    std::string out, err;
    int rc;
  };
  struct Row {
    std::string name;
    Level l3, l2, l1;
    // Counting the runs shows where the fallback stopped: 1 means level 3 settled the matter, 3
    // means all levels were tried.
    std::size_t runs;                    // diag runs expected
    std::string status, summary, value;  // single result; empty status: per-test results at `level`
    double level = 0;
  };
  const std::string incomplete = "DCGM diagnostic could not complete";
  const std::string cuda = "Installed DCGM build does not support this host CUDA version";
  const std::string non_json = "DCGM diagnostic returned non-JSON output";
  // Levels are tried from 3 down to 1 until one yields status entries. A silent level, a document
  // without entries or a recognised error text moves on to the next, while unrecognised text stops
  // at once as non-JSON. The reasons are joined with " | " and a repeated one appears once, so
  // three identical engine errors leave a single sentence. For plain text the reason is its first
  // line. A mention of an unsupported CUDA version at one level turns the overall outcome from
  // WARN into SKIP. The exit code does not matter when stdout parses.
  const std::vector<Row> rows = {
      {"entries at level 3", {doc, "", 0}, {}, {}, 1, "", "", "", 3.0},
      {"error text at 3, json at 2", {"Error: unable to connect\nmore", "", 226}, {doc, "", 0}, {}, 2, "", "", "", 2.0},
      {"json on stdout with non-zero exit", {doc, "noise", 226}, {}, {}, 1, "", "", "", 3.0},
      {"all empty", {}, {}, {}, 3, "WARN", incomplete, "level 3: no output | level 2: no output | level 1: no output"},
      {"identical errors once",
       {"", "Error: host engine not running\n", 1},
       {"", "Error: host engine not running\n", 1},
       {"", "Error: host engine not running\n", 1},
       3,
       "WARN",
       incomplete,
       "Error: host engine not running"},
      {"unsupported cuda version",
       {"", "", 0},
       {"Error: Unsupported CUDA version 12.4 detected", "", 1},
       {"not supported on this GPU", "", 1},
       3,
       "SKIP",
       cuda,
       "level 3: no output | Error: Unsupported CUDA version 12.4 detected | not supported on this GPU"},
      {"marker-less text stops at once",
       {"bash: line 14: dcgmi: command not found\nx", "", 127},
       {doc, "", 0},
       {},
       1,
       "WARN",
       non_json,
       "bash: line 14: dcgmi: command not found"},
      {"stderr read when stdout is empty",
       {"", "Diagnostic Not Configured for this node", 1},
       {"", "", 0},
       {"", "", 0},
       3,
       "WARN",
       incomplete,
       "Diagnostic Not Configured for this node | level 2: no output | level 1: no output"},
      {"runtime_error at the root",
       {R"({"runtime_error": "Unable to start diagnostic", "tests": [{"status": "Pass"}]})", "", 1},
       {"3", "", 0},
       {"[1, \"x\"]", "", 0},
       3,
       "WARN",
       incomplete,
       "Unable to start diagnostic | level 2: diagnostic JSON did not expose sub-tests | "
       "level 1: diagnostic JSON did not expose sub-tests"},
      {"runtime_error inside the section only",
       {R"({"runtime_error": "outer", "DCGM GPU Diagnostic": {"runtime_error": {"code": -5}}})", "", 0},
       {},
       {},
       3,
       "WARN",
       incomplete,
       R"({"code": -5} | level 2: no output | level 1: no output)"},
      {"root runtime_error ignored beside a section",
       {R"({"runtime_error": "outer", "DCGM GPU Diagnostic": {"runtime_error": "", "t": [{"name": "PCIe", "status": "Warn"}]}})",
        "", 0},
       {},
       {},
       1,
       "",
       "",
       "",
       3.0},
      {"falsy runtime_error values",
       {R"({"runtime_error": 0})", "", 0},
       {R"({"runtime_error": []})", "", 0},
       {R"({"runtime_error": false})", "", 0},
       3,
       "WARN",
       incomplete,
       no_sub +
           " | level 2: diagnostic JSON did not expose sub-tests | level 1: diagnostic JSON did not expose sub-tests"},
      {"json with trailing text is text",
       {doc + "\ndone: error", "", 0},
       {},
       {},
       3,
       "WARN",
       incomplete,
       doc + " | level 2: no output | level 1: no output"},
  };
  // Eight GPUs make the command carry --gpuList 0 to 7, which the call log after the loop
  // confirms.
  const Json config8 = gpu_config(8);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // All three levels are set for every row, including silent ones, because an answer left from
    // the previous row would change how far the fallback goes.
    dcgmi.level(3, row.l3.out, row.l3.err, row.l3.rc);
    dcgmi.level(2, row.l2.out, row.l2.err, row.l2.rc);
    dcgmi.level(1, row.l1.out, row.l1.err, row.l1.rc);
    // The call log grows across rows, so it is dropped here to let the count below cover this row
    // alone. Removing a file that does not exist only returns false, which keeps the first row
    // working.
    std::filesystem::remove(tools.root() / "dcgmi" / "calls");
    const std::vector<CheckResult> results = check_dcgm_diag("localhost", config8);
    EXPECT_EQ(dcgmi.diag_calls().size(), row.runs);
    // An empty status marks rows where a level succeeded. The result then comes from the
    // document's one entry, and its dcgm_level tells which level answered.
    if (row.status.empty()) {
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(results[0].details, Json({{"metrics", {{"dcgm_level", row.level}}}}));
      // The JSON library compares 3 and 3.0 as equal, so the comparison above cannot tell an
      // integer from a real number. This line pins the type.
      EXPECT_TRUE(results[0].details["metrics"]["dcgm_level"].is_number_float());
    } else {
      expect_single(results, row.status, row.summary, row.value);
    }
  }
  // The log still holds the last row, whose three levels all failed. It shows the order 3, 2, 1,
  // and that the default timeout of 900 and the GPU list are the same at each level.
  const std::vector<std::string> calls = dcgmi.diag_calls();
  EXPECT_EQ(calls, (std::vector<std::string>{"diag -r 3 -j -t 900 --gpuList 0,1,2,3,4,5,6,7",
                                             "diag -r 2 -j -t 900 --gpuList 0,1,2,3,4,5,6,7",
                                             "diag -r 1 -j -t 900 --gpuList 0,1,2,3,4,5,6,7"}));
}

TEST_F(DcgmChecksTest, ResultsPerEntry) {
  // Status words are trimmed and compared without case, so " PASS " counts as a pass. "Not Run"
  // and an empty status are no known outcome and become WARN. The two entries for GPU Memory on
  // GPU 0 must both survive, since results are not merged by name.
  dcgmi.level(3, R"({"tests": [
      {"name": "GPU Memory", "gpuId": 0, "status": " PASS "},
      {"name": "GPU Memory", "gpuId": 0, "status": "Fail"},
      {"name": "PCIe / NVLink Bandwidth", "status": "Not Run"},
      {"name": "SM Stress", "gpu_id": "7", "status": ""},
      {"name": "Inforom", "status": "warning"},
      {"name": "Graphics Processes", "status": "skip"}]})");
  struct Want {
    std::string name, status, summary, value;
  };
  // The name is "dcgm_" plus the cleaned test name, plus _gpuN when the entry has an id. The value
  // is gpu=N with an id and the unchanged test name without one, as the PCIe row shows. The
  // summary repeats the normalised status, not the word from the document.
  const std::vector<Want> want = {
      {"dcgm_gpu_memory_gpu0", "PASS", "DCGM GPU Memory pass", "gpu=0"},
      {"dcgm_gpu_memory_gpu0", "FAIL", "DCGM GPU Memory fail", "gpu=0"},
      {"dcgm_pcie_nvlink_bandwidth", "WARN", "DCGM PCIe / NVLink Bandwidth warn", "PCIe / NVLink Bandwidth"},
      {"dcgm_sm_stress_gpu7", "WARN", "DCGM SM Stress warn", "gpu=7"},
      {"dcgm_inforom", "WARN", "DCGM Inforom warn", "Inforom"},
      {"dcgm_graphics_processes", "SKIP", "DCGM Graphics Processes skip", "Graphics Processes"},
  };
  // With a count of 0 the command has no --gpuList, as the call log at the end of the test
  // confirms.
  const Json config0 = gpu_config(0);
  const std::vector<CheckResult> results = check_dcgm_diag("localhost", config0, 60);
  // The size must match before the loop, which indexes results by position in want.
  ASSERT_EQ(results.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(results[i].name, want[i].name);
    EXPECT_EQ(results[i].stage, "gpu");
    EXPECT_EQ(results[i].status, want[i].status);
    EXPECT_EQ(results[i].summary, want[i].summary);
    EXPECT_EQ(results[i].value, want[i].value);
  }
  // The explicit third argument of 60 replaces the default timeout and shows up as -t 60. Level 3
  // answered, so there is no second run.
  EXPECT_EQ(dcgmi.diag_calls(), (std::vector<std::string>{"diag -r 3 -j -t 60"}));
}

TEST_F(DcgmChecksTest, EightGpuNodeDocuments) {
  struct Row {
    std::string name, doc;
    int fail_count;
    std::string failed_name;
  };
  // Both rows give the same number of results in the same order. Only the status of one entry
  // differs, which shows that a failure neither hides nor adds other results.
  const std::vector<Row> rows = {{"healthy", eight_gpu_document(), 0, ""},
                                 {"gpu 5 memory failure", eight_gpu_document(5), 1, "dcgm_gpu_memory_gpu5"}};
  // The GPU count is given as text here and must work like the number 8. The command checked after
  // the loop shows the full list.
  const Json text_count = gpu_config(Json("8"));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    dcgmi.level(3, row.doc);
    const std::vector<CheckResult> results = check_dcgm_diag("localhost", text_count);
    // 9 software checks, then 6 tests of 8 GPUs each.
    ASSERT_EQ(results.size(), 9u + 6 * 8);
    EXPECT_EQ(results[0].name, "dcgm_denylist");
    // The slash in "Page Retirement/Row Remap" becomes an underscore, like the spaces.
    EXPECT_EQ(results[6].name, "dcgm_page_retirement_row_remap");
    // The software checks take indexes 0 to 8, so the first hardware-bound result is at 9.
    EXPECT_EQ(results[9].name, "dcgm_pcie_gpu0");
    EXPECT_EQ(results[9].summary, "DCGM PCIe pass");
    // The eight PCIe results fill 9 to 16, so GPU Memory starts at 9 + 8 = 17.
    EXPECT_EQ(results[17].name, "dcgm_gpu_memory_gpu0");
    EXPECT_EQ(results.back().name, "dcgm_memory_bandwidth_gpu7");
    EXPECT_EQ(results.back().value, "gpu=7");
    // Counting the failures, as well as checking the name of each, catches a failure that goes
    // missing from the results.
    int fails = 0;
    for (const CheckResult& r : results) {
      EXPECT_EQ(r.details["metrics"]["dcgm_level"], 3.0);
      if (r.status == "FAIL") {
        ++fails;
        EXPECT_EQ(r.name, row.failed_name);
        EXPECT_EQ(r.summary, "DCGM GPU Memory fail");
      } else {
        EXPECT_EQ(r.status, "PASS");
      }
    }
    EXPECT_EQ(fails, row.fail_count);
  }
  EXPECT_EQ(dcgmi.diag_calls().back(), "diag -r 3 -j -t 900 --gpuList 0,1,2,3,4,5,6,7");
}

TEST_F(DcgmChecksTest, DiagWithoutDcgmiAndWithoutClusterSection) {
  const std::filesystem::path fake = tools.bin() / "dcgmi";
  // dcgmi present: the cluster section is required.
  const Json no_cluster = Json::parse(R"({"remote": {"mode": "local"}})");
  const Json config = gpu_config();
  // The configuration error has to come before any diagnostic starts. The empty call log at the
  // end of the test covers this call too.
  EXPECT_THROW(check_dcgm_diag("localhost", no_cluster), environment::ConfigError);
  std::filesystem::remove(fake);
  // The same incomplete configuration no longer throws, because the missing tool is noticed before
  // the cluster section is read.
  expect_single(check_dcgm_diag("localhost", no_cluster), "SKIP", "DCGM diagnostics unavailable", "dcgmi missing");
  // A node that cannot be asked counts as one without dcgmi.
  expect_single(check_dcgm_diag("gpu-node-17", config), "SKIP", "DCGM diagnostics unavailable", "dcgmi missing");
  EXPECT_TRUE(dcgmi.diag_calls().empty());
}

TEST_F(DcgmChecksTest, DeeplyNestedAnswerIsHandled) {
  // The brackets are balanced, so only the depth is wrong. Level 2 below holds a usable answer,
  // but unrecognised text ends the fallback, so that answer must not be reached yet.
  dcgmi.level(3, std::string(100000, '[') + std::string(100000, ']'));
  // A depth of 400 is within what both the parser and the walk accept, so the entry at the bottom
  // is still found.
  dcgmi.level(2, std::string(400, '[') + R"({"name": "deep", "status": "Pass"})" + std::string(400, ']'));
  const Json config = gpu_config(0);
  const std::vector<CheckResult> results = check_dcgm_diag("localhost", config);
  ASSERT_EQ(results.size(), 1u);
  // Too deep to read as JSON and without a marker: the non-JSON answer.
  EXPECT_EQ(results[0].summary, "DCGM diagnostic returned non-JSON output");
  // Silencing level 3 lets the check fall through to the nested document at level 2, hence the
  // dcgm_level of 2.0 below.
  dcgmi.level(3, "");
  const std::vector<CheckResult> nested = check_dcgm_diag("localhost", config);
  ASSERT_EQ(nested.size(), 1u);
  EXPECT_EQ(nested[0].name, "dcgm_deep");
  EXPECT_EQ(nested[0].details["metrics"]["dcgm_level"], 2.0);
}

TEST_F(DcgmChecksTest, Access) {
  struct Row {
    std::string name, out, err;
    int rc;
    std::string status, summary, value;
  };
  const std::string ok = "DCGM discovery succeeded";
  const std::string unavailable = "DCGM CLI unavailable";
  // PASS needs both exit code 0 and some stdout, and reports the first line of it, trimmed. In the
  // other cases the value comes from stderr, then from stdout, and last from a fixed sentence that
  // names the node. A WARN is therefore possible with exit code 0, as the two rows without stdout
  // show.
  const std::vector<Row> rows = {
      {"several lines", "  8 GPUs found.  \n+--------+\n| GPU ID |\n", "", 0, "PASS", ok, "8 GPUs found."},
      // This host's discovery output comes back trimmed, so a leading blank line is not the first.
      {"leading line break", "\n8 GPUs found.\n", "", 0, "PASS", ok, "8 GPUs found."},
      {"exit 0 without output", "", "host engine warning", 0, "WARN", unavailable, "host engine warning"},
      {"exit 0 and silent", "", "", 0, "WARN", unavailable, "no output from dcgmi discovery on localhost"},
      {"failure on stdout only", "Error: unable to connect to host engine", "", 255, "WARN", unavailable,
       "Error: unable to connect to host engine"},
      {"stderr preferred", "partial", "Error: connection refused", 1, "WARN", unavailable, "Error: connection refused"},
  };
  // The access check on the local host needs nothing from the configuration, so an empty object
  // must do.
  const Json empty = Json::object();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    dcgmi.discovery(row.out, row.err, row.rc);
    const CheckResult r = check_dcgm_access("localhost", empty);
    EXPECT_EQ(r.name, "dcgm_access");
    EXPECT_EQ(r.stage, "gpu");
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.summary, row.summary);
    EXPECT_EQ(r.value, row.value);
    EXPECT_EQ(r.details, Json::object());
  }

  // The rows above logged their discovery calls. Without this removal the final check for an empty
  // log would fail.
  std::filesystem::remove(tools.root() / "dcgmi" / "calls");
  std::filesystem::remove(tools.bin() / "dcgmi");
  const Json config = gpu_config();
  // A local node without the tool and a node that cannot be asked must give the same SKIP.
  for (const std::string node : {"localhost", "gpu-node-17"}) {
    const CheckResult r = check_dcgm_access(node, config);
    EXPECT_EQ(r.status, "SKIP");
    EXPECT_EQ(r.summary, "DCGM not installed on this node");
    EXPECT_EQ(r.value, "dcgmi not found");
  }
  EXPECT_TRUE(dcgmi.all_calls().empty());  // no discovery without the tool
}

// The layouts the diagnostic prints itself. DCGM 3: the test's name on the test object, per-GPU
// entries with only "status" and "gpu_ids". DCGM 4: entries keyed by entity, and a test summary.
TEST_F(DcgmChecksTest, RealDocumentLayoutsNameTheTestAndTheGpu) {
  // The order matters: the indexes 0, 6, 10 and 11 below refer to positions in this list.
  const char* dcgm3_tests[] = {"Denylist",
                               "NVML Library",
                               "CUDA Main Library",
                               "Permissions and OS Blocks",
                               "Persistence Mode",
                               "Environment Variables",
                               "Page Retirement/Row Remap",
                               "Graphics Processes",
                               "Inforom",
                               "PCIe",
                               "Memory"};
  Json tests = Json::array();
  for (const char* name : dcgm3_tests) {
    Json results = Json::array();
    // One entry stands for both GPUs, so it gives a single result whose suffix joins the ids, as
    // in dcgm_denylist_gpu0_1.
    results.push_back({{"status", "Pass"}, {"gpu_ids", Json::array({0, 1})}});
    // Memory gets one entry per GPU instead, so ten joined results plus two make the twelve
    // expected below.
    if (std::string(name) == "Memory") {
      results = Json::array({{{"status", "Pass"}, {"gpu_ids", Json::array({0})}},
                             {{"status", "Fail"}, {"gpu_ids", Json::array({1})}, {"warnings", Json::array()}}});
    }
    tests.push_back({{"name", name}, {"results", results}});
  }
  const Json dcgm3 = {
      {"DCGM GPU Diagnostic",
       {{"test_categories", Json::array({{{"category", "Deployment"}, {"tests", tests}}})}, {"version", "3.3.5"}}}};
  dcgmi.level(3, common::dumps(dcgm3, {.indent = 4}));
  const Json config2 = gpu_config(2), config8 = gpu_config(8);
  std::vector<CheckResult> results = check_dcgm_diag("localhost", config2);
  ASSERT_EQ(results.size(), 12u);
  EXPECT_EQ(results[0].name, "dcgm_denylist_gpu0_1");
  EXPECT_EQ(results[6].name, "dcgm_page_retirement_row_remap_gpu0_1");
  EXPECT_EQ(results[10].name, "dcgm_memory_gpu0");
  EXPECT_EQ(results[11].name, "dcgm_memory_gpu1");
  EXPECT_EQ(results[11].status, "FAIL");
  EXPECT_EQ(results[11].summary, "DCGM Memory fail");
  EXPECT_EQ(results[11].value, "gpu=1");
  // Indexes 0 to 10 must all pass, because the failure of GPU 1 at index 11 must not spread to its
  // neighbours.
  for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(results[i].status, "PASS") << results[i].name;

  Json entries = Json::array();
  for (int gpu = 0; gpu < 8; ++gpu) {
    // The GPU number has to come from entity_id. entity_group_id is 1 in every entry, so reading
    // it by mistake would name all results gpu1.
    entries.push_back({{"entity_group", "GPU"},
                       {"entity_group_id", 1},
                       {"entity_id", gpu},
                       {"status", gpu == 6 ? "Fail" : "Pass"},
                       {"info", Json::array({"ok"})}});
  }
  const Json dcgm4 = {
      {"DCGM Diagnostic",
       {{"test_categories", Json::array({{{"category", "Hardware"},
                                          {"tests", Json::array({{{"name", "diagnostic"},
                                                                  {"results", entries},
                                                                  {"test_summary", {{"status", "Fail"}}}}})}}})}}}};
  dcgmi.level(3, common::dumps(dcgm4));
  results = check_dcgm_diag("localhost", config8);
  // Eight entries plus one for the test_summary object, which has a status of its own.
  ASSERT_EQ(results.size(), 9u);
  for (int gpu = 0; gpu < 8; ++gpu) {
    EXPECT_EQ(results[gpu].name, "dcgm_diagnostic_gpu" + std::to_string(gpu));
    EXPECT_EQ(results[gpu].status, gpu == 6 ? "FAIL" : "PASS");
  }
  // The summary belongs to no GPU, so it gets its own name without a _gpu suffix and its value is
  // that test name.
  EXPECT_EQ(results[8].name, "dcgm_diagnostic_summary");
  EXPECT_EQ(results[8].status, "FAIL");
  EXPECT_EQ(results[8].value, "diagnostic_summary");

  // DCGM 4's runtime error sits under its own document name.
  dcgmi.level(3, R"({"DCGM Diagnostic": {"runtime_error": "Unable to run diagnostic"}})");
  // Levels 2 and 1 are silenced so that the joined reason below has a known text for each level.
  dcgmi.level(2, "");
  dcgmi.level(1, "");
  results = check_dcgm_diag("localhost", config8);
  expect_single(results, "WARN", "DCGM diagnostic could not complete",
                "Unable to run diagnostic | level 2: no output | level 1: no output");
}

}  // namespace
}  // namespace corvane::qualification::gpu::test::dcgm_checks_test
