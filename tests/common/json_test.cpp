/*
 * Pins down how JSON text is read into Json values and written back, with Python's json module as
 * the model for messages, layouts and number forms. The reader and dumps are first held to tables
 * of fixed texts, offsets and outputs. The other writers are then compared with one already
 * checked: dump_into with dumps, JsonMembers with dump_into, and redump_into with parsing followed
 * by dump_into. A failure in an early table can therefore show up again in the later comparisons,
 * so start with the earliest one. The last test runs a Python interpreter as its reference and
 * needs one on the machine.
 */
#include "common/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/json_into.hpp"
#include "common/numbers.hpp"
#include "support/process.hpp"

namespace corvane::common::json_test {
namespace {

// Key order is checked by iterating over items(), since callers see members in the order of the
// text and not sorted: a, c, b. The number checks then look at the stored kind as well as the
// value, because 1 and 1.0 compare equal but are written differently.
TEST(ParseJson, KeepsKeyOrderAndIntegerVersusReal) {
  Json v = parse_json(R"({"a": 1, "c": 2, "b": 3})");
  std::vector<std::string> keys;
  for (const auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "c", "b"}));

  // One member for each way a number can be stored: signed, unsigned, real, and the values just
  // past each 64-bit limit. 1e400 and -1e-400 are beyond a double's range and still have to read,
  // as infinity and negative zero.
  v = parse_json(R"({"i": 1, "f": 1.0, "e": 1e2, "z": -0, "zf": -0.0, "max": 9223372036854775807,
      "min": -9223372036854775808, "u": 18446744073709551615, "big": 18446744073709551616,
      "below": -9223372036854775809, "over": 1e400, "under": -1e-400, "nan": NaN,
      "inf": Infinity, "ninf": -Infinity, "s": "x", "t": true, "no": false, "n": null})");
  // is_number_integer() holds for unsigned values too, so the second half is what shows that a
  // small positive number is stored signed.
  EXPECT_TRUE(v["i"].is_number_integer() && !v["i"].is_number_unsigned());
  EXPECT_EQ(v["i"].get<int64_t>(), 1);
  EXPECT_TRUE(v["f"].is_number_float());
  EXPECT_TRUE(v["e"].is_number_float());
  EXPECT_EQ(v["e"].get<double>(), 100.0);
  // Without a point or exponent, -0 is an integer and its sign is gone. Only the -0.0 of the next
  // check keeps it.
  EXPECT_TRUE(v["z"].is_number_integer());
  // Compared as text because -0.0 == 0.0 holds, so comparing doubles would not notice a lost sign.
  EXPECT_EQ(float_repr(v["zf"].get<double>()), "-0.0");
  EXPECT_EQ(v["max"].get<int64_t>(), INT64_MAX);
  EXPECT_EQ(v["min"].get<int64_t>(), INT64_MIN);
  // 18446744073709551615 is 2^64 - 1, too large for int64_t but not for uint64_t, so it stays an
  // exact integer.
  EXPECT_TRUE(v["u"].is_number_unsigned());
  EXPECT_EQ(v["u"].get<uint64_t>(), UINT64_MAX);
  // Beyond 64 bits: the nearest real.
  EXPECT_TRUE(v["big"].is_number_float());
  EXPECT_EQ(v["big"].get<double>(), 18446744073709551616.0);
  // The literal on the right is rounded as well: the nearest double to -9223372036854775809 is
  // -2^63, so the last digit is lost on both sides.
  EXPECT_EQ(v["below"].get<double>(), -9223372036854775809.0);
  EXPECT_EQ(float_repr(v["over"].get<double>()), "inf");
  EXPECT_EQ(float_repr(v["under"].get<double>()), "-0.0");
  // NaN is unequal to itself, so EXPECT_EQ could not pass here.
  EXPECT_TRUE(std::isnan(v["nan"].get<double>()));
  EXPECT_EQ(float_repr(v["inf"].get<double>()), "inf");
  EXPECT_EQ(float_repr(v["ninf"].get<double>()), "-inf");
  EXPECT_EQ(v["s"], "x");
  EXPECT_EQ(v["t"], true);
  EXPECT_EQ(v["no"], false);
  EXPECT_TRUE(v["n"].is_null());

  EXPECT_EQ(parse_json(" \t\r\n[1]\n "), Json::array({1}));
  EXPECT_EQ(parse_json("\xEF\xBB\xBF{}"), Json::object());  // a leading UTF-8 BOM is skipped
  // try_parse_json reports a refused text as nullopt where parse_json throws.
  EXPECT_EQ(try_parse_json("[1,"), std::nullopt);
  EXPECT_EQ(try_parse_json("[1]"), Json::array({1}));
}

