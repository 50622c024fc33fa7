/*
 * Pins down how duration texts become whole seconds, and how the configuration readers use the
 * same rules. Two tables give accepted and rejected texts; the last test reads values of several
 * JSON types through a section view and checks that errors name the full key.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "environment/duration.hpp"

namespace duration_test {

namespace env = corvane::environment;

// Units ignore case, a bare number means seconds, and fractions are cut towards zero: 59.9s gives
// 59 and -1.9 gives -1. Only milliseconds have a floor of one second, so 0ms and -5000ms both give
// 1 while 0.5s gives 0.
TEST(ParseDuration, Accepted) {
  struct Case {
    std::string text;
    std::int64_t seconds;
  };
  const std::vector<Case> cases = {
      {"30s", 30},
      {"5m", 300},
      {"2h", 7200},
      {"90", 90},
      {"  2H  ", 7200},
      {"1.5h", 5400},
      {"0.25m", 15},
      {"59.9s", 59},
      {"0.5s", 0},
      {"2.9s", 2},
      {"-3s", -3},
      {"-10s", -10},
      {"-10", -10},
      {"1.9", 1},
      {"-1.9", -1},
      {"1e3", 1000},
      {"1e2s", 100},
      {"5 s", 5},
      {"+7M", 420},
      {"\t45S\n", 45},
      {"1_000s", 1000},
      {".5m", 30},
      {"1e-400s", 0},
      {"0", 0},
      // Milliseconds: truncated, and never below one second.
      {"500ms", 1},
      {"1500ms", 1},
      {"2500ms", 2},
      {"3999ms", 3},
      {"999ms", 1},
      {"0ms", 1},
      {"-5000ms", 1},
      {"1500 ms", 1},
      {"5 ms", 1},
      {"60000MS", 60},
      {"9223372036854775000", 9223372036854774784},  // the nearest double below 2^63
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(env::parse_duration(c.text), c.seconds);
  }
}

// Infinite, not-a-number and out-of-range values are refused too: 9.3e18 lies above 2^63, about
// 9.22e18, and 1e308h overflows only once it is multiplied by 3600.
TEST(ParseDuration, RejectedWithTheTextInTheMessage) {
  const std::vector<std::string> rejects = {
      "",      "  ",   "ms",   "s",    "m",      "h",      "10min",  "1d",    "5x",
      "10sec", "inf",  "nan",  "-inf", "infs",   "nanms",  "1e400s", "1e400", "1e400ms",
      "0x10",  "1,5s", "5 5s", "s5",   "9.3e18", "-1e19s", "1e308h",
  };
  for (const auto& text : rejects) {
    SCOPED_TRACE(text);
    try {
      env::parse_duration(text);
      ADD_FAILURE() << "accepted";
    } catch (const env::DurationError& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr("'" + text + "'"));
    }
  }
  // Callers that catch std::invalid_argument also catch this error.
  static_assert(std::is_base_of_v<std::invalid_argument, env::DurationError>);
}

TEST(ConfigDuration, ReadsNumbersAndTextsAndNamesTheKeyOnFailure) {
  const auto config = corvane::common::Json::parse(R"({"monitor": {
      "poll_interval": 30, "real": 2.5, "text": "5m", "ms": "500ms", "zero": 0,
      "bad": "10min", "flag": true, "list": [1], "null": null}})");
  const env::ConfigView monitor = env::section(config, "monitor");
  struct Case {
    std::string key;
    std::int64_t seconds;
  };
  // JSON numbers follow the same truncation, so 2.5 gives 2.
  for (const auto& c : std::vector<Case>{{"poll_interval", 30}, {"real", 2}, {"text", 300}, {"ms", 1}, {"zero", 0}}) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(env::require_duration(monitor, c.key), c.seconds);
    EXPECT_EQ(env::get_duration(monitor, c.key, 99), c.seconds);
  }
  // The fallback serves an absent key or an absent section.
  EXPECT_EQ(env::get_duration(monitor, "absent", 99), 99);
  EXPECT_EQ(env::get_duration(env::section(config, "nothing"), "poll_interval", 5), 5);

  struct Bad {
    std::string key;
    std::string message;
  };
  const std::vector<Bad> bad = {
      {"bad", "invalid configuration key monitor.bad: expected a duration, got '10min'"},
      {"flag", "monitor.flag"},  // str(True) is no duration
      {"list", "monitor.list"},
      {"null", "monitor.null"},
      {"absent", "missing required configuration key: monitor.absent"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.key);
    try {
      env::require_duration(monitor, b.key);
      ADD_FAILURE() << "accepted";
    } catch (const env::ConfigError& e) {
      EXPECT_THAT(e.what(), testing::HasSubstr(b.message));
    }
  }
  // A value that is present but malformed is an error even when a fallback is given.
  EXPECT_THROW(env::get_duration(monitor, "bad", 1), env::ConfigError);
}

}  // namespace duration_test
