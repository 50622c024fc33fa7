// The panes at the smallest three-pane size, the small-terminal screen, the key table and the
// main loop, on an off-screen terminal.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "console/scenes.hpp"
#include "console/screen.hpp"
#include "offscreen.hpp"

namespace corvane::console::panes_test {
namespace {

using namespace std::chrono_literals;
using test::cell_at;
using test::OffscreenTerminal;
using test::row_blank;
using test::row_text;
using test::Window;

// Pane sizes of a 120 x 34 terminal.
constexpr int kPaneRows = 33;
// 120 less the 34 columns of the left pane and the 42 of the right leaves 44 for the centre; with
// the frame at columns 0 and 43, the inside is columns 1 to 42.
constexpr int kCentreColumns = 120 - 34 - 42;

// Time for the console moves when a test adds to now, so the transcript's progress doesn't depend
// on how fast the test runs.
struct FakeClock {
  TerminalConsole::TimePoint now{std::chrono::seconds(500)};
  TerminalConsole::Clock fn() {
    // The function captures this object's address, not the time, so later changes to now are seen.
    // The clock must therefore outlive the console and stay where it is.
    return [this] { return now; };
  }
};

// Gives one wchar_t per code point, so that size() of the result can serve as a count of cells.
// The middle dot takes two bytes in UTF-8 but one element here, and a byte count would read one
// cell too many.
std::wstring widen(const std::string& ascii_or_utf8) {
  std::wstring out;
  // The loop has no step of its own: utf8_next moves i past the character it decodes.
  for (std::size_t i = 0; i < ascii_or_utf8.size();)
    out.push_back(static_cast<wchar_t>(common::utf8_next(ascii_or_utf8, i)));
  return out;
}

// The terminal is a member, so it exists before SetUp and outlasts the windows that the test
// bodies create. The clock is a member for the same reason: the consoles in the bodies hold a
// function that points to it.
class Panes : public testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so the bodies can use the terminal without
    // a check of their own.
    if (!terminal_.ok()) GTEST_SKIP() << "no off-screen terminal (terminfo xterm-256color missing)";
    colors_ = init_colors();
  }
  // Reveals the whole transcript of the active pillar.
  void reveal_all(TerminalConsole& app) {
    // One jump of the clock would not do: in the key table test a whole second followed by one
    // call takes animation_index from 0 to just 1. So there is one tick and one call for each
    // transcript line.
    for (std::size_t i = 0; i < app.current_step().transcript.size(); ++i) {
      clock_.now += 60ms;
      app.visible_transcript();
    }
  }
  OffscreenTerminal terminal_;
  Colors colors_;
  FakeClock clock_;
};

