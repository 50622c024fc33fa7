/*
 * Checks the table of GPU profiles and what is built on it. A raw GPU name picks a base row by the
 * fragments that occur in it, a matching entry under cluster.specfolio may then replace single
 * figures on a copy of that row, and the resulting profile feeds the one-line description and the
 * percentage functions. The expected table is written out by hand and compared row by row, so a
 * change to a figure has to be made in both places. Row order and the order of configuration
 * entries both decide results, and the cases are arranged to show it.
 */
#include "profiles/gpu_profiles.hpp"

#include "common/text.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace corvane::profiles {

// Readable failures: profiles print as their map form (beside the type, where GoogleTest looks).
void PrintTo(const GPUProfile& p, std::ostream* os) { *os << p.to_json().dump(); }

}  // namespace corvane::profiles

namespace corvane::profiles::gpu_profiles_test {
namespace {

using environment::ConfigError;

// Malformed text makes parse throw, so a slip in a test's own configuration fails that test. The
// override tests also rely on Json keeping keys in the order they are written.
Json J(const char* text) { return Json::parse(text); }

// Typed empty values for the table: kNone is a bandwidth figure that does not exist, kUnknown a
// yes/no fact left open, as in the generic row. Neither is the same as 0.0 or false.
constexpr std::optional<double> kNone;
constexpr std::optional<bool> kUnknown;

// Every row as the model table gives it, derived levels included (written out, not computed).
struct Row {
  // The rows below fill these members by position. Swapping two members of the same type here
  // would still compile and would move figures into the wrong field.
  const char* name;
  std::vector<std::string> match;
  std::optional<bool> has_nvlink;
  // Zero for each row whose has_nvlink is not true; the loop over the table checks this.
  int64_t links;
  // Warn and fail are 0.7 and 0.5 of the expected figure, for example 900 gives 630 and 450. All
  // three are absent together when there is no NVLink.
  std::optional<double> nvlink, nvlink_warn, nvlink_fail;
  // Here the levels are 0.65 and 0.4 of the expected figure: 250 gives 162.5 and 100.
  double nccl, nccl_warn, nccl_fail;
  int64_t gen, width;
  // ref_warn and ref_fail are 0.8 and 0.6 of ref, so 480 gives 384 and 288. fp16 and mem have no
  // levels of their own.
  double fp16, ref, ref_warn, ref_fail, mem;
  std::optional<bool> has_ecc;
  double tdp;
  int64_t matmul;
};

// clang-format off
const std::vector<Row>& expected_rows() {
  // The order is that of the real table and matters to lookups, where an earlier row wins. L40S
  // has to stand before L40 because "l40" also occurs in "l40s", and the H100 SXM row before the
  // PCIe row, whose plain "h100" would otherwise take the SXM names too. The generic row comes
  // last and has no fragments, so it is reached only as the fallback.
  static const std::vector<Row> rows = {
      {"B200 SXM", {"nvidia b200", "b200"}, true, 18, 900.0, 630.0, 450.0, 800.0, 520.0, 320.0, 5, 16,
       2250.0, 650.0, 520.0, 390.0, 8000.0, true, 1000.0, 24576},
      {"B100 SXM", {"nvidia b100", "b100"}, true, 18, 900.0, 630.0, 450.0, 800.0, 520.0, 320.0, 5, 16,
       1750.0, 520.0, 416.0, 312.0, 8000.0, true, 700.0, 24576},
      {"H200 SXM", {"h200 sxm", "nvidia h200"}, true, 18, 450.0, 315.0, 225.0, 400.0, 260.0, 160.0, 5, 16,
       990.0, 520.0, 416.0, 312.0, 4800.0, true, 700.0, 16384},
      {"H100 SXM", {"h100 sxm", "h100-nvl", "nvidia h100 sxm", "h100 80gb hbm3"}, true, 18, 450.0, 315.0,
       225.0, 400.0, 260.0, 160.0, 5, 16, 990.0, 480.0, 384.0, 288.0, 3350.0, true, 700.0, 16384},
      {"H100 PCIe", {"nvidia h100 pcie", "h100 pcie", "nvidia h100 nvl", "h100"}, false, 0, kNone, kNone,
       kNone, 80.0, 52.0, 32.0, 5, 16, 756.0, 420.0, 336.0, 252.0, 2000.0, true, 350.0, 16384},
      {"A100 SXM 80GB", {"a100-sxm4-80gb", "a100 sxm 80gb", "a100-sxm-80gb"}, true, 12, 300.0, 210.0, 150.0,
       250.0, 162.5, 100.0, 4, 16, 312.0, 120.0, 96.0, 72.0, 2039.0, true, 400.0, 12288},
      {"A100 SXM 40GB", {"a100-sxm4-40gb", "a100 sxm 40gb", "a100-sxm-40gb"}, true, 12, 300.0, 210.0, 150.0,
       250.0, 162.5, 100.0, 4, 16, 312.0, 110.0, 88.0, 66.0, 1555.0, true, 400.0, 12288},
      {"A100 PCIe 80GB", {"a100 80gb pcie", "a100-pcie-80gb"}, false, 0, kNone, kNone, kNone, 60.0, 39.0,
       24.0, 4, 16, 312.0, 95.0, 76.0, 57.0, 2039.0, true, 300.0, 12288},
      {"A100 PCIe 40GB", {"a100 40gb pcie", "a100-pcie-40gb", "nvidia a100"}, false, 0, kNone, kNone, kNone,
       60.0, 39.0, 24.0, 4, 16, 312.0, 85.0, 68.0, 51.0, 1555.0, true, 300.0, 8192},
      {"L40S", {"l40s", "nvidia l40s"}, false, 0, kNone, kNone, kNone, 40.0, 26.0, 16.0, 4, 16, 362.05,
       100.0, 80.0, 60.0, 864.0, true, 350.0, 8192},
      {"L40", {"l40", "nvidia l40"}, false, 0, kNone, kNone, kNone, 40.0, 26.0, 16.0, 4, 16, 181.0, 55.0,
       44.0, 33.0, 864.0, true, 300.0, 8192},
      {"A10", {"nvidia a10", "a10"}, false, 0, kNone, kNone, kNone, 20.0, 13.0, 8.0, 4, 16, 125.0, 28.0,
       22.4, 16.8, 600.0, true, 150.0, 4096},
      {"RTX 4090", {"rtx 4090", "geforce rtx 4090"}, false, 0, kNone, kNone, kNone, 40.0, 26.0, 16.0, 4, 16,
       330.0, 110.0, 88.0, 66.0, 1008.0, false, 450.0, 12288},
      {"RTX 3090", {"rtx 3090", "geforce rtx 3090"}, false, 0, kNone, kNone, kNone, 20.0, 13.0, 8.0, 4, 16,
       142.0, 38.0, 30.4, 22.8, 936.0, false, 350.0, 8192},
      {"RTX 3080", {"rtx 3080", "geforce rtx 3080"}, false, 0, kNone, kNone, kNone, 15.0, 9.75, 6.0, 4, 16,
       119.0, 32.0, 25.6, 19.2, 760.0, false, 320.0, 8192},
      {"RTX 2000 Ada", {"rtx 2000 ada", "nvidia rtx 2000 ada generation"}, false, 0, kNone, kNone, kNone,
       10.0, 6.5, 4.0, 4, 8, 96.0, 12.0, 9.6, 7.2, 224.0, true, 70.0, 4096},
      {"MI300X", {"mi300x", "instinct mi300x", "amd instinct mi300"}, false, 0, kNone, kNone, kNone, 350.0,
       227.5, 140.0, 5, 16, 1300.0, 163.0, 130.4, 97.8, 5300.0, true, 750.0, 16384},
      {"MI250X", {"mi250x", "instinct mi250x", "amd instinct mi250"}, false, 0, kNone, kNone, kNone, 200.0,
       130.0, 80.0, 4, 16, 383.0, 47.9, 38.32, 28.74, 3277.0, true, 560.0, 16384},
      {"MI210", {"mi210", "instinct mi210"}, false, 0, kNone, kNone, kNone, 100.0, 65.0, 40.0, 4, 16, 181.0,
       22.6, 18.08, 13.56, 1638.0, true, 300.0, 8192},
      {"generic", {}, kUnknown, 0, kNone, kNone, kNone, 10.0, 6.5, 4.0, 3, 16, 50.0, 12.0, 9.6, 7.2, 500.0,
       kUnknown, 250.0, 4096},
  };
  return rows;
}
// clang-format on

TEST(GpuProfiles, EveryRowAndDerivedLevel) {
  const auto& rows = expected_rows();
  // Must stop the test on a mismatch: the loop uses one index for both tables and would read past
  // the end of the shorter one.
  ASSERT_EQ(kSpecfolio.size(), rows.size());
  // The fixed count also notices a row that was removed from, or added to, both tables at once.
  ASSERT_EQ(kSpecfolio.size(), 20u);
  std::set<std::string> names;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const GPUProfile& p = kSpecfolio[i];
    SCOPED_TRACE(r.name);
    // Exact equality: the levels are the two-place decimals themselves (0.8 x 28.0 is 22.4).
    const GPUProfile want(GPUProfileFields{
        .name = r.name,
        .match_substrings = r.match,
        .nvlink_expected_bw_gbps = r.nvlink,
        .nvlink_warn_bw_gbps = r.nvlink_warn,
        .nvlink_fail_bw_gbps = r.nvlink_fail,
        .nvlink_link_count = r.links,
        .nccl_expected_busbw_gbps = r.nccl,
        .nccl_warn_busbw_gbps = r.nccl_warn,
        .nccl_fail_busbw_gbps = r.nccl_fail,
        .pcie_expected_gen = r.gen,
        .pcie_expected_width = r.width,
        .fp16_tflops_expected = r.fp16,
        .reference_tflops_expected = r.ref,
        .reference_tflops_warn = r.ref_warn,
        .reference_tflops_fail = r.ref_fail,
        .memory_bw_expected_gbps = r.mem,
        .has_ecc = r.has_ecc,
        .has_nvlink = r.has_nvlink,
        .tdp_watts = r.tdp,
        .matmul_size = r.matmul,
    });
    // Compares whole profiles, so one check covers each field. A failure prints both as JSON
    // through PrintTo.
    EXPECT_EQ(p, want);
    // insert reports false for a name already in the set. Names have to be unique because a
    // configuration key can address a row by its name.
    EXPECT_TRUE(names.insert(p.name()).second) << "duplicate name";
    // Invariants across the table.
    for (const std::string& fragment : p.match_substrings()) {
      // Raw names match in whatever case they come ("NVIDIA H100 PCIe" contains "nvidia h100
      // pcie"), with the fragments stored in lower case. A new fragment must keep to that form.
      EXPECT_EQ(fragment, common::to_lower_ascii(fragment));
    }
    // Comparing the optional with true sends both false and unknown to the other branch, so the
    // generic row is also held to having no NVLink figures.
    if (p.has_nvlink() == true) {
      EXPECT_GT(p.nvlink_link_count(), 0);
      EXPECT_TRUE(p.nvlink_expected_bw_gbps().has_value());
    } else {
      EXPECT_EQ(p.nvlink_link_count(), 0);
      EXPECT_FALSE(p.nvlink_expected_bw_gbps().has_value());
      EXPECT_FALSE(p.nvlink_warn_bw_gbps().has_value());
    }
  }
  EXPECT_EQ(kSpecfolio.front().name(), "B200 SXM");
  EXPECT_EQ(kSpecfolio.back().name(), "generic");
  // Compares addresses: the fallback is the last table row itself, not an equal copy of it.
  EXPECT_EQ(&generic_profile(), &kSpecfolio.back());
}

TEST(GpuProfiles, MapFormKeepsFieldOrderAndAbsentValues) {
  const Json generic = generic_profile().to_json();
  // Stops here on a mismatch, since the loop below indexes the field names by the position of each
  // key.
  ASSERT_EQ(generic.size(), kProfileFieldNames.size());
  std::size_t i = 0;
  // Walks the map in its own order, so a field that is present but in the wrong place fails too.
  for (auto it = generic.begin(); it != generic.end(); ++it, ++i) EXPECT_EQ(it.key(), kProfileFieldNames[i]);
  // A profile without fragments gives an empty list, not null.
  EXPECT_EQ(generic["match_substrings"], Json::array());
  for (const char* key :
       {"has_ecc", "has_nvlink", "nvlink_expected_bw_gbps", "nvlink_warn_bw_gbps", "nvlink_fail_bw_gbps"}) {
    // An absent value keeps its key and is written as null. Leaving the key out would also break
    // the size check above.
    EXPECT_TRUE(generic[key].is_null()) << key;
  }
  EXPECT_EQ(generic["nvlink_link_count"], 0);
  // The kind needs a check of its own because the library treats 3 and 3.0 as equal when comparing
  // numbers.
  EXPECT_TRUE(generic["pcie_expected_gen"].is_number_integer());
  EXPECT_EQ(generic["pcie_expected_gen"], 3);

  // Reals stay reals, integers integers, and every field appears as stored.
  const GPUProfile& h100 = find_base_profile("NVIDIA H100 80GB HBM3");
  const Json d = h100.to_json();
  // Comparing the text shows what comparing values would miss: key order, and 450.0 written as a
  // real beside 18 written as an integer.
  EXPECT_EQ(d.dump(),
            R"({"name":"H100 SXM","match_substrings":["h100 sxm","h100-nvl","nvidia h100 sxm","h100 80gb hbm3"],)"
            R"("nvlink_expected_bw_gbps":450.0,"nvlink_warn_bw_gbps":315.0,"nvlink_fail_bw_gbps":225.0,)"
            R"("nvlink_link_count":18,"nccl_expected_busbw_gbps":400.0,"nccl_warn_busbw_gbps":260.0,)"
            R"("nccl_fail_busbw_gbps":160.0,"pcie_expected_gen":5,"pcie_expected_width":16,)"
            R"("fp16_tflops_expected":990.0,"reference_tflops_expected":480.0,"reference_tflops_warn":384.0,)"
            R"("reference_tflops_fail":288.0,"memory_bw_expected_gbps":3350.0,"has_ecc":true,"has_nvlink":true,)"
            R"("tdp_watts":700.0,"matmul_size":16384})");

  // The map is a copy.
  Json copy = h100.to_json();
  // These changes must not reach the row that h100 refers to. It belongs to the shared table, and
  // other lookups would see them.
  copy["match_substrings"].push_back("x");
  copy["tdp_watts"] = 1.0;
  EXPECT_EQ(h100.match_substrings().size(), 4u);
  EXPECT_EQ(h100.tdp_watts(), 700.0);
}

TEST(GpuProfiles, RatioAndProfileBuilder) {
  // Without a figure there is no level, whereas zero is a figure and gives a level of zero.
  EXPECT_EQ(ratio(std::nullopt, 0.7), std::nullopt);
  EXPECT_EQ(ratio(0.0, 0.7), 0.0);
  EXPECT_EQ(ratio(900, 0.7), 630.0);
  EXPECT_EQ(ratio(0.25, 0.5), 0.12);  // 0.125 is an exact tie: to even
  EXPECT_EQ(ratio(28.0, 0.8), 22.4);  // the raw product lies just above 22.4
  EXPECT_EQ(ratio(-10.0, 0.65), -6.5);

  // Only two ratios are given here, and the other levels come from the defaults. So NVLink warns
  // at 0.9 x 450 = 405 but fails at the default 0.5 x 450 = 225, and the reference warns at the
  // default 0.8 x 100 = 80 but fails at 1.5 x 100 = 150, which lies above the expected figure.
  const GPUProfile p = make_profile({
      .name = "Test",
      .match_substrings = {"test"},
      .nvlink_expected_bw_gbps = 450.0,
      .nvlink_link_count = 18,
      .nccl_expected_busbw_gbps = 0.0,
      .pcie_expected_gen = 5,
      .pcie_expected_width = 16,
      .fp16_tflops_expected = 10.0,
      .reference_tflops_expected = 100.0,
      .memory_bw_expected_gbps = 1.0,
      .has_ecc = true,
      .has_nvlink = true,
      .tdp_watts = 1.0,
      .matmul_size = 1024,
      .nvlink_warn_ratio = 0.9,
      .reference_fail_ratio = 1.5,
  });
  EXPECT_EQ(p.nvlink_warn_bw_gbps(), 405.0);
  EXPECT_EQ(p.nvlink_fail_bw_gbps(), 225.0);  // default ratio
  EXPECT_EQ(p.nccl_warn_busbw_gbps(), 0.0);   // zero expected figure: zero levels
  EXPECT_EQ(p.nccl_fail_busbw_gbps(), 0.0);
  EXPECT_EQ(p.reference_tflops_warn(), 80.0);
  EXPECT_EQ(p.reference_tflops_fail(), 150.0);  // no range check
}

TEST(GpuProfilesDetection, BaseProfileByRawName) {
  struct Case {
    const char* raw;
    const char* profile;
  };
  // The result is the first table row with a fragment that occurs anywhere in the name, with case
  // ignored. "NVIDIA A100-SXM4-80GB" would also contain "nvidia a100" from the 40GB PCIe row and
  // "a10" from the A10 row, but the SXM row stands earlier. Several cases exist to hold that
  // order, so moving a table row or shortening a fragment is likely to show here first.
  const std::vector<Case> cases = {
      {"", "generic"},
      {"   \t ", "generic"},
      {"NVIDIA H100 80GB HBM3", "H100 SXM"},
      {"NVIDIA H100 PCIe", "H100 PCIe"},
      {"NVIDIA H100 NVL", "H100 PCIe"},  // "nvidia h100 nvl" belongs to the PCIe row
      {"NVIDIA H100-NVL", "H100 SXM"},   // only the hyphenated form is SXM
      {"h100-nvl", "H100 SXM"},
      {"NVIDIA H100", "H100 PCIe"},
      {"NVIDIA H100 SXM5 80GB", "H100 SXM"},
      {"  nvidia a100-sxm4-80gb  ", "A100 SXM 80GB"},
      {"NVIDIA A100-SXM4-40GB", "A100 SXM 40GB"},
      {"NVIDIA A100 80GB PCIe", "A100 PCIe 80GB"},
      {"NVIDIA A100", "A100 PCIe 40GB"},
      {"A100 PCIe", "A10"},     // no A100 fragment, but "a10" occurs
      {"NVIDIA L40S", "L40S"},  // before the L40 row
      {"NVIDIA L40", "L40"},
      {"NVIDIA A10G", "A10"},
      {"NVIDIA GeForce RTX 4090", "RTX 4090"},
      {"NVIDIA RTX 2000 Ada Generation", "RTX 2000 Ada"},
      {"AMD Instinct MI300A", "MI300X"},
      {"AMD Instinct MI250", "MI250X"},
      {"AMD Instinct MI210", "MI210"},
      {"NVIDIA H200 NVL", "H200 SXM"},
      {"NVIDIA B200", "B200 SXM"},
      {"Tesla V100-SXM2-32GB", "generic"},
      {"NVIDIA  H100  PCIe", "H100 PCIe"},  // inner blanks are kept: "h100" still occurs
      {"generic", "generic"},               // the fallback row is never matched by name
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(find_base_profile(c.raw).name(), c.profile);
    // Without corrections, detection is the table row itself.
    EXPECT_EQ(detect_gpu_profile(c.raw), find_base_profile(c.raw));
  }
}

// Overrides: each case is a configuration and a raw name, then the detected name and tdp.
TEST(GpuProfilesDetection, OverrideOrderAndPrecedence) {
  struct Case {
    // Used only to name the case in a failure message.
    const char* label;
    const char* config;
    const char* raw;
    const char* profile;
    // Tells which entry was applied: competing entries in a case carry different wattages, and the
    // table's own figure (350 for H100 PCIe, 250 for generic) means that no wattage was replaced.
    double tdp;
  };
  // Entries are tried in the order written, and the first map whose key fits is used alone, with
  // no merging of later ones. A key fits, with outer blanks and case ignored, when it equals the
  // profile name or occurs in the raw name: "A10" fits "NVIDIA A100-SXM4-80GB" because "a10" is
  // part of "a100". A blank key fits only an absent name. An empty map still counts as the first
  // match and ends the search, so the later 333 is not used, while entries that are not maps are
  // passed over.
  const std::vector<Case> cases = {
      {"fragment key first",
       R"({"cluster": {"specfolio": {"h100": {"tdp_watts": 650}, "H100 SXM": {"tdp_watts": 600}}}})",
       "NVIDIA H100 80GB HBM3", "H100 SXM", 650.0},
      {"profile key first",
       R"({"cluster": {"specfolio": {"H100 SXM": {"tdp_watts": 600}, "h100": {"tdp_watts": 650}}}})",
       "NVIDIA H100 80GB HBM3", "H100 SXM", 600.0},
      {"profile key with blanks, other case", R"({"cluster": {"specfolio": {"  h100 SXM ": {"tdp_watts": 610}}}})",
       "NVIDIA H100 80GB HBM3", "H100 SXM", 610.0},
      {"A10 key hits A100 names",
       R"({"cluster": {"specfolio": {"A10": {"tdp_watts": 151}, "A100 SXM 80GB": {"tdp_watts": 401}}}})",
       "NVIDIA A100-SXM4-80GB", "A100 SXM 80GB", 151.0},
      {"A100 entry first",
       R"({"cluster": {"specfolio": {"A100 SXM 80GB": {"tdp_watts": 401}, "A10": {"tdp_watts": 151}}}})",
       "NVIDIA A100-SXM4-80GB", "A100 SXM 80GB", 401.0},
      {"raw name equal to key", R"({"cluster": {"specfolio": {"NVIDIA A10G": {"tdp_watts": 140}}}})", "nvidia a10g",
       "A10", 140.0},
      {"generic key, unknown GPU", R"({"cluster": {"specfolio": {"generic": {"tdp_watts": 123}}}})",
       "Tesla V100-SXM2-32GB", "generic", 123.0},
      {"generic key, absent name", R"({"cluster": {"specfolio": {"generic": {"tdp_watts": 123}}}})", "", "generic",
       123.0},
      {"blank key, absent name", R"({"cluster": {"specfolio": {"  ": {"tdp_watts": 124}}}})", "", "generic", 124.0},
      {"blank key, named GPU", R"({"cluster": {"specfolio": {"  ": {"tdp_watts": 124}}}})", "NVIDIA H100", "H100 PCIe",
       350.0},
      {"absent name ignores fragments", R"({"cluster": {"specfolio": {"h100": {"tdp_watts": 1}}}})", "", "generic",
       250.0},
      {"non-map entry skipped", R"({"cluster": {"specfolio": {"h100": 5, "H100 PCIe": {"tdp_watts": 333}}}})",
       "NVIDIA H100", "H100 PCIe", 333.0},
      {"list and null entries skipped",
       R"({"cluster": {"specfolio": {"h100": [1], "nvidia": null, "H100": {"tdp_watts": 334}}}})", "NVIDIA H100",
       "H100 PCIe", 334.0},
      {"empty first entry wins", R"({"cluster": {"specfolio": {"h100": {}, "H100 PCIe": {"tdp_watts": 333}}}})",
       "NVIDIA H100", "H100 PCIe", 350.0},
      {"only unknown keys in first entry",
       R"({"cluster": {"specfolio": {"h100": {"name": "X", "match_substrings": [], "TDP_WATTS": 1, " tdp_watts": 2}, "H100 PCIe": {"tdp_watts": 333}}}})",
       "NVIDIA H100", "H100 PCIe", 350.0},
      {"specfolio is a list", R"({"cluster": {"specfolio": [{"tdp_watts": 1}]}})", "NVIDIA H100", "H100 PCIe", 350.0},
      {"specfolio is text", R"({"cluster": {"specfolio": "h100"}})", "NVIDIA H100", "H100 PCIe", 350.0},
      {"specfolio is null", R"({"cluster": {"specfolio": null}})", "NVIDIA H100", "H100 PCIe", 350.0},
      {"no specfolio", R"({"cluster": {"name": "c"}})", "NVIDIA H100", "H100 PCIe", 350.0},
      {"no cluster", R"({"remote": {}})", "NVIDIA H100", "H100 PCIe", 350.0},
      {"empty configuration", R"({})", "NVIDIA H100", "H100 PCIe", 350.0},
      {"no configuration", R"(null)", "NVIDIA H100", "H100 PCIe", 350.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Json config = J(c.config);
    // The base row is found from the raw name alone and corrected afterwards, so a configuration
    // can change figures but not which row is chosen.
    const GPUProfile p = detect_gpu_profile(c.raw, config);
    // Holds even where the entry contains a "name" of its own, as that key is ignored like an
    // unknown one.
    EXPECT_EQ(p.name(), c.profile);
    EXPECT_EQ(p.tdp_watts(), c.tdp);
    // A correction never changes the chosen row's identity.
    EXPECT_EQ(p.match_substrings(), find_base_profile(c.raw).match_substrings());
  }
}

TEST(GpuProfilesDetection, OverrideValuesAndLevels) {
  // The values mix kinds on purpose: the whole number 400 goes into a real field and 8.0 into an
  // integer field, and both are accepted. The key "mi300" is no profile name and fits because it
  // occurs in the raw name.
  const Json config = J(R"({"cluster": {"specfolio": {
      "H100 SXM": {"nvlink_expected_bw_gbps": 400, "nccl_expected_busbw_gbps": 380.5, "has_ecc": null,
                   "matmul_size": 8192, "pcie_expected_width": 8.0, "unknown_key": "x"},
      "rtx 4090": {"has_ecc": true, "has_nvlink": false, "nvlink_link_count": 0, "fp16_tflops_expected": 0},
      "mi300": {"nvlink_expected_bw_gbps": 128.0, "nvlink_warn_bw_gbps": 100.0, "nvlink_fail_bw_gbps": null}}}})");

  const GPUProfile h100 = detect_gpu_profile("NVIDIA H100 80GB HBM3", config);
  const GPUProfile& base = find_base_profile("NVIDIA H100 80GB HBM3");
  EXPECT_EQ(h100.nvlink_expected_bw_gbps(), 400.0);
  // Recomputing would give 0.7 x 400 = 280. Whoever changes an expected figure has to give the
  // levels as well if they are to follow it.
  EXPECT_EQ(h100.nvlink_warn_bw_gbps(), 315.0);  // levels are not recomputed
  EXPECT_EQ(h100.nvlink_fail_bw_gbps(), 225.0);
  EXPECT_EQ(h100.nccl_expected_busbw_gbps(), 380.5);
  EXPECT_EQ(h100.nccl_warn_busbw_gbps(), 260.0);
  // An explicit null clears the value, unlike a key left out, which keeps the table's true.
  EXPECT_EQ(h100.has_ecc(), std::nullopt);
  EXPECT_EQ(h100.matmul_size(), 8192);
  EXPECT_EQ(h100.pcie_expected_width(), 8);
  // Everything else is the table's; the table itself is untouched.
  GPUProfileFields want = base.fields();
  // Comparing all fields against this copy shows that unknown_key had no effect and that nothing
  // outside the five named fields moved.
  want.nvlink_expected_bw_gbps = 400.0;
  want.nccl_expected_busbw_gbps = 380.5;
  want.has_ecc = std::nullopt;
  want.matmul_size = 8192;
  want.pcie_expected_width = 8;
  EXPECT_EQ(h100.fields(), want);
  // base refers to the table row, so this would fail if the correction had been written into the
  // table instead of a copy.
  EXPECT_EQ(base.nvlink_expected_bw_gbps(), 450.0);
  EXPECT_EQ(find_base_profile("NVIDIA H100 80GB HBM3").has_ecc(), true);

  const GPUProfile rtx = detect_gpu_profile("NVIDIA GeForce RTX 4090", config);
  EXPECT_EQ(rtx.has_ecc(), true);
  EXPECT_EQ(rtx.has_nvlink(), false);
  EXPECT_EQ(profile_percent_of_expected(rtx, 100.0), std::nullopt);  // base made zero
  // 55 of the reference figure 110. The two percentages have separate bases, so a zero FP16 figure
  // does not silence this one.
  EXPECT_EQ(profile_percent_of_reference(rtx, 55.0), 50.0);          // still answers

  const GPUProfile mi = detect_gpu_profile("AMD Instinct MI300X", config);
  EXPECT_EQ(mi.nvlink_expected_bw_gbps(), 128.0);
  // Given levels are taken as they stand: 100 is not 0.7 x 128, and the fail level stays absent
  // although an expected figure now exists.
  EXPECT_EQ(mi.nvlink_warn_bw_gbps(), 100.0);
  EXPECT_EQ(mi.nvlink_fail_bw_gbps(), std::nullopt);

  // apply_profile_overrides works on a profile the caller already holds, and returns it
  // unchanged when nothing applies.
  EXPECT_EQ(apply_profile_overrides(base, "NVIDIA H100 80GB HBM3", config), h100);
  EXPECT_EQ(apply_profile_overrides(base, "", config), h100);  // the profile key still matches
  // With no raw name only the profile name can fit, and none of the three keys is generic.
  EXPECT_EQ(apply_profile_overrides(generic_profile(), "", config), generic_profile());

  // The matching entry itself, unchanged; an empty map when none applies.
  EXPECT_EQ(matching_override("NVIDIA H100 80GB HBM3", "H100 SXM", config)["matmul_size"], 8192);
  // The empty map means that nothing applies, so callers can read it like an entry without
  // corrections.
  EXPECT_EQ(matching_override("Tesla V100", "generic", config), Json::object());
  EXPECT_EQ(normalize_override_map(config).size(), 3u);
  // The path travels with the map so that errors about an entry can name the full key, as in
  // cluster.specfolio.H100.tdp_watts.
  EXPECT_EQ(normalize_override_map(config).path(), "cluster.specfolio");
}

