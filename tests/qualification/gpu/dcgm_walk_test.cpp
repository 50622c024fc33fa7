// Flattening DCGM diagnostic documents into status entries, and test-name identifiers.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "qualification/gpu/gpu_checks.hpp"

namespace corvane::qualification::gpu::test::dcgm_walk_test {
namespace {

using common::Json;
using Entries = std::vector<DcgmStatusEntry>;
// Shorthand for an entry without a GPU id in the tables below.
constexpr std::nullopt_t none = std::nullopt;

TEST(DcgmWalkTest, EntriesNamesAndGpuIds) {
  struct Row {
    std::string name, document;
    Entries expected;
  };
  // A name comes from the object's own name keys, then from the nearest named object around it,
  // then from the last part of its path, and finally falls back to "dcgm". Ids follow a fixed key
  // order too: null and empty values are passed over, the classic keys come before entity_id and
  // gpu_ids, and an object without an id inherits the one around it. In the inherited row, b sets
  // 5 for its child c, while its sibling d gets 3 from the root again. An entity_group other than
  // GPU gives no id.
  const std::vector<Row> rows = {
      {"root status only", R"({"status": "Pass"})", {{"dcgm", "Pass", none}}},
      {"gpu id 0 counts", R"({"gpuId": 0, "name": "Memory", "status": "Fail"})", {{"Memory", "Fail", "0"}}},
      {"null and empty id keys passed over",
       R"({"gpuId": null, "gpu_id": "", "gpu": 2, "status": "Pass", "name": "x"})",
       {{"x", "Pass", "2"}}},
      {"gpu before entityId", R"({"entityId": 7, "gpu": 1, "status": "Pass", "name": "x"})", {{"x", "Pass", "1"}}},
      {"text id kept unchanged", R"({"gpuIndex": " 03 ", "status": "Pass", "name": "x"})", {{"x", "Pass", " 03 "}}},
      {"real id in shortest form", R"({"gpuId": 1.5, "status": "Pass", "name": "x"})", {{"x", "Pass", "1.5"}}},
      {"inherited ids",
       R"({"gpu_id": 3, "tests": [{"name": "a", "status": "Pass"},
                                   {"name": "b", "gpuIndex": 5, "status": "Fail", "sub": {"name": "c", "status": "Warn"}},
                                   {"name": "d", "status": "Pass"}]})",
       {{"a", "Pass", "3"}, {"b", "Fail", "5"}, {"c", "Warn", "5"}, {"d", "Pass", "3"}}},
      {"status not text yields no entry but children are walked",
       R"({"name": "p", "status": 3, "x": {"name": "q", "status": null, "y": {"name": "r", "status": "Pass"}}})",
       {{"r", "Pass", none}}},
      {"status object named by its path", R"({"status": {"status": "Pass"}})", {{"status", "Pass", none}}},
      {"results[1] from the path",
       R"({"results": [{"name": "a", "status": "Pass"}, {"status": "Fail"}]})",
       {{"a", "Pass", none}, {"results[1]", "Fail", none}}},
      {"nested lists", R"({"tests": [1, 2, [{"status": "Skip"}]]})", {{"tests[2][0]", "Skip", none}}},
      {"root list", R"([{"status": "Pass"}])", {{"[0]", "Pass", none}}},
      {"dotted path keeps its last component", R"({"a": {"b.c": {"status": "Pass"}}})", {{"c", "Pass", none}}},
      {"empty key falls back to dcgm", R"({"a": {"": {"status": "Pass"}}})", {{"dcgm", "Pass", none}}},
      {"falsy names fall through",
       R"({"name": "", "testName": 0, "test": false, "subtest": "sub", "status": "Pass"})",
       {{"sub", "Pass", none}}},
      {"numeric name as text", R"({"name": 5, "status": "Pass"})", {{"5", "Pass", none}}},
      {"testName then test",
       R"([{"testName": "tn", "test": "t", "status": "Pass"}, {"test": "t", "status": "Pass"}])",
       {{"tn", "Pass", none}, {"t", "Pass", none}}},
      {"status word unchanged", R"({"name": "x", "status": " PASS "})", {{"x", " PASS ", none}}},
      {"pre-order, document order",
       R"([{"name": "a", "status": "Pass", "k": {"name": "b", "status": "Pass"}}, {"name": "c", "status": "Fail"}])",
       {{"a", "Pass", none}, {"b", "Pass", none}, {"c", "Fail", none}}},
      {"non-ascii name unchanged", R"({"name": "Mémoire GPU", "status": "Pass"})", {{"Mémoire GPU", "Pass", none}}},
      {"scalars and empty containers", R"([1, "x", null, true, {}, []])", {}},
      // Layouts of the diagnostic's own documents: the test object names its result entries.
      {"unnamed results take the enclosing test's name",
       R"({"tests": [{"name": "PCIe", "results": [{"status": "Pass", "gpu_ids": [0]}, {"status": "Fail", "gpu_id": 1}]}]})",
       {{"PCIe", "Pass", "0"}, {"PCIe", "Fail", "1"}}},
      {"nearest named object wins",
       R"({"name": "outer", "t": {"name": "inner", "r": [{"status": "Pass"}]}, "u": [{"status": "Warn"}]})",
       {{"inner", "Pass", none}, {"outer", "Warn", none}}},
      {"several gpu_ids joined, empty list ignored",
       R"({"name": "x", "r": [{"status": "Pass", "gpu_ids": [0, 1, 3]}, {"status": "Pass", "gpu_ids": []},
                             {"status": "Pass", "gpu_ids": 4}]})",
       {{"x", "Pass", "0_1_3"}, {"x", "Pass", none}, {"x", "Pass", "4"}}},
      {"entity ids of GPUs only",
       R"({"name": "diagnostic", "results": [{"entity_group": "GPU", "entity_id": 0, "status": "Pass"},
           {"entity_id": 2, "status": "Fail"}, {"entity_group": "CPU", "entity_id": 1, "status": "Pass"}],
           "test_summary": {"status": "Fail"}})",
       {{"diagnostic", "Pass", "0"},
        {"diagnostic", "Fail", "2"},
        {"diagnostic", "Pass", none},
        {"diagnostic_summary", "Fail", none}}},
      {"classic keys before entity_id and gpu_ids",
       R"({"gpu_ids": [9], "entity_id": 8, "gpuIndex": 7, "status": "Pass", "name": "x"})",
       {{"x", "Pass", "7"}}},
      {"test_summary without a named test keeps its path",
       R"({"test_summary": {"status": "Pass"}})",
       {{"test_summary", "Pass", none}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Whole vectors are compared, so the order of the entries is checked as well as their content:
    // a parent comes before its children, and siblings stay in document order.
    EXPECT_EQ(walk_dcgm_statuses(common::parse_json(row.document)), row.expected);
  }
  // Scalars and empty containers at the root hold no status, so they must yield an empty list and
  // not an error.
  for (const char* scalar : {"3", "\"Pass\"", "null", "{}", "[]"}) {
    EXPECT_TRUE(walk_dcgm_statuses(common::parse_json(scalar)).empty()) << scalar;
  }
}