TEST_F(Panes, LeftPaneListsPillarsCommandsAndKeyHelp) {
  TerminalConsole app("testing", clock_.fn());
  // Both rounds share one console, so the second also shows that switch_to moves the marker and
  // changes the commands. The window is new in each round and holds nothing from the one before.
  for (const std::string active : {"testing", "trust"}) {
    SCOPED_TRACE(active);
    app.switch_to(active);
    Window pane(kPaneRows, 34);
    render_left(pane, app, colors_);
    EXPECT_EQ(row_text(pane, 0, 2, 11), L"  Corvane  ");
    // The first words say it is a script.
    EXPECT_EQ(row_text(pane, 2, 2, 30), L"A scripted walkthrough with   ");
    // Text wraps at 30 columns, 34 less two on each side. The first line has 27 characters, and
    // "example" would bring it to 27 + 1 + 7 = 35, so it starts this row.
    EXPECT_EQ(row_text(pane, 3, 2, 22), L"example data, not this");
    EXPECT_EQ(row_text(pane, 4, 2, 9), L"cluster. ");
    EXPECT_TRUE(row_blank(pane, 5, 1, 32));
    EXPECT_EQ(row_text(pane, 6, 2, 7), L"Pillars");
    EXPECT_TRUE(cell_at(pane, 6, 2).bold());
    EXPECT_EQ(cell_at(pane, 6, 2).pair, 5);
    // Labels are cut, not wrapped: from column 4 they have 29 cells, up to column 32, the last
    // before the frame. The first label is shorter and shows two blanks instead.
    const std::vector<std::wstring> rows{L"1. Whole-node qualification  ", L"2. Runtime monitoring that un",
                                         L"3. Historical trust scoring t"};
    // The row checks alone would pass with no marker if the active name matched none of the three
    // STEP_ORDER entries; the count rules that out.
    int markers = 0;
    for (int n = 0; n < 3; ++n) {
      const int y = 7 + n;
      const bool is_active = STEP_ORDER[n] == active;
      EXPECT_EQ(row_text(pane, y, 4, static_cast<int>(rows[n].size())), rows[n]);
      EXPECT_EQ(cell_at(pane, y, 2).ch, is_active ? L'>' : L' ');
      EXPECT_EQ(cell_at(pane, y, 4).bold(), is_active);
      EXPECT_EQ(cell_at(pane, y, 4).pair, is_active ? 2 : 1);
      markers += cell_at(pane, y, 2).ch == L'>';
    }
    EXPECT_EQ(markers, 1);
    EXPECT_EQ(row_text(pane, 11, 2, 18), L"Suggested commands");
    // Every command wraps at 30 columns in the "command" colour, with a blank row after it.
    int y = 12;
    // y runs on through the commands, because a command may take several rows and the next one
    // starts below its blank row.
    for (const auto& command : STEPS.at(active).commands) {
      for (const auto& line : wrap(command, 30)) {
        EXPECT_EQ(row_text(pane, y, 2, static_cast<int>(widen(line).size())), widen(line));
        EXPECT_EQ(cell_at(pane, y, 2).pair, 6);
        ++y;
      }
      EXPECT_TRUE(row_blank(pane, y, 1, 32)) << y;
      ++y;
    }
    // The help has exactly 32 characters, so it starts at column 1 rather than 2 and ends at
    // column 32, right against the frame. Its row is 33 - 3 = 30.
    EXPECT_EQ(row_text(pane, 30, 1, 32), L"1/2/3 switch \u00b7 r replay \u00b7 q quit");  // whole
    EXPECT_EQ(cell_at(pane, 30, 1).pair, 1);
  }
}

TEST_F(Panes, CentrePaneFitsTheTranscriptAboveThePrompt) {
  TerminalConsole app("testing", clock_.fn());
  {
    // Straight after a load: frame, title, prompt and message, but no transcript yet.
    Window pane(kPaneRows, kCentreColumns);
    render_center(pane, app, colors_);
    EXPECT_EQ(row_text(pane, 0, 2, 17), L"  qualification  ");
    // The title wraps at 40 columns, 44 - 4. "Whole-node qualification before" has 31 characters
    // and "expensive" would make 41, so it moves to the next row.
    EXPECT_EQ(row_text(pane, 2, 2, 40), L"Whole-node qualification before         ");
    EXPECT_EQ(row_text(pane, 3, 2, 25), L"expensive training starts");
    EXPECT_TRUE(cell_at(pane, 2, 2).bold());
    EXPECT_EQ(cell_at(pane, 2, 2).pair, 0);
    for (int y = 4; y <= 28; ++y) EXPECT_TRUE(row_blank(pane, y, 1, kCentreColumns - 2)) << y;
  }

  reveal_all(app);
  // Longer than the prompt row can show, to test the cut: columns 18 to 42 hold 25 characters, and
  // column 43 is the frame.
  app.input_buffer = "corvane test --full --group h100-rack-a --more";
  app.message = "Loaded testing pillar.";
  Window pane(kPaneRows, kCentreColumns);
  render_center(pane, app, colors_);
  // Rows 5 to 28 hold the last 24 rows of the transcript wrapped at 38 columns, in their tones.
  struct Row {
    std::string tone, text;
  };
  // Each wrapped piece keeps the tone of its source line, so continuation rows are expected in the
  // same colour as the first.
  std::vector<Row> wrapped;
  for (const auto& line : STEPS.at("testing").transcript) {
    for (const auto& text : wrap(line.text, kCentreColumns - 6)) wrapped.push_back({line.tone, text});
  }
  // Must stop the test here: with fewer than 24 rows the unsigned subtraction below would wrap
  // round to a huge index. More than 24 also means that the oldest rows have to be dropped.
  ASSERT_GT(wrapped.size(), 24u);
  const std::size_t first = wrapped.size() - 24;
  EXPECT_TRUE(row_blank(pane, 4, 1, kCentreColumns - 2));
  for (std::size_t i = first; i < wrapped.size(); ++i) {
    const int y = 5 + static_cast<int>(i - first);
    const std::wstring text = widen(wrapped[i].text);
    SCOPED_TRACE(y);
    EXPECT_EQ(row_text(pane, y, 2, static_cast<int>(text.size())), text);
    const auto cell = cell_at(pane, y, 2);
    const std::string& tone = wrapped[i].tone;
    EXPECT_EQ(cell.bold(), tone == "label");
    EXPECT_EQ(cell.pair, tone == "label" ? 5 : tone == "warn" ? 3 : tone == "bad" ? 4 : tone == "good" ? 2 : 0);
  }
  // Prompt row 29: the prompt in bold "good", the command line from column 18, 25 characters.
  EXPECT_EQ(row_text(pane, 29, 2, 15), L"corvane@ops:~$ ");
  EXPECT_TRUE(cell_at(pane, 29, 2).bold());
  EXPECT_EQ(cell_at(pane, 29, 2).pair, 2);
  EXPECT_EQ(row_text(pane, 29, 18, 25), L"corvane test --full --gro");
  // Row 1 has the plain right edge in this column, so an equal character means that the long
  // command did not overwrite the frame.
  EXPECT_EQ(cell_at(pane, 29, kCentreColumns - 1).ch, cell_at(pane, 1, kCentreColumns - 1).ch);  // the frame
  EXPECT_EQ(cell_at(pane, 29, 18).pair, 0);
  EXPECT_FALSE(cell_at(pane, 29, 18).bold());
  EXPECT_TRUE(row_blank(pane, 30, 1, kCentreColumns - 2));
  EXPECT_EQ(row_text(pane, 31, 2, 22), L"Loaded testing pillar.");
  EXPECT_EQ(cell_at(pane, 31, 2).pair, 1);
}

