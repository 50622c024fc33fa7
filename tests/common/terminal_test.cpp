#include "common/terminal.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace corvane::common::terminal_test {
namespace {

// UTF-8 of one code point (at most U+FFFF), for the tables below.
std::string utf8(char32_t cp) {
  std::string out;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

TEST(Terminal, OneRuleSaysWhatIsUnsafe) {
  struct Case {
    char32_t cp;
    bool unsafe;
  };
  const Case cases[] = {
      {0x00, true},    {0x09, true},     {0x0A, true},    {0x1B, true},   {0x1F, true},   {0x20, false},
      {0x7E, false},   {0x7F, true},     {0x80, true},    {0x85, true},   {0x9F, true},   {0xA0, false},
      {0x2028, false}, {0x2029, false},  {0x202A, true},  {0x202B, true}, {0x202C, true}, {0x202D, true},
      {0x202E, true},  {0x202F, false},  {0x2065, false}, {0x2066, true}, {0x2067, true}, {0x2068, true},
      {0x2069, true},  {0x206A, false},  {0xDC7F, false}, {0xDC80, true}, {0xDCFF, true}, {0xDD00, false},
      {0xFFFD, false}, {0x1F600, false},
  };
  for (const auto& c : cases) EXPECT_EQ(unsafe_on_terminal(c.cp), c.unsafe) << std::hex << static_cast<unsigned>(c.cp);
}

// Every form of the same texts side by side: they differ in what they put for an unsafe
// character, never in which characters are unsafe.
TEST(Terminal, EachFormReplacesWhatTheRuleNames) {
  struct Case {
    std::string what, in;
    std::string text, line, cell, escaped, escaped_keeping_newlines, quoted_name, byte_escapes;
  };
  const std::vector<Case> cases = {
      {"plain text", "plain ünïcode ✓ \\ \U0001F600", "plain ünïcode ✓ \\ \U0001F600", "plain ünïcode ✓ \\ \U0001F600",
       "plain ünïcode ✓ \\ \U0001F600", "plain ünïcode ✓ \\ \U0001F600", "plain ünïcode ✓ \\ \U0001F600",
       "plain ünïcode ✓ \\ \U0001F600", "plain ünïcode ✓ \\\\ \U0001F600"},
      // An escape sequence (clear screen) and a bell.
      {"C0", "a\x1b[2Jb\x07", "a?[2Jb?", "a?[2Jb?", "a\\x1b[2Jb\\x07", "a\\x1b[2Jb\\x07", "a\\x1b[2Jb\\x07",
       "\"a\\u001b[2Jb\\u0007\"", "a\\x1b[2Jb\\x07"},
      {"NUL", std::string("nul\0end", 7), "nul?end", "nul?end", "nul\\x00end", "nul\\x00end", "nul\\x00end",
       "\"nul\\u0000end\"", "nul\\x00end"},
      {"line breaks and tabs", "one\ntwo\r\n\tthree", "one?two???three", "one two   three", "one\\ntwo\\r\\n\tthree",
       "one\\ntwo\\r\\n\\tthree", "one\ntwo\\r\n\\tthree", "\"one\\ntwo\\r\\n\\tthree\"",
       "one\\x0atwo\\x0d\\x0a\\x09three"},
      {"vertical tab and form feed", "v\vf\f", "v?f?", "v?f?", "v\\vf\\f", "v\\x0bf\\x0c", "v\\x0bf\\x0c",
       "\"v\\u000bf\\f\"", "v\\x0bf\\x0c"},
      {"DEL", "del\x7f", "del?", "del?", "del\\x7f", "del\\x7f", "del\\x7f", "\"del\\u007f\"", "del\\x7f"},
      // CSI as a C1 control, written as UTF-8, and NEL, which a cell shows as a line break.
      {"C1 as UTF-8",
       "c1 \xc2\x9b"
       "31m \xc2\x85",
       "c1 ?31m ?", "c1 ?31m ?", "c1 \\x9b31m \\u0085", "c1 \\x9b31m \\x85", "c1 \\x9b31m \\x85",
       "\"c1 \\u009b31m \\u0085\"", "c1 \\xc2\\x9b31m \\xc2\\x85"},
      // The same CSI as the raw byte a Latin-1 terminal would act on: not UTF-8.
      {"C1 as a raw byte",
       "raw \x9b"
       "31m",
       "raw ?31m", "raw ?31m", "raw \\x9b31m", "raw \\x9b31m", "raw \\x9b31m", "\"raw \\ufffd31m\"", "raw \\x9b31m"},
      // A lone continuation byte, a truncated sequence, an overlong NUL.
      {"bad UTF-8", "x\x80y\xe2\x82z\xc0\x80", "x?y??z??", "x?y??z??", "x\\x80y\\xe2\\x82z\\xc0\\x80",
       "x\\x80y\\xe2\\x82z\\xc0\\x80", "x\\x80y\\xe2\\x82z\\xc0\\x80", "\"x\\ufffdy\\ufffd\\ufffdz\\ufffd\\ufffd\"",
       "x\\x80y\\xe2\\x82z\\xc0\\x80"},
      // Once quoted, a name is ASCII throughout.
      {"quoted name in ASCII", "é\x1b", "é?", "é?", "é\\x1b", "é\\x1b", "é\\x1b", "\"\\u00e9\\u001b\"", "é\\x1b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const OutsideText text(c.in);
    EXPECT_EQ(text.raw(), c.in);
    EXPECT_EQ(text.text(), c.text);
    EXPECT_EQ(terminal_text(c.in), c.text);
    EXPECT_EQ(text.line(), c.line);
    EXPECT_EQ(terminal_line(c.in), c.line);
    EXPECT_EQ(text.cell(), c.cell);
    EXPECT_EQ(text.escaped(false), c.escaped);
    EXPECT_EQ(text.escaped(true), c.escaped_keeping_newlines);
    EXPECT_EQ(text.quoted_name(), c.quoted_name);
    EXPECT_EQ(text.byte_escapes(), c.byte_escapes);
    std::ostringstream streamed;
    streamed << text;
    EXPECT_EQ(streamed.str(), c.line);
    std::string appended = "cells: ";
    text.append_cell(appended);
    EXPECT_EQ(appended, "cells: " + c.cell);
  }
}

// Each bidirectional control reordering the text around it is replaced in every form; its
// neighbours (the paragraph separator below, the deprecated format characters above) are not.
TEST(Terminal, BidirectionalControlsAreReplacedInEveryForm) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (const char32_t cp : {0x202A, 0x202B, 0x202C, 0x202D, 0x202E, 0x2066, 0x2067, 0x2068, 0x2069}) {
    const std::string bytes = utf8(cp);
    SCOPED_TRACE(testing::Message() << std::hex << static_cast<unsigned>(cp));
    std::string code = "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) code += kHex[(cp >> shift) & 0xF];
    std::string byte_codes;
    for (const char b : bytes) {
      byte_codes += "\\x";
      byte_codes += kHex[(static_cast<unsigned char>(b) >> 4) & 0xF];
      byte_codes += kHex[static_cast<unsigned char>(b) & 0xF];
    }
    const OutsideText text("admin" + bytes + "txt.exe");
    EXPECT_EQ(text.text(), "admin?txt.exe");
    EXPECT_EQ(text.line(), "admin?txt.exe");
    EXPECT_EQ(text.cell(), "admin" + code + "txt.exe");
    EXPECT_EQ(text.escaped(false), "admin" + code + "txt.exe");
    EXPECT_EQ(text.escaped(true), "admin" + code + "txt.exe");
    EXPECT_EQ(text.quoted_name(), "\"admin" + code + "txt.exe\"");
    EXPECT_EQ(text.byte_escapes(), "admin" + byte_codes + "txt.exe");
  }
  for (const char32_t cp : {0x2029, 0x202F, 0x2065, 0x206A}) {
    const std::string in = "a" + utf8(cp) + "b";
    SCOPED_TRACE(testing::Message() << std::hex << static_cast<unsigned>(cp));
    const OutsideText text(in);
    EXPECT_EQ(text.text(), in);
    EXPECT_EQ(text.line(), in);
    // A cell shows the paragraph separator as a line break, which it is.
    EXPECT_EQ(text.cell(), cp == 0x2029 ? "a\\u2029b" : in);
    EXPECT_EQ(text.escaped(false), in);
    EXPECT_EQ(text.quoted_name(), in);
    EXPECT_EQ(text.byte_escapes(), in);
  }
}

TEST(Terminal, TextAndLineAreCutAtTheirLimit) {
  // Cut after `limit` characters (not bytes); nothing is added to a text that fits.
  EXPECT_EQ(terminal_text("äöüß", 2), "äö...");
  EXPECT_EQ(terminal_text("äöüß", 4), "äöüß");
  // A replaced character counts as the one character it was.
  EXPECT_EQ(terminal_line("a\x1b"
                          "bc",
                          2),
            "a?...");
  EXPECT_EQ(OutsideText("\u202e\u202e\u202e").text(2), "??...");
  EXPECT_EQ(OutsideText("\n\n\n").line(3), "   ");
  const std::string huge(30u << 20, 'x');
  EXPECT_EQ(terminal_line(huge), std::string(kTerminalTextLimit, 'x') + "...");
  std::ostringstream streamed;
  streamed << OutsideText(huge);
  EXPECT_EQ(streamed.str(), std::string(kTerminalTextLimit, 'x') + "...");
  // The escaping forms have no limit: a table cell or a quoted name is shown whole.
  const std::string long_cell(kTerminalTextLimit + 10, 'y');
  EXPECT_EQ(OutsideText(long_cell).cell(), long_cell);
  EXPECT_EQ(OutsideText(long_cell).escaped(false), long_cell);
}

}  // namespace
}  // namespace corvane::common::terminal_test
