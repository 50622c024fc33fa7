#include <gtest/gtest.h>

#include <string>

#include "common/glob.hpp"

namespace corvane::common::glob_test {
namespace {

struct GlobCase {
  std::string name, pattern;
  bool want;
};

TEST(Glob, MatchesPythonFnmatchcase) {
  const GlobCase cases[] = {
      // Literals, '*' and '?'; '*' and '?' cross '/' and newlines.
      {"", "", true},
      {"", "*", true},
      {"", "?", false},
      {"a", "", false},
      {"abc", "abc", true},
      {"abc", "ABC", false},
      {"abc", "a*", true},
      {"abc", "*c", true},
      {"abc", "a*b*c", true},
      {"abc", "a*c*", true},
      {"abc", "a**c", true},
      {"abc", "a*d", false},
      {"abc", "a?c", true},
      {"ac", "a?c", false},
      {"abc", "???", true},
      {"abc", "????", false},
      {"a/b/c", "a*c", true},
      {"a/b", "a?b", true},
      {"a\nb", "a*b", true},
      {"a\nb", "a?b", true},
      {"ab\n", "ab", false},
      {"ab\n", "ab*", true},
      // Sets, negation with '!', '^' literal, ']' first is literal.
      {"node-01", "node-[0-9][0-9]", true},
      {"node-1a", "node-[0-9][0-9]", false},
      {"b", "[abc]", true},
      {"d", "[abc]", false},
      {"d", "[!abc]", true},
      {"a", "[!abc]", false},
      {"^", "[^a]", true},
      {"b", "[^a]", false},
      {"a", "[^a]", true},
      {"]", "[]]", true},
      {"]", "[!]]", false},
      {"a", "[!]]", true},
      {"]", "[]a]", true},
      // An unclosed '[' is a literal; backslash is a literal, never an escape.
      {"[", "[", true},
      {"[a", "[a", true},
      {"[ab", "[a*", true},
      {"x", "[", false},
      {"[]", "[]", true},
      {"a", "[]", false},
      {"[!]", "[!]", true},
      {"\\", "\\", true},
      {"\\*", "\\*", true},
      {"\\x", "\\*", true},
      {"*", "\\*", false},
      {"a", "\\a", false},
      {"\\", "[\\]", true},
      {"b", "[\\]", false},
      {"\\", "[a-\\]", false},
      // Ranges; a hyphen first or last is literal; a reversed range matches nothing and
      // its neighbours merge the way Python's translation does.
      {"m", "[a-z]", true},
      {"M", "[a-z]", false},
      {"-", "[a-]", true},
      {"-", "[-a]", true},
      {"-", "[!-a]", false},
      {"b", "[!-a]", true},
      {"b", "[z-a]", false},
      {"z", "[z-a]", false},
      {"a", "[!z-a]", true},
      {"-", "[z-a]", false},
      {"c", "[b-a!x]", true},
      {"x", "[b-a!x]", false},
      {"-", "[b-a-c]", true},
      {"c", "[b-a-c]", true},
      {"b", "[b-a-c]", false},
      {"5", "[a-c0-9]", true},
      {"-", "[a-c0-9]", false},
      {"b", "[a-c-e]", true},
      {"d", "[a-c-e]", false},
      {"-", "[a-c-e]", true},
      {"e", "[a-c-e]", true},
      // Characters that are regex set operators elsewhere are plain here.
      {"&", "[&&]", true},
      {"~", "[a~~]", true},
      {"|", "[||]", true},
      // '?' and sets take one whole UTF-8 character.
      {"\xc3\xa9", "?", true},
      {"\xc3\xa9", "[\xc3\xa9]", true},
      {"\xc3\xa9", "[!a]", true},
      {"\xc3\xa9", "??", false},
      {"\xe6\x97\xa5\xe6\x9c\xac", "[\xe6\x97\xa5][\xe6\x9c\xac]", true},
      {"\xc3\xa9", "[\xc3\xa0-\xc3\xbf]", true},
      {"\xc4\x80", "[\xc3\xa0-\xc3\xbf]", false},
      // Assorted.
      {"ab", "*?", true},
      {"a", "*?*", true},
      {"", "*?*", false},
      {"gpu0.log", "*.log", true},
      {"gpu0.log.1", "*.log", false},
      {".hidden", "*", true},
  };
  for (const auto& c : cases) EXPECT_EQ(fnmatchcase(c.name, c.pattern), c.want) << c.name << " ~ " << c.pattern;
}

TEST(Glob, IllFormedUtf8ActsAsOneCharacterPerByte) {
  // Each stray byte is one character (as Python's surrogateescape reads it), and a
  // pattern never matches half of a well-formed character.
  const GlobCase cases[] = {
      {"\xff", "?", true},
      {"\xc3", "?", true},
      {"\xe2\x80", "??", true},
      {"\xc3\xa9", "\xc3?", false},
      {"\xc3\xff", "\xc3?", true},
      {"\xc3\xa9", "*\xa9", false},
      {"\xff", "[\xff]", true},
      {"\xc3", "[\x80-\xff]", true},
      {"\xc3\xa9", "[\x80-\xff]", false},
      {"a\xff"
       "b",
       "a*b", true},
      {std::string("a\0b", 3), "a?b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(fnmatchcase(c.name, c.pattern), c.want) << c.name << " ~ " << c.pattern;
}

TEST(Glob, ManyStarsDoNotBacktrackExponentially) {
  // A backtracking matcher needs on the order of n^8 steps for these.
  const std::string as(10000, 'a');
  EXPECT_FALSE(fnmatchcase(as, "a*a*a*a*a*a*a*a*b"));
  EXPECT_TRUE(fnmatchcase(as + "b", "a*a*a*a*a*a*a*a*b"));
  EXPECT_FALSE(fnmatchcase(as, "*?*?*?*?*?*?*?*?*b*"));
  EXPECT_TRUE(fnmatchcase(as, std::string(5000, '*') + "a"));
  // A long run of unclosed '[' stays linear to compile.
  EXPECT_TRUE(fnmatchcase(std::string(20000, '['), std::string(20000, '[')));
}

}  // namespace
}  // namespace corvane::common::glob_test