// A repeated key overwrites the value in place, as assigning to an existing key of a Python dict
// does: a, b, a gives a: 3 ahead of b: 2.
TEST(ParseJson, DuplicateKeysKeepFirstPositionAndLastValue) {
  EXPECT_EQ(dumps(parse_json(R"({"a": 1, "b": 2, "a": 3})")), R"({"a": 3, "b": 2})");
  // The replaced value may be of another kind. Nothing of the earlier map or list may be left
  // behind when null comes last.
  EXPECT_EQ(dumps(parse_json(R"({"a": {"x": 1}, "b": 0, "a": [2], "a": null})")), R"({"a": null, "b": 0})");

  // A large object (hashed key lookup) behaves the same.
  std::string text = "{";
  // Gives k0 to k199, each at the position of its own number, so the checks below can find a key
  // by index. Every round leaves a comma, which the repeated keys appended next rely on.
  for (int i = 0; i < 200; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += R"("k5": "five", "k150": "x", "k150": "y", "new": true})";
  Json v = parse_json(text);
  // 200 distinct keys plus "new"; the three repeats of k5 and k150 add no member.
  ASSERT_EQ(v.size(), 201u);
  // The underlying object type is used because its iterators can be indexed, which shows the
  // position of a member and not just its presence.
  const auto& members = v.get_ref<const Json::object_t&>();
  EXPECT_EQ(members.begin()[0].first, "k0");
  EXPECT_EQ(members.begin()[5].first, "k5");
  EXPECT_EQ(members.begin()[5].second, "five");
  EXPECT_EQ(members.begin()[150].first, "k150");
  // k150 is repeated twice, so this also shows that the second repeat finds the same member as the
  // first.
  EXPECT_EQ(members.begin()[150].second, "y");
  EXPECT_EQ(members.begin()[199].second, 199);
  EXPECT_EQ(members.begin()[200].first, "new");
}

// An escaped surrogate pair is joined into one character: d83d and de00 give 0x10000 + 0x3D *
// 0x400 + 0x200 = 0x1F600. A high half not followed by a low one stands alone, and the escape
// after it is read afresh, which is how d83d d83d de00 still yields a pair at the end.
TEST(ParseJson, DecodesStringEscapes) {
  struct Case {
    std::string text;
    std::string want;
  };
  // A hex escape in a C++ literal takes every hex digit that follows, so a letter after one needs
  // care: A is written \x41 after \xBD, and DEL is written in octal before b. The expected \0x
  // needs its explicit length, or it would end at the NUL.
  const std::vector<Case> cases = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0000x")", std::string("\0x", 2)},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},  // surrogate pair -> U+1F600
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      // Lone surrogates are kept, in their 3-byte form.
      {R"("\ud800")", "\xED\xA0\x80"},
      {R"("\ud83dx")", "\xED\xA0\xBDx"},
      {R"("\ud83d\u0041")", "\xED\xA0\xBD\x41"},
      {R"("\ude00\ud83d")", "\xED\xB8\x80\xED\xA0\xBD"},
      {R"("\ud83d\ud83d\ude00")", "\xED\xA0\xBD\xF0\x9F\x98\x80"},
      // Raw bytes are taken as they stand, valid UTF-8 or not; DEL is not a control.
      {"\"caf\xC3\xA9 \xE2\x82\xAC\"", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"\"a\xFF\177b\"", "a\xFF\177b"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_json(c.text).get<std::string>(), c.want) << c.text;
}

// Offsets count bytes from zero and include a leading BOM. The place named is where the faulty
// piece starts, so an unterminated string is reported at its opening quote, a bad escape at its
// backslash, and a trailing comma at the comma itself.
TEST(ParseJson, RejectsBadTextWithItsOffset) {
  struct Case {
    // A std::string and not a C string, because one case holds a NUL byte inside the text.
    std::string text;
    size_t offset;
    std::string reason;
  };
  // A number ends at the last byte that completes it, and what follows is judged separately. So 01
  // is the value 0 with extra data at offset 1, and 1e is the value 1 with extra data at the e. A
  // lone minus never becomes a number, so a value is missing at offset 0. In the last case the
  // opening quote, three BOM bytes, closing quote and space put x at offset 6.
  const std::vector<Case> cases = {
      {"", 0, "Expecting value"},
      {"   ", 3, "Expecting value"},
      {"[", 1, "Expecting value"},
      {"tru", 0, "Expecting value"},
      {"nan", 0, "Expecting value"},
      {"-NaN", 0, "Expecting value"},
      {"+1", 0, "Expecting value"},
      {".5", 0, "Expecting value"},
      {"-", 0, "Expecting value"},
      {"01", 1, "Extra data"},
      {"1.", 1, "Extra data"},
      {"1e", 1, "Extra data"},
      {"1 1", 2, "Extra data"},
      {"[1]x", 3, "Extra data"},
      {"[1 2]", 3, "Expecting ',' delimiter"},
      {"[1,]", 2, "Illegal trailing comma before end of array"},
      {"[,1]", 1, "Expecting value"},
      {R"({"a":1,})", 6, "Illegal trailing comma before end of object"},
      {R"({"a" 1})", 5, "Expecting ':' delimiter"},
      {R"({"a":1 "b":2})", 7, "Expecting ',' delimiter"},
      {"{'a':1}", 1, "Expecting property name enclosed in double quotes"},
      {"{1:2}", 1, "Expecting property name enclosed in double quotes"},
      {R"("abc)", 0, "Unterminated string starting at"},
      {R"(["ab\)", 1, "Unterminated string starting at"},
      {"\"a\tb\"", 2, "Invalid control character at"},
      {std::string("\"a\0\"", 4), 2, "Invalid control character at"},
      {R"("\x41")", 1, "Invalid \\escape"},
      {R"("\U0041")", 1, "Invalid \\escape"},
      {R"(["\u12g4"])", 2, "Invalid \\uXXXX escape"},
      {R"("\u12")", 1, "Invalid \\uXXXX escape"},
      {"\xEF\xBB\xBF", 3, "Expecting value"},
      {"\"\xEF\xBB\xBF\" x", 6, "Extra data"},
  };
  for (const auto& c : cases) {
    try {
      parse_json(c.text);
      // Reached only when nothing was thrown. Without it a text wrongly accepted would pass the
      // test in silence.
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const JsonError& e) {
      EXPECT_EQ(e.offset(), c.offset) << c.text;
      std::string what = e.what();
      // rfind with position 0 can match only at the very start, so this is a prefix test: the
      // reason must open the message and be followed by the line.
      EXPECT_EQ(what.rfind(c.reason + ": line ", 0), 0u) << c.text << " -> " << what;
      EXPECT_NE(what.find("(byte " + std::to_string(c.offset) + ")"), std::string::npos) << what;
    }
  }
  try {
    // Lines and columns count from one, the byte from zero. The third line starts at byte 12 and
    // the 2 stands at byte 18, so its column is 18 - 12 + 1 = 7.
    parse_json("{\n  \"a\": 1,\n  \"b\" 2}");
    ADD_FAILURE();
  } catch (const JsonError& e) {
    EXPECT_STREQ(e.what(), "Expecting ':' delimiter: line 3 column 7 (byte 18)");
  }
}

