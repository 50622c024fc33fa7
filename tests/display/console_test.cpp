/*
 * Checks how status words, untrusted text, panels, tables and styled lines turn into terminal
 * output. Console writes into a string stream, with colour passed in by the test, so the layout
 * and escape codes can be compared without a terminal. Text from outside is escaped before it is
 * laid out, so widths count the escaped form. The colour options are shared state that outlives a
 * test, and the test that changes them puts the defaults back at its end.
 */
#include "display/console.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "support/env.hpp"

namespace corvane::display::console_test {
namespace {

TEST(StatusStyles, StyleAndSymbolPerWordInAnyCase) {
  struct Case {
    std::string word, style, symbol;
  };
  // Words match in any case but only as a whole: "PASS " with a trailing space falls through to
  // the white bullet, as do "ok", "START" and the empty word.
  const std::vector<Case> cases = {
      {"PASS", "green", "\u2713"},    {"pass", "green", "\u2713"},
      {"Pass", "green", "\u2713"},    {"WARN", "yellow", "\u26a0"},
      {"FAIL", "bold red", "\u2717"}, {"fail", "bold red", "\u2717"},
      {"skip", "dim", "\u2014"},      {"info", "cyan", "i"},
      {"INFO", "cyan", "i"},          {"critical", "bold white on red", "!"},
      {"START", "white", "\u2022"},   {"", "white", "\u2022"},
      {"ok", "white", "\u2022"},      {"PASS ", "white", "\u2022"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_style(c.word), c.style) << '"' << c.word << '"';
    EXPECT_EQ(status_symbol(c.word), c.symbol) << '"' << c.word << '"';
  }
}

TEST(EscapeForm, ControlCharactersAreEscaped) {
  struct Case {
    std::string in;
    bool keep_newlines;
    std::string out;
  };
  // Valid UTF-8 passes through, while control characters, DEL and the C1 range become visible
  // escapes; U+009B is two bytes in UTF-8 but shows as one \x9b. Bytes that form no valid sequence
  // are escaped one by one. keep_newlines spares the line feed, not tabs or carriage returns. The
  // explicit length 12 carries the constructor past the embedded NUL: 3 + 1 + 3 + 1 + 3 + 1.
  const std::vector<Case> cases = {
      {"plain text \u00e9 \u2713 \U0001F600", false, "plain text \u00e9 \u2713 \U0001F600"},
      {"gpu-\x1b[31mred\x1b[0m", false, "gpu-\\x1b[31mred\\x1b[0m"},
      {"a\nb", true, "a\nb"},
      {"a\nb", false, "a\\nb"},
      {"tab\there\rback", true, "tab\\there\\rback"},
      {std::string("nul\0bel\a"
                   "del\x7f",
                   12),
       true, "nul\\x00bel\\x07del\\x7f"},
      {"c1 \u009b31m", true, "c1 \\x9b31m"},
      {"bad \xff\xc3 utf8", true, "bad \\xff\\xc3 utf8"},
      {"title\x1b]0;owned\x07", false, "title\\x1b]0;owned\\x07"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::OutsideText(c.in).escaped(c.keep_newlines), c.out) << c.in;
}

TEST(Options, ColourSwitchAndNoColorVariable) {
  testing_support::ScopedEnv env;
  // Cleared first, because a NO_COLOR inherited from the caller's environment would turn colour
  // off and fail the first check.
  env.unset("NO_COLOR");
  configure_display();
  EXPECT_TRUE(color_enabled());
  configure_display({.no_color = true});
  EXPECT_FALSE(color_enabled());
  EXPECT_TRUE(display_options().no_color);
  configure_display({.no_color = false});
  EXPECT_TRUE(color_enabled());
  env.set("NO_COLOR", "1");
  EXPECT_FALSE(color_enabled());
  // An empty NO_COLOR counts as not set.
  env.set("NO_COLOR", "");
  EXPECT_TRUE(color_enabled());
  // The colour switch never decides styled vs plain: that is the terminal test alone.
  configure_display({.no_color = true});
  EXPECT_EQ(use_rich_output(), is_tty());
  EXPECT_EQ(terminal_target().styled, is_tty());
  EXPECT_FALSE(terminal_target().color);
  // Puts the defaults back, since the no_color option would otherwise stay on for later tests in
  // the same process.
  configure_display();
}

// Appends the rule character as a string because it takes three bytes in UTF-8; the fill
// constructor of std::string repeats a single byte.
std::string bar(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\u2501";
  return s;
}

std::string render(bool color, const auto& item) {
  std::ostringstream out;
  Console(out, color).print(item);
  return out.str();
}

TEST(Console, PanelLayout) {
  // The longest body line sets the width: "body line" is 9 wide plus a space on each side, so 11
  // cells between the corners. The title with its lead-in takes 8 of them, and 3 rule characters
  // fill the rest.
  EXPECT_EQ(render(false, Panel{"body line\nsecond", "Title", "cyan"}),
            "\u256d\u2500 Title \u2500\u2500\u2500\u256e\n"
            "\u2502 body line \u2502\n"
            "\u2502 second    \u2502\n"
            "\u2570\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u256f\n");
  // A title longer than the body sets the width; an empty body is one empty line.
  EXPECT_EQ(render(false, Panel{"", "Long title", ""}),
            "\u256d\u2500 Long title \u2500\u256e\n"
            "\u2502              \u2502\n"
            "\u2570\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u256f\n");
  EXPECT_EQ(render(false, Panel{"x", "", ""}),
            "\u256d\u2500\u2500\u2500\u256e\n\u2502 x \u2502\n\u2570\u2500\u2500\u2500\u256f\n");
  // Border in colour, body and title as literal text.
  const std::string colored = render(true, Panel{"b\x1b[2J", "t\x1b", "red"});
  // The border colour is reset before the title begins, and the escape character inside the title
  // comes out as the literal text \x1b.
  EXPECT_NE(colored.find("\x1b[31m\u256d\u2500 \x1b[0mt\\x1b"), std::string::npos) << colored;
  EXPECT_NE(colored.find("b\\x1b[2J"), std::string::npos);
}

TEST(Console, FramelessTableWithHeavyRule) {
  Table t;
  t.add_column("Name");
  t.add_column("N", Justify::right);
  t.add_row({{"alpha"}, {"1"}});
  t.add_row({{"\u00e9"}, {"100", "green"}}, "bold red");
  // Each column is its widest cell plus a space on each side: 5 + 2 and 3 + 2 make the 12-cell
  // rule. The accented letter counts as one cell although it is two bytes.
  EXPECT_EQ(render(false, t),
            " Name     N \n"
            "\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\u2501\n"
            " alpha    1 \n"
            " \u00e9      100 \n");
  const std::string colored = render(true, t);
  EXPECT_NE(colored.find("\x1b[1mName\x1b[0m"), std::string::npos) << colored;
  // The row style colours every cell; a cell's own colour wins, the row's bold stays.
  EXPECT_NE(colored.find(" \x1b[1m\x1b[31m\u00e9\x1b[0m"), std::string::npos) << colored;
  EXPECT_NE(colored.find("\x1b[1m\x1b[32m100\x1b[0m"), std::string::npos) << colored;
  EXPECT_NE(colored.find(" alpha "), std::string::npos);

  Table empty;
  empty.add_column("Only");
  // A table without rows still prints its header and rule.
  EXPECT_EQ(render(false, empty), " Only \n\u2501\u2501\u2501\u2501\u2501\u2501\n");

  Table escaped;
  escaped.add_column("Cell");
  escaped.add_row({{"a\nb\x1b"}});
  // The newline is escaped so that one cell cannot split a row. The escaped text is 8 characters,
  // which with padding gives the rule of 10.
  EXPECT_EQ(render(false, escaped), " Cell     \n" + bar(10) + "\n a\\nb\\x1b \n");
}

// A whole column's cells are never wrapped: the others narrow first, and a cell longer than the
// whole width runs over it on a line of its own.
TEST(Console, WholeColumnIsNeverBroken) {
  Table t;
  t.add_column(Column{.header = "Id", .whole = true});
  t.add_column("Words");
  t.add_row({{"node-000001"}, {"several words to wrap"}});
  t.add_row({{"an-id-far-longer-than-the-table-is-wide"}, {"x"}});
  std::ostringstream out;
  // With 24 cells, "node-000001" takes 11 + 2 and leaves 11 for the other column, or 9 for its
  // text, so the words wrap into three lines. The 39-character id does not widen its column; it
  // overruns on its own line and the rest of its row follows below.
  Console(out, false, 24).print(t);
  EXPECT_EQ(out.str(), " Id          Words      \n" + bar(24) +
                           "\n"
                           " node-000001 several    \n"
                           "             words to   \n"
                           "             wrap       \n"
                           " an-id-far-longer-than-the-table-is-wide\n"
                           "             x          \n");
}

TEST(Console, StyledLines) {
  struct Case {
    std::string text, style, expected;
  };
  // Codes come out in a fixed order, not the order of the words: "italic dim" gives 2 before 3.
  // Empty text gets no codes at all, and each line of a multi-line text is opened and reset
  // separately, so a style does not run across the line break.
  const std::vector<Case> cases = {
      {"ok", "green", "\x1b[32mok\x1b[0m\n"},
      {"bad", "bold red", "\x1b[1m\x1b[31mbad\x1b[0m\n"},
      {"crit", "bold white on red", "\x1b[1m\x1b[37m\x1b[41mcrit\x1b[0m\n"},
      {"note", "italic dim", "\x1b[2m\x1b[3mnote\x1b[0m\n"},
      {"plain", "", "plain\n"},
      {"", "cyan", "\n"},
      {"two\nlines", "dim", "\x1b[2mtwo\x1b[0m\n\x1b[2mlines\x1b[0m\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    Console(out, true).print(c.text, c.style);
    EXPECT_EQ(out.str(), c.expected) << c.style;
    std::ostringstream mono;
    Console(mono, false).print(c.text, c.style);
    EXPECT_EQ(mono.str(), c.text + "\n") << c.style;
  }
}

}  // namespace
}  // namespace corvane::display::console_test