TEST(DcgmWalkTest, PathAndInheritedIdOfASubtree) {
  const Json node = common::parse_json(R"({"status": "Pass"})");
  // The second argument is the path walked so far and the third an id to inherit. Only the part
  // after the last dot names the entry, so "root.tests[4]" gives "tests[4]".
  EXPECT_EQ(walk_dcgm_statuses(node, "root.tests[4]", "6"), (Entries{{"tests[4]", "Pass", "6"}}));
  EXPECT_EQ(walk_dcgm_statuses(node, "plain"), (Entries{{"plain", "Pass", none}}));
  // Nothing follows the final dot, so the name is empty and the fallback "dcgm" applies.
  EXPECT_EQ(walk_dcgm_statuses(node, "trailing."), (Entries{{"dcgm", "Pass", none}}));
}

TEST(DcgmWalkTest, DeepAndWideDocumentsStayBounded) {
  // Far deeper than the walk follows, built without the parser's own limit: no stack overflow,
  // only the entries within reach.
  Json deep = Json::object({{"status", "Pass"}, {"name", "leaf"}});
  // Each turn adds an array and an object, so the document ends up about 40000 levels deep. Moving
  // the tree into its new parent matters: copying it would recurse through all earlier levels on
  // every turn.
  for (int i = 0; i < 20000; ++i) deep = Json::array({Json::object({{"status", "Pass"}, {"k", std::move(deep)}})});
  const Entries entries = walk_dcgm_statuses(deep);
  // The lower bound shows that the walk still reports what it can reach instead of giving up on a
  // deep document.
  EXPECT_GT(entries.size(), 200u);
  // Only every second level is an object with a status, so a walk that respects its depth limit
  // cannot give more entries than that limit.
  EXPECT_LE(entries.size(), kDcgmWalkMaxDepth);

  // Many long keys side by side: each entry carries only its own key.
  Json wide = Json::object();
  // With 2000 siblings the keys alone take about 8 MB. If names or paths piled up from one sibling
  // to the next, memory would grow far beyond that.
  const std::string long_key(4096, 'k');
  for (int i = 0; i < 2000; ++i) wide[long_key + std::to_string(i)] = Json::object({{"status", "Pass"}});
  const Entries flat = walk_dcgm_statuses(wide);
  ASSERT_EQ(flat.size(), 2000u);
  // The last key added must come last. In sorted order the key ending in 999 would be at the end,
  // so this also holds the walk to document order.
  EXPECT_EQ(flat[1999].test_name, long_key + "1999");
}