TEST(GpuProfilesDetection, BadConfigurationFailsClearly) {
  // A cluster that is not a map is an error that reaches the caller.
  for (const char* text : {R"({"cluster": ["a"]})", R"({"cluster": "x"})", R"({"cluster": null})"}) {
    SCOPED_TRACE(text);
    // A cluster of the wrong kind, null included, is an error. That is stricter than a missing
    // cluster or a specfolio of the wrong kind, which both leave the table row unchanged.
    const Json config = J(text);
    try {
      detect_gpu_profile("NVIDIA H100", config);
      // Reached only if the call returned normally. The try block is used instead of EXPECT_THROW
      // because the error's key path and text are examined as well.
      ADD_FAILURE() << "no error";
    } catch (const ConfigError& e) {
      EXPECT_EQ(e.key_path(), "cluster");
      EXPECT_THAT(e.what(), testing::HasSubstr("invalid configuration key cluster: expected a map"));
    }
    // Holding a profile already and passing no raw name does not skip the check of the
    // configuration.
    EXPECT_THROW(apply_profile_overrides(generic_profile(), "", config), ConfigError);
  }

  // A correction value of the wrong kind names the entry and field.
  struct Case {
    const char* entry;
    const char* message;
  };
  // Kinds are not converted: text that looks like a number, or true for a number, is refused. Null
  // is refused for tdp_watts, which has no absent state, though it is accepted for has_ecc and the
  // NVLink figures. A whole-number field takes 8.0 but not 8192.5.
  const std::vector<Case> cases = {
      {R"({"tdp_watts": "650"})",
       "invalid configuration key cluster.specfolio.H100.tdp_watts: expected a number, got '650'"},
      {R"({"tdp_watts": true})",
       "invalid configuration key cluster.specfolio.H100.tdp_watts: expected a number, got true"},
      {R"({"tdp_watts": null})",
       "invalid configuration key cluster.specfolio.H100.tdp_watts: expected a number, got null"},
      {R"({"has_ecc": 1})",
       "invalid configuration key cluster.specfolio.H100.has_ecc: expected true, false or null, got 1"},
      {R"({"has_nvlink": "yes"})",
       "invalid configuration key cluster.specfolio.H100.has_nvlink: expected true, false or null, got 'yes'"},
      {R"({"matmul_size": 8192.5})",
       "invalid configuration key cluster.specfolio.H100.matmul_size: expected a whole number, got 8192.5"},
      {R"({"nvlink_link_count": [18]})",
       "invalid configuration key cluster.specfolio.H100.nvlink_link_count: expected a whole number, got a list"},
      {R"({"nvlink_expected_bw_gbps": {}})",
       "invalid configuration key cluster.specfolio.H100.nvlink_expected_bw_gbps: expected a number, got a map"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    // The key H100 occurs in the raw name used below. An entry that did not fit would not be
    // applied, and no error would come.
    const Json config = Json{{"cluster", {{"specfolio", {{"H100", J(c.entry)}}}}}};
    try {
      detect_gpu_profile("NVIDIA H100", config);
      ADD_FAILURE() << "no error";
    } catch (const ConfigError& e) {
      // Compares the characters; EXPECT_EQ on two C strings would compare their addresses.
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(GpuProfilesDescription, OneLineByteExact) {
  // Without a raw name the profile name is shown in both places. The absent NVLink figure and the
  // unknown ECC state get words of their own instead of a number.
  EXPECT_EQ(describe_gpu_profile(generic_profile()),
            "GPU: generic (detected profile: generic) | Reference target: 12 TFLOPS | Peak FP16: 50 TFLOPS | "
            "500 GB/s memory | no NVLink baseline | ECC: unknown");
  const GPUProfile& h100 = find_base_profile("NVIDIA H100 80GB HBM3");
  EXPECT_EQ(describe_gpu_profile(h100, "NVIDIA H100 80GB HBM3"),
            "GPU: NVIDIA H100 80GB HBM3 (detected profile: H100 SXM) | Reference target: 480 TFLOPS | "
            "Peak FP16: 990 TFLOPS | 3350 GB/s memory | 450 GB/s NVLink | ECC: yes");
  // Empty raw name shows the profile name; blanks are not empty and are shown as they are.
  EXPECT_EQ(describe_gpu_profile(h100, ""), describe_gpu_profile(h100));
  // Four blanks follow the colon: the two of the name and one separator on either side of it.
  EXPECT_THAT(describe_gpu_profile(h100, "  "), testing::StartsWith("GPU:    (detected profile: H100 SXM)"));
  EXPECT_EQ(describe_gpu_profile(find_base_profile("RTX 4090")),
            "GPU: RTX 4090 (detected profile: RTX 4090) | Reference target: 110 TFLOPS | Peak FP16: 330 TFLOPS | "
            "1008 GB/s memory | no NVLink baseline | ECC: no");
  // Fractions rounded half-even: 362.05 -> 362, 47.9 -> 48, 22.6 -> 23.
  EXPECT_THAT(describe_gpu_profile(find_base_profile("L40S")), testing::HasSubstr("Peak FP16: 362 TFLOPS"));
  EXPECT_THAT(describe_gpu_profile(find_base_profile("MI250X")), testing::HasSubstr("Reference target: 48 TFLOPS"));
  EXPECT_THAT(describe_gpu_profile(find_base_profile("MI210")), testing::HasSubstr("Reference target: 23 TFLOPS"));

  // Corrected figures: exact halves to even, zero NVLink, absent ECC, negative figures.
  struct Case {
    const char* entry;
    const char* want;
  };
  // Figures are shown as whole numbers, with exact halves going to the even neighbour: 2.5 gives
  // 2, 3.5 gives 4, 0.5 gives 0 and 899.5 gives 900. -0.4 is shown as 0, without a minus sign, and
  // a large figure is written out in full with no exponent. An NVLink figure of zero reads the
  // same as an absent one.
  const std::vector<Case> cases = {
      {R"({"reference_tflops_expected": 2.5, "fp16_tflops_expected": 3.5, "memory_bw_expected_gbps": 0.5})",
       "Reference target: 2 TFLOPS | Peak FP16: 4 TFLOPS | 0 GB/s memory | 450 GB/s NVLink | ECC: yes"},
      {R"({"nvlink_expected_bw_gbps": 0, "has_ecc": false})", "| no NVLink baseline | ECC: no"},
      {R"({"nvlink_expected_bw_gbps": null, "has_ecc": null})", "| no NVLink baseline | ECC: unknown"},
      {R"({"nvlink_expected_bw_gbps": 899.5, "memory_bw_expected_gbps": -0.4})", "| 0 GB/s memory | 900 GB/s NVLink"},
      {R"({"reference_tflops_expected": -2.5, "memory_bw_expected_gbps": 123456789012})",
       "Reference target: -2 TFLOPS | Peak FP16: 990 TFLOPS | 123456789012 GB/s memory | 450 GB/s NVLink"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const Json config = Json{{"cluster", {{"specfolio", {{"H100 SXM", J(c.entry)}}}}}};
    const std::string line = describe_gpu_profile(detect_gpu_profile("NVIDIA H100 80GB HBM3", config));
    // Only the part a case is about is compared. Figures the entry leaves out, such as 990 and
    // 450, still come from the table row.
    EXPECT_THAT(line, testing::HasSubstr(c.want));
  }
}

TEST(GpuProfilesPercent, ExpectedAndReference) {
  const GPUProfile& h100 = find_base_profile("NVIDIA H100 80GB HBM3");  // reference 480, fp16 990
  // 400 / 480 x 100 is 83.333..., rounded to two places.
  EXPECT_EQ(profile_percent_of_reference(h100, 400.0), 83.33);
  EXPECT_EQ(profile_percent_of_expected(h100, 495.0), 50.0);
  EXPECT_EQ(profile_percent_of_expected(h100, 495), 50.0);  // an integer is taken as a real
  EXPECT_EQ(profile_percent_of_expected(h100, 0.0), 0.0);
  EXPECT_EQ(profile_percent_of_expected(h100, std::nullopt), std::nullopt);
  EXPECT_EQ(profile_percent_of_reference(h100, std::nullopt), std::nullopt);
  // A negative measurement is not clamped to zero; only the base is checked for its sign.
  EXPECT_EQ(profile_percent_of_reference(h100, -48.0), -10.0);
  // 12.84 / 480 * 100 is the double nearest 2.675, which lies below it: 2.67.
  EXPECT_EQ(profile_percent_of_reference(h100, 12.84), 2.67);
  // The same borderline through the other function: 1.3375 / 50 x 100 is 2.675 on paper, and an
  // exact tie rounded to even would give 2.68.
  EXPECT_EQ(profile_percent_of_expected(generic_profile(), 1.3375), 2.67);

  // A base that is zero or negative gives no answer, whatever the value.
  for (double base : {0.0, -1.0}) {
    // The raw name below is empty, so the entry has to be addressed by the profile name, generic.
    // Both bases are replaced to test the two functions in one go.
    const Json config =
        Json{{"cluster",
              {{"specfolio", {{"generic", {{"fp16_tflops_expected", base}, {"reference_tflops_expected", base}}}}}}}};
    const GPUProfile p = detect_gpu_profile("", config);
    // Covers zero, a positive value and no value. Without the check on the base, 0.0 / 0.0 would
    // give NaN and 10.0 / 0.0 infinity instead of no answer.
    for (std::optional<double> v : {std::optional<double>(0.0), std::optional<double>(10.0), std::optional<double>()}) {
      EXPECT_EQ(profile_percent_of_expected(p, v), std::nullopt);
      EXPECT_EQ(profile_percent_of_reference(p, v), std::nullopt);
    }
  }
}

}  // namespace
}  // namespace corvane::profiles::gpu_profiles_test
