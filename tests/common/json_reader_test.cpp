// The piece-by-piece reader against parse_json: whatever way a text is walked, it is refused
// where parse_json refuses it, with the same message, and read as parse_json reads it.
#include "common/json_reader.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace corvane::common::json_reader_test {
namespace {

// parse_json's message for `text`, or nullopt when it reads.
std::optional<std::string> parse_verdict(const std::string& text) {
  try {
    parse_json(text);
    return std::nullopt;
  } catch (const JsonError& e) {
    return std::string(e.what());
  }
}

// Every value under the reader taken apart by kind: maps and lists entered, numbers read as
// numbers, strings passed over, words built.
void walk(JsonReader& reader) {
  switch (reader.peek()) {
    case JsonReader::Kind::object: {
      reader.enter_object();
      std::string_view key;
      bool escaped = false;
      while (reader.next_key(key, escaped)) walk(reader);
      return;
    }
    case JsonReader::Kind::array:
      reader.enter_array();
      while (reader.next_element()) walk(reader);
      return;
    case JsonReader::Kind::number:
      reader.number();
      return;
    case JsonReader::Kind::string:
      reader.skip();
      return;
    case JsonReader::Kind::other:
      reader.value();
      return;
  }
}

// The reader's message for `text` read whole by `read`, or nullopt when it reads.
template <typename Read>
std::optional<std::string> reader_verdict(const std::string& text, Read&& read) {
  try {
    JsonReader reader(text);
    read(reader);
    reader.finish();
    return std::nullopt;
  } catch (const JsonError& e) {
    return std::string(e.what());
  }
}

void expect_verdicts_agree(const std::string& text) {
  const std::optional<std::string> want = parse_verdict(text);
  EXPECT_EQ(reader_verdict(text, [](JsonReader& r) { r.skip(); }), want) << "skipped: " << text;
  EXPECT_EQ(reader_verdict(text, [](JsonReader& r) { walk(r); }), want) << "walked: " << text;
}

TEST(JsonReader, RefusesWhatParseJsonRefusesAtTheSamePlace) {
  const std::vector<std::string> texts = {
      "",
      "   ",
      "[",
      "{",
      "tru",
      "nan",
      "-NaN",
      "-Inf",
      "+1",
      ".5",
      "-",
      "-x",
      "01",
      "1.",
      "1e",
      "1e+",
      "1 1",
      "[1]x",
      "[1 2]",
      "[1,]",
      "[,1]",
      "[1,,2]",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({"a":1 "b":2})",
      R"({"a":})",
      "{'a':1}",
      "{1:2}",
      R"({"a":1)",
      R"("abc)",
      R"(["ab\)",
      "\"a\tb\"",
      std::string("\"a\0\"", 4),
      R"("\x41")",
      R"("\U0041")",
      R"(["\u12g4"])",
      R"("\u12")",
      "\xEF\xBB\xBF",
      "\"\xEF\xBB\xBF\" x",
      // Errors inside values a caller passes over, and in keys with escapes.
      R"({"skip": {"deep": [1, 2, {"x": [01]}]}})",
      R"({"skip": {"deep": [1, 2, {"x": "\q"}]}})",
      R"({"skip": [{"a": 1}, {"b": 2,}]})",
      R"({"k\u0041y": 1, "k\u00": 2})",
      R"({"k\n": [true, fals]})",
      R"({"a": NaN, "b": Infinity, "c": -Infinity, "d": nul})",
      "{\"a\":\n  [1,\n   2\n   3]}",
      // What reads: every kind of value, escapes, odd spacing.
      R"({"a": [1, -0, 2.5e-3, 1E400, 123456789012345678901234567890, "x\"y", null, true, false, NaN]})",
      R"({"k\u0041y": {"\ud83d\ude00": "\u00e9", "": []}, "b": {}})",
      " \t\r\n[ [ ] , { } ] \n",
      "\xEF\xBB\xBF{\"a\": 1}",
      "\"caf\xC3\xA9 \x7F\"",
  };
  for (const std::string& text : texts) expect_verdicts_agree(text);
}