TEST_F(Panes, CentrePaneOfTenRowsShowsOnlyTheNewestRow) {
  TerminalConsole app("trust", clock_.fn());
  reveal_all(app);
  Window pane(10, 60);
  render_center(pane, app, colors_);
  // The widths follow the pane's: 60 - 4 = 56 for the title and 60 - 6 = 54 for the transcript, as
  // 40 and 38 do in the 44-column pane.
  const auto title_rows = static_cast<int>(wrap(STEPS.at("trust").title, 56).size());
  // The row numbers below hold just for a two-row title. The prompt sits at 10 - 4 = 6, so rows 2
  // and 3 for the title and a blank row 4 leave row 5 alone for the transcript.
  ASSERT_EQ(title_rows, 2);
  const std::wstring newest = widen(wrap(STEPS.at("trust").transcript.back().text, 54).back());
  // Title on rows 2 and 3, a blank row, then the single transcript row the pane has room for.
  EXPECT_TRUE(row_blank(pane, 4, 1, 58));
  EXPECT_EQ(row_text(pane, 5, 2, static_cast<int>(newest.size())), newest);
  EXPECT_EQ(row_text(pane, 6, 2, 15), L"corvane@ops:~$ ");
}

TEST_F(Panes, RightPaneStopsAfterADifferenceCardNearTheBottom) {
  TerminalConsole app("testing", clock_.fn());
  // The checks inside run for both heights, so they also show that the cards down to row 21 stay
  // in place when the pane grows.
  auto pane_text = [&](int rows) {
    Window pane(rows, 42);
    render_right(pane, app, colors_);
    std::wstring all;
    // The line break after each row keeps a search from matching text that runs from one row into
    // the next.
    for (int y = 0; y < rows; ++y) all += row_text(pane, y) + L"\n";
    // Titles of the readout cards in their tone's colour, bold; bodies in "muted".
    EXPECT_EQ(row_text(pane, 2, 2, 24), L"Whole-node qualification");
    EXPECT_EQ(cell_at(pane, 2, 2).pair, 2);
    EXPECT_TRUE(cell_at(pane, 2, 2).bold());
    EXPECT_EQ(cell_at(pane, 3, 2).pair, 1);
    EXPECT_EQ(row_text(pane, 6, 2, 27), L"Closest public alternatives");
    EXPECT_EQ(cell_at(pane, 6, 2).pair, 3);
    EXPECT_EQ(cell_at(pane, 10, 2).pair, 4);
    EXPECT_EQ(row_text(pane, 14, 2, 21), L"Why this step matters");
    EXPECT_EQ(cell_at(pane, 15, 2).pair, 0);
    EXPECT_EQ(row_text(pane, 20, 2, 10), L"Difference");
    EXPECT_EQ(row_text(pane, 21, 2, 22), L"Beyond GPU-only checks");
    EXPECT_TRUE(cell_at(pane, 21, 2).bold());
    EXPECT_EQ(cell_at(pane, 21, 2).pair, 0);
    return all;
  };
  // 33 rows: the second card ends with the running row at 30, so the third is not drawn.
  const std::wstring short_pane = pane_text(kPaneRows);
  EXPECT_NE(short_pane.find(L"Operational output"), std::wstring::npos);
  EXPECT_EQ(short_pane.find(L"Feeds later steps"), std::wstring::npos);
  const std::wstring tall_pane = pane_text(40);
  EXPECT_NE(tall_pane.find(L"Feeds later steps"), std::wstring::npos);
}

