// The NVLink bandwidth check: verdict table on canned payload answers and matrices, the early
// skips, malformed answers, and runs through a fake python3 and nvidia-smi.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qualification/interconnect/interconnect_fixture.hpp"

namespace corvane::qualification::interconnect::test::nvlink_bandwidth_test {
namespace {

// A null `gbps` leaves the key out instead of writing null, which is how the table below makes a
// pair without a figure. Taking it as Json also lets a row give text such as "251.5".
Json pair_entry(int src, int dst, const Json& gbps, const Json& access = true) {
  Json entry = {{"src", src}, {"dst", dst}, {"can_access", access}};
  if (!gbps.is_null()) entry["bandwidth_gbps"] = gbps;
  return entry;
}

std::string pass_line(const Json& pairs) { return common::dumps(Json{{"status", "pass"}, {"pairs", pairs}}); }

// The same cell stands in both directions. The CPU Affinity column follows the GPU columns, so a
// reader of the matrix must not count it as a device.
std::string two_gpu_matrix(const std::string& cell) {
  return "\tGPU0\tGPU1\tCPU Affinity\nGPU0\t X \t" + cell + "\t0-63\nGPU1\t" + cell + "\t X \t0-63\n";
}

// Four GPUs joined by NVLink only between 0 and 1.
std::string four_gpu_matrix() {
  return "\tGPU0\tGPU1\tGPU2\tGPU3\n"
         "GPU0\t X \tNV4\tPHB\tSYS\nGPU1\tNV4\t X \tSYS\tPHB\nGPU2\tPHB\tSYS\t X \tPIX\nGPU3\tSYS\tPHB\tPIX\t X \n";
}

const profiles::GPUProfile kBaseline =
    make_test_profile({.name = "H100 SXM", .nvlink_expected = 300.0, .nvlink_warn = 210.0, .nvlink_fail = 150.0});

TEST(NvlinkBandwidth, VerdictTable) {
  struct Row {
    std::string name, matrix;
    Json pairs;
    std::string_view status, summary;
    std::string value;
  };
  // Twelve ordered pairs: the two between GPUs 0 and 1 run at 250, the other ten at 3.0, below the
  // 8 GB/s asked of a fallback pair. The row still passes with pairs=2 and avg=250.00, because
  // fallback pairs drop out of the figures once there are direct ones.
  Json four = Json::array();
  for (int s = 0; s < 4; ++s) {
    for (int d = 0; d < 4; ++d) {
      if (s != d) four.push_back(pair_entry(s, d, (s < 2 && d < 2) ? 250.0 : 3.0));
    }
  }
  // A pair is direct only when its cell is NV followed by digits and nothing else. Direct pairs
  // are held to the profile's limits, compared strictly: 210.00 equals the warn figure and passes.
  // Without direct pairs the limit is 8 GB/s, so 7.50 warns. The minimum decides, not the average:
  // 140 and 160 fail because of the 140. A missing figure counts as 0 and brings the average with
  // 260 down to 130.00, while a pair without peer access is dropped before counting.
  const std::vector<Row> rows = {
      {"direct pairs below the fail figure", two_gpu_matrix("NV12"),
       Json{pair_entry(0, 1, 140.0), pair_entry(1, 0, 160.0)}, "FAIL",
       "At least one direct NVLink pair is severely below the H100 SXM baseline",
       "min=140.00GB/s avg=150.00GB/s expected=300GB/s pairs=2 direct_pairs=2"},
      {"below the warn figure", two_gpu_matrix("NV12"), Json{pair_entry(0, 1, 200.0), pair_entry(1, 0, 220.0)}, "WARN",
       "At least one direct NVLink pair is below the H100 SXM healthy range",
       "min=200.00GB/s avg=210.00GB/s expected=300GB/s pairs=2 direct_pairs=2"},
      {"exactly the warn figure passes", two_gpu_matrix("NV12"), Json{pair_entry(0, 1, 210.0), pair_entry(1, 0, 220.0)},
       "PASS", "Measured peer GPU bandwidth across topology-aware pairs",
       "min=210.00GB/s avg=215.00GB/s expected=300GB/s pairs=2 direct_pairs=2"},
      {"SYS fallback below 8 GB/s", two_gpu_matrix("SYS"), Json{pair_entry(0, 1, 7.5), pair_entry(1, 0, 9.0)}, "WARN",
       "Peer GPU bandwidth is low on at least one fallback pair",
       "min=7.50GB/s avg=8.25GB/s expected=300GB/s pairs=2 direct_pairs=0"},
      {"only the NVLink pairs count", four_gpu_matrix(), four, "PASS",
       "Measured peer GPU bandwidth across topology-aware pairs",
       "min=250.00GB/s avg=250.00GB/s expected=300GB/s pairs=2 direct_pairs=2"},
      {"NV without digits or with extra text is no direct link", two_gpu_matrix("NV"),
       Json{pair_entry(0, 1, 20.0), pair_entry(1, 0, 20.0)}, "PASS",
       "Measured peer GPU bandwidth across topology-aware pairs",
       "min=20.00GB/s avg=20.00GB/s expected=300GB/s pairs=2 direct_pairs=0"},
      {"NV12x is no direct link either", two_gpu_matrix("NV12x"), Json{pair_entry(0, 1, 7.0), pair_entry(1, 0, 20.0)},
       "WARN", "Peer GPU bandwidth is low on at least one fallback pair",
       "min=7.00GB/s avg=13.50GB/s expected=300GB/s pairs=2 direct_pairs=0"},
      {"devices missing from the matrix are fallback pairs", two_gpu_matrix("NV12"),
       Json{pair_entry(4, 5, 30.0), pair_entry(5, 4, 40.0)}, "PASS",
       "Measured peer GPU bandwidth across topology-aware pairs",
       "min=30.00GB/s avg=35.00GB/s expected=300GB/s pairs=2 direct_pairs=0"},
      {"a pair without a figure reads 0", two_gpu_matrix("NV12"),
       Json{pair_entry(0, 1, nullptr), pair_entry(1, 0, 260.0)}, "FAIL",
       "At least one direct NVLink pair is severely below the H100 SXM baseline",
       "min=0.00GB/s avg=130.00GB/s expected=300GB/s pairs=2 direct_pairs=2"},
      {"pairs without peer access are left out", two_gpu_matrix("NV12"),
       Json{pair_entry(0, 1, 0.0, false), pair_entry(1, 0, 250.0)}, "PASS",
       "Measured peer GPU bandwidth across topology-aware pairs",
       "min=250.00GB/s avg=250.00GB/s expected=300GB/s pairs=1 direct_pairs=1"},
      {"unreadable matrix: all pairs fall back", "", Json{pair_entry(0, 1, 250.0), pair_entry(1, 0, "251.5")}, "PASS",
       "Measured peer GPU bandwidth across topology-aware pairs",
       "min=250.00GB/s avg=250.75GB/s expected=300GB/s pairs=2 direct_pairs=0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int topology_reads = 0;
    // The matrix is passed as a function rather than as text, so the check decides when to ask for
    // it. The counter shows one read for the whole set of pairs.
    const CheckResult r = nvlink_bandwidth_result(
        answer_of(pass_line(row.pairs)),
        [&] {
          ++topology_reads;
          return row.matrix;
        },
        kBaseline);
    expect_outcome(r, "nvlink_bandwidth", "interconnect", row.status, row.summary, row.value);
    ASSERT_TRUE(r.details.contains("metrics"));
    EXPECT_EQ(r.details.size(), 1u);
    EXPECT_EQ(topology_reads, 1);
  }
  // Eight GPUs fully joined by NVLink.
  Json eight = Json::array();
  for (int s = 0; s < 8; ++s) {
    for (int d = 0; d < 8; ++d) {
      // Each source has its own figure, 300 to 307, and seven pairs, so the minimum is 300.00 and
      // the average 300 + 28/8 = 303.50. Eight sources with seven targets give the 56 pairs.
      if (s != d) eight.push_back(pair_entry(s, d, 300.0 + s));
    }
  }
  const CheckResult r = nvlink_bandwidth_result(answer_of(pass_line(eight)), h100_topology, kBaseline);
  EXPECT_EQ(r.value, "min=300.00GB/s avg=303.50GB/s expected=300GB/s pairs=56 direct_pairs=56");
  // The metric holds the minimum over the pairs, not the average of 303.50.
  EXPECT_EQ(r.details, (Json{{"metrics", {{"nvlink_pair_bw_gbps", 300.0}}}}));
}

// 1.00 GB/s is under the 8 GB/s limit for fallback pairs and passes all the same: a direct pair is
// judged by the profile's figures alone, and here there are none.
TEST(NvlinkBandwidth, ProfileWithoutFiguresPassesDirectPairs) {
  const auto bare = make_test_profile({.name = "Bare"});
  const CheckResult r = nvlink_bandwidth_result(
      answer_of(pass_line(Json{pair_entry(0, 1, 1.0)})), [] { return two_gpu_matrix("NV2"); }, bare);
  EXPECT_EQ(r.status, "PASS");
  EXPECT_EQ(r.value, "min=1.00GB/s avg=1.00GB/s expected=0GB/s pairs=1 direct_pairs=1");
}

// Separates a probe without a usable answer, which skips, from one that answered but named no pair
// to judge, which warns. Nothing here fails, as no bandwidth was measured.
TEST(NvlinkBandwidth, PayloadTroubleAndMalformedAnswers) {
  struct Row {
    std::string name, text;
    std::string_view status, summary;
    std::string value;
    // Set for answers refused only after the matrix was read: a bad src or bandwidth value. A
    // wrong shape, such as an entry that is no object, is refused before that, and so is an answer
    // without usable pairs, which saves the matrix query.
    bool reads_topology = false;
  };
  const std::string unavailable = "Peer bandwidth probe unavailable";
  // A bad value is quoted back in JSON form, so text keeps its quotes. The NaN answer is written
  // out as raw text: NaN is not valid JSON, but Python's json module prints it by default, so the
  // reader has to get past it and then refuse it as a number.
  const std::vector<Row> rows = {
      {"crash", "Traceback (most recent call last):\nRuntimeError: CUDA error: out of memory", "SKIP", unavailable,
       "RuntimeError: CUDA error: out of memory"},
      {"silent run", "python execution failed", "SKIP", unavailable, "python execution failed"},
      {"payload skip", R"({"status": "skip", "summary": "peer bandwidth requires torch + 2 GPUs"})", "SKIP",
       "peer bandwidth requires torch + 2 GPUs", ""},
      {"payload skip without summary", R"({"status": "skip"})", "SKIP", "peer bandwidth unavailable", ""},
      {"no pairs", R"({"status": "pass", "pairs": []})", "WARN", "No peer-access GPU pairs reported", "0 pairs"},
      {"pairs missing", R"({"status": "pass"})", "WARN", "No peer-access GPU pairs reported", "0 pairs"},
      {"every pair without access", pass_line(Json{pair_entry(0, 1, 0.0, false), pair_entry(1, 0, 0.0, false)}), "WARN",
       "No peer-access GPU pairs reported", "0 pairs"},
      {"entry not an object", pass_line(Json{7}), "SKIP", unavailable, "pair entry is not an object: 7"},
      {"pairs not a list", R"({"status": "pass", "pairs": {"src": 0}})", "SKIP", unavailable, "pairs is not a list"},
      {"src not an index", pass_line(Json{{{"src", "zero"}, {"dst", 1}, {"bandwidth_gbps", 3.0}}}), "SKIP", unavailable,
       "pair src is not a device index: \"zero\"", true},
      {"bandwidth not a number", pass_line(Json{{{"src", 0}, {"dst", 1}, {"bandwidth_gbps", "fast"}}}), "SKIP",
       unavailable, "pair bandwidth_gbps is not a number: \"fast\"", true},
      {"bandwidth NaN", "{\"status\": \"pass\", \"pairs\": [{\"src\": 0, \"dst\": 1, \"bandwidth_gbps\": NaN}]}",
       "SKIP", unavailable, "pair bandwidth_gbps is not a number: NaN", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int reads = 0;
    const CheckResult r = nvlink_bandwidth_result(
        answer_of(row.text),
        [&] {
          ++reads;
          return two_gpu_matrix("NV12");
        },
        kBaseline);
    expect_outcome(r, "nvlink_bandwidth", "interconnect", row.status, row.summary, row.value);
    // No metrics entry at all, so a run without a measurement cannot be read as a measured 0.
    EXPECT_EQ(r.details, Json::object());
    EXPECT_EQ(reads, row.reads_topology ? 1 : 0);
  }
  // An empty answer text (no output at all) reads "unavailable".
  EXPECT_EQ(nvlink_bandwidth_result(
                JsonAnswer{}, [] { return std::string(); }, kBaseline)
                .value,
            "unavailable");
}

// `node` has to be declared first, because both fakes are built on its tools. The fakes record
// their calls, which lets a test tell a verdict reached without running anything from one that
// used them.
class NvlinkRun : public testing::Test {
 protected:
  LocalNode node;
  SmiFake smi{node.tools};
  CannedTool python{node.tools, "python3", true};
};

TEST_F(NvlinkRun, EarlySkipsRunNothing) {
  // A healthy answer is ready, so the skips below cannot be explained by a probe that had nothing
  // to say.
  python.set(pass_line(Json{pair_entry(0, 1, 300.0)}));
  const auto no_nvlink = make_test_profile({.name = "L40S", .has_nvlink = false});
  expect_outcome(check_nvlink_bandwidth(kLocal, kept_config(), 180, no_nvlink), "nvlink_bandwidth", "interconnect",
                 "SKIP", "NVLink is not present on this GPU profile", "L40S");
  for (const Json& count : {Json(nullptr), Json(0), Json(1)}) {
    expect_outcome(check_nvlink_bandwidth(kLocal, kept_config(count), 180, kBaseline), "nvlink_bandwidth",
                   "interconnect", "SKIP", "Peer bandwidth requires at least 2 GPUs", "");
  }
  // An unknown NVLink flag goes on to the count.
  const auto unknown = make_test_profile({.name = "Unknown", .has_nvlink = std::nullopt});
  EXPECT_EQ(check_nvlink_bandwidth(kLocal, kept_config(1), 180, unknown).summary,
            "Peer bandwidth requires at least 2 GPUs");
  EXPECT_FALSE(python.called());
  EXPECT_TRUE(smi.take_calls().empty());
  // The count needs the cluster section; the profile lookup alone does not.
  EXPECT_THROW(check_nvlink_bandwidth(kLocal, kNoCluster, 180, unknown), environment::ConfigError);
}

TEST_F(NvlinkRun, PayloadThenMatrixOnTheNode) {
  // The answer is not the first line of the output: the check has to pass over "loading..." to
  // find it.
  python.set("loading...\n" + pass_line(Json{pair_entry(0, 1, 140.0), pair_entry(1, 0, 160.0)}) + "\n");
  smi.set("topo", two_gpu_matrix("NV12"));
  const CheckResult r = check_nvlink_bandwidth(kLocal, kept_config(2), 180, kBaseline);
  EXPECT_EQ(r.status, "FAIL");
  EXPECT_EQ(smi.take_calls(), std::vector<std::string>{"topo -m"});
  // The payload reaches python3 on standard input, stripped and closed with one newline.
  EXPECT_EQ(python.input(), common::strip(nvlink_bandwidth_payload()) + "\n");

  // A failed matrix query: every pair is judged as a fallback pair.
  smi.set("topo", "", "NVIDIA-SMI has failed", 9);
  // The same two figures as before, but direct_pairs falls from 2 to 0, so 140.00 is no longer
  // held to the fail figure of 150.
  EXPECT_EQ(check_nvlink_bandwidth(kLocal, kept_config(2), 180, kBaseline).value,
            "min=140.00GB/s avg=150.00GB/s expected=300GB/s pairs=2 direct_pairs=0");

  // No profile passed: detected from cluster.gpu_type (the A10 profile has no NVLink).
  Json config = node_config(2);
  config["cluster"]["gpu_type"] = "NVIDIA A10";
  const CheckResult a10 = check_nvlink_bandwidth(kLocal, config);
  // The summary is compared only when detection gives an explicit false; any other flag goes on to
  // the GPU count and the probe.
  if (profiles::detect_gpu_profile("NVIDIA A10", config).has_nvlink() == false) {
    EXPECT_EQ(a10.summary, "NVLink is not present on this GPU profile");
  }
}

}  // namespace
}  // namespace corvane::qualification::interconnect::test::nvlink_bandwidth_test