TEST(JsonReader, RefusesNestingBeyondParseJsonsLimitAlike) {
  for (const int depth : {511, 512, 513}) {
    expect_verdicts_agree(std::string(depth, '[') + std::string(depth, ']'));
    std::string maps;
    for (int i = 0; i < depth; ++i) maps += "{\"a\":";
    maps += "1" + std::string(depth, '}');
    expect_verdicts_agree(maps);
  }
  expect_verdicts_agree(std::string(100000, '['));
}

// A string's end, a control or an escape at every place a run of text can reach (the runs are
// looked through several bytes at a time), at the end of the text and inside a document.
TEST(JsonReader, StringsEndWhereverTheirStopFalls) {
  const std::string stops[] = {"\"", "\x01", "\x1F", "\t", "\\n\"", "\\u0041\"", "\\q\"", "\x7F\"", "\xC3\xA9\"", ""};
  for (size_t n = 0; n <= 40; ++n) {
    for (const std::string& stop : stops) {
      const std::string token = "\"" + std::string(n, 'a') + stop;
      expect_verdicts_agree(token);
      expect_verdicts_agree("{" + token + ": 1}");
      expect_verdicts_agree("[" + token + ", 1]");
    }
  }
}

TEST(JsonReader, NumbersReadAsTheirBuiltValues) {
  const std::string texts[] = {"0",
                               "-0",
                               "7",
                               "-7",
                               "2.5",
                               "-0.0",
                               "1e-7",
                               "1E400",
                               "-1e400",
                               "1e-400",
                               "9007199254740993",
                               "9223372036854775807",
                               "9223372036854775808",
                               "-9223372036854775808",
                               "-9223372036854775809",
                               "18446744073709551615",
                               "18446744073709551616",
                               "123456789012345678901234567890",
                               "NaN",
                               "Infinity",
                               "-Infinity"};
  for (const std::string& text : texts) {
    const std::string spaced = " " + text + " ";
    JsonReader reader(spaced);
    const std::optional<double> got = reader.number();
    reader.finish();
    const double want = parse_json(text).get<double>();
    ASSERT_TRUE(got.has_value()) << text;
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(*got)) << text;
    } else {
      EXPECT_EQ(std::bit_cast<uint64_t>(*got), std::bit_cast<uint64_t>(want))
          << text << ": " << *got << " against " << want;
    }
  }
  // Any other value is passed over (and checked) as skip() passes it.
  for (const std::string text : {"null", "true", "false", "\"1\"", "[1, 2]", "{\"a\": 1}"}) {
    JsonReader reader(text);
    EXPECT_EQ(reader.number(), std::nullopt) << text;
    EXPECT_NO_THROW(reader.finish()) << text;
  }
  for (const std::string text : {"[1, 2,]", "\"1", "nul", "-", "{\"a\" 1}"}) {
    JsonReader reader(text);
    EXPECT_THROW(reader.number(), JsonError) << text;
  }
}

TEST(JsonReader, KeysComeAsTheyStandOrDecoded) {
  JsonReader reader(R"({"plain": 1, "es\"c\u0041\ud83d\ude00": 2, "": 3})");
  reader.enter_object();
  std::string_view key;
  bool escaped = true;
  ASSERT_TRUE(reader.next_key(key, escaped));
  EXPECT_EQ(key, "plain");
  EXPECT_FALSE(escaped);
  reader.skip();
  ASSERT_TRUE(reader.next_key(key, escaped));
  EXPECT_EQ(key, "es\"cA\xF0\x9F\x98\x80");
  EXPECT_TRUE(escaped);
  reader.skip();
  ASSERT_TRUE(reader.next_key(key, escaped));
  EXPECT_EQ(key, "");
  EXPECT_FALSE(escaped);
  EXPECT_EQ(reader.skip(), "3");
  EXPECT_FALSE(reader.next_key(key, escaped));
  reader.finish();
}

}  // namespace
}  // namespace corvane::common::json_reader_test
