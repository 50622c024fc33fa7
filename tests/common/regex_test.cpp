/*
 * Checks the Regex class against the behaviour of Python's re module, including where it departs
 * from it. Most tests run tables of patterns and texts through search, match, fullmatch, find_all
 * or replace_all and compare groups and byte offsets. Others cover access to groups by name and
 * number, patterns that must be refused when the object is built, escaping of literal text, and
 * moving a compiled pattern from one object to another.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/regex.hpp"
#include "common/text.hpp"

namespace corvane::common::regex_test {
namespace {

using Groups = std::vector<std::optional<std::string>>;
using Spans = std::vector<std::pair<size_t, size_t>>;

// Reduces matches to pairs of byte offsets, start included and end excluded, so that a whole list
// can be compared at once.
Spans spans(const std::vector<RegexMatch>& ms) {
  Spans out;
  for (const auto& m : ms) out.emplace_back(m.start, m.end);
  return out;
}

TEST(Regex, SearchMatchAndFullmatchLikePythonRe) {
  enum Mode { Search, Match, Full };
  struct Case {
    std::string pattern, text;
    Mode mode;
    RegexOptions opts;
    // The outer optional says whether there is a match, the inner ones whether each group took
    // part. For (a)|(b) on "xb" the groups are "b" for the whole match, nullopt for the first
    // branch and "b" for the second.
    std::optional<Groups> want;  // nullopt: no match
    size_t start = 0;
  };
  const Case cases[] = {
      {R"((\d+)\s*MiB)", "Used : 1024 MiB", Search, {}, Groups{"1024 MiB", "1024"}, 7},
      {R"(\d+)", "ab12", Search, {}, Groups{"12"}, 2},
      {R"(\d+)", "ab12", Match, {}, std::nullopt},
      {R"(\d+)", "12ab", Match, {}, Groups{"12"}, 0},
      {R"(a|ab)", "ab", Full, {}, Groups{"ab"}, 0},  // fullmatch takes the longer branch
      {R"(\d+)", "12x", Full, {}, std::nullopt},
      {R"((a)|(b))", "xb", Search, {}, Groups{"b", std::nullopt, "b"}, 1},
      {R"(()x)", "x", Search, {}, Groups{"x", ""}, 0},  // empty group that took part
      {"", "", Full, {}, Groups{""}, 0},
      {"error", "ERROR: x", Search, {.case_insensitive = true}, Groups{"ERROR"}, 0},
      {"error", "ERROR: x", Search, {}, std::nullopt},
      {"^Xid (\\d+)$", "foo\nXid 79\nbar", Search, {.multiline = true}, Groups{"Xid 79", "79"}, 4},
      {"^Xid (\\d+)$", "foo\nXid 79\nbar", Search, {}, std::nullopt},
      {"a.b", "a\nb", Search, {.dotall = true}, Groups{"a\nb"}, 0},
      {"a.b", "a\nb", Search, {}, std::nullopt},
      {R"(done\Z)", "all done", Search, {}, Groups{"done"}, 4},  // Python's \Z
      {R"(done\Z)", "done\n", Search, {}, std::nullopt},
      {R"(a\\Z)", "a\\Z", Search, {}, Groups{"a\\Z"}, 0},  // an escaped backslash, then Z
      {"abc$", "abc\n", Search, {}, std::nullopt},         // '$' is end of text only
      {"\xc3\x89t\xc3\xa9", "\xc3\xa9T\xc3\x89", Full, {.case_insensitive = true}, Groups{"\xc3\xa9T\xc3\x89"}, 0},
      // Ill-formed UTF-8 in the text is skipped over, never an error.
      {"a.",
       "\xff"
       "a\xfe"
       "ab",
       Search,
       {},
       Groups{"ab"},
       3},
      {".", "\xff\xc3", Search, {}, std::nullopt},
      {R"(\C)", "\xff", Full, {}, Groups{"\xff"}, 0},
  };
  for (const auto& c : cases) {
    const Regex re(c.pattern, c.opts);
    const auto m = c.mode == Search ? re.search(c.text) : c.mode == Match ? re.match(c.text) : re.fullmatch(c.text);
    // This must stop the test on a mismatch, because the lines below dereference both optionals.
    // When neither holds a value, the case is done.
    ASSERT_EQ(m.has_value(), c.want.has_value()) << c.pattern << " on " << c.text;
    if (!m) continue;
    EXPECT_EQ(m->groups, *c.want) << c.pattern;
    EXPECT_EQ(m->start, c.start) << c.pattern;
    // Offsets count bytes of the original text, ill-formed ones included. In the row with \xff, a,
    // \xfe, a, b, the first "a" fails because "." does not take \xfe; the match is "ab" from 3 to
    // 5.
    EXPECT_EQ(m->end, c.start + m->str().size()) << c.pattern;
    // An anchored match is also a match somewhere in the text, so this holds for all three modes.
    EXPECT_TRUE(re.contains_match(c.text)) << c.pattern;
  }
}

TEST(Regex, NamedGroupsAndAccessors) {
  // The lazy name group takes as little as it can and so ends before the space in front of
  // "(UUID:". The last group is optional and has no name, which the checks on group 4 rely on.
  const Regex re(R"(GPU (?P<idx>\d+): (?P<name>[^(]+?) \(UUID: (?P<uuid>[^)]+)\)( MIG)?)");
  // The whole match, index 0, is not counted, so the valid indexes run from 0 to 4.
  EXPECT_EQ(re.group_count(), 4u);
  const auto m = re.search("GPU 0: NVIDIA H100 80GB HBM3 (UUID: GPU-1f2e)\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group("idx"), "0");
  EXPECT_EQ(m->group("name"), "NVIDIA H100 80GB HBM3");
  EXPECT_EQ(m->group("uuid"), "GPU-1f2e");
  EXPECT_EQ(m->group("nope"), std::nullopt);
  EXPECT_EQ(m->group(""), std::nullopt);  // unnamed groups are not reachable by ""
  // The names run parallel to the groups, with an empty entry for the whole match and for the
  // unnamed group.
  EXPECT_EQ(m->names, (std::vector<std::string>{"", "idx", "name", "uuid", ""}));
  EXPECT_EQ(m->groups[4], std::nullopt);
  // str gives empty text for a group that took no part; only the groups vector tells that apart
  // from a group that matched nothing.
  EXPECT_EQ(m->str(4), "");
  EXPECT_EQ(m->str(1), "0");
  EXPECT_THROW((void)m->str(5), std::out_of_range);
}

TEST(Regex, FindAllAndReplaceAllLikeFinditerAndSub) {
  struct Case {
    std::string pattern, text;
    Spans want;
    std::string replaced;  // re.sub(pattern, "-", text)
  };
  // Empty matches count, even right after a non-empty one. For x* on "abxd" they lie at 0, 1, 3
  // and 4, around the real match from 2 to 3. Replacing puts a dash at each: before a, before b,
  // for the x, before d and at the end, giving "-a-b--d-".
  const Case cases[] = {
      {R"(\d+)", "a1b22c333", {{1, 2}, {3, 5}, {6, 9}}, "a-b-c-"},
      {R"(\d+)", "none", {}, "none"},
      {"x*", "abxd", {{0, 0}, {1, 1}, {2, 3}, {3, 3}, {4, 4}}, "-a-b--d-"},
      {"", "", {{0, 0}}, "-"},
      // An empty match steps over a whole character, or one ill-formed byte.
      {"", "\xc3\xa9\xff", {{0, 0}, {2, 2}, {3, 3}}, "-\xc3\xa9-\xff-"},
      {"^", "a\nb", {{0, 0}}, "-a\nb"},
      {R"(\s+)", "a  b\t\tc ", {{1, 3}, {4, 6}, {7, 8}}, "a-b-c-"},
  };
  for (const auto& c : cases) {
    const Regex re(c.pattern);
    EXPECT_EQ(spans(re.find_all(c.text)), c.want) << c.pattern;
    EXPECT_EQ(re.replace_all(c.text, "-"), c.replaced) << c.pattern;
  }
  // The replacement is literal text, not a template.
  EXPECT_EQ(Regex("(b)").replace_all("abc", "\\1$1\\g<0>"), "a\\1$1\\g<0>c");
  // A function sees each match, as with re.sub(pattern, fn, text).
  EXPECT_EQ(Regex(R"((?P<k>\w+)=(?P<v>\w+))")
                .replace_all("a=1, b=2", [](const RegexMatch& m) { return *m.group("v") + "=" + *m.group("k"); }),
            "1=a, 2=b");
  EXPECT_EQ(Regex("^x", {.multiline = true}).replace_all("x1\nx2\ny", "-"), "-1\n-2\ny");
}

TEST(Regex, BadPatternsThrowRegexError) {
  // Besides broken syntax, the list holds forms that Python accepts but this class refuses:
  // lookahead, lookbehind, the backreference in (a)\1 and the repeat count in a{1001}. The byte
  // \xff stands for a pattern that is not valid UTF-8.
  const std::string bad[] = {
      "(",      "a)",     "[a",     "*",   "[z-a]", "a{1001}", "(?=x)", "(?!x)",
      "(?<=x)", "(a)\\1", "(?P=n)", "x++", "\xff",  "(?P<n>",  "\\",
  };
  for (const auto& p : bad) {
    try {
      Regex re(p);
      ADD_FAILURE() << "compiled: " << p;
    } catch (const RegexError& e) {
      EXPECT_TRUE(contains(e.what(), "invalid regular expression")) << e.what();
    }
  }
}

TEST(Regex, EscapeMovesAndPattern) {
  const std::string literal = "a.b*c(1)[x]$^\\|?+{2}\xc3\xa9";
  const Regex lit(Regex::escape(literal));
  EXPECT_TRUE(lit.fullmatch(literal));
  // The text differs from the literal only in having x for the dot, so it would match if the dot
  // had been left unescaped.
  EXPECT_FALSE(lit.fullmatch("axb*c(1)[x]$^\\|?+{2}\xc3\xa9"));
  EXPECT_TRUE(Regex(Regex::escape("")).fullmatch(""));

  Regex a("a+");
  Regex b(std::move(a));
  EXPECT_EQ(b.pattern(), "a+");
  EXPECT_EQ(b.search("baa")->str(), "aa");
  Regex c("z");
  c = std::move(b);
  // Move assignment must replace the old pattern: a+ finds two matches in "aba", whereas z would
  // find none.
  EXPECT_EQ(c.find_all("aba").size(), 2u);
  // A default-constructed view is an empty text, and an empty match is reported.
  EXPECT_TRUE(Regex("x*").fullmatch(std::string_view()));
}

}  // namespace
}  // namespace corvane::common::regex_test