// 512 levels are accepted and 513 refused, for lists and maps alike. The refusal has to be a
// JsonError that a caller can catch, since exhausting the stack would end the process.
TEST(ParseJson, LimitsNestingInsteadOfOverflowingTheStack) {
  // Wraps inner in depth pairs, so nested(2, "[", "]", "1") is [[1]]. A map level is opened with
  // its key, as every member needs one.
  auto nested = [](int depth, const char* open, const char* close, const char* inner) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += open;
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  EXPECT_NO_THROW(parse_json(nested(512, "[", "]", "1")));
  EXPECT_NO_THROW(parse_json(nested(512, "{\"a\":", "}", "1")));
  EXPECT_THROW(parse_json(nested(513, "[", "]", "1")), JsonError);
  EXPECT_THROW(parse_json(nested(513, "{\"a\":", "}", "1")), JsonError);
  // A million unclosed brackets would be refused as incomplete anyway; what matters is that the
  // limit stops the descent long before the end is reached.
  EXPECT_THROW(parse_json(std::string(1'000'000, '[')), JsonError);
  // Depth is about nesting, not the number of containers.
  std::string wide = "[";
  // Each element opens two lists and closes both before the next begins, so the depth stays at
  // three while 10001 lists are opened in all. A counter that was not lowered on closing would
  // refuse this text.
  for (int i = 0; i < 5000; ++i) wide += "[[]],";
  // The loop leaves a comma at the end, and a trailing comma is refused, so one more element has
  // to follow. It makes the count 5001.
  wide += "1]";
  EXPECT_EQ(parse_json(wide).size(), 5001u);
}

