// GPU memory bandwidth: the real payload on this host, the payload against a stand-in torch
// module, and canned payload answers through a fake python3.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/text.hpp"
#include "environment/config.hpp"
#include "profiles/gpu_profiles.hpp"
#include "qualification/gpu/gpu_checks.hpp"
#include "qualification/gpu/gpu_fixture.hpp"
#include "qualification/results.hpp"
#include "support/tempdir.hpp"

namespace corvane::qualification::gpu::test::memory_bandwidth_test {
namespace {

using common::Json;

// Builds a profile in which only the name and the expected bandwidth are set, the other fields
// keeping their defaults. Passing 0.0 gives a profile that exists but has no figure, a different
// case from passing no profile at all.
profiles::GPUProfile profile_with_bandwidth(double gbps) {
  profiles::GPUProfileFields fields;
  fields.name = "test-gpu";
  fields.memory_bw_expected_gbps = gbps;
  return profiles::GPUProfile(fields);
}

// Turns a list of readings into the payload's result list, numbering GPUs by position. A null
// reading leaves the gbps key out instead of writing null, which is how the "entry without gbps"
// case is made. Starting from an explicit array keeps an empty input a list.
Json results_of(const std::vector<Json>& gbps) {
  Json results = Json::array();
  for (std::size_t i = 0; i < gbps.size(); ++i) {
    Json entry = {{"gpu", i}};
    if (!gbps[i].is_null()) entry["gbps"] = gbps[i];
    results.push_back(entry);
  }
  return results;
}

// Gives each test its own fake tool directory and an eight-GPU configuration. Tests choose what
// python3 answers; the check under test then goes through its real path of command, parsing and
// judgement.
class MemoryBandwidthTest : public testing::Test {
 protected:
  FakeTools tools;
  // Declared after the tools because it is initialised from them; members are destroyed in reverse
  // order, so the environment is restored before the tools go away.
  testing_support::ScopedEnv env = tools.activate();
  const Json config = gpu_config(8);

