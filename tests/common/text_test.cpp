/*
 * Checks that the text helpers agree with Python's str methods on white space, line breaks,
 * stripping, splitting, joining and replacing. The tests share no state: they run rows of inputs
 * and expected results through the helpers and name the failing input, so a new case is usually
 * one more row. Inputs are byte strings meant as UTF-8, and rows with ill-formed bytes pin down
 * that such bytes survive as text and are not mistaken for characters. ASCII-only case handling
 * and signal names are checked at the end.
 */
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/ascii.hpp"
#include "common/signal_name.hpp"
#include "common/text.hpp"

namespace corvane::common::text_test {
namespace {

using Lines = std::vector<std::string>;

TEST(Text, IsPySpaceMatchesPythonsSet) {
  // 0x1C to 0x1F and 0x85 belong to the set although C's isspace() refuses them in the default
  // locale, so that function is no substitute.
  const char32_t spaces[] = {0x09, 0x0A,   0x0B,   0x0C,   0x0D,   0x1C,   0x1D,   0x1E,   0x1F,   0x20,  0x85,
                             0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  // C++20 deletes operator<< for char32_t on a narrow stream, hence the cast to a plain number.
  for (char32_t cp : spaces) EXPECT_TRUE(is_py_space(cp)) << std::hex << uint32_t(cp);
  // Near misses: zero-width space, Mongolian vowel separator (not a space since Unicode
  // 6.3), BOM, NUL, next-line's neighbours, a lone surrogate.
  const char32_t others[] = {0x00,   0x08,   0x21,   0x84,   0x86,   0x9F,   0x1FFF,
                             0x200B, 0x180E, 0x2027, 0x202A, 0xFEFF, 0xDC85, 0x110000};
  // 0xDC85 is what utf8_decode makes of a stray byte 0x85, so such a byte must not pass for
  // U+0085. 0x110000 is one past the last code point and must simply give false.
  for (char32_t cp : others) EXPECT_FALSE(is_py_space(cp)) << std::hex << uint32_t(cp);
}

// Each ill-formed byte b becomes the lone surrogate 0xDC00 + b, as with Python's surrogateescape:
// 0xFF gives U+DCFF. UTF-8 encoded surrogates are themselves escaped byte by byte, so an escape
// cannot be confused with decoded text.
TEST(Text, Utf8DecodeEscapesIllFormedBytes) {
  struct Case {
    std::string in;
    std::u32string want;
  };
  const Case cases[] = {
      {"", U""},
      {"a\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80", U"a\u00e9\u2028\U0001F600"},
      {"\x80", U"\xdc80"},                                // stray continuation
      {"\xc0\xaf", U"\xdcc0\xdcaf"},                      // overlong '/'
      {"\xe0\x80\xaf", U"\xdce0\xdc80\xdcaf"},            // overlong 3-byte
      {"\xed\xa0\x80", U"\xdced\xdca0\xdc80"},            // encoded surrogate
      {"\xf4\x90\x80\x80", U"\xdcf4\xdc90\xdc80\xdc80"},  // beyond U+10FFFF
      {"\xe2\x80", U"\xdce2\xdc80"},                      // truncated at the end
      {"\xe2(a", U"\xdce2(a"},                            // truncated mid-text
      {"\xff\xfe", U"\xdcff\xdcfe"},
      {std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_decode(c.in), c.want) << c.in;
}

TEST(Text, StripFamilyUsesPythonWhitespace) {
  struct Case {
    // left and right name the side that is stripped, so left keeps the trailing white space and
    // right the leading.
    std::string in, both, left, right;
  };
  // Literals are split after some \x escapes because an escape takes every hex digit that follows:
  // "\xa0" and "a" in one piece would be read as a single, too large value.
  const Case cases[] = {
      {"", "", "", ""},
      {"   ", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"\t\n\v\f\r x \r\n", "x", "x \r\n", "\t\n\v\f\r x"},
      {"\x1c\x1d\x1e\x1fx\x1f", "x", "x\x1f", "\x1c\x1d\x1e\x1fx"},
      // U+0085, U+00A0, U+1680, U+2003, U+2028, U+2029, U+202F, U+205F, U+3000
      {"\xc2\x85\xc2\xa0"
       "a"
       "\xe1\x9a\x80\xe2\x80\x83",
       "a", "a\xe1\x9a\x80\xe2\x80\x83",
       "\xc2\x85\xc2\xa0"
       "a"},
      {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf"
       "b"
       "\xe2\x81\x9f\xe3\x80\x80",
       "b", "b\xe2\x81\x9f\xe3\x80\x80",
       "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf"
       "b"},
      // Not white space: zero-width space, BOM, NUL.
      {"\xe2\x80\x8bx\xef\xbb\xbf", "\xe2\x80\x8bx\xef\xbb\xbf", "\xe2\x80\x8bx\xef\xbb\xbf",
       "\xe2\x80\x8bx\xef\xbb\xbf"},
      {std::string(" \0 ", 3), std::string("\0", 1), std::string("\0 ", 2), std::string(" \0", 2)},
      // Ill-formed UTF-8 is kept as text, including a lone lead byte of a space (0xC2)
      // and a truncated U+2028.
      {" \xc2 ", "\xc2", "\xc2 ", " \xc2"},
      {"\xe2\x80 x \xff", "\xe2\x80 x \xff", "\xe2\x80 x \xff", "\xe2\x80 x \xff"},
      {" \x85 ", "\x85", "\x85 ", " \x85"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip(c.in), c.both) << c.in;
    EXPECT_EQ(lstrip(c.in), c.left) << c.in;
    EXPECT_EQ(rstrip(c.in), c.right) << c.in;
  }
}

TEST(Text, StripWithCharsRemovesAnyOfThem) {
  struct Case {
    std::string in, chars, both, left, right;
  };
  const Case cases[] = {
      {"xxhixyx", "xy", "hi", "hixyx", "xxhi"},
      {"  hi  ", "", "  hi  ", "  hi  ", "  hi  "},  // empty set strips nothing
      {"  hi  ", "h", "  hi  ", "  hi  ", "  hi  "},
      {"www.example.com", "cmowz.", "example", "example.com", "www.example"},
      {"000", "0", "", "", ""},
      {"\xc3\xa9"
       "a\xc3\xa9",
       "\xc3\xa9", "a", "a\xc3\xa9",
       "\xc3\xa9"
       "a"},  // per character
      {"\xc3\xa9"
       "a",
       "\xc3",
       "\xc3\xa9"
       "a",
       "\xc3\xa9"
       "a",
       "\xc3\xa9"
       "a"},  // not per byte
      {"\xff"
       "a\xff",
       "\xff", "a", "a\xff",
       "\xff"
       "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip(c.in, c.chars), c.both) << c.in;
    EXPECT_EQ(lstrip(c.in, c.chars), c.left) << c.in;
    EXPECT_EQ(rstrip(c.in, c.chars), c.right) << c.in;
  }
}

TEST(Text, SplitlinesUsesPythonLineBreaks) {
  struct Case {
    std::string in;
    Lines plain, kept;
  };
  // "\r\n" is one break but "\n\r" is two, so "c\n\rd" gives "c", "" and "d". A break at the very
  // end opens no further line: "a\n" is one line, where split() on "\n" would add an empty piece.
  const Case cases[] = {
      {"", {}, {}},
      {"a", {"a"}, {"a"}},
      {"\n", {""}, {"\n"}},
      {"a\n", {"a"}, {"a\n"}},
      {"a\n\nb", {"a", "", "b"}, {"a\n", "\n", "b"}},
      {"a\r\nb\rc\n\rd", {"a", "b", "c", "", "d"}, {"a\r\n", "b\r", "c\n", "\r", "d"}},
      {"a\r", {"a"}, {"a\r"}},
      {"1\v2\f3\x1c"
       "4\x1d"
       "5\x1e"
       "6",
       {"1", "2", "3", "4", "5", "6"},
       {"1\v", "2\f", "3\x1c", "4\x1d", "5\x1e", "6"}},
      {"a\xc2\x85"
       "b\xe2\x80\xa8"
       "c\xe2\x80\xa9",
       {"a", "b", "c"},
       {"a\xc2\x85", "b\xe2\x80\xa8", "c\xe2\x80\xa9"}},
      // \x1f, tab and NBSP are white space but not line breaks; a bare 0x85 byte is not
      // U+0085.
      {"a\x1f"
       "b\tc\xc2\xa0"
       "d\x85"
       "e",
       {"a\x1f"
        "b\tc\xc2\xa0"
        "d\x85"
        "e"},
       {"a\x1f"
        "b\tc\xc2\xa0"
        "d\x85"
        "e"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(splitlines(c.in), c.plain) << c.in;
    EXPECT_EQ(splitlines(c.in, true), c.kept) << c.in;
    std::string joined;
    // Lines kept with their breaks must add up to the input again, so no byte is lost or doubled.
    for (const auto& l : splitlines(c.in, true)) joined += l;
    EXPECT_EQ(joined, c.in);
  }
}

// The line breaks are one set: splitlines() breaks at exactly the code points
// is_py_line_break() names (every code point of the first planes tried, as UTF-8).
TEST(Text, SplitlinesBreaksAtExactlyThePythonLineBreaks) {
  // Written out by hand so that is_py_line_break() and splitlines() are both held against a list
  // neither of them supplies.
  const std::set<char32_t> breaks = {0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x85, 0x2028, 0x2029};
  // Three bytes are enough because the loop below stays under 0x10000. For example, 0x85 becomes
  // C2 85 and 0x2028 becomes E2 80 A8.
  auto utf8 = [](char32_t cp) {
    std::string s;
    if (cp < 0x80) {
      s += static_cast<char>(cp);
    } else if (cp < 0x800) {
      s += static_cast<char>(0xC0 | (cp >> 6));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      s += static_cast<char>(0xE0 | (cp >> 12));
      s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
  };
  // Stops before the surrogates, which have no well-formed UTF-8.
  for (char32_t cp = 0; cp < 0xD800; ++cp) {
    const bool is_break = breaks.contains(cp);
    EXPECT_EQ(is_py_line_break(cp), is_break) << std::hex << uint32_t(cp);
    // The code point stands between two letters because a break at the end of the text would not
    // add a second line.
    EXPECT_EQ(splitlines("a" + utf8(cp) + "b").size(), is_break ? 2U : 1U) << std::hex << uint32_t(cp);
  }
  EXPECT_FALSE(is_py_line_break(0x110000));
}

TEST(Text, SplitWhitespaceMatchesStrSplit) {
  struct Case {
    std::string in;
    // Counts splits, not pieces: 1 gives at most two pieces, and -1 sets no limit.
    int maxsplit;
    Lines want;
  };
  // No piece is ever empty. When the limit is reached, the rest loses its leading white space but
  // keeps its trailing: "  a  b  c  " with 1 gives "a" and "b  c  ". With 3 the third split uses
  // up the trailing spaces and nothing is left to add.
  const Case cases[] = {
      {"", -1, {}},
      {"   ", -1, {}},
      {"   ", 0, {}},
      {"a", -1, {"a"}},
      {"  a  b\t\nc  ", -1, {"a", "b", "c"}},
      {"a\xc2\xa0"
       "b\xe3\x80\x80"
       "c",
       -1,
       {"a", "b", "c"}},
      {"a\xe2\x80\x8b"
       "b",
       -1,
       {"a\xe2\x80\x8b"
        "b"}},
      {"  a  b  c  ", 1, {"a", "b  c  "}},
      {"  a  b  c  ", 2, {"a", "b", "c  "}},
      {"  a  b  c  ", 3, {"a", "b", "c"}},
      {"  a b ", 0, {"a b "}},
      {"a ", 1, {"a"}},
      {"GPU 0: NVIDIA H100", -1, {"GPU", "0:", "NVIDIA", "H100"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_whitespace(c.in, c.maxsplit), c.want) << c.in;
}

TEST(Text, SplitOnSeparatorMatchesStrSplit) {
  struct Case {
    std::string in, sep;
    int maxsplit;
    Lines want;
  };
  // Unlike split_whitespace, an explicit separator keeps empty pieces, so "" gives one empty
  // string rather than none. Matches are taken from the left without overlap: "aaa" on "aa" gives
  // "" and "a".
  const Case cases[] = {
      {"", ",", -1, {""}},
      {",", ",", -1, {"", ""}},
      {"a,,b", ",", -1, {"a", "", "b"}},
      {"a,b,c", ",", 1, {"a", "b,c"}},
      {"a,b,c", ",", 0, {"a,b,c"}},
      {"a::b::", "::", -1, {"a", "b", ""}},
      {"aaa", "aa", -1, {"", "a"}},
      {" a b ", " ", -1, {"", "a", "b", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.in, c.sep, c.maxsplit), c.want) << c.in;
  // An empty separator is refused, as Python refuses it with ValueError.
  EXPECT_THROW(split("abc", ""), std::invalid_argument);
}

TEST(Text, JoinCaseAndReplace) {
  EXPECT_EQ(join({}, ", "), "");
  EXPECT_EQ(join({"a"}, ", "), "a");
  EXPECT_EQ(join({"a", "", "c"}, ", "), "a, , c");
  // join undoes split on the same separator, which works only because the empty piece is kept.
  EXPECT_EQ(join(split("a,b,,c", ","), ","), "a,b,,c");

  EXPECT_EQ(to_lower_ascii("GPU-H100 \xc3\x89tat"), "gpu-h100 \xc3\x89tat");
  // '@' and '[' sit just outside A-Z, and the bytes of the accented letter are above 0x7F; all
  // must stay as they are.
  EXPECT_EQ(to_upper_ascii("gpu-h100 \xc3\xa9tat@[z]"), "GPU-H100 \xc3\xa9TAT@[Z]");

  EXPECT_TRUE(contains("nvidia-smi", "smi"));
  EXPECT_TRUE(contains("abc", ""));
  EXPECT_FALSE(contains("", "a"));

  struct Case {
    std::string in, from, to, want;
  };
  // Replaced text is not scanned again, or "aaaa" with "aa" to "a" would shrink to "a". An empty
  // from puts to before each character and once at the end, so an empty input gives to exactly
  // once.
  const Case cases[] = {
      {"aaa", "a", "bb", "bbbbbb"},
      {"aaaa", "aa", "a", "aa"},  // left to right, no overlap
      {"a.b.c", ".", "", "abc"},
      {"abc", "x", "y", "abc"},
      {"", "a", "b", ""},
      {"ab", "", "-", "-a-b-"},
      {"\xc3\xa9"
       "a",
       "", "|", "|\xc3\xa9|a|"},  // per character, not per byte
      {"", "", "x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(replace_all(c.in, c.from, c.to), c.want) << c.in;
}

// ASCII letters match whatever their case; nothing else is folded (a UTF-8 letter, a byte above
// 0x7f, the characters beside A-Z and a-z).
TEST(AsciiCase, LettersMatchWhateverTheirCaseAndNothingElseIsFolded) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  // '@' and '`', '[' and '{', and the last bytes 0x89 and 0xA9 differ only in bit 0x20, as 'A' and
  // 'a' do. A comparison that just masked that bit would wrongly call those rows equal.
  const std::vector<Case> cases = {
      {"Infinity", "infinity", true},
      {"XID", "xid", true},
      {"", "", true},
      {"nan", "nana", false},
      {"@[`{", "`{@[", false},
      {"\xc3\x89", "\xc3\xa9", false},
      {"(PCI:", "(pci:", true},
      {"x-Forwarded", "X-FORWARDED", true},
  };
  for (const Case& c : cases) EXPECT_EQ(equals_ignoring_ascii_case(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_TRUE(starts_with_ignoring_ascii_case("NVRM: Xid (PCI:0000)", "nvrm: xid"));
  // A text shorter than the prefix is no match, even when all of it agrees.
  EXPECT_FALSE(starts_with_ignoring_ascii_case("Xi", "xid"));
  EXPECT_TRUE(starts_with_ignoring_ascii_case("anything", ""));
}

TEST(SignalName, TheSystemsNameOrTheNumber) {
  EXPECT_EQ(signal_name(15), "SIGTERM");
  EXPECT_EQ(signal_name(2), "SIGINT");
  EXPECT_EQ(signal_abbreviation(9), "SIGKILL");
  // These lie outside Linux's signal numbers 1 to 64, so there is no abbreviation and signal_name
  // falls back to the number, as in "signal 65".
  for (const int none : {0, -1, 65, 1000}) {
    EXPECT_EQ(signal_abbreviation(none), std::nullopt) << none;
    EXPECT_EQ(signal_name(none), "signal " + std::to_string(none));
  }
}

}  // namespace
}  // namespace corvane::common::text_test
