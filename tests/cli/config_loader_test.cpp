/*
 * Pins how load_config_text and load_config_file turn YAML into ordered JSON, and the wording of
 * the errors they raise. Table-driven tests pass short texts through value_of(), which wraps a
 * value as the entry "v", or through error_of(), which turns a ConfigFileError into its message so
 * that failures compare as strings. The file tests build their inputs in a temporary directory of
 * their own, and the last test redirects std::cerr for a while to read a warning.
 */
#include "cli/config_loader.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fstream>
#include <iostream>
#include <sstream>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "support/tempdir.hpp"

namespace corvane::cli::config_loader_test {
namespace {

using common::Json;
using corvane::testing_support::TempDir;

// The value of `v: <text>`.
Json value_of(const std::string& text) { return load_config_text("v: " + text + "\n")["v"]; }

// Catches ConfigFileError alone, so another exception type escapes and fails the calling test.
// Text that loads gives "<no error>", which holds none of the message parts the tests look for.
std::string error_of(std::string_view text) {
  try {
    load_config_text(text);
  } catch (const ConfigFileError& e) {
    return e.what();
  }
  return "<no error>";
}

// Covers typing of plain, quoted, block and tagged scalars, near misses included. The comparison
// takes care over number types, because the JSON library treats 1 and 1.0 as equal.
TEST(ConfigLoader, PlainScalarsAreTypedLikeYaml11) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    Json expected;
  };
  // Base 60 reads each colon as a step of sixty: 190:20:30 is 190*3600 + 20*60 + 30 = 685230, and
  // 1:60 stays text because a later part must be below 60. A leading zero means octal, so 017 is 8
  // + 7 = 15 while 019 is text. An integer too large for 64 unsigned bits becomes a real, as the
  // twenty nines do with 1e20.
  const Case cases[] = {
      // integers: decimal, signs, separators, hex, binary, leading-zero octal, base 60
      {"1", 1},
      {"-42", -42},
      {"+7", 7},
      {"0", 0},
      {"-0", 0},
      {"1_000", 1000},
      {"0x1F", 31},
      {"-0x_1f", -31},
      {"017", 15},
      {"0b101", 5},
      {"-0b11", -3},
      {"1:30", 90},
      {"190:20:30", 685230},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"18446744073709551615", UINT64_MAX},
      {"99999999999999999999", 1e20},
      // reals: a dot is needed, and a signed exponent
      {"1.5", 1.5},
      {"-2.25", -2.25},
      {"1.", 1.0},
      {".5", 0.5},
      {"1_0.5", 10.5},
      {"1.0e+3", 1000.0},
      {"6.02E-2", 0.0602},
      {"1:30.5", 90.5},
      {".inf", inf},
      {"-.Inf", -inf},
      {"+.INF", inf},
      // booleans in the YAML 1.1 spellings
      {"true", true},
      {"True", true},
      {"TRUE", true},
      {"yes", true},
      {"Yes", true},
      {"on", true},
      {"ON", true},
      {"false", false},
      {"No", false},
      {"off", false},
      {"OFF", false},
      // null
      {"~", nullptr},
      {"null", nullptr},
      {"Null", nullptr},
      {"NULL", nullptr},
      {"", nullptr},
      // everything else is text, including near misses
      {"0o17", "0o17"},
      {"1e3", "1e3"},
      {"1.0e3", "1.0e3"},
      {"-.5", "-.5"},
      {"1.2.3", "1.2.3"},
      {"0x", "0x"},
      {"019", "019"},
      {"1:60", "1:60"},
      {"12abc", "12abc"},
      {"tRUE", "tRUE"},
      {"y", "y"},
      {"nULL", "nULL"},
      {".NAN0", ".NAN0"},
      {"2001-12-14", "2001-12-14"},
      {"hello world", "hello world"},
      // quoted and block scalars stay text
      {"'1'", "1"},
      {"\"true\"", "true"},
      {"'~'", "~"},
      {"\"\"", ""},
      {"\"a\\tb\"", "a\tb"},
      {"|\n  line one\n  line two", "line one\nline two\n"},
      // explicit tags
      {"!!str 12", "12"},
      {"!!str yes", "yes"},
      {"!!int '12'", 12},
      {"!!float 1", 1.0},
      {"!!float 1e3", 1000.0},
      {"!!bool 'Yes'", true},
      {"!!null ''", nullptr},
      {"!!str", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("value: " + c.text);
    Json got;
    // Ends the test on a throw, since got would still be null and the comparisons after it would
    // mean nothing.
    ASSERT_NO_THROW(got = value_of(c.text));
    EXPECT_EQ(got.type_name(), c.expected.type_name());
    // type_name() says "number" for integers and reals alike, so an expected real needs this
    // further check; without it, an integer 1 would pass for 1.0.
    if (c.expected.is_number_float()) {
      EXPECT_TRUE(got.is_number_float());
      EXPECT_EQ(got.get<double>(), c.expected.get<double>());
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
  // NaN compares unequal to itself: check it apart.
  for (const char* t : {".nan", ".NaN", ".NAN"}) {
    Json got = value_of(t);
    ASSERT_TRUE(got.is_number_float()) << t;
    EXPECT_TRUE(std::isnan(got.get<double>())) << t;
  }
  // Integers keep their integer type (1 is not 1.0), reals theirs.
  EXPECT_TRUE(value_of("5").is_number_integer());
  EXPECT_TRUE(value_of("5.0").is_number_float());
  // The value is above INT64_MAX, so it only fits the unsigned type; a signed or real result would
  // change it.
  EXPECT_TRUE(value_of("18446744073709551615").is_number_unsigned());
}

// dump() writes keys in stored order, so comparing the text checks the order too. The keys are out
// of alphabetical order at each level (a, c, b, then z, y, x, then q, p), which a sorting map
// would not survive.
TEST(ConfigLoader, KeepsTheFilesKeyOrderAtEveryLevel) {
  Json config = load_config_text(
      "a: 1\n"
      "c: 2\n"
      "b:\n"
      "  z: true\n"
      "  y: [3, x, {q: 1, p: 2}]\n"
      "  x: {n: ~, m: 'm'}\n");
  EXPECT_EQ(config.dump(), R"({"a":1,"c":2,"b":{"z":true,"y":[3,"x",{"q":1,"p":2}],"x":{"n":null,"m":"m"}}})");
}

TEST(ConfigLoader, DuplicateKeyKeepsFirstPlaceAndLastValue) {
  EXPECT_EQ(load_config_text("a: 1\nb: 2\na: 3\n").dump(), R"({"a":3,"b":2})");
}

TEST(ConfigLoader, MergeKeysPutMergedEntriesFirstAndLetOwnEntriesWin) {
  Json config = load_config_text(
      "base: &base {x: 1, y: 2}\n"
      "more: &more {y: 20, w: 30}\n"
      "one:\n"
      "  z: 0\n"
      "  <<: *base\n"
      "  x: 10\n"
      "many:\n"
      "  <<: [*base, *more]\n"
      "  v: 5\n");
  // The merged keys lead although "<<" stands after z in the text. The key x keeps the place it
  // got from the base, but takes its own value 10.
  EXPECT_EQ(config["one"].dump(), R"({"x":10,"y":2,"z":0})");
  // Of a merged list, earlier mappings win; the last one's keys come first.
  EXPECT_EQ(config["many"].dump(), R"({"y":2,"w":30,"x":1,"v":5})");
  // A merge key needs a mapping or a list of them; a plain value is an error, not an ordinary key
  // named "<<".
  EXPECT_NE(error_of("a:\n  <<: 5\n").find("merge"), std::string::npos);
}

// The JSON result holds no references, so an alias is written out in full. The alias bomb further
// down grows by this.
TEST(ConfigLoader, AliasesRepeatTheAnchoredValue) {
  Json config = load_config_text("a: &n [1, 2]\nb: *n\n");
  EXPECT_EQ(config["b"].dump(), "[1,2]");
}

// Keys are typed first and then turned back into text, which is why ~ becomes "null". Values are
// typed as usual, so yes becomes true beside them.
TEST(ConfigLoader, KeysThatAreNotTextBecomeTheirText) {
  Json config = load_config_text("1: one\ntrue: yes\n~: nothing\n1.5: x\n'q': y\n");
  EXPECT_EQ(config.dump(), R"({"1":"one","true":true,"null":"nothing","1.5":"x","q":"y"})");
}

// A top level of null counts as empty, whereas another single value, such as plain text, is
// refused in the next test.
TEST(ConfigLoader, EmptyDocumentsAreAnEmptyConfiguration) {
  for (const char* text : {"", "\n\n", "# only a comment\n", "---\n", "--- ~\n", "null\n"}) {
    Json config = load_config_text(text);
    EXPECT_TRUE(config.is_object()) << text;
    EXPECT_TRUE(config.empty()) << text;
  }
}

TEST(ConfigLoader, RejectsBadDocumentsWithOneClearMessage) {
  struct Case {
    // A std::string, because one case holds a NUL byte: its length of 7 is given explicitly, as a
    // plain literal would be cut at the NUL.
    std::string text;
    std::string expected;  // a part of the message
  };
  // The byte cases are each invalid in their own way: \xff never occurs in UTF-8, \xc0\x80 is an
  // overlong form of NUL, and \xed\xa0\x80 encodes a surrogate. The last case reaches a surrogate
  // through an escape in quoted text instead.
  const Case cases[] = {
      {"a: 1\nb: [1, 2\nc: 3\n", "YAML syntax error at line "},
      {"a: 1\nb: 2\n  c: 3\n", "YAML syntax error at line 3"},
      {"a: {b: 1\n", "YAML syntax error"},
      {"- a\n- b\n", "the top level must be a mapping of sections, not a list"},
      {"just text\n", "the top level must be a mapping of sections, not a single value"},
      {"'quoted'\n", "not a single value"},
      {"a: 1\n---\nb: 2\n", "line 2: only one YAML document is allowed"},
      {"a: 1\n}\n", "YAML syntax error at line 2"},
      {", b: 1}\nm: 2\n", "configuration: line 1: "},
      {"a: !custom x\n", "unsupported tag '!custom'"},
      {"a: !!binary aGk=\n", "unsupported tag"},
      {"a: !!int 12abc\n", "invalid integer '12abc'"},
      {"a: !!bool maybe\n", "invalid boolean 'maybe'"},
      {"a: !!float x\n", "invalid float 'x'"},
      {"? [a, b]\n: 1\n", "a mapping key must be a scalar"},
      {"a: 1\nb: \xff\n", "line 2: the text is not valid UTF-8"},
      {"a: \xc0\x80\n", "not valid UTF-8"},
      {"a: \xed\xa0\x80\n", "not valid UTF-8"},
      {"a: 1\nb: x\x01y\n", "line 2: control character #x0001"},
      {"a: x\x7f\n", "control character #x007f"},
      {std::string("a: x\0y\n", 7), "control character #x0000"},
      {"a: \"\\ud800\"\n", "YAML syntax error at line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string msg = error_of(c.text);
    EXPECT_NE(msg.find(c.expected), std::string::npos) << msg;
    // The message has to stay on one line even though the input spans several.
    EXPECT_EQ(msg.find('\n'), std::string::npos) << msg;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(msg.rfind("configuration", 0), 0u) << msg;  // names its origin
  }
}

TEST(ConfigLoader, HostileNestingAndExpansionGiveErrorsNotCrashes) {
  // Deep flow nesting, deep block nesting, a self-referencing alias and an alias bomb.
  std::string deep_flow = "a: " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  std::string deep_block;
  // Line i is indented by i spaces, so each key nests in the one before it. The 3000 levels take
  // about 4.5 MB of text, as the indentation grows with the square of the depth.
  for (int i = 0; i < 3000; ++i) deep_block += std::string(static_cast<std::size_t>(i), ' ') + "k:\n";
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Each level lists the one before it ten times. With 10 values in a0, a8 would expand to 10^9
  // values from a few hundred bytes of text, so the limit has to act during the expansion and not
  // on the size of the input.
  for (int i = 1; i < 9; ++i) {
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 10; ++k) bomb += std::string(k ? ", " : "") + "*a" + std::to_string(i - 1);
    bomb += "]\n";
  }
  // A mapping that merges itself twice over would double at every level.
  const std::string self_merge = "a: &m {k: v, <<: [*m, *m]}\n";
  // The alias inside its own anchor would expand without end, so it meets the same depth limit as
  // the texts that really are deep.
  for (const std::string& text : {deep_flow, deep_block, std::string("a: &x [*x]\n"), self_merge}) {
    EXPECT_NE(error_of(text).find("the configuration is nested too deeply"), std::string::npos) << error_of(text);
  }
  EXPECT_EQ(error_of(bomb), "configuration: line 1: the configuration expands to too many values");
  // Modest nesting is fine.
  std::string ok = "a: " + std::string(50, '[') + std::string(50, ']') + "\n";
  // Together with the 3000 levels refused above, this places the depth limit somewhere between 50
  // and 3000.
  EXPECT_NO_THROW(load_config_text(ok));
}

TEST(ConfigLoader, FileErrorsNameThePath) {
  TempDir dir;
  const auto missing = dir.path() / "missing.yaml";
  try {
    load_config_file(missing);
    // Reached only when the load does not throw, which would otherwise pass unnoticed.
    FAIL() << "no error";
  } catch (const ConfigFileError& e) {
    EXPECT_EQ(std::string(e.what()), "configuration file not found: " + missing.string());
  }
  try {
    load_config_file(dir.path());
    FAIL() << "no error";
  } catch (const ConfigFileError& e) {
    EXPECT_EQ(std::string(e.what()), "cannot read configuration file " + dir.path().string() + ": it is a directory");
  }
  const auto bad = dir.write("bad.yaml", "a: 1\nb: [\n");
  try {
    load_config_file(bad);
    FAIL() << "no error";
  } catch (const ConfigFileError& e) {
    // Compares just the start of the message: the file's path takes the place that "configuration"
    // has for text without a file.
    EXPECT_EQ(std::string(e.what()).rfind(bad.string() + ": YAML syntax error at line ", 0), 0u) << e.what();
  }
  if (geteuid() != 0) {  // root reads any file
    const auto locked = dir.write("locked.yaml", "a: 1\n");
    std::filesystem::permissions(locked, std::filesystem::perms::none);
    try {
      load_config_file(locked);
      FAIL() << "no error";
    } catch (const ConfigFileError& e) {
      EXPECT_EQ(std::string(e.what()), "cannot read configuration file " + locked.string() + ": Permission denied");
    }
  }
  const auto good = dir.write("good.yaml", "cluster:\n  name: c1\n  slurm: {partition: gpu}\n");
  EXPECT_EQ(load_config_file(good).dump(), R"({"cluster":{"name":"c1","slurm":{"partition":"gpu"}}})");
}

// Only regular files are read, and only up to a size: a FIFO would hang the reader and a device
// would fill its memory.
TEST(ConfigLoader, OnlyRegularFilesOfASaneSize) {
  TempDir dir;
  // Nothing ever opens the other end, so a loader that opened the FIFO in the ordinary blocking
  // way would hang this test, not fail it.
  const auto fifo = dir.path() / "fifo.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto big = dir.path() / "big.yaml";
  { std::ofstream(big) << "a: 1\n"; }
  // One byte past the limit, so a bound that is off by one would show. The stream above is closed
  // by its own block first; otherwise its buffered text could be written after the resize.
  std::filesystem::resize_file(big, kMaxConfigBytes + 1);
  const auto link = dir.path() / "link.yaml";
  std::filesystem::create_symlink(dir.write("real.yaml", "a: 1\n"), link);
  struct Case {
    std::filesystem::path path;
    std::string reason;
  };
  for (const Case& c : {Case{fifo, "not a regular file"}, Case{"/dev/zero", "not a regular file"},
                        Case{big, "larger than 16777216 bytes"}}) {
    SCOPED_TRACE(c.path);
    try {
      load_config_file(c.path);
      FAIL() << "no error";
    } catch (const ConfigFileError& e) {
      EXPECT_EQ(std::string(e.what()), "cannot read configuration file " + c.path.string() + ": " + c.reason);
    }
  }
  EXPECT_EQ(load_config_file(link)["a"], 1);  // a link to a regular file is followed
}

// A quoted scalar still open at the end swallowed the keys after it (a failing node's GPU count
// vanished); one spanning "key: value" lines is very likely a late close.
TEST(ConfigLoader, QuotedTextLeftOpenIsAnError) {
  EXPECT_EQ(error_of("cluster:\n  name: \"oops\n  nodes: [a]\n  expected_gpu_count: 16\n"),
            "configuration: line 2: the quoted text opened here is never closed");
  // A doubled quote inside single-quoted text stands for one quote, so the text is still open
  // after it''s.
  EXPECT_EQ(error_of("a: 'it''s\nb: 2\n"), "configuration: line 1: the quoted text opened here is never closed");
  EXPECT_EQ(load_config_text("a: \"x \\\" y\"\nb: 'it''s'\n")["b"], "it's");  // escaped quotes close nothing

  std::ostringstream captured;
  std::streambuf* old = std::cerr.rdbuf(captured.rdbuf());
  const Json spanning = load_config_text("a: \"first\n  b: 2\n  more text\"\nc: 3\n");
  const Json plain_multiline = load_config_text("a: \"one\n  two\"\n");
  // The old buffer must be back before captured is destroyed, or later writes to std::cerr would
  // go to a buffer that no longer exists.
  std::cerr.rdbuf(old);
  EXPECT_EQ(spanning["c"], 3);
  EXPECT_EQ(plain_multiline["a"], "one two");
  // Equality of the entire captured text also shows that the ordinary two-line quoted value
  // brought no warning.
  EXPECT_EQ(captured.str(),
            "Warning: configuration: line 2: looks like a key but is inside the quoted text opened on line 1\n");
}

}  // namespace
}  // namespace corvane::cli::config_loader_test