// Test names become part of result names, so the cleaned form may hold only lower-case ASCII
// letters, digits and underscores and must never be empty.
TEST(DcgmWalkTest, SanitizeName) {
  struct Row {
    std::string raw, expected;
  };
  // Each run of other characters turns into one underscore, and underscores at the ends are
  // dropped: "PCIe / NVLink Bandwidth" gives pcie_nvlink_bandwidth, and "  --Diagnostic!!  " gives
  // diagnostic. If nothing is left, the name is dcgm_test. Lower-casing follows Unicode and
  // happens first, which is why the Kelvin sign survives as k. Some literals are split because a
  // \x escape takes in every hex digit that follows, such as the e of "elvin" or the D.
  const std::vector<Row> rows = {
      {"GPU Memory", "gpu_memory"},
      {"PCIe / NVLink Bandwidth", "pcie_nvlink_bandwidth"},
      {"  --Diagnostic!!  ", "diagnostic"},
      {"results[1]", "results_1"},
      {"a / b", "a_b"},
      {"!!! ", "dcgm_test"},
      {"", "dcgm_test"},
      {"   ", "dcgm_test"},
      {"SM Stress", "sm_stress"},
      {"Mémoire GPU", "m_moire_gpu"},
      {"ÉCC", "cc"},
      {"\xE2\x84\xAA"
       "elvin",
       "kelvin"},  // KELVIN SIGN lower-cases to k
      {"\xC4\xB0"
       "D",
       "i_d"},  // capital I with dot: i and a combining dot
      {"x\xFF"
       "y",
       "x_y"},  // ill-formed byte
      {"already_ok_1", "already_ok_1"},
      {"__x__", "x"},
  };
  for (const Row& row : rows) EXPECT_EQ(sanitize_dcgm_name(row.raw), row.expected) << row.raw;
}

}  // namespace
}  // namespace corvane::qualification::gpu::test::dcgm_walk_test