  // python3 on the login shell answers with `out` / `err` and exits `rc`; its input is kept.
  void fake_python(const std::string& out, const std::string& err = "", int rc = 0) {
    const std::string d = tools.root().string();
    // The texts go through files and are printed with cat, so quotes and newlines in a canned
    // answer never need shell escaping.
    testing_support::write_file(tools.root() / "py.out", out);
    testing_support::write_file(tools.root() / "py.err", err);
    // The script saves its input before it answers. That file serves as evidence of what was sent,
    // and its absence as evidence that python3 was never started.
    tools.add("python3", "cat > '" + d + "/py.in'\ncat '" + d + "/py.out'\ncat '" + d + "/py.err' >&2\nexit " +
                             std::to_string(rc) + "\n");
  }
};

// The slowest GPU decides, and both limits are tested at the edge and beside it.
TEST_F(MemoryBandwidthTest, JudgesTheSlowestGpu) {
  struct Row {
    std::string name;
    Json results;
    std::optional<double> expected;  // profile figure; absent: no profile
    std::string status, summary, value;
    // The unrounded figures expected in the details; the value text shows the same numbers rounded
    // to whole GB/s and percent. The ratio is 0.0 when there is nothing to compare with.
    double min, max, ratio;
  };
  const std::string healthy = "GPU memory bandwidth healthy";
  std::vector<Json> eight(8, 3000.0);
  eight[5] = 1000.0;
  // The limits apply to the exact ratio, not to the printed one. 450/900 is 0.5 and warns, while
  // 449.9/900 is 0.4999, prints as 50% as well, and fails; 675/900 is 0.75 and passes. An entry
  // without a reading, or one that is no object, counts as 0 and so becomes the minimum.
  const std::vector<Row> rows = {
      {"worked example", results_of({600.4, 650.0}), 900.0, "WARN",
       "GPU memory bandwidth below expected (67% of ~900 GB/s)", "min=600GB/s max=650GB/s (67% of 900)", 600.4, 650.0,
       600.4 / 900},
      {"exactly half", results_of({450.0, 451.0}), 900.0, "WARN",
       "GPU memory bandwidth below expected (50% of ~900 GB/s)", "min=450GB/s max=451GB/s (50% of 900)", 450.0, 451.0,
       0.5},
      {"just under half", results_of({449.9}), 900.0, "FAIL",
       "GPU memory bandwidth under half of spec (50% of ~900 GB/s)", "min=450GB/s max=450GB/s (50% of 900)", 449.9,
       449.9, 449.9 / 900},
      {"exactly three quarters", results_of({675.0, 700.0}), 900.0, "PASS", healthy,
       "min=675GB/s max=700GB/s (75% of 900)", 675.0, 700.0, 0.75},
      {"one slow gpu among eight", results_of(eight), 3350.0, "FAIL",
       "GPU memory bandwidth under half of spec (30% of ~3350 GB/s)", "min=1000GB/s max=3000GB/s (30% of 3350)", 1000.0,
       3000.0, 1000.0 / 3350},
      {"entry without gbps", results_of({nullptr, 650.0}), 900.0, "FAIL",
       "GPU memory bandwidth under half of spec (0% of ~900 GB/s)", "min=0GB/s max=650GB/s (0% of 900)", 0.0, 650.0,
       0.0},
      {"no profile", results_of({10.0, 650.0}), std::nullopt, "PASS", healthy, "min=10GB/s max=650GB/s", 10.0, 650.0,
       0.0},
      {"profile without a figure", results_of({10.0}), 0.0, "PASS", healthy, "min=10GB/s max=10GB/s", 10.0, 10.0, 0.0},
      {"text reading and a stray entry", Json::parse(R"([{"gpu": 0, "gbps": "800.5"}, 7, {"gpu": 2, "gbps": 900}])"),
       900.0, "FAIL", "GPU memory bandwidth under half of spec (0% of ~900 GB/s)", "min=0GB/s max=900GB/s (0% of 900)",
       0.0, 900.0, 0.0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const std::string status : {"pass", "partial"}) {  // any non-skip status is judged
      // The warning line in front checks that the JSON is found even when python3 prints something
      // else before it.
      fake_python("some warning\n" + common::dumps(Json{{"status", status}, {"results", row.results}}) + "\n");
      std::optional<profiles::GPUProfile> profile;
      if (row.expected) profile = profile_with_bandwidth(*row.expected);
      const CheckResult r = check_gpu_memory_bandwidth("localhost", config, 180, profile);
      EXPECT_EQ(r.name, "gpu_memory_bandwidth");
      EXPECT_EQ(r.stage, "gpu");
      EXPECT_EQ(r.status, row.status);
      EXPECT_EQ(r.summary, row.summary);
      EXPECT_EQ(r.value, row.value);
      EXPECT_FALSE(r.percentile.has_value());
      // The result list must come back as it was sent, including the stray 7 and the reading given
      // as text.
      const Json want = {{"metrics",
                          {{"gpu_mem_bw_min_gbps", row.min},
                           {"gpu_mem_bw_max_gbps", row.max},
                           {"gpu_mem_bw_ratio_of_spec", row.ratio}}},
                         {"per_gpu", row.results}};
      EXPECT_EQ(r.details, want);
      // JSON equality treats 10 and 10.0 as the same number, so the written form is compared too;
      // there an integer in place of a real would show.
      EXPECT_EQ(common::dumps(r.details), common::dumps(want));  // reals stay reals
    }
  }
  // The payload went to python3 as a here-document.
  const std::string sent = testing_support::read_file(tools.root() / "py.in");
  // Each run overwrites the saved input, so this is the payload of the last row: stripped, with
  // one newline at its end.
  EXPECT_EQ(sent, common::strip(memory_bandwidth_payload()) + "\n");
}

// None of these answers contains a reading, so each must skip, whatever the profile expects. The
// value is the most telling text at hand: the payload's summary, else its status, else the last
// line printed, else a fixed phrase.
TEST_F(MemoryBandwidthTest, SkipOutcomes) {
  struct Row {
    std::string name, out, err;
    int rc;
    std::string summary, value;
  };
  const std::vector<Row> rows = {
      {"skip with summary", R"({"status": "skip", "summary": "no devices"})", "", 0,
       "GPU memory bandwidth benchmark skipped", "no devices"},
      {"skip without summary", R"({"status": "skip"})", "", 0, "GPU memory bandwidth benchmark skipped", "skip"},
      {"empty results", R"({"status": "pass", "results": []})", "", 0, "No GPU memory bandwidth results", ""},
      {"missing results", R"({"status": "pass"})", "", 0, "No GPU memory bandwidth results", ""},
      {"results not a list", R"({"status": "pass", "results": {"gpu": 0}})", "", 0, "No GPU memory bandwidth results",
       ""},
      {"crash", "",
       "Traceback (most recent call last):\n  File \"<stdin>\", line 21\ntorch.OutOfMemoryError: CUDA out of memory", 1,
       "GPU memory bandwidth benchmark unavailable", "torch.OutOfMemoryError: CUDA out of memory"},
      {"silent", "", "", 0, "GPU memory bandwidth benchmark unavailable", "python execution failed"},
      {"no json line", "measuring...\ndone\n", "", 0, "GPU memory bandwidth benchmark unavailable", "done"},
  };
  const auto profile = profile_with_bandwidth(900);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake_python(row.out, row.err, row.rc);
    const CheckResult r = check_gpu_memory_bandwidth("localhost", config, 30, profile);
    EXPECT_EQ(r.status, "SKIP");
    EXPECT_EQ(r.summary, row.summary);
    EXPECT_EQ(r.value, row.value);
    // An empty object, not null, so a reader of the details can look up keys without checking the
    // type first.
    EXPECT_EQ(r.details, Json::object());
  }
}

// A count that is null, zero or negative skips before python3 is started. A missing cluster
// section is a configuration error instead, and a count written as "2" is accepted as a number.
TEST_F(MemoryBandwidthTest, GpuCountGatesTheRun) {
  fake_python(R"({"status": "pass", "results": [{"gpu": 0, "gbps": 1.0}]})");
  for (const Json& count : {Json(nullptr), Json(0), Json(-2)}) {
    const Json c = gpu_config(count);
    const CheckResult r = check_gpu_memory_bandwidth("localhost", c);
    EXPECT_EQ(r.status, "SKIP");
    EXPECT_EQ(r.summary, "No GPUs detected for memory bandwidth test");
    EXPECT_EQ(r.value, "");
  }
  // The fixture is new for this test, so the file could only have come from one of the three calls
  // above.
  EXPECT_FALSE(std::filesystem::exists(tools.root() / "py.in"));  // nothing ran
  const Json no_cluster = Json::parse(R"({"remote": {"mode": "local"}})");
  EXPECT_THROW(check_gpu_memory_bandwidth("localhost", no_cluster), environment::ConfigError);
  const Json text_count = gpu_config(Json("2"));
  EXPECT_EQ(check_gpu_memory_bandwidth("localhost", text_count).status, "PASS");
}

TEST_F(MemoryBandwidthTest, RealPayloadOnThisHostSkips) {
  // This host has no usable CUDA (with or without torch installed): the payload answers skip,
  // after the retry under the base interpreter.
  const CheckResult r = check_gpu_memory_bandwidth("localhost", config, 120, profile_with_bandwidth(900));
  // No python3 script is added in this test, so the skip has to come from the payload itself, with
  // its own summary as the value.
  EXPECT_EQ(r.status, "SKIP");
  EXPECT_EQ(r.summary, "GPU memory bandwidth benchmark skipped");
  EXPECT_EQ(r.value, "torch.cuda unavailable");
}

TEST_F(MemoryBandwidthTest, PayloadMeasuresEveryDeviceInTurn) {
  // A stand-in torch module with two CUDA devices that logs what the payload asks of it.
  testing_support::TempDir mod;
  // The path is written into the module as a JSON string, which also quotes and escapes it as a
  // Python literal.
  const std::string log = (mod.path() / "log").string();
  mod.write("torch/__init__.py", R"(float32 = "float32"
_log = open()" + common::dumps(Json(log)) +
                                     R"(, "a")
def _w(*a):
    _log.write(" ".join(str(x) for x in a) + "\n"); _log.flush()
class _T:
    def __init__(self, n): self.n = n
    def uniform_(self, a, b): _w("uniform", a, b); return self
    def copy_(self, other, non_blocking=False): _w("copy", non_blocking)
class cuda:
    @staticmethod
    def is_available(): return True
    @staticmethod
    def device_count(): return 2
    @staticmethod
    def set_device(i): _w("device", i)
    @staticmethod
    def synchronize(): _w("sync")
    @staticmethod
    def empty_cache(): _w("free")
def empty(n, dtype=None, device=None): _w("alloc", n, dtype, device); return _T(n)
def empty_like(t): _w("alloc_like", t.n); return _T(t.n)
)");
  // Python searches PYTHONPATH ahead of installed packages, so the payload imports this module
  // even where a real torch is present.
  tools.set_env("PYTHONPATH", mod.path().string());
  // The fixture has already activated its environment, so the added variable takes effect only
  // after activating again.
  tools.reactivate(env);
  const CheckResult r = check_gpu_memory_bandwidth("localhost", config, 60, profile_with_bandwidth(900));
  // The fake copies move no data and finish almost at once, so the computed bandwidth lies far
  // above 900 GB/s.
  EXPECT_EQ(r.status, "PASS") << r.summary << " " << r.value;
  ASSERT_TRUE(r.details.contains("per_gpu"));
  const Json& per_gpu = r.details["per_gpu"];
  ASSERT_EQ(per_gpu.size(), 2u);
  EXPECT_EQ(per_gpu[0]["gpu"], 0);
  EXPECT_EQ(per_gpu[1]["gpu"], 1);
  EXPECT_TRUE(per_gpu[1]["gbps"].is_number_float());

  // The expected calls per device: 134217728 float32 elements of 4 bytes make buffers of 512 MiB,
  // then come 3 warm-up copies, a sync, 30 copies, a sync and the release. Non-blocking copies can
  // return before the device has finished, so the two syncs are what bound the 30. Exact
  // comparison also shows that device 0 is done before device 1 starts.
  std::string expected_log;
  for (int d = 0; d < 2; ++d) {
    expected_log += "device " + std::to_string(d) +
                    "\nalloc 134217728 float32 cuda\nuniform -1.0 1.0\n"
                    "alloc_like 134217728\n";
    for (int i = 0; i < 3; ++i) expected_log += "copy True\n";
    expected_log += "sync\n";
    for (int i = 0; i < 30; ++i) expected_log += "copy True\n";
    expected_log += "sync\nfree\n";
  }
  EXPECT_EQ(testing_support::read_file(log), expected_log);
}

}  // namespace
}  // namespace corvane::qualification::gpu::test::memory_bandwidth_test