// Scalars follow Python's str(), hence True and None, and a string comes without quotes. Inside a
// container the same values take their JSON form, so the "x" in the list keeps its quotes.
TEST(TextForm, ScalarsAsPythonStrContainersAsJson) {
  EXPECT_EQ(text_form(Json("a b")), "a b");
  EXPECT_EQ(text_form(Json(-7)), "-7");
  EXPECT_EQ(text_form(Json(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(text_form(Json(30.0)), "30.0");
  EXPECT_EQ(text_form(Json(1e-05)), "1e-05");
  EXPECT_EQ(text_form(Json(true)), "True");
  EXPECT_EQ(text_form(Json(nullptr)), "None");
  EXPECT_EQ(text_form(Json::parse(R"([1, "x"])")), R"([1, "x"])");
  // The options matter for containers, which go through the JSON layout; here compact drops the
  // spaces after the comma and the colon.
  EXPECT_EQ(text_form(Json::parse(R"({"k": [1, 2]})"), {.compact = true}), R"({"k":[1,2]})");
}

// Some rules the rows fix: indent 0 still breaks lines, unlike the default, which writes one line;
// an empty list or map stays [] or {} under any indent; compact also drops the space after a colon
// in an indented layout; sorting applies at every depth and goes by character code, so A comes
// before a and é after z. Reals switch to an exponent at 1e16, so 1e15 is written out in full.
TEST(Dumps, ReproducesPythonLayouts) {
  struct Row {
    DumpOptions options;
    // Compared byte for byte. Without ensure_ascii, characters beyond ASCII are given in octal
    // escapes, which end after three digits and cannot swallow the letter that follows.
    std::string want;
  };
  struct Case {
    std::string text;
    std::vector<Row> rows;
  };
  // Each text read and written with json.dumps under the options shown.
  const std::vector<Case> cases = {
      {"{\"name\": \"node-1\", \"gpus\": [0, 1, 2], \"ok\": true, \"temp\": 71.5, \"none\": null}",
       {
           {{}, "{\"name\": \"node-1\", \"gpus\": [0, 1, 2], \"ok\": true, \"temp\": 71.5, \"none\": null}"},
           {{.compact = true}, "{\"name\":\"node-1\",\"gpus\":[0,1,2],\"ok\":true,\"temp\":71.5,\"none\":null}"},
           {{.indent = 2},
            "{\n  \"name\": \"node-1\",\n  \"gpus\": [\n    0,\n    1,\n    2\n  ],\n  \"ok\": true,\n  \"temp\": "
            "71.5,\n  \"none\": null\n}"},
           {{.indent = 0},
            "{\n\"name\": \"node-1\",\n\"gpus\": [\n0,\n1,\n2\n],\n\"ok\": true,\n\"temp\": 71.5,\n\"none\": null\n}"},
           {{.sort_keys = true},
            "{\"gpus\": [0, 1, 2], \"name\": \"node-1\", \"none\": null, \"ok\": true, \"temp\": 71.5}"},
           {{.ensure_ascii = false},
            "{\"name\": \"node-1\", \"gpus\": [0, 1, 2], \"ok\": true, \"temp\": 71.5, \"none\": null}"},
           {{.indent = 4, .sort_keys = true, .ensure_ascii = false, .compact = true},
            "{\n    \"gpus\":[\n        0,\n        1,\n        2\n    ],\n    \"name\":\"node-1\",\n    "
            "\"none\":null,\n    \"ok\":true,\n    \"temp\":71.5\n}"},
       }},
      {"{\"b\": 1, \"a\": {\"d\": [], \"c\": {}}, \"\\u00e9\": \"caf\\u00e9\", \"z\": [1.0, 1e-05, 1e+16, 1e15, -0.0]}",
       {
           {{},
            "{\"b\": 1, \"a\": {\"d\": [], \"c\": {}}, \"\\u00e9\": \"caf\\u00e9\", \"z\": [1.0, 1e-05, 1e+16, "
            "1000000000000000.0, -0.0]}"},
           {{.compact = true},
            "{\"b\":1,\"a\":{\"d\":[],\"c\":{}},\"\\u00e9\":\"caf\\u00e9\",\"z\":[1.0,1e-05,1e+16,1000000000000000.0,-"
            "0.0]}"},
           {{.indent = 2},
            "{\n  \"b\": 1,\n  \"a\": {\n    \"d\": [],\n    \"c\": {}\n  },\n  \"\\u00e9\": \"caf\\u00e9\",\n  \"z\": "
            "[\n    1.0,\n    1e-05,\n    1e+16,\n    1000000000000000.0,\n    -0.0\n  ]\n}"},
           {{.indent = 0},
            "{\n\"b\": 1,\n\"a\": {\n\"d\": [],\n\"c\": {}\n},\n\"\\u00e9\": \"caf\\u00e9\",\n\"z\": "
            "[\n1.0,\n1e-05,\n1e+16,\n1000000000000000.0,\n-0.0\n]\n}"},
           {{.sort_keys = true},
            "{\"a\": {\"c\": {}, \"d\": []}, \"b\": 1, \"z\": [1.0, 1e-05, 1e+16, 1000000000000000.0, -0.0], "
            "\"\\u00e9\": \"caf\\u00e9\"}"},
           {{.ensure_ascii = false},
            "{\"b\": 1, \"a\": {\"d\": [], \"c\": {}}, \"\303\251\": \"caf\303\251\", \"z\": [1.0, 1e-05, 1e+16, "
            "1000000000000000.0, -0.0]}"},
           {{.indent = 4, .sort_keys = true, .ensure_ascii = false, .compact = true},
            "{\n    \"a\":{\n        \"c\":{},\n        \"d\":[]\n    },\n    \"b\":1,\n    \"z\":[\n        1.0,\n    "
            "    1e-05,\n        1e+16,\n        1000000000000000.0,\n        -0.0\n    ],\n    "
            "\"\303\251\":\"caf\303\251\"\n}"},
       }},
      {"[\"\\\"quoted\\\"\", \"back\\\\slash\", \"tab\\tnl\\ncr\\rbs\\bff\\f\", \"\\u0001\\u001f\\u007f\", \"/\"]",
       {
           {{},
            "[\"\\\"quoted\\\"\", \"back\\\\slash\", \"tab\\tnl\\ncr\\rbs\\bff\\f\", \"\\u0001\\u001f\\u007f\", "
            "\"/\"]"},
           {{.compact = true},
            "[\"\\\"quoted\\\"\",\"back\\\\slash\",\"tab\\tnl\\ncr\\rbs\\bff\\f\",\"\\u0001\\u001f\\u007f\",\"/\"]"},
           {{.indent = 2},
            "[\n  \"\\\"quoted\\\"\",\n  \"back\\\\slash\",\n  \"tab\\tnl\\ncr\\rbs\\bff\\f\",\n  "
            "\"\\u0001\\u001f\\u007f\",\n  \"/\"\n]"},
           {{.indent = 0},
            "[\n\"\\\"quoted\\\"\",\n\"back\\\\slash\",\n\"tab\\tnl\\ncr\\rbs\\bff\\f\",\n\"\\u0001\\u001f\\u007f\","
            "\n\"/\"\n]"},
           {{.sort_keys = true},
            "[\"\\\"quoted\\\"\", \"back\\\\slash\", \"tab\\tnl\\ncr\\rbs\\bff\\f\", \"\\u0001\\u001f\\u007f\", "
            "\"/\"]"},
           {{.ensure_ascii = false},
            "[\"\\\"quoted\\\"\", \"back\\\\slash\", \"tab\\tnl\\ncr\\rbs\\bff\\f\", \"\\u0001\\u001f\177\", \"/\"]"},
           {{.indent = 4, .sort_keys = true, .ensure_ascii = false, .compact = true},
            "[\n    \"\\\"quoted\\\"\",\n    \"back\\\\slash\",\n    \"tab\\tnl\\ncr\\rbs\\bff\\f\",\n    "
            "\"\\u0001\\u001f\177\",\n    \"/\"\n]"},
       }},
      {"{\"emoji\": \"\\ud83d\\ude00\", \"euro\": \"\\u20ac\", \"lone\": \"\\ud800\", \"sep\": \"\\u2028\"}",
       {
           {{}, "{\"emoji\": \"\\ud83d\\ude00\", \"euro\": \"\\u20ac\", \"lone\": \"\\ud800\", \"sep\": \"\\u2028\"}"},
           {{.compact = true},
            "{\"emoji\":\"\\ud83d\\ude00\",\"euro\":\"\\u20ac\",\"lone\":\"\\ud800\",\"sep\":\"\\u2028\"}"},
           {{.indent = 2},
            "{\n  \"emoji\": \"\\ud83d\\ude00\",\n  \"euro\": \"\\u20ac\",\n  \"lone\": \"\\ud800\",\n  \"sep\": "
            "\"\\u2028\"\n}"},
           {{.indent = 0},
            "{\n\"emoji\": \"\\ud83d\\ude00\",\n\"euro\": \"\\u20ac\",\n\"lone\": \"\\ud800\",\n\"sep\": "
            "\"\\u2028\"\n}"},
           {{.sort_keys = true},
            "{\"emoji\": \"\\ud83d\\ude00\", \"euro\": \"\\u20ac\", \"lone\": \"\\ud800\", \"sep\": \"\\u2028\"}"},
           {{.ensure_ascii = false},
            "{\"emoji\": \"\360\237\230\200\", \"euro\": \"\342\202\254\", \"lone\": \"\355\240\200\", \"sep\": "
            "\"\342\200\250\"}"},
           {{.indent = 4, .sort_keys = true, .ensure_ascii = false, .compact = true},
            "{\n    \"emoji\":\"\360\237\230\200\",\n    \"euro\":\"\342\202\254\",\n    \"lone\":\"\355\240\200\",\n  "
            "  \"sep\":\"\342\200\250\"\n}"},
       }},
      {"[NaN, Infinity, -Infinity, 9223372036854775807, -9223372036854775808, 18446744073709551615]",
       {
           {{}, "[NaN, Infinity, -Infinity, 9223372036854775807, -9223372036854775808, 18446744073709551615]"},
           {{.compact = true},
            "[NaN,Infinity,-Infinity,9223372036854775807,-9223372036854775808,18446744073709551615]"},
           {{.indent = 2},
            "[\n  NaN,\n  Infinity,\n  -Infinity,\n  9223372036854775807,\n  -9223372036854775808,\n  "
            "18446744073709551615\n]"},
           {{.indent = 0},
            "[\nNaN,\nInfinity,\n-Infinity,\n9223372036854775807,\n-9223372036854775808,\n18446744073709551615\n]"},
           {{.sort_keys = true},
            "[NaN, Infinity, -Infinity, 9223372036854775807, -9223372036854775808, 18446744073709551615]"},
           {{.ensure_ascii = false},
            "[NaN, Infinity, -Infinity, 9223372036854775807, -9223372036854775808, 18446744073709551615]"},
           {{.indent = 4, .sort_keys = true, .ensure_ascii = false, .compact = true},
            "[\n    NaN,\n    Infinity,\n    -Infinity,\n    9223372036854775807,\n    -9223372036854775808,\n    "
            "18446744073709551615\n]"},
       }},
      {"[[], {}, [[]], {\"a\": {}}, [1, [2, [3]]]]",
       {
           {{}, "[[], {}, [[]], {\"a\": {}}, [1, [2, [3]]]]"},
           {{.compact = true}, "[[],{},[[]],{\"a\":{}},[1,[2,[3]]]]"},
           {{.indent = 2},
            "[\n  [],\n  {},\n  [\n    []\n  ],\n  {\n    \"a\": {}\n  },\n  [\n    1,\n    [\n      2,\n      [\n     "
            "   3\n      ]\n    ]\n  ]\n]"},
           {{.indent = 0}, "[\n[],\n{},\n[\n[]\n],\n{\n\"a\": {}\n},\n[\n1,\n[\n2,\n[\n3\n]\n]\n]\n]"},
           {{.sort_keys = true}, "[[], {}, [[]], {\"a\": {}}, [1, [2, [3]]]]"},
           {{.ensure_ascii = false}, "[[], {}, [[]], {\"a\": {}}, [1, [2, [3]]]]"},
           {{.indent = 4, .sort_keys = true, .ensure_ascii = false, .compact = true},
            "[\n    [],\n    {},\n    [\n        []\n    ],\n    {\n        \"a\":{}\n    },\n    [\n        1,\n      "
            "  [\n            2,\n            [\n                3\n            ]\n        ]\n    ]\n]"},
       }},
      {"{\"z\": 1, \"y\": {\"b\": 2, \"a\": [true, false, null]}, \"\\u00e9\": 0, \"A\": 0, \"a\": 0}",
       {
           {{}, "{\"z\": 1, \"y\": {\"b\": 2, \"a\": [true, false, null]}, \"\\u00e9\": 0, \"A\": 0, \"a\": 0}"},
           {{.compact = true}, "{\"z\":1,\"y\":{\"b\":2,\"a\":[true,false,null]},\"\\u00e9\":0,\"A\":0,\"a\":0}"},
           {{.indent = 2},
            "{\n  \"z\": 1,\n  \"y\": {\n    \"b\": 2,\n    \"a\": [\n      true,\n      false,\n      null\n    ]\n  "
            "},\n  \"\\u00e9\": 0,\n  \"A\": 0,\n  \"a\": 0\n}"},
           {{.indent = 0},
            "{\n\"z\": 1,\n\"y\": {\n\"b\": 2,\n\"a\": [\ntrue,\nfalse,\nnull\n]\n},\n\"\\u00e9\": 0,\n\"A\": "
            "0,\n\"a\": 0\n}"},
           {{.sort_keys = true},
            "{\"A\": 0, \"a\": 0, \"y\": {\"a\": [true, false, null], \"b\": 2}, \"z\": 1, \"\\u00e9\": 0}"},
           {{.ensure_ascii = false},
            "{\"z\": 1, \"y\": {\"b\": 2, \"a\": [true, false, null]}, \"\303\251\": 0, \"A\": 0, \"a\": 0}"},
           {{.indent = 4, .sort_keys = true, .ensure_ascii = false, .compact = true},
            "{\n    \"A\":0,\n    \"a\":0,\n    \"y\":{\n        \"a\":[\n            true,\n            false,\n      "
            "      null\n        ],\n        \"b\":2\n    },\n    \"z\":1,\n    \"\303\251\":0\n}"},
       }},
  };
  for (const auto& c : cases) {
    // Read once and written under every row's options, so a row also depends on the writer leaving
    // the value unchanged.
    Json v = parse_json(c.text);
    for (const auto& row : c.rows) {
      const DumpOptions& o = row.options;
      // The options go into the message because the rows of one text share its input, and the text
      // alone would not tell which row failed.
      EXPECT_EQ(dumps(v, o), row.want) << c.text << "\nindent=" << o.indent << " sort_keys=" << o.sort_keys
                                       << " ensure_ascii=" << o.ensure_ascii << " compact=" << o.compact;
    }
  }
}

// These values skip the reader, so they can hold what it would not produce in this form, and a
// fault seen here lies in the writer or in how the value was built.
TEST(Dumps, WritesValuesBuiltInCode) {
  struct Case {
    Json value;
    std::string want;
  };
  // The replacement goes by byte and not by sequence: the four bytes of \xF4\x90\x80\x80 give four
  // U+FFFD. A lone surrogate in its three-byte form is the exception and is written as an escape,
  // which lets such strings survive being read and written again. U+10FFFF, the highest character,
  // becomes the pair dbff dfff.
  const std::vector<Case> cases = {
      {Json(3.0), "3.0"},
      {Json(0.1 + 0.2), "0.30000000000000004"},
      {Json(1e22), "1e+22"},
      {Json(uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Json(int64_t{-5}), "-5"},
      {Json::array({1, 2.5, "x", nullptr, true}), R"([1, 2.5, "x", null, true])"},
      {Json{{"b", 1}, {"a", Json::object()}}, R"({"b": 1, "a": {}})"},
      // Bytes that are not UTF-8 become U+FFFD, one per byte.
      {Json("a\377b"), R"("a\ufffdb")"},
      {Json("\xE2\x82"), R"("\ufffd\ufffd")"},                      // truncated sequence
      {Json("\xC0\xAF"), R"("\ufffd\ufffd")"},                      // overlong
      {Json("\xF4\x90\x80\x80"), R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {Json("\xE0\x80\x80"), R"("\ufffd\ufffd\ufffd")"},
      {Json("\xED\xA0\x80"), R"("\ud800")"},  // lone surrogate form: written as its escape
      {Json("\xF0\x9F\x98\x80"), R"("\ud83d\ude00")"},
      {Json("\xEF\xBF\xBF\xF4\x8F\xBF\xBF"), R"("\uffff\udbff\udfff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(dumps(c.value), c.want);

  // Without ensure_ascii a stray byte is still replaced, now by the three UTF-8 bytes of U+FFFD,
  // while the euro sign and the surrogate form pass through as they are.
  EXPECT_EQ(dumps(Json("a\xFF\xE2\x82\xAC\xED\xA0\x80"), {.ensure_ascii = false}),
            "\"a\xEF\xBF\xBD\xE2\x82\xAC\xED\xA0\x80\"");
  EXPECT_EQ(dumps(Json("\x7f"), {.ensure_ascii = false}), "\"\x7f\"");
}

// allow_nan covers infinities as well as NaN, at any depth. The reader accepts all of them, so the
// refusal comes only on writing and only when asked for.
TEST(Dumps, RejectsWhatPythonRejects) {
  for (const char* text : {"NaN", "[1, Infinity]", R"({"a": -Infinity})"}) {
    Json v = parse_json(text);
    EXPECT_THROW(dumps(v, {.allow_nan = false}), JsonError) << text;
    EXPECT_NO_THROW(dumps(v)) << text;
  }
  // A large finite real is not affected by the option. The exponent gains its sign because the
  // value is written anew, not copied from the text.
  EXPECT_EQ(dumps(parse_json("[1.5e300, 0]"), {.allow_nan = false}), "[1.5e+300, 0]");
  // Binary is a kind of value that nlohmann's Json can hold but JSON has no form for, so it is
  // refused under the default options.
  EXPECT_THROW(dumps(Json::binary({1, 2, 3})), JsonError);
}

// Output for readers outside (JSON.parse, SQLite's json_valid): non-finite reals become null.
TEST(Dumps, NanAsNullWritesStrictJson) {
  const Json v = parse_json(R"({"t": [NaN, 41.5, Infinity], "m": {"x": -Infinity}})");
  EXPECT_EQ(dumps(v, {.nan_as_null = true}), R"({"t": [null, 41.5, null], "m": {"x": null}})");
  // When both are set, the replacement takes precedence: a non-finite real turns into null before
  // allow_nan could refuse it.
  EXPECT_EQ(dumps(v, {.allow_nan = false, .nan_as_null = true}), R"({"t": [null, 41.5, null], "m": {"x": null}})");
}

TEST(Dumps, RoundTripsThroughTheReader) {
  // Already in the writer's default layout, down to the escapes and the spaces, as the last check
  // compares it with the output byte for byte. It holds no NaN, which would make the value unequal
  // to itself.
  const std::string text =
      R"({"name": "gpu\u00e9\ud83d\ude00\ud800", "vals": [0, -1, 1.0, 1e-05, 1e+16, 0.1, 18446744073709551615,)"
      R"( -9223372036854775808, 5e-324, -0.0], "nested": {"k": [[], {}, [{"x": null}]], "t": true},)"
      R"( "ctl": "\u0000\u001f\u007f\n\"\\"})";
  const Json v = parse_json(text);
  // None of these sorts keys, because that would change the member order the reader keeps.
  const std::vector<DumpOptions> options = {
      {}, {.compact = true}, {.indent = 2}, {.indent = 0, .ensure_ascii = false}, {.indent = 3, .compact = true}};
  for (const auto& o : options) EXPECT_EQ(parse_json(dumps(v, o)), v) << dumps(v, o);
  // Stricter than comparing values: it also catches -0.0 turning into 0.0, which compare equal.
  EXPECT_EQ(dumps(v), text);
}

// What dump_into writes at a level: dumps' text with every line break indented that much more.
TEST(DumpInto, IndentsEveryLineForItsLevel) {
  // The line break inside "x\ny" is written as an escape, so every raw newline in the output
  // belongs to the layout, and the search below can treat them all alike.
  const Json v = parse_json(R"({"a": [1, {"b": []}, {}], "c": "x\ny"})");
  for (const DumpOptions& o : std::vector<DumpOptions>{{}, {.indent = 2}, {.indent = 3, .sort_keys = true}}) {
    for (int level : {0, 1, 4}) {
      std::string want = dumps(v, o);
      // With indent 0 or the default there is nothing to add, so the text is the same at every
      // level.
      if (o.indent > 0) {
        for (size_t at = want.find('\n'); at != std::string::npos; at = want.find('\n', at + 1)) {
          // The added width is indent times level, for example 2 * 4 = 8 spaces. The first line
          // gets none, since the caller has already placed the start of the value. The spaces hold
          // no newline, so continuing after the break finds the next original one.
          want.insert(at + 1, static_cast<size_t>(o.indent) * static_cast<size_t>(level), ' ');
        }
      }
      // Text already in the output shows that dump_into appends to it and does not start over.
      std::string out = "<";
      dump_into(out, v, o, level);
      EXPECT_EQ(out, "<" + want) << "level " << level;
    }
  }
}

// Writes `value` member by member through JsonMembers, down to its scalars.
void write_by_members(std::string& out, const Json& value, const DumpOptions& o, int level) {
  // Ends the recursion: JsonMembers writes only maps and lists, so a scalar goes straight to
  // dump_into at the level it was given.
  if (!value.is_structured()) {
    dump_into(out, value, o, level);
    return;
  }
  // Each container has a writer of its own on the same output string. The calls must therefore
  // nest: an inner writer is closed before the outer one continues.
  JsonMembers members(out, o, level, value.is_object() ? JsonMembers::Kind::map : JsonMembers::Kind::list);
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (value.is_object()) {
      // key() or item() has to come before the value, as it puts down whatever stands in front of
      // it; the value is then appended to out directly, without passing through members.
      members.key(it.key());
    } else {
      members.item();
    }
    // The level comes from the writer, so that a nested container's lines are indented to match
    // the place where it stands.
    write_by_members(out, *it, o, members.value_level());
  }
  // Needed for an empty container too, where the loop makes no call and the result still has to be
  // [] or {}.
  members.close();
}

// A value written member by member reads as dump_into writes it whole, at any level and in any
// layout but sorted keys.
TEST(JsonMembers, WriteWhatDumpIntoWrites) {
  const Json v = parse_json(
      R"({"a": [1, {"b": []}, {}, [[]]], "k\u00e9\n": "x\ny", "n": NaN, "e": {}, "l": [], "d": {"z": {"y": [0.5]}}})");
  // Besides the full document there are both empty containers, a list that moves the document one
  // level deeper, and a plain string, which takes the scalar path and never makes a JsonMembers.
  const std::vector<Json> values = {v, Json::array(), Json::object(), Json::array({v, 1}), Json("text")};
  // Sorted keys are left out because members are written in the order they are handed over, and a
  // writer fed one at a time cannot reorder them.
  const std::vector<DumpOptions> options = {{},
                                            {.indent = 2},
                                            {.indent = 0},
                                            {.compact = true},
                                            {.indent = 3, .compact = true},
                                            {.ensure_ascii = false, .nan_as_null = true},
                                            kOutputLayout};
  for (const auto& value : values) {
    for (const auto& o : options) {
      for (int level : {0, 1, 3}) {
        std::string want = "<";
        dump_into(want, value, o, level);
        std::string out = "<";
        write_by_members(out, value, o, level);
        EXPECT_EQ(out, want) << "indent " << o.indent << " level " << level;
      }
    }
  }
}

// redump_into gives exactly what parsing the text and writing the value at that level gives,
// whatever form the text's tokens take; a text the reader refuses leaves the output as it was.
TEST(RedumpInto, WritesWhatParsingAndDumpingWrites) {
  // No expected result is listed: whether a text is refused, and what it becomes, is decided by
  // the reader and dump_into below. The groups only say what a text is meant to exercise, and one
  // bad token, such as a number with a leading zero, makes its whole text a refused one.
  const std::vector<std::string> texts = {
      // As the registry stores documents, and laid out by other writers.
      R"({"checks": [{"name": "gpu", "percentile": 12.5, "value": "3/8", "details": {"metrics": {}}}], "n": 0})",
      "\xEF\xBB\xBF {\n\t\"a\" :1 ,\"b\":[ ] , \"c\" : { } }\r\n",
      R"([])",
      R"("just text")",
      R"(null)",
      R"([true, false, null, NaN, Infinity, -Infinity])",
      // Numbers in every form: copied, or re-written as the writer writes their value.
      R"([0, -0, 7, -12, 123456789012345678, 1234567890123456789, 18446744073709551615, 18446744073709551616])",
      R"([-9223372036854775808, -9223372036854775809, 99999999999999999999999])",
      R"([0.0, -0.0, 1.0, 100.0, 1.50, 0.1, 0.0001, 0.00001, 0.000123, 1e-05, 1E5, 1e+16, 2.5e3, 1e400, -1e400])",
      R"([1e-400, 5e-324, 0.30000000000000004, 123456789012345.0, 1234567890123456.0, 12345678901234567.0])",
      R"([9007199254740993.0, 1.2345678901234567, 123456789012345.6, 0.123456789012345, 0.1234567890123456])",
      R"([3.141592653589793, 2.718281828459045, 1.7976931348623157e308, 00, 01.5])",
      // Strings: escapes the writer keeps, escapes it drops, bytes it escapes.
      R"(["a\"b\\c\/d\n\r\t\b\f", "\u0041\u00e9\u00E9", "\ud83d\ude00", "\ud800", "\udc00x", "\u007f", "\u0000"])",
      "[\"caf\xC3\xA9\", \"\xFF\xFE\", \"\x7F\", \"\xED\xA0\x80\"]",
      // Keys: repeated (the last value at the first position), escaped, not ASCII, many.
      R"({"a": 1, "b": 2, "a": 3})",
      R"({"x": {"a": [1], "a": {"k": 2}}, "y": {"a": 1}, "z": [{"a": 1}, {"a": 2}]})",
      R"({"\u0061": 1, "a": 2})",
      "{\"k\xC3\xA9y\": 1, \"\\n\": 2}",
      // Texts the reader refuses.
      "",
      "   ",
      R"({"a": 1,})",
      R"([1, 2,])",
      R"({"a" 1})",
      R"({"a": 1} x)",
      R"("open)",
      R"("bad \x escape")",
      "\"raw\ncontrol\"",
      R"([1.])",
      R"([1e])",
      R"([-])",
      R"([.5])",
      R"({a: 1})",
      R"([nul])",
  };
  std::string many = "{";
  // Keys repeat after 150, so k0 to k49 come twice and 150 members remain. k0 stays first but ends
  // with the value 150, which a re-layout has to get right without seeing the repeat in advance.
  for (int i = 0; i < 200; ++i) many += (i ? ", \"k" : "\"k") + std::to_string(i % 150) + "\": " + std::to_string(i);
  std::vector<std::string> all = texts;
  all.push_back(many + "}");
  std::string deep;
  for (int i = 0; i < 512; ++i) deep += "[";
  // At the nesting limit and one beyond it: 512 lists are accepted, 513 refused, and redump_into
  // has to draw the line at the same depth.
  all.push_back(deep + std::string(512, ']'));
  all.push_back(deep + "[" + std::string(513, ']'));

  const std::vector<DumpOptions> options = {
      {}, {.indent = 2}, {.indent = 0, .ensure_ascii = false}, {.compact = true}, {.indent = 1, .sort_keys = true}};
  for (const std::string& text : all) {
    // The reference for both answers: whether the text is accepted, and the value that dump_into
    // then writes.
    const std::optional<Json> value = try_parse_json(text);
    for (const DumpOptions& o : options) {
      for (int level : {0, 2}) {
        // The starting text makes both outcomes visible. On success the result is appended after
        // it, and on refusal exactly "kept" must remain, even when the error comes late in the
        // text and part of the output may have been produced.
        std::string out = "kept";
        const bool ok = redump_into(out, text, o, level);
        EXPECT_EQ(ok, value.has_value()) << text;
        std::string want = "kept";
        if (value) dump_into(want, *value, o, level);
        EXPECT_EQ(out, want) << text << " indent " << o.indent << " level " << level;
      }
    }
  }
  // The writer's refusals stay its own: NaN without allow_nan throws as dumps does.
  std::string out;
  EXPECT_THROW(redump_into(out, "[NaN]", {.allow_nan = false}, 0), JsonError);
  EXPECT_TRUE(redump_into(out, "[NaN]", {.nan_as_null = true}, 0));
  // The same string was given to the call that threw, so this also shows that nothing was left in
  // it by that call.
  EXPECT_EQ(out, "[null]");
}

// Strings are read several bytes at a time: every byte that ends a plain run (the closing
// quote, an escape, a control, DEL, a byte from 0x80 on) is found at every offset from the
// string's start and from the text's end, by the reader and by the re-layout alike.
TEST(RedumpInto, StringsEndWhereverTheirStopFalls) {
  // The empty stop gives a run broken only by the closing quote. Raw controls such as \x01 and the
  // tab make the text invalid, so those cases check that both sides refuse it and that the output
  // stays empty.
  const std::vector<std::string> stops = {"",     "\\n",      "\\u00e9", "\x01", "\x1f",
                                          "\x7f", "\xc3\xa9", "\xff",    "\\\"", "\t"};
  for (const std::string& stop : stops) {
    // Twenty lengths before the stop move it through every position of an eight-byte step, and
    // into the steps after the first; the three lengths behind it vary how much text is left when
    // it is met.
    for (size_t before = 0; before < 20; ++before) {
      for (size_t after : {size_t{0}, size_t{3}, size_t{9}}) {
        const std::string body = std::string(before, 'a') + stop + std::string(after, 'b');
        // Once as the whole text, and once as both a key and a list element, since keys and values
        // may be read along different paths.
        for (const std::string& text : {"\"" + body + "\"", "{\"" + body + "\": [\"" + body + "\"]}"}) {
          const std::optional<Json> value = try_parse_json(text);
          for (const DumpOptions& o : {DumpOptions{}, DumpOptions{.indent = 2}, DumpOptions{.ensure_ascii = false}}) {
            std::string out;
            const bool ok = redump_into(out, text, o, 1);
            EXPECT_EQ(ok, value.has_value()) << text;
            std::string want;
            if (value) dump_into(want, *value, o, 1);
            EXPECT_EQ(out, want) << text;
          }
        }
      }
    }
  }
  // What the reader keeps of them.
  EXPECT_EQ(parse_json("\"" + std::string(13, 'a') + "\\n" + "b\""), std::string(13, 'a') + "\nb");
  EXPECT_EQ(parse_json("\"" + std::string(8, 'a') + "\xc3\xa9\""), std::string(8, 'a') + "\xc3\xa9");
  // A stop found late in a run must still be refused: here eleven plain bytes come before the
  // control, and in the next line seventeen run to the end of the text without a closing quote.
  EXPECT_THROW(parse_json("\"" + std::string(11, 'a') + "\x01\""), JsonError);
  EXPECT_THROW(parse_json("\"" + std::string(17, 'a')), JsonError);
}

// Numbers copied as they stand must be exactly what the writer writes for their value: random
// reals in the writer's own form and random decimal tokens of every shape.
TEST(RedumpInto, CopiesOnlyNumbersTheWriterWritesTheSame) {
  // A fixed seed gives the same tokens on every run, so a failure can be repeated. Adding or
  // removing a call to random() changes all the tokens after it.
  std::mt19937_64 random(20261218);
  std::vector<std::string> tokens;
  for (int i = 0; i < 20000; ++i) {
    double d = 0;
    switch (i % 4) {
      case 0:
        // The shift leaves 53 bits, which a double holds exactly, and the scaling by 2^-90 to 2^29
        // then spreads the values over many magnitudes.
        d = std::ldexp(static_cast<double>(random() >> 11), static_cast<int>(random() % 120) - 90);
        break;
      case 1:
        // Integers below a million divided by up to 10^11, which gives mostly short decimals, some
        // small enough to need an exponent.
        d = static_cast<double>(random() % 1000000) / std::pow(10.0, static_cast<double>(random() % 12));
        break;
      case 2: {
        // Any bit pattern at all, so very large, very small and subnormal reals turn up. Patterns
        // for infinity and NaN are replaced to keep the tokens finite.
        uint64_t bits = random();
        std::memcpy(&d, &bits, sizeof d);
        if (!std::isfinite(d)) d = 1.5;
        break;
      }
      default:
        // Eighths between -125000 and 125000, all exact in binary. The cast comes before the
        // subtraction because random() is unsigned and the result would otherwise wrap instead of
        // going negative.
        d = static_cast<double>(static_cast<int64_t>(random() % 2000001) - 1000000) / 8.0;
    }
    tokens.push_back(float_repr(d));
    // A decimal token of random digits with the point anywhere (and leading and trailing zeros).
    std::string digits;
    // Up to 20 digits, more than the 17 that suffice to identify a double, so some tokens cannot
    // be the writer's own form and have to be rewritten.
    const int length = 1 + static_cast<int>(random() % 20);
    for (int k = 0; k < length; ++k) digits += static_cast<char>('0' + random() % 10);
    // Lies between 0 and the last digit, so a digit always follows the point, as the reader
    // requires.
    const size_t point = random() % digits.size();
    std::string whole = digits.substr(0, point);
    // The reader refuses leading zeros, and one refused token would spoil the whole array. With
    // digits 0071 and the point at 3, 007 becomes 7 and the token 7.1. If there are only zeros,
    // the search returns npos, min limits it to the size, and the emptied part is written as 0.
    // Trailing zeros stay, since 1.50 must not be copied.
    whole.erase(0, std::min(whole.find_first_not_of('0'), whole.size()));
    std::string token = (random() % 2 ? "-" : "") + (whole.empty() ? std::string("0") : whole) + "." +
                        (point == digits.size() ? std::string("0") : digits.substr(point));
    tokens.push_back(token);
  }
  std::string text = "[";
  for (size_t i = 0; i < tokens.size(); ++i) text += (i ? ", " : "") + tokens[i];
  text += "]";
  std::string out;
  // Must hold before the comparison means anything: all 40000 tokens sit in one array, so a single
  // refused one would leave out empty.
  ASSERT_TRUE(redump_into(out, text, {}, 0));
  EXPECT_EQ(out, dumps(parse_json(text)));
}

}  // namespace
}  // namespace corvane::common::json_test