TEST_F(Panes, PanesNeverFailOnTinyWindows) {
  TerminalConsole app("monitoring", clock_.fn());
  reveal_all(app);
  // Drawing has no expectations here: the loop passes if no call throws or crashes. The sizes are
  // short of rows, of columns or of both, and one window takes the three panes in turn.
  for (const auto& [rows, columns] : std::vector<std::pair<int, int>>{{1, 1}, {2, 2}, {3, 40}, {5, 3}, {12, 10}}) {
    Window pane(rows, columns);
    render_left(pane, app, colors_);
    render_center(pane, app, colors_);
    render_right(pane, app, colors_);
  }
  Window pane(5, 34);
  render_left(pane, app, colors_);
  EXPECT_EQ(row_text(pane, 2, 1, 32), L"1/2/3 switch \u00b7 r replay \u00b7 q quit");  // row max(H-3, 2)
}

TEST_F(Panes, SmallScreenTellsTheMinimumSize) {
  for (const auto& [rows, columns] : std::vector<std::pair<int, int>>{{40, 119}, {5, 30}, {3, 119}}) {
    SCOPED_TRACE(std::to_string(columns) + "x" + std::to_string(rows));
    // Resizes the library's standard screen itself, which render_small draws on, so no separate
    // window is needed.
    resizeterm(rows, columns);
    WINDOW* screen = terminal_.screen();
    // Put on a row that the message leaves empty; the check of row 2 below then shows that
    // render_small erases old content before it draws.
    safe_addstr(screen, 2, 2, "leftover");
    render_small(screen, colors_);
    // Text starts at column 2 and stops before the last column, which leaves columns - 3 cells: 27
    // of the 40 characters at 30 columns, and the whole sentence at 119.
    EXPECT_EQ(row_text(screen, 1, 2, std::min(columns - 3, 40)),
              std::wstring(L"Corvane console needs a larger terminal.").substr(0, std::min(columns - 3, 40)));
    EXPECT_TRUE(cell_at(screen, 1, 2).bold());
    EXPECT_TRUE(row_blank(screen, 0, 0, columns));
    EXPECT_TRUE(row_blank(screen, 2, 0, columns));
    // The three-row screen ends at row 2, where reading row 3 would give an empty cell. In the
    // same way the five-row screen has no row 5 for the quit line.
    if (rows > 3) {
      EXPECT_EQ(cell_at(screen, 3, 2).pair, 1);
    }
    if (rows > 5) {
      EXPECT_EQ(row_text(screen, 5, 2, 16), L"Press q to quit.");
    }
    if (rows > 3) {
      const std::wstring minimum = L"Minimum recommended size: 120 columns x 34 rows.";
      EXPECT_EQ(row_text(screen, 3, 2, std::min<int>(columns - 3, minimum.size())),
                minimum.substr(0, std::min<int>(columns - 3, minimum.size())));
    }
  }
}

