/*
 * Pins the exact text that the plain formatting helpers produce from JSON values, mostly through
 * tables of input and expected output. The spelling checked for single values (None, True, 50.0)
 * is the one that table cells and bullets show as well. Pretty JSON has its own tokens instead
 * (null, true, NaN) and sorts its keys. The tests share no state, so a case can be added to one
 * table without touching the others.
 */
#include "display/formatting.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace corvane::display::formatting_test {
namespace {

using common::Json;

// The expected texts are what Python's str() gives. Reals switch to an exponent below 0.0001 and
// from 1e16 up, so both sides of each boundary are listed. The largest unsigned 64-bit integer
// would come out as -1 if it passed through a signed type.
TEST(TextForm, EveryValueKind) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json(" padded text "), " padded text "},
      {Json(12), "12"},
      {Json(-7), "-7"},
      {Json(uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {Json(50.0), "50.0"},
      {Json(0.5), "0.5"},
      {Json(-0.0), "-0.0"},
      {Json(1e-05), "1e-05"},
      {Json(0.0001), "0.0001"},
      {Json(1e16), "1e+16"},
      {Json(1e15), "1000000000000000.0"},
      {Json(0.1 + 0.2), "0.30000000000000004"},
      {Json(std::nan("")), "nan"},
      {Json(inf), "inf"},
      {Json(-inf), "-inf"},
      {Json(true), "True"},
      {Json(false), "False"},
      {Json(nullptr), "None"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(text_form(value), text) << value.dump();
}

// The widths are 7, 5 and 7 with two blanks between columns: 7 + 2 + 5 + 2 + 7 = 23. The last
// column is padded too, and no line break follows the last row.
TEST(FormatTable, WorkedExampleGivesFourLinesOf23Characters) {
  const std::vector<Json> rows = {
      {{"node_id", "gpu-a1"}, {"score", 0.95}, {"status", "ok"}},
      {{"node_id", "gpu-b22"}, {"status", "suspect"}},
  };
  const std::string table = format_table(rows, {"node_id", "score", "status"});
  EXPECT_EQ(table,
            "node_id  score  status \n"
            "-------  -----  -------\n"
            "gpu-a1   0.95   ok     \n"
            "gpu-b22         suspect");
  const auto lines = common::splitlines(table);
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& line : lines) EXPECT_EQ(line.size(), 23u) << line;
}

TEST(FormatTable, EdgeCases) {
  struct Case {
    const char* what;
    std::vector<Json> rows;
    std::vector<std::string> columns;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no rows", {}, {"a", "b"}, "(no rows)"},
      {"no rows, no columns", {}, {}, "(no rows)"},
      {"rows but no columns", {{{"a", 1}}, {{"a", 2}}}, {}, "\n\n\n"},
      {"header sets the width of empty cells",
       {{{"x", 1}}},
       {"x", "longname"},
       "x  longname\n-  --------\n1          "},
      {"null shows None, missing key an empty cell",
       {{{"a", nullptr}, {"b", 1}}, {{"b", 2}}},
       {"a", "b"},
       "a     b\n----  -\nNone  1\n      2"},
      {"reals, integers, booleans",
       {{{"r", 0.5}, {"i", 12}, {"b", true}}},
       {"r", "i", "b"},
       "r    i   b   \n---  --  ----\n0.5  12  True"},
      {"keys no column names are not shown", {{{"a", "x"}, {"secret", "y"}}}, {"a"}, "a\n-\nx"},
      {"characters count one each, wide and combining ones too",
       {{{"n", "\u00e9\u00e9"}}, {{"n", "\u65e5\u672c"}}, {{"n", "e\u0301"}}, {{"n", "abc"}}},
       {"n"},
       "n  \n---\n\u00e9\u00e9 \n\u65e5\u672c \ne\u0301 \nabc"},
      // A line break would split the row: it is shown as its escape, as in styled tables.
      {"line breaks in a cell are escaped",
       {{{"a", "x\ny"}}, {{"a", "zz"}}, {{"a", "p\r\u2028q"}}},
       {"a"},
       "a         \n----------\nx\\ny      \nzz        \np\\r\\u2028q"},
      {"a repeated column has one width", {{{"a", "xyz"}}}, {"a", "a"}, "a    a  \n---  ---\nxyz  xyz"},
      {"a row that is not a map has empty cells", {Json::array({1, 2}), {{"a", "v"}}}, {"a"}, "a\n-\n \nv"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_table(c.rows, c.columns), c.expected) << c.what;
}

TEST(FormatBullets, ItemsAndEmpty) {
  // The element type is spelled out because a bare {} would not say which kind of list is meant.
  EXPECT_EQ(format_bullets(std::vector<std::string>{}), "");
  EXPECT_EQ(format_bullets(std::vector<Json>{}), "");
  EXPECT_EQ(format_bullets(std::vector<std::string>{"a", "b"}), "- a\n- b");
  EXPECT_EQ(format_bullets(std::vector<Json>{"text", 3, 2.0, nullptr, false}), "- text\n- 3\n- 2.0\n- None\n- False");
}

TEST(AsPrettyJson, LayoutOrderEscapesAndTokens) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* what;
    Json value;
    std::string expected;
  };
  // Keys sort by code point, so B (0x42) comes before _ (0x5F) and a (0x61). For U+1F600 the pair
  // comes from 0x1F600 - 0x10000 = 0xF600: its upper ten bits give d83d and its lower ten give
  // de00.
  const std::vector<Case> cases = {
      {"empty map", Json::object(), "{}"},
      {"empty list", Json::array(), "[]"},
      {"top-level text is quoted", Json("x"), "\"x\""},
      {"keys sorted by code point", Json{{"a", 1}, {"B", 2}, {"_", 3}}, "{\n  \"B\": 2,\n  \"_\": 3,\n  \"a\": 1\n}"},
      {"nested containers", Json{{"z", Json::array({1, Json::object(), Json::array()})}, {"m", Json{{"k", nullptr}}}},
       "{\n  \"m\": {\n    \"k\": null\n  },\n  \"z\": [\n    1,\n    {},\n    []\n  ]\n}"},
      {"scalars", Json::array({true, false, nullptr, 50.0, 1e-05, -3}),
       "[\n  true,\n  false,\n  null,\n  50.0,\n  1e-05,\n  -3\n]"},
      {"NaN and infinities", Json::array({std::nan(""), inf, -inf}), "[\n  NaN,\n  Infinity,\n  -Infinity\n]"},
      {"non-ASCII as \\u escapes", Json("\u00e9"), "\"\\u00e9\""},
      {"beyond U+FFFF as a surrogate pair", Json("\U0001F600"), "\"\\ud83d\\ude00\""},
      {"short escapes, quote, backslash, no slash escape", Json("\b\f\n\r\t\"\\/"), "\"\\b\\f\\n\\r\\t\\\"\\\\/\""},
      {"other controls", Json(std::string("\x01\x1b\x7f", 3)), "\"\\u0001\\u001b\\u007f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(as_pretty_json(c.value), c.expected) << c.what;
}

// A binary value has no JSON spelling, so it must end in a JsonError that names the kind.
TEST(AsPrettyJson, RawBytesAreATypeError) {
  Json value = {{"blob", Json::binary({1, 2, 3})}};
  try {
    as_pretty_json(value);
    // Reached only when nothing was thrown; without it the test would pass silently in that case.
    ADD_FAILURE() << "no error";
  } catch (const common::JsonError& e) {
    EXPECT_NE(std::string(e.what()).find("binary"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace corvane::display::formatting_test
