#include "common/terminal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvane::common::terminal_test {
namespace {

TEST(Terminal, OutsideTextIsMadeSafeForATerminal) {
  struct Case {
    std::string in;
    std::string text;  // terminal_text
    std::string line;  // terminal_line
  };
  const Case cases[] = {
      {"plain ünïcode ✓", "plain ünïcode ✓", "plain ünïcode ✓"},
      // An escape sequence (clear screen, colour), a bell, DEL and a C1 control (CSI, U+009B).
      {"a\x1b[2Jb\x07"
       "c\x7f\xc2\x9b"
       "31m",
       "a?[2Jb?c??31m", "a?[2Jb?c??31m"},
      {"one\ntwo\r\n\tthree", "one?two???three", "one two   three"},
      // Bytes that are not UTF-8 (a lone continuation byte, a truncated sequence, an overlong NUL).
      {"x\x80y\xe2\x82z\xc0\x80", "x?y??z??", "x?y??z??"},
      {std::string("nul\0inside", 10), "nul?inside", "nul?inside"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminal_text(c.in), c.text) << c.in;
    EXPECT_EQ(terminal_line(c.in), c.line) << c.in;
  }
  // Cut after `limit` characters (not bytes); nothing is added to a text that fits.
  EXPECT_EQ(terminal_text("äöüß", 2), "äö...");
  EXPECT_EQ(terminal_text("äöüß", 4), "äöüß");
  const std::string huge(30u << 20, 'x');
  const std::string shown = terminal_line(huge);
  EXPECT_EQ(shown, std::string(kTerminalTextLimit, 'x') + "...");
}

}  // namespace
}  // namespace corvane::common::terminal_test