// Needs no terminal: handle_key takes the key as a number and changes the console's state without
// drawing.
TEST(ConsoleKeys, KeyTable) {
  struct Case {
    std::string start;
    std::string buffer;
    int key;
    bool leave;
    std::string step;
    std::string buffer_after;  // "<command>": the pillar's command
    std::string message;       // empty: the welcome message
  };
  // A marker rather than real text: the check below replaces it with the command of the pillar
  // that the case ends on.
  const std::string loaded_cmd = "<command>";
  // The cases mark the edges of each rule. Tab from the last pillar and back-tab from the first
  // wrap round. Backspace removes a whole character, so "a" with a two-byte middle dot becomes
  // "a", and it leaves an empty line alone. Codes 31 and 128 lie just outside the printable range,
  // while space and '~' are its ends. Enter accepts a leaving word with blanks around it and does
  // not change the line.
  const std::vector<Case> cases{
      {"testing", "ab", ERR, false, "testing", "ab", ""},
      {"testing", "ab", 'q', true, "testing", "ab", ""},
      {"testing", "ab", 'Q', true, "testing", "ab", ""},
      {"testing", "ab", KEY_RESIZE, false, "testing", "ab", ""},
      {"testing", "ab", '2', false, "monitoring", loaded_cmd, "Loaded monitoring pillar."},
      {"trust", "ab", '1', false, "testing", loaded_cmd, "Loaded testing pillar."},
      {"testing", "ab", '3', false, "trust", loaded_cmd, "Loaded trust pillar."},
      {"testing", "ab", 'r', false, "testing", "ab", "Replaying transcript."},
      {"testing", "ab", 'R', false, "testing", "ab", "Replaying transcript."},
      {"trust", "ab", '\t', false, "testing", loaded_cmd, "Loaded testing pillar."},
      {"testing", "ab", KEY_BTAB, false, "trust", loaded_cmd, "Loaded trust pillar."},
      {"testing", "ab", KEY_BACKSPACE, false, "testing", "a", ""},
      {"testing", "ab", 127, false, "testing", "a", ""},
      {"testing", "ab", 8, false, "testing", "a", ""},
      {"testing", "", KEY_BACKSPACE, false, "testing", "", ""},
      {"testing", "a\u00b7", 127, false, "testing", "a", ""},
      {"testing", "nodes", '\n', false, "trust", loaded_cmd, "Loaded trust pillar."},
      {"testing", "nodes", '\r', false, "trust", loaded_cmd, "Loaded trust pillar."},
      {"testing", "nodes", KEY_ENTER, false, "trust", loaded_cmd, "Loaded trust pillar."},
      {"testing", " quit ", '\n', true, "testing", " quit ", ""},
      {"testing", "", '\n', false, "testing", "", "No command entered."},
      {"testing", "ab", 'x', false, "testing", "abx", ""},
      {"testing", "ab", ' ', false, "testing", "ab ", ""},
      {"testing", "ab", '~', false, "testing", "ab~", ""},
      {"testing", "ab", 27, false, "testing", "ab", ""},
      {"testing", "ab", 0, false, "testing", "ab", ""},
      {"testing", "ab", 31, false, "testing", "ab", ""},
      {"testing", "ab", 128, false, "testing", "ab", ""},
      {"testing", "ab", 195, false, "testing", "ab", ""},
      {"testing", "ab", 255, false, "testing", "ab", ""},
      {"testing", "ab", '4', false, "testing", "ab4", ""},
      {"testing", "ab", KEY_F(5), false, "testing", "ab", ""},
      {"testing", "ab", KEY_UP, false, "testing", "ab", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + " key " + std::to_string(c.key));
    FakeClock clock;
    TerminalConsole app(c.start, clock.fn());
    app.input_buffer = c.buffer;
    // Brings animation_index to 1 before the key, so that a restart to 0 can be told from a key
    // that leaves the transcript alone.
    clock.now += 1s;
    app.visible_transcript();
    EXPECT_EQ(handle_key(app, c.key), c.leave);
    EXPECT_EQ(app.active_step, c.step);
    EXPECT_EQ(app.input_buffer, c.buffer_after == loaded_cmd ? STEPS.at(c.step).command : c.buffer_after);
    EXPECT_EQ(app.message, c.message.empty() ? std::string(kWelcomeMessage) : c.message);
    // Loading and replaying both start the transcript again; the message tells which cases do, so
    // the table needs no column for it.
    const bool restarted = c.message.starts_with("Loaded") || c.message.starts_with("Replaying");
    EXPECT_EQ(app.animation_index, restarted ? 0u : 1u);
  }
}

// Holds no terminal, since the tests need different sizes. Each test must create its own before it
// queues keys, because pushed keys belong to the current screen.
class MainLoop : public testing::Test {
 protected:
  // Queues keys for the loop (the library hands back pushed keys last-in first-out).
  static void queue_keys(const std::vector<int>& keys) {
    // Pushed in reverse, so {'3', 'Q'} is read as '3' and then 'Q'. A queue has to end with a key
    // that leaves: after it, /dev/null yields ERR, for which handle_key returns false.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it) ungetch(*it);
  }
};

