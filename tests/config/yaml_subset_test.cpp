/*
 * Pins down what the YAML subset reader and writer do, through tables of inputs with expected
 * results and through round trips. Reader tests turn a document into a JSON value and compare it
 * strictly with one parsed from JSON text, while writer tests compare the exact output text. The
 * round trips feed the writer's output to the reader: fixed and seeded random values must come
 * back equal, and a separate table records values that come back changed. A change on either side
 * that shifts this behaviour therefore shows up here.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "config/yaml_subset.hpp"

namespace corvane::config::yaml_subset_test {
namespace {

// Strict equality: same kinds (integers vs reals vs texts), same key order, reals compared
// by bits so that -0.0, NaN and 0.0 are told apart. nlohmann's == treats 1 and 1.0 as equal.
testing::AssertionResult Same(const Json& got, const Json& want, const std::string& where = "$") {
  // type_name() says "number" for integers and reals alike, so integers need a name of their own.
  // Signed and unsigned integers share it on purpose: JSON text gives an unsigned 7 where a C++
  // literal gives a signed one.
  auto kind = [](const Json& j) {
    if (j.is_number_integer()) return std::string("integer");
    return std::string(j.type_name());
  };
  if (kind(got) != kind(want)) {
    return testing::AssertionFailure() << where << ": kind " << kind(got) << " != " << kind(want) << " (got "
                                       << got.dump() << ", want " << want.dump() << ")";
  }
  if (got.is_object()) {
    if (got.size() != want.size()) {
      return testing::AssertionFailure() << where << ": " << got.dump() << " != " << want.dump();
    }
    // The two objects are walked in step. The size check above keeps g from running past the end,
    // and a different key order shows up as a key mismatch.
    auto g = got.items().begin();
    for (const auto& [key, w] : want.items()) {
      if (g.key() != key) return testing::AssertionFailure() << where << ": key " << g.key() << " != " << key;
      if (auto r = Same(g.value(), w, where + "." + key); !r) return r;
      ++g;
    }
    return testing::AssertionSuccess();
  }
  if (got.is_array()) {
    if (got.size() != want.size()) {
      return testing::AssertionFailure() << where << ": " << got.dump() << " != " << want.dump();
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (auto r = Same(got[i], want[i], where + "[" + std::to_string(i) + "]"); !r) return r;
    }
    return testing::AssertionSuccess();
  }
  if (got.is_number_float()) {
    const double a = got.get<double>(), b = want.get<double>();
    // Two NaNs count as equal whatever their bits are; for other reals the bits decide, which
    // separates 0.0 from -0.0.
    if ((std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b))
      return testing::AssertionSuccess();
    return testing::AssertionFailure() << where << ": " << a << " != " << b;
  }
  // Just null, booleans, integers and texts get this far, and for these the library's own equality
  // is strict enough once the kinds agree.
  if (got != want) return testing::AssertionFailure() << where << ": " << got.dump() << " != " << want.dump();
  return testing::AssertionSuccess();
}

// Throws on malformed JSON, so a typing error in an expected value fails the test instead of
// comparing with something else.
Json J(const char* text) { return Json::parse(text); }

struct ReadCase {
  const char* name;
  std::string doc;
  const char* want;  // JSON
};

// The rows fix the indentation rule: a block takes lines at exactly its own column, and a nested
// block starts exactly two columns deeper. With four columns, "a:\n    b: 1\nc: 2" gives a an
// empty map, and the unread deeper line then ends the document, so c is lost.
TEST(LoadYaml, Documents) {
  // Some literals are split after a hex escape because \x takes as many hex digits as follow it:
  // "\x1c" directly followed by "d" would be read as one longer escape.
  const std::vector<ReadCase> cases = {
      {"empty", "", "{}"},
      {"blank and comment lines only", "\n   \n# top\n    # indented comment\n\t\n", "{}"},
      {"flat map keeps order and kinds", "a: 1\nb: x\nc: true", R"({"a":1,"b":"x","c":true})"},
      {"nested map and list", "a:\n  b: 1\n  c:\n    - x\n    - y\nd: null", R"({"a":{"b":1,"c":["x","y"]},"d":null})"},
      {"indented first line gives empty map", "  a: 1\nb: 2", "{}"},
      {"indented first list item gives empty list", "  - x\nb: 2", "[]"},
      {"deeper line ends the document", "a: 1\n  b: 2\nc: 3", R"({"a":1})"},
      {"four-column nesting gives empty map and ends", "a:\n    b: 1\nc: 2", R"({"a":{}})"},
      {"key without value then same indentation", "a:\nb: 1", R"({"a":{},"b":1})"},
      {"key without value at the end", "x: 1\na:", R"({"x":1,"a":{}})"},
      {"list item after empty key ends the map", "a:\n- x\nb: 1", R"({"a":{}})"},
      {"dash line holds no map", "- name: x", R"(["name: x"])"},
      {"lone dash takes nested blocks", "-\n  k: 1\n  j: 2\n-\n  - 1\n- z", R"([{"k":1,"j":2},[1],"z"])"},
      {"lone dash with trailing spaces", "-   \n  a: 1", R"([{"a":1}])"},
      {"lone dash at the end", "- 1\n-", R"([1,{}])"},
      {"map line in a list ends it", "- a\nb: 1", R"(["a"])"},
      {"lists under keys", "a:\n  - 1\n  - 2\nb:\n  - 3", R"({"a":[1,2],"b":[3]})"},
      {"value split at first colon", "a: b: c\nd:e\n: v", R"({"a":"b: c","d":"e","":"v"})"},
      {"bare word is a key", "word\nnext: 1", R"({"word":{},"next":1})"},
      {"hash inside a value stays", "a: value # note", R"({"a":"value # note"})"},
      {"duplicate key keeps first position", "a: 1\nb: 2\na: 3", R"({"a":3,"b":2})"},
      {"comments at any indentation are skipped", "a: 1\n      # deep\nb: 2", R"({"a":1,"b":2})"},
      {"quotes in keys stay", "\"a\": 1\n'b': 2", R"({"\"a\"":1,"'b'":2})"},
      {"dash without space is a map line", "-x\n-\ty: 1", R"({"-x":{},"-\ty":1})"},
      {"CR LF and CR endings", "a: 1\r\nb:\r  c: 2\r\nd: 3\r", R"({"a":1,"b":{"c":2},"d":3})"},
      {"other line boundaries",
       "a: 1\vb: 2\fc: 3\x1c"
       "d: 4\xc2\x85"
       "e: 5\xe2\x80\xa8"
       "f: 6\xe2\x80\xa9g: 7",
       R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7})"},
      {"a tab counts as one column", "a:\n\t\tb: 1\n\t\tc: 2", R"({"a":{"b":1,"c":2}})"},
      {"unicode white space counts as one column",
       "a:\n\xe3\x80\x80\xe3\x80\x80"
       "b: 1",
       R"({"a":{"b":1}})"},
      {"trailing white space kept for the item test", "a:\n  -  \n    k: v", R"({"a":[{"k":"v"}]})"},
      {"unclosed indentation level ends all", "a:\n  b:\n    c: 1\n   d: 2\ne: 3", R"({"a":{"b":{"c":1}}})"},
  };
  // In the last row, "   d: 2" sits at column 3 while the open blocks are at columns 4, 2 and 0.
  // None of them can take it, so each one stops there and "e: 3" is not reached.
  for (const auto& c : cases) {
    EXPECT_TRUE(Same(load_yaml(c.doc), J(c.want))) << c.name;
  }
}

// parse_block returns the value together with the index of the first line it did not take, which
// is how a caller can tell a complete read from an early stop.
TEST(LoadYaml, ParseBlockReportsWhereItStopped) {
  const auto lines = yaml_lines("a: 1\n  b: 2\nc: 3\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].indent, 2u);
  EXPECT_EQ(lines[1].text, "b: 2");
  auto [value, next] = parse_block(lines, 0, 0);
  EXPECT_TRUE(Same(value, J(R"({"a":1})")));
  EXPECT_EQ(next, 1u);
  auto [inner, after] = parse_block(lines, 1, 2);
  EXPECT_TRUE(Same(inner, J(R"({"b":2})")));
  EXPECT_EQ(after, 2u);
  // Index 3 is one past the last line. That is a valid start: it gives an empty map and leaves the
  // index as it was.
  auto [past, same] = parse_block(lines, 3, 0);
  EXPECT_TRUE(Same(past, J("{}")));
  EXPECT_EQ(same, 3u);
}

TEST(LoadYaml, DeepNestingReadsCompletely) {
  // 1500 levels of "-" blocks (2 MB of indentation), far deeper than any real file.
  const std::size_t depth = 1500;
  std::string doc;
  // Level i has its lone dash at column 2 * i, so each list holds one item, the block on the next
  // line. The indentation adds up to 1500 * 1499 = 2,248,500 spaces.
  for (std::size_t i = 0; i < depth; ++i) doc += std::string(2 * i, ' ') + "-\n";
  doc += std::string(2 * depth, ' ') + "- leaf\n";
  const Json v = load_yaml(doc);
  const Json* p = &v;
  for (std::size_t i = 0; i < depth; ++i) {
    // This has to be an ASSERT and come before the step down: indexing a missing element of a
    // const array is undefined behaviour.
    ASSERT_TRUE(p->is_array() && p->size() == 1) << "level " << i;
    p = &(*p)[0];
  }
  EXPECT_TRUE(Same(*p, J(R"(["leaf"])")));
}

// Text is the fallback: whatever does not match a known form completely comes back unchanged. The
// words true, false and null match in any letter case, and "[]" and "{}" match only without a
// space inside.
TEST(ParseScalar, Conversions) {
  const double inf = std::numeric_limits<double>::infinity();
  // Overflow depends on the form: an integer beyond 64 bits stays text, while a real such as
  // 1.0e999 becomes infinity and 1.0e-999 becomes 0.0. Quotes come off as one matching outer pair
  // and the inside is not decoded, so a backslash followed by n stays two characters.
  const std::vector<std::pair<std::string, Json>> cases = {
      {"true", true},
      {"TRUE", true},
      {"FaLsE", false},
      {"Null", nullptr},
      {"yes", "yes"},
      {"no", "no"},
      {"on", "on"},
      {"~", "~"},
      {"none", "none"},
      {"[]", Json::array()},
      {"{}", Json::object()},
      {"[ ]", "[ ]"},
      {"[1, 2]", "[1, 2]"},
      {"\"quoted text\"", "quoted text"},
      {"'single'", "single"},
      {"\"", ""},
      {"\"\"", ""},
      {"'", ""},
      {"\" padded \"", " padded "},
      {"\"a\\nb\\\"", "a\\nb\\"},
      {"\"mixed'", "\"mixed'"},
      {"\"123\"", "123"},
      {"007", 7},
      {"+3", 3},
      {"-12", -12},
      {"1_0", 10},
      {"1__0", "1__0"},
      {"_1", "_1"},
      {"1_", "1_"},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"99999999999999999999", "99999999999999999999"},
      {"-.5", -0.5},
      {"1.", 1.0},
      {".5", 0.5},
      {"1.5e2", 150.0},
      {"1.5E+2", 150.0},
      {"2.5e-1", 0.25},
      {"1_000.5", 1000.5},
      {"1_.5", "1_.5"},
      {"1.0e999", inf},
      {"-1.0e999", -inf},
      {".", "."},
      {"1e5", "1e5"},
      {"1.2.3", "1.2.3"},
      {"0x1F", "0x1F"},
      {"1.5f", "1.5f"},
      {"nan", "nan"},
      {"inf", "inf"},
      {"-Infinity", "-Infinity"},
      {"inf.0", "inf.0"},
      {"nan.", "nan."},
      {"1.0e-999", 0.0},
      {"-", "-"},
  };
  // An underscore counts only between two digits: 1_0 is 10, but 1__0, _1 and 1_ stay texts. An
  // exponent needs a point before it: 1.5e2 is 150.0, but 1e5 stays text.
  for (const auto& [text, want] : cases) {
    EXPECT_TRUE(Same(parse_scalar(text), want)) << "scalar " << text;
  }
}

TEST(Stringify, ScalarForms) {
  // Whole reals get ".0" so that they stay reals. The rows also fix where the exponent form
  // starts: 0.0001 and 1e15 are written out, 1.5e-5 and 1e16 are not.
  const std::vector<std::pair<Json, std::string>> cases = {
      {true, "true"},
      {false, "false"},
      {nullptr, "null"},
      {"", "\"\""},
      {"x", "\"x\""},
      {"123", "\"123\""},
      {"true", "\"true\""},
      {"null", "\"null\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f\x7f", R"("\u0001\u001f\u007f")"},
      {"caf\xc3\xa9", R"("caf\u00e9")"},
      {"\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {0, "0"},
      {-5, "-5"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {2.0, "2.0"},
      {0.1, "0.1"},
      {0.05, "0.05"},
      {-0.0, "-0.0"},
      {0.0001, "0.0001"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e-5, "1.5e-05"},
      {1.25e300, "1.25e+300"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  for (const auto& [value, want] : cases) {
    EXPECT_EQ(stringify(value), want) << value.dump();
  }
}

// The indent argument shifts the whole output, including a bare scalar or an empty container at
// the top.
TEST(DumpYaml, Layouts) {
  // A container in a list leaves the dash alone on its line and goes two columns deeper, even when
  // it is empty. Under a key, an empty container stays on the key's line, as in "a: {}".
  const std::vector<std::tuple<const char*, int, std::string>> cases = {
      {"{}", 0, "{}"},
      {"[]", 0, "[]"},
      {"{}", 4, "    {}"},
      {"[]", 4, "    []"},
      {R"({"a":1,"c":null,"d":true})", 0, "a: 1\nc: null\nd: true"},
      {R"({"b":"x"})", 0, "b: \"x\""},
      {R"({"a":{},"b":[]})", 0, "a: {}\nb: []"},
      {R"({"a":[1,null,false]})", 0, "a:\n  - 1\n  - null\n  - false"},
      {R"([{"k":2},[1]])", 0, "-\n  k: 2\n-\n  - 1"},
      {R"([{}])", 0, "-\n  {}"},
      {R"([[]])", 0, "-\n  []"},
      {R"({"a":{"b":{"c":[1,{"d":"e"}]}}})", 0, "a:\n  b:\n    c:\n      - 1\n      -\n        d: \"e\""},
      {R"({"a":1})", 2, "  a: 1"},
      {R"({"a b":1,"":2,"k:v":3})", 0, "a b: 1\n: 2\nk:v: 3"},
      {"5", 0, "5"},
      {"\"x\"", 3, "   \"x\""},
      {R"({"s":"line\nbreak"})", 0, "s: \"line\\nbreak\""},
  };
  for (const auto& [json, indent, want] : cases) {
    EXPECT_EQ(dump_yaml(J(json), indent), want) << json << " indent " << indent;
  }
  Json floats = Json::object();
  floats["half"] = 0.5;
  floats["big"] = 1e16;
  EXPECT_EQ(dump_yaml(floats), "half: 0.5\nbig: 1e+16");
}

// Values of the shapes the writer gives back unchanged: non-empty top level, no empty
// containers inside lists, printable ASCII texts without quotes or backslashes, plain keys,
// reals whose written form has a point.
class ValueGen {
 public:
  // A fixed seed repeats the same values from run to run. The standard fixes the engine's output
  // but not that of the distributions, so another standard library may produce other values.
  explicit ValueGen(unsigned seed) : rng_(seed) {}

  // map() and list() add at least one member, which keeps the top level from being empty.
  Json top() {
    Json v = pick(2) == 0 ? map(0) : list(0);
    return v;
  }

 private:
  std::mt19937 rng_;
  // Gives 0 to n - 1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string text(bool key) {
    // The double quote and the backslash are left out because the writer escapes them and the
    // reader does not undo the escapes.
    static const std::string alphabet =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789 !#$%&'()*+,-./;<=>?@[]^_`{|}~:";
    std::string s;
    // Keys start with 1 to 8 characters, values have 0 to 11.
    const int n = pick(key ? 8 : 12) + (key ? 1 : 0);
    for (int i = 0; i < n; ++i) s += alphabet[static_cast<std::size_t>(pick(static_cast<int>(alphabet.size())))];
    if (key) {
      // A colon would split the key, a leading space would change the indentation, and a leading
      // '#' or '-' could make the line a comment or a list item. For example, " -#a: " becomes
      // "a".
      std::erase(s, ':');
      while (!s.empty() && (s.front() == ' ' || s.front() == '#' || s.front() == '-')) s.erase(0, 1);
      while (!s.empty() && s.back() == ' ') s.pop_back();
      // A key drawn entirely from removed characters, such as "#- :", ends up empty and gets a
      // fixed name.
      if (s.empty()) s = "k";
    }
    return s;
  }

  Json scalar() {
    // Cases 5 and 6 both fall to the default, so random text is twice as likely as any other kind.
    switch (pick(7)) {
      case 0:
        return nullptr;
      case 1:
        return pick(2) == 0;
      case 2:
        // Moves the engine's 0 to 2^32 - 1 down to the range -2147483648 to 2147483647, so both
        // signs occur.
        return static_cast<std::int64_t>(rng_()) - (1LL << 31);
      case 3:
        for (;;) {  // only reals whose written form has a point and no exponent
          const double mantissa = std::uniform_real_distribution<double>(-10.0, 10.0)(rng_);
          // The power runs from -3 to 14. A mantissa of 0.05 with -3 gives 5e-05, which would come
          // back as text, so the loop draws again.
          Json v = mantissa * std::pow(10.0, pick(18) - 3);
          if (stringify(v).find('e') == std::string::npos) return v;
        }
      case 4: {
        // Texts that would mean something else without quotes. The bound in the pick() below must
        // match the number of entries.
        static const char* tricky[] = {"123", "true", "null", "1.5", "[]", "{}", "", "- x", "# c", "a: b", "'q'"};
        return tricky[pick(11)];
      }
      default:
        return text(false);
    }
  }

  Json map(int depth) {
    Json m = Json::object();
    const int n = 1 + pick(4);
    // Equal keys overwrite each other, so the map may end up with fewer than n members but never
    // with none. Assignment evaluates its right side first, so the value is drawn before the key.
    for (int i = 0; i < n; ++i) m[text(true)] = member(depth, true);
    return m;
  }

  Json list(int depth) {
    Json l = Json::array();
    const int n = 1 + pick(4);
    for (int i = 0; i < n; ++i) l.push_back(member(depth, false));
    return l;
  }

  Json member(int depth, bool in_map) {
    // At depth 4 the choice is forced to a scalar, which ends the recursion: the top is depth 0,
    // so at most five containers are nested.
    const int choice = depth >= 4 ? 9 : pick(10);
    if (choice == 0) return map(depth + 1);
    if (choice == 1) return list(depth + 1);
    // Inside a list, choice 2 falls through to a scalar, because an empty container there reads
    // back as a map with the key "{}" or "[]".
    if (in_map && choice == 2) return pick(2) == 0 ? Json::object() : Json::array();
    return scalar();
  }
};

TEST(RoundTrip, WriterOutputReadsBackEqual) {
  const std::vector<const char*> fixed = {
      R"({"a":1})",
      R"({"a":{"b":{"c":{"d":[1,2,[3,[4,{"e":null}]]]}}},"f":{},"g":[]})",
      R"([1,"two",3.5,true,null,{"k":"v"},[false]])",
      R"({"kestrane":{"api_key":"sk-123","region":"eu","limits":{"gpus":8,"spot":false}}})",
      R"({"t":["","123","true","null","[]","{}","- x","# c","a: b"]})",
  };
  for (const char* text : fixed) {
    const Json v = J(text);
    EXPECT_TRUE(Same(load_yaml(dump_yaml(v)), v)) << text << "\n" << dump_yaml(v);
  }
  ValueGen gen(20261217);
  // One generator serves all rounds, so a value depends on those drawn before it. The ASSERT stops
  // at the first mismatch and prints that document.
  for (int i = 0; i < 400; ++i) {
    const Json v = gen.top();
    const std::string doc = dump_yaml(v);
    ASSERT_TRUE(Same(load_yaml(doc), v)) << "document:\n" << doc;
  }
}

TEST(RoundTrip, KnownLosses) {
  struct Loss {
    const char* name;
    Json value;
    const char* want;
  };
  // Built by hand: this is the text x itself, and J() would need JSON quotes around it.
  Json scalar_top = "x";
  Json quoted = Json::object();
  quoted["a"] = "say \"hi\"\n";
  Json big = Json::object();
  big["a"] = 1e16;
  // JSON has no notation for infinity, so this value cannot come from J().
  big["b"] = std::numeric_limits<double>::infinity();
  const std::vector<Loss> cases = {
      {"empty map at top", Json::object(), R"({"{}":{}})"},
      {"empty list at top", Json::array(), R"({"[]":{}})"},
      {"empty containers as list items", J(R"([{},[]])"), R"([{"{}":{}},{"[]":{}}])"},
      {"scalar at top", scalar_top, R"({"\"x\"":{}})"},
      {"escapes come back literally", quoted, R"({"a":"say \\\"hi\\\"\\n"})"},
      {"reals without a point come back as text", big, R"({"a":"1e+16","b":"inf"})"},
      {"colon in key splits it", J(R"({"a:b":1})"), R"({"a":"b: 1"})"},
      {"trailing space in key is trimmed", J(R"({"a ":1})"), R"({"a":1})"},
      {"hash key becomes a comment", J(R"({"x":1,"#a":2,"y":3})"), R"({"x":1,"y":3})"},
      {"dash key ends the document", J(R"({"x":1,"- a":2,"y":3})"), R"({"x":1})"},
      {"indented key ends the document", J(R"({"x":1," a":2,"y":3})"), R"({"x":1})"},
  };
  // For "a:b" the writer gives "a:b: 1"; the reader splits at the first colon and gets key a with
  // the text "b: 1". An empty map at the top is written as "{}", a line without a colon, so it
  // reads back as a key with no value.
  for (const auto& c : cases) {
    EXPECT_TRUE(Same(load_yaml(dump_yaml(c.value)), J(c.want))) << c.name << "\n" << dump_yaml(c.value);
  }
}

}  // namespace
}  // namespace corvane::config::yaml_subset_test

namespace corvane::config::yaml_subset_test {
namespace {

TEST(VerbatimTexts, ReadBackExactlyAndRewriteUnchanged) {
  // Texts the escaped form gets back changed; written verbatim they come back as they were.
  const std::vector<std::string> texts = {
      "a\\b",
      "\\\\server\\share",
      "say \"hi\"",
      "\"",
      "\"\"",
      "'",
      "caf\xc3\xa9",
      "\xf0\x9f\x98\x80",
      "tab\there",
      "bell\x07",
      "del\x7f",
      "\\u00e9",
      "  padded  ",
      "a: b",
      "# not a comment",
      "- not an item",
      "123",
      "",
  };
  // Each text is tried both after a key and as a list item, since the reader reaches the two by
  // different line forms.
  for (const auto& text : texts) {
    Json doc = Json::object();
    doc["k"] = text;
    doc["list"] = Json::array({text});
    // This works because the reader drops one outer pair of quotes and leaves the inside alone, so
    // quotes and backslashes within the text need no escape.
    const std::string written = dump_yaml(doc, 0, TextForm::verbatim);
    EXPECT_TRUE(Same(load_yaml(written), doc)) << written;
    // Reading and writing again changes nothing, however often.
    EXPECT_EQ(dump_yaml(load_yaml(written), 0, TextForm::verbatim), written);
  }
  // A line break cannot be written as it is: such texts keep the escaped form.
  for (const std::string text : {"a\nb", "a\rb",
                                 "a\x0b"
                                 "b",
                                 "a\xe2\x80\xa8"
                                 "b",
                                 "a\xc2\x85"
                                 "b"}) {
    EXPECT_TRUE(has_line_break(text)) << text;
    Json doc = Json::object();
    doc["k"] = text;
    // Written raw, the break would end the line in the middle of the text, so the result must
    // equal the escaped form from stringify().
    EXPECT_EQ(dump_yaml(doc, 0, TextForm::verbatim), "k: " + stringify(Json(text)));
  }
  EXPECT_FALSE(has_line_break("tab\tand \x1f unit separator"));
  // The same set as the text helpers' splitlines(): each of Python's line breaks, none of
  // their neighbours.
  for (const std::string text : {"\x0c", "\x1c", "\x1d", "\x1e", "\xe2\x80\xa9", "\r\n"}) {
    EXPECT_TRUE(has_line_break("a" + text + "b")) << text;
  }
  // The multi-byte breaks must match as whole sequences: U+0085 is the bytes c2 85, so c2 84, c2
  // 86 and a lone 85 are not breaks.
  for (const std::string text : {"\x1b", "\x1f", "\xc2\x84", "\xc2\x86", "\xe2\x80\xa7", "\xe2\x80\xaa", "\x85"}) {
    EXPECT_FALSE(has_line_break("a" + text + "b")) << text;
  }
  // Everything but texts is written as before.
  const Json other = J(R"({"n":1,"r":1.5,"b":true,"z":null,"m":{"x":[]}})");
  EXPECT_EQ(dump_yaml(other, 0, TextForm::verbatim), dump_yaml(other));
}

}  // namespace
}  // namespace corvane::config::yaml_subset_test