namespace corvane::common::json_test {
namespace {

// The Python literal form, checked against the real interpreter's repr() of the same JSON.
TEST(PythonLiteral, MatchesPythonRepr) {
  // Chosen for the places where repr() differs from JSON: True, None and nan as names, double
  // quotes when a string holds only an apostrophe, single quotes with an escape when it holds both
  // kinds, and escapes for characters that do not print, such as \xa0 for the no-break space,
  // while é stands as it is.
  const char* const cases[] = {
      R"({"gpu_index": 3, "temperature_c": 91.5})",
      R"({"note": "it's", "both": "it's \"x\"", "plain": "a\\b\nc\rd\te"})",
      R"([1, -2.0, 1e-05, 1e16, 123456789012345678, true, false, null, NaN, Infinity, -Infinity])",
      R"({"nested": {"list": [{"a": []}, {}], "k": "\u00e9\u00a0\u200b\u0007\u007f"}})",
      R"(["\ud83d\ude00", "\ue000", "tab\tquote'"])",
      R"({})",
  };
  for (const char* text : cases) {
    // The text goes in through standard input, so it needs no quoting for the command line.
    // write() adds no newline, unlike print(), which lets the output be compared as it is.
    const auto python = testing_support::run_capture(
        {"/usr/bin/python3", "-c", "import json,sys; sys.stdout.write(repr(json.loads(sys.stdin.read())))"},
        {.input = text});
    // Stops the test with the interpreter's own error output if it is missing or fails, before an
    // empty result could be mistaken for a wrong literal.
    ASSERT_EQ(python.exit_code, 0) << python.err;
    EXPECT_EQ(python_literal(parse_json(text)), python.out) << text;
  }
}

}  // namespace
}  // namespace corvane::common::json_test