TEST_F(MainLoop, DrawsThreePanesAtTheMinimumSizeAndLeavesOnQ) {
  OffscreenTerminal terminal(34, 120);
  if (!terminal.ok()) GTEST_SKIP() << "no off-screen terminal";
  // Ignored keys and a resize on the way change nothing; '2' switches; 'q' leaves.
  queue_keys({27, 200, KEY_F(5), KEY_RESIZE, 'x', '2', 'q'});
  EXPECT_EQ(main_loop(terminal.screen(), "testing").code(), 0);
  WINDOW* screen = terminal.screen();
  // The last frame drawn: left pane columns 0-33, centre 34-77 (44 wide), right 78-119.
  EXPECT_EQ(row_text(screen, 0, 2, 11), L"  Corvane  ");
  EXPECT_EQ(row_text(screen, 0, 36, 19), L"  runtime-monitor  ");
  EXPECT_EQ(row_text(screen, 0, 80, 11), L"  Readout  ");
  EXPECT_EQ(cell_at(screen, 0, 34).ch, cell_at(screen, 0, 0).ch);  // corners of the panes
  EXPECT_EQ(cell_at(screen, 0, 78).ch, cell_at(screen, 0, 0).ch);
  EXPECT_EQ(cell_at(screen, 0, 77).ch, cell_at(screen, 0, 33).ch);
  // Pillar rows start at 7, so row 8 is the second pillar, the one that '2' loaded.
  EXPECT_EQ(cell_at(screen, 8, 2).ch, L'>');
  // Pane positions shift by the centre's left edge, 34. Loading the pillar has replaced the line,
  // so the 'x' typed before is gone.
  EXPECT_EQ(row_text(screen, 29, 34 + 18, 25), L"corvane launch --recovery");
  EXPECT_EQ(row_text(screen, 31, 34 + 2, 25), L"Loaded monitoring pillar.");
  EXPECT_NE(cell_at(screen, 32, 0).ch, L' ');  // the panes' bottom edge
  EXPECT_TRUE(row_blank(screen, 33, 0, 120));  // the last screen row belongs to no pane
}

TEST_F(MainLoop, ShowsTheSmallScreenBelowTheMinimumAndStillTakesKeys) {
  // Each size misses the minimum in one direction, by one column or by one row, however large the
  // other is.
  for (const auto& [rows, columns] : std::vector<std::pair<int, int>>{{40, 119}, {33, 200}}) {
    OffscreenTerminal terminal(rows, columns);
    if (!terminal.ok()) GTEST_SKIP() << "no off-screen terminal";
    queue_keys({'3', 'Q'});
    EXPECT_EQ(main_loop(terminal.screen(), "testing").code(), 0);
    EXPECT_EQ(row_text(terminal.screen(), 1, 2, 40), L"Corvane console needs a larger terminal.");
    EXPECT_EQ(row_text(terminal.screen(), 5, 2, 16), L"Press q to quit.");
  }
}

TEST_F(MainLoop, EnterWithALeavingWordEndsTheLoop) {
  OffscreenTerminal terminal(34, 120);
  if (!terminal.ok()) GTEST_SKIP() << "no off-screen terminal";
  // Clears the command that the pillar loads with. More backspaces than characters do no harm,
  // since an empty line stays empty.
  std::vector<int> keys(60, KEY_BACKSPACE);
  // None of these letters is a shortcut, so they reach the line; an 'r' would replay the
  // transcript and a 'q' would leave at once.
  for (char c : std::string("exit")) keys.push_back(c);
  keys.push_back('\n');
  queue_keys(keys);
  EXPECT_EQ(main_loop(terminal.screen(), "trust").code(), 0);
  // The blank after the word shows that nothing of the loaded command remains. This is the frame
  // drawn before Enter was handled.
  EXPECT_EQ(row_text(terminal.screen(), 29, 34 + 18, 5), L"exit ");
}

TEST_F(MainLoop, UnknownPillarFails) {
  OffscreenTerminal terminal(34, 120);
  if (!terminal.ok()) GTEST_SKIP() << "no off-screen terminal";
  // Pillar names are case-sensitive, and an unknown one throws out of the loop instead of falling
  // back to a default. No keys are queued, so the failure can't depend on input.
  EXPECT_THROW(main_loop(terminal.screen(), "Trust"), std::out_of_range);
}

}  // namespace
}  // namespace corvane::console::panes_test
