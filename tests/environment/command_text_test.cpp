/*
 * Checks three helpers with tables of cases: the lookup of a command, the quoting of an argument
 * list for display, and the one-line JSON writer with sorted keys. The lookup cases change PATH
 * for the whole process, one case at a time, and work on files in a temporary directory. The
 * quoting cases also pass their text to a real sh, so they need a working shell. The JSON cases
 * compare exact text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "common/json.hpp"
#include "environment/process.hpp"
#include "environment/records.hpp"
#include "support/env.hpp"
#include "support/tempdir.hpp"

namespace command_text_test {

namespace env = corvane::environment;
using corvane::common::Json;
using corvane::testing_support::TempDir;

namespace {

// An absent value removes PATH, while an empty string leaves it set but empty; the lookup treats
// the two differently. The caller must keep the returned object for as long as the change is
// needed.
corvane::testing_support::ScopedEnv path_set_to(const std::optional<std::string>& value) {
  corvane::testing_support::ScopedEnv scoped;
  if (value)
    scoped.set("PATH", *value);
  else
    scoped.unset("PATH");
  return scoped;
}

}  // namespace

TEST(CommandExists, PathsAndSearchPath) {
  TempDir dir;
  const auto tool = dir.write("bin/corvane-fake-tool", "#!/bin/sh\nexit 0\n", true);
  const auto plain = dir.write("bin/corvane-plain-file", "data\n");
  std::filesystem::create_directories(dir.path() / "bin/corvane-a-directory");
  const std::string bin = (dir.path() / "bin").string();
  // Copied into a string at once, since the pointer from getenv may become invalid when the cases
  // below change PATH.
  const char* current = ::getenv("PATH");
  const std::string path = current ? current : "";

  struct Case {
    std::optional<std::string> path;
    std::string name;
    bool expected;
  };
  const std::vector<Case> cases = {
      {path, "sh", true},
      {path, "/bin/sh", true},
      {path, tool.string(), true},
      {path, plain.string(), false},  // not executable
      {path, bin, false},             // a directory
      {path, "corvane-no-such-program-4711", false},
      {path, "", false},
      {path, "corvane-fake-tool", false},  // not on PATH yet
      {bin + ":" + path, "corvane-fake-tool", true},
      {"/nonexistent:" + bin, "corvane-fake-tool", true},  // later directories are searched
      {bin, "corvane-plain-file", false},
      {bin, "corvane-a-directory", false},
      {bin, "sh", false},
      {"", "sh", false},                      // empty PATH finds nothing
      {std::nullopt, "sh", true},             // unset PATH: the system default path
      {bin, "bin/corvane-fake-tool", false},  // a slash means a path, relative to the cwd
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PATH=" + c.path.value_or("<unset>") + " name=" + c.name);
    // Lives until the end of this pass, so the lookup below runs under the case's own PATH.
    auto scoped = path_set_to(c.path);
    EXPECT_EQ(env::command_exists(c.name), c.expected);
  }
}

TEST(PrettyCommand, QuotesOnlyWhatNeedsItAndShReadsItBack) {
  struct Case {
    std::vector<std::string> argv;
    std::string text;
  };
  // A single quote cannot appear inside single quotes. For it's the text closes them after it,
  // adds the quote in double quotes, then opens them again for the s. An empty argument must
  // become '' or the shell would drop it.
  const std::vector<Case> cases = {
      {{}, ""},
      {{""}, "''"},
      {{"echo", "hello world"}, "echo 'hello world'"},
      {{"nvidia-smi", "--format=csv,noheader,nounits"}, "nvidia-smi --format=csv,noheader,nounits"},
      {{"a@b%c+d=e:f,g./h-i_j"}, "a@b%c+d=e:f,g./h-i_j"},
      {{"echo", "$HOME"}, "echo '$HOME'"},
      {{"it's"}, "'it'\"'\"'s'"},
      {{"caf\xC3\xA9"}, "'caf\xC3\xA9'"},
      {{"a\nb", "*", "~", "x;y", "`id`", "\\", "\"", "  lead"}, "'a\nb' '*' '~' 'x;y' '`id`' '\\' '\"' '  lead'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string text = env::pretty_command(c.argv);
    EXPECT_EQ(text, c.text);
    // With no arguments printf still applies its format once and prints a lone X and NUL, which
    // would read back as one empty word instead of none.
    if (c.argv.empty()) continue;
    // sh splits the line back into the same words (each printed with a marker and a NUL).
    auto r = env::run_command({"sh", "-c", "printf 'X%s\\0' " + text});
    ASSERT_EQ(r.returncode, 0) << r.stderr_text;
    std::vector<std::string> words;
    size_t pos = 0;
    // For echo 'hello world' the output starts with Xecho and a NUL at index 5: the word is the 4
    // characters from index 1, and the next search starts at 6. An empty argument still leaves its
    // X.
    while (pos < r.stdout_text.size()) {
      size_t end = r.stdout_text.find('\0', pos);
      // Must stop the test here: npos + 1 wraps to 0, and the loop would start over without end.
      ASSERT_NE(end, std::string::npos);
      ASSERT_EQ(r.stdout_text[pos], 'X');
      words.push_back(r.stdout_text.substr(pos + 1, end - pos - 1));
      pos = end + 1;
    }
    EXPECT_EQ(words, c.argv);
  }
}

// One-line JSON text with sorted keys.
TEST(SortedDumps, SortedKeysAsciiEscapesAndSpecialNumbers) {
  // JSON text has no form for these values, so they are built in C++ rather than parsed.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Json value;
    std::string text;
  };
  // Sorting goes down into nested objects, while arrays keep their order. Characters beyond U+FFFF
  // become two escapes, so U+1F600 is written as d83d and de00. Reals stay distinct from integers:
  // 1.0 keeps its fraction and -0.0 its sign.
  const std::vector<Case> cases = {
      {Json::parse(R"({"b": 1, "a": 2})"), R"({"a": 2, "b": 1})"},
      {Json::parse(R"({"z": {"y": [3, {"d": null, "c": true}], "x": false}, "m": "t"})"),
       R"({"m": "t", "z": {"x": false, "y": [3, {"c": true, "d": null}]}})"},
      {Json{{"B", 1}, {"a", 2}, {"\xC3\xA9", 3}}, R"({"B": 1, "a": 2, "\u00e9": 3})"},  // code-point order
      {Json::array({1, 1.0, 0.1, 1e-05, -0.0, 1e16}), "[1, 1.0, 0.1, 1e-05, -0.0, 1e+16]"},
      {Json::array({nan, inf, -inf}), "[NaN, Infinity, -Infinity]"},
      {Json("caf\xC3\xA9 \xF0\x9F\x98\x80"), R"("caf\u00e9 \ud83d\ude00")"},
      {Json("q\"b\\n\nt\t\x01"), R"("q\"b\\n\nt\t\u0001")"},
      {Json::object(), "{}"},
      {Json::array(), "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(corvane::common::dumps(c.value, {.sort_keys = true}), c.text);
  }
  // A record has no JSON form: it does not even convert to a JSON value.
  static_assert(!std::is_convertible_v<env::CommandResult, Json>);
  // Stricter than the check above, as it rules out explicit construction too. Both are settled at
  // compile time, so a violation breaks the build.
  static_assert(!std::is_constructible_v<Json, env::GpuInfo>);
}

}  // namespace command_text_test
