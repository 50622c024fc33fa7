/*
 * Tables of JSON values paired with the answers expected from the functions under test: which
 * values count as true, and which words an error message uses for a value of the wrong type. Each
 * test builds its whole table first and then checks it row by row with EXPECT macros, so one
 * failing row does not hide the rest.
 */
#include "common/json_value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace corvane::common::json_value_test {
namespace {

std::string repeat(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(JsonValue, TruthinessFollowsPython) {
  struct Case {
    Json value;
    bool truthy;
  };
  // A container is judged by whether it is empty, not by its content: the array [0] and the map
  // {"a": null} are true although what they hold is false.
  const std::vector<Case> cases = {
      {Json(), false},
      {false, false},
      {true, true},
      {0, false},
      {-1, true},
      {std::uint64_t{0}, false},
      {std::numeric_limits<std::uint64_t>::max(), true},
      {0.0, false},
      {-0.0, false},
      {0.001, true},
      {std::numeric_limits<double>::quiet_NaN(), true},  // NaN != 0
      {std::numeric_limits<double>::infinity(), true},
      {"", false},
      {"0", true},  // a text is judged by its length, never by its words
      {"false", true},
      {" ", true},
      {Json::array(), false},
      {Json::array({0}), true},
      {Json::object(), false},
      {Json{{"a", nullptr}}, true},
      {Json::binary({}), false},
      {Json::binary({0}), true},
      {Json(Json::value_t::discarded), false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_truthy(c.value), c.truthy) << c.value.type_name() << " " << c.value;
}

TEST(JsonValue, OneWordingForAValueOfTheWrongType) {
  struct Case {
    Json found;
    std::string word;   // type_word
    std::string shown;  // found_text
  };
  const std::string long_text(70, 'x');
  const std::vector<Case> cases = {
      {Json(), "null", "null"},
      {true, "a boolean", "true"},
      {false, "a boolean", "false"},
      {5, "a number", "5"},
      {-7, "a number", "-7"},
      {std::numeric_limits<std::uint64_t>::max(), "a number", "18446744073709551615"},
      {30.0, "a number", "30.0"},
      {1e-05, "a number", "1e-05"},
      {std::numeric_limits<double>::quiet_NaN(), "a number", "nan"},
      {"9.5", "a text", "'9.5'"},
      {"", "a text", "''"},
      {long_text, "a text", "'" + std::string(60, 'x') + "...'"},
      // Cut by characters, never inside one: 61 two-byte characters show 60 of them.
      {repeat("\xc3\xa9", 61), "a text", "'" + repeat("\xc3\xa9", 60) + "...'"},
      {Json::array({1}), "a list", "a list"},
      {Json::object(), "a map", "a map"},
  };
  for (const Case& c : cases) {
    // The replace handler keeps dump from throwing on text that is not valid UTF-8.
    SCOPED_TRACE(c.found.dump(-1, ' ', false, Json::error_handler_t::replace));
    EXPECT_EQ(type_word(c.found), c.word);
    EXPECT_EQ(found_text(c.found), c.shown);
    // The message shows the value itself, as in "expected a map, got 5". The function words it
    // without comparing types: the empty map must give "expected a map, got a map".
    EXPECT_EQ(wrong_type_text("configuration key cluster", "a map", c.found),
              "invalid configuration key cluster: expected a map, got " + c.shown);
  }
}

}  // namespace
}  // namespace corvane::common::json_value_test
