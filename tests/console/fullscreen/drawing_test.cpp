// The drawing primitives and the colour roles, on an off-screen terminal.
#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <utility>
#include <vector>

#include "console/screen.hpp"
#include "offscreen.hpp"

namespace corvane::console::drawing_test {
namespace {

using test::cell_at;
using test::OffscreenTerminal;
using test::row_blank;
using test::row_text;
using test::Window;

// GoogleTest builds a new fixture object for each test, so each one starts with its own off-screen
// terminal and freshly set up colours.
class Drawing : public testing::Test {
 protected:
  void SetUp() override {
    // The skip also returns from SetUp(), so init_colors() does not run without a terminal, and
    // the test body is not run either.
    if (!terminal_.ok()) GTEST_SKIP() << "no off-screen terminal (terminfo xterm-256color missing)";
    colors_ = init_colors();
  }
  OffscreenTerminal terminal_;
  Colors colors_;
};

TEST_F(Drawing, SafeAddstrCutsBeforeTheLastColumnAndSkipsOutsideRows) {
  Window window(3, 10);
  // The Z marks the last column; if it survives, the write stopped before it.
  mvwaddch(window, 0, 9, 'Z');
  mvwaddch(window, 1, 9, 'Z');
  // Twenty characters meet ten columns: a to i fill columns 0 to 8 and the rest is dropped.
  safe_addstr(window, 0, 0, "abcdefghijklmnopqrst", A_BOLD);
  EXPECT_EQ(row_text(window, 0), L"abcdefghiZ");
  EXPECT_TRUE(cell_at(window, 0, 8).bold());
  EXPECT_FALSE(cell_at(window, 0, 9).bold());

  // Characters, not bytes: the middle dot and sigma take one column each.
  safe_addstr(window, 1, 3, "a\u00b7\u03c3bcdefgh");
  // From column 3, six cells are left before the marker, which hold a, the dot, sigma, b, c and d.
  // Counting bytes would cut two characters too early.
  EXPECT_EQ(row_text(window, 1), L"   a\u00b7\u03c3bcdZ");

  // Parks the cursor at a known place, so that even a write that leaves no visible trace would be
  // noticed by the move.
  wmove(window, 2, 4);
  struct Refused {
    int y, x;
    std::string text;
  };
  // A start left of the window drops the whole text instead of showing the part that would reach
  // column 0: "xyz" at -1 writes nothing.
  for (const Refused& r : std::vector<Refused>{{0, 9, "x"},
                                               {0, 10, "x"},
                                               {0, 50, "x"},
                                               {-1, 0, "x"},
                                               {3, 0, "x"},
                                               {1, -1, "xyz"},
                                               {1, -5, "xyz"},
                                               {2, 0, ""}}) {
    safe_addstr(window, r.y, r.x, r.text, A_BOLD);
    EXPECT_EQ(getcury(window.get()), 2) << r.y << "," << r.x;  // no write moved the cursor
    EXPECT_EQ(getcurx(window.get()), 4) << r.y << "," << r.x;
  }
  EXPECT_EQ(row_text(window, 0), L"abcdefghiZ");
  EXPECT_EQ(row_text(window, 1), L"   a\u00b7\u03c3bcdZ");
  EXPECT_TRUE(row_blank(window, 2, 0, 10));

  // The last row: the bottom-right cell is never written; the window keeps its own attribute.
  mvwaddch(window, 2, 9, 'Z');
  // The window's attribute differs from the one passed in, so a call that left bold switched on
  // would show below.
  wattrset(window, A_UNDERLINE);
  safe_addstr(window, 2, 0, "0123456789abc", A_BOLD);
  EXPECT_EQ(row_text(window, 2), L"012345678Z");
  attr_t attrs = 0;
  short pair = 0;
  wattr_get(window, &attrs, &pair, nullptr);
  EXPECT_EQ(attrs, static_cast<attr_t>(A_UNDERLINE));

  // Control characters and bytes that are not UTF-8 never reach the terminal as such.
  safe_addstr(window, 1, 0, "\x1b[\n\xff");
  // Each bad character or byte takes exactly one replacement cell, which keeps later text in its
  // column: escape, line feed and the byte ff are replaced, '[' stays.
  EXPECT_EQ(row_text(window, 1, 0, 4), L"\ufffd[\ufffd\ufffd");
  // Characters the locale cannot show, or that are not one cell wide, keep their one cell.
  safe_addstr(window, 1, 0, "a\u0301\u4e2db");
  // The combining accent has no width and the Chinese character takes two cells, so both are
  // replaced and b still lands in column 3.
  EXPECT_EQ(row_text(window, 1, 0, 4), L"a\ufffd\ufffdb");
  std::setlocale(LC_CTYPE, "C");
  safe_addstr(window, 1, 0, "\u00b7x\u03c3");
  // The locale belongs to the whole process, so it is put back before anything else runs. The b in
  // column 3 is left over from the write before.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  EXPECT_EQ(row_text(window, 1, 0, 4), L"?x?b");
}

TEST(ConsoleWrap, WrapsGreedilyWithoutBreakingWords) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string text;
    int width;
    Lines lines;
  };
  // Widths 3, 0 and -5 give the same lines as 8, so a tiny or negative width still yields usable
  // text. Words longer than the width stay whole on their own line. Blanks at a wrap are dropped:
  // "abc    def  " needs ten columns up to the f, so it becomes "abc" and "def". The last row fits
  // in 8 because it has 8 characters, although they take 15 bytes.
  const std::vector<Case> cases{
      {"one two three four five", 9, {"one two", "three", "four five"}},
      {"one two three four five", 3, {"one two", "three", "four", "five"}},
      {"one two three four five", 0, {"one two", "three", "four", "five"}},
      {"one two three four five", -5, {"one two", "three", "four", "five"}},
      {"one two three four five", 8, {"one two", "three", "four", "five"}},
      {"", 10, {""}},
      {"     ", 10, {""}},
      {"alpha\nbeta", 20, {"alpha beta"}},
      {"alpha\n\nbeta", 20, {"alpha  beta"}},
      {"a\r\nb\tc", 20, {"a  b       c"}},  // the tab column restarts after a line break
      {"ab abcdefghijkl cd", 8, {"ab", "abcdefghijkl", "cd"}},
      {"well-known-path", 10, {"well-known-path"}},
      {"x well-known-path y", 10, {"x", "well-known-path", "y"}},
      {"ab   cd", 10, {"ab   cd"}},
      {"   hello", 8, {"   hello"}},
      {"   abcdefgh", 8, {"abcdefgh"}},
      {"abc    def  ", 8, {"abc", "def"}},
      {"\u00b7\u00b7\u00b7\u00b7 \u03c3\u03c3\u03c3", 8, {"\u00b7\u00b7\u00b7\u00b7 \u03c3\u03c3\u03c3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap(c.text, c.width), c.lines) << "'" << c.text << "' at " << c.width;
}

TEST_F(Drawing, DrawWrappedCountsRowsBelowTheWindow) {
  Window window(6, 20);
  // The result is the row after the last wrapped line: three lines from row 5 give 8, although the
  // window ends at row 5 and shows just the first.
  EXPECT_EQ(draw_wrapped(window, 5, 1, 9, "one two three four five", A_BOLD), 8);
  EXPECT_EQ(row_text(window, 5), L" one two" + std::wstring(12, L' '));
  EXPECT_TRUE(cell_at(window, 5, 1).bold());
  // Empty text still wraps to one empty line, so the row moves on by one.
  EXPECT_EQ(draw_wrapped(window, 2, 0, 10, ""), 3);
  EXPECT_TRUE(row_blank(window, 2, 0, 20));
  // The width only sets the wrap: lines are cut at the window's edge, not at start_x + width.
  EXPECT_EQ(draw_wrapped(window, 0, 15, 30, "abcdefghij"), 1);
  // Columns 15 to 18 are free for text and column 19 stays blank, so four of the ten characters
  // appear.
  EXPECT_EQ(row_text(window, 0, 15), L"abcd ");
}

TEST_F(Drawing, DrawBoxFramesAndTitlesInsideTheEdges) {
  // With a single row or column there is no room for a frame, and nothing may be drawn.
  for (const auto& [rows, columns] : std::vector<std::pair<int, int>>{{1, 10}, {5, 1}}) {
    Window window(rows, columns);
    draw_box(window, "Title", A_BOLD);
    for (int y = 0; y < rows; ++y) EXPECT_TRUE(row_blank(window, y, 0, columns)) << rows << "x" << columns;
  }

  Window plain(4, 12);
  draw_box(plain, "");
  // The line character is read from an untitled box instead of being spelled out, so the checks
  // below do not depend on which glyph the terminal uses.
  const wchar_t top = cell_at(plain, 0, 5).ch;
  EXPECT_NE(top, L' ');
  EXPECT_EQ(cell_at(plain, 0, 2).ch, top);
  EXPECT_NE(cell_at(plain, 1, 0).ch, L' ');
  EXPECT_TRUE(row_blank(plain, 1, 1, 10));

  Window titled(4, 12);
  const attr_t colour = static_cast<attr_t>(COLOR_PAIR(5));
  draw_box(titled, " Readout ", colour);
  const wchar_t corner = cell_at(plain, 0, 11).ch;
  // The title is given one more space on each side and starts at column 2. That makes 11
  // characters, but only columns 2 to 10 are free, so the trailing blanks are cut and the corner
  // stays.
  EXPECT_EQ(row_text(titled, 0, 2, 9), L"  Readout");
  EXPECT_EQ(cell_at(titled, 0, 11).ch, corner);
  EXPECT_EQ(cell_at(titled, 0, 1).ch, top);
  for (int x = 2; x <= 10; ++x) {
    // Only a colour was passed in, so the bold comes from draw_box() itself.
    EXPECT_TRUE(cell_at(titled, 0, x).bold()) << x;
    EXPECT_EQ(cell_at(titled, 0, x).pair, 5) << x;
  }
  EXPECT_FALSE(cell_at(titled, 0, 11).bold());

  Window wide(4, 30);
  draw_box(wide, " Readout ");
  EXPECT_EQ(row_text(wide, 0, 2, 11), L"  Readout  ");
  // With enough room the padded title ends at column 12 and the top line goes on at 13.
  EXPECT_EQ(cell_at(wide, 0, 13).ch, top);
}

// Colour calls that record what was asked and refuse what the test says.
struct FakeColors {
  bool colors = true;
  // Zero refuses nothing, since the pairs set up are numbered from 1.
  int refused_pair = 0;
  int start_result = OK;
  int default_colors_result = OK;
  std::vector<std::string> calls;

  // The callables hold a pointer to this object, so it must outlive the ColorCalls it returns. The
  // recorded calls keep their order, which lets a test check the sequence as well.
  ColorCalls calls_object() {
    return {
        .has_colors =
            [this] {
              calls.push_back("has_colors");
              return colors;
            },
        .start_color =
            [this] {
              calls.push_back("start_color");
              return start_result;
            },
        .use_default_colors =
            [this] {
              calls.push_back("use_default_colors");
              return default_colors_result;
            },
        .init_pair =
            [this](short pair, short fg, short bg) {
              calls.push_back("init_pair " + std::to_string(pair) + " " + std::to_string(fg) + " " +
                              std::to_string(bg));
              return pair == refused_pair ? ERR : OK;
            },
        .color_pair = [](int pair) { return static_cast<attr_t>(pair) << 8; },
    };
  }
};

// Expects one pair number for each entry of kColorRoles, in the same order; a shorter list would
// be read past its end. The shift by 8 matches the fake color_pair above.
std::vector<std::pair<std::string, attr_t>> roles(std::vector<attr_t> pairs) {
  std::vector<std::pair<std::string, attr_t>> out;
  for (std::size_t i = 0; i < kColorRoles.size(); ++i) out.emplace_back(std::string(kColorRoles[i]), pairs[i] << 8);
  return out;
}

TEST(ConsoleColors, BuildsSevenRolesFromThePairs) {
  // Without colour support the setup stops after the first question, and each role is plain.
  FakeColors mono{.colors = false};
  EXPECT_EQ(init_colors(mono.calls_object()).roles, roles({0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(mono.calls, std::vector<std::string>{"has_colors"});

  FakeColors colour;
  EXPECT_EQ(init_colors(colour.calls_object()).roles, roles({0, 1, 2, 3, 4, 5, 6}));
  // Each entry reads pair, foreground, background; a background of -1 is the terminal's default,
  // which ncurses accepts after use_default_colors().
  const std::vector<std::string> expected{"has_colors",       "start_color",      "use_default_colors",
                                          "init_pair 1 6 -1", "init_pair 2 2 -1", "init_pair 3 3 -1",
                                          "init_pair 4 1 -1", "init_pair 5 4 -1", "init_pair 6 6 -1"};
  EXPECT_EQ(colour.calls, expected);

  // A refused pair leaves its role plain; the later roles keep their own pair numbers.
  FakeColors refused{.refused_pair = 3, .default_colors_result = ERR};
  const Colors colors = init_colors(refused.calls_object());
  EXPECT_EQ(colors.roles, roles({0, 1, 2, 0, 4, 5, 6}));
  EXPECT_EQ(colors.get("warn"), 0u);
  EXPECT_EQ(colors.get("note"), 0u);
  EXPECT_EQ(colors.get("command"), 6u << 8);

  FakeColors broken{.start_result = ERR};
  EXPECT_THROW(init_colors(broken.calls_object()), std::runtime_error);
}

TEST_F(Drawing, InitColorsOnARealTerminalGivesPairAttributes) {
  const Colors colors = init_colors();
  ASSERT_EQ(colors.roles.size(), 7u);
  EXPECT_EQ(colors.get("normal"), 0u);
  EXPECT_EQ(colors.get("good"), static_cast<attr_t>(COLOR_PAIR(2)));
  EXPECT_EQ(colors.get("command"), static_cast<attr_t>(COLOR_PAIR(6)));
  // Roles carry colour without bold, so bold stays a separate choice where text is drawn.
  for (const auto& [role, attr] : colors.roles) EXPECT_EQ(attr & A_BOLD, 0u) << role;
}

}  // namespace
}  // namespace corvane::console::drawing_test
