#pragma once
// The full-screen console's drawing on ncursesw: the four drawing primitives every pane draws
// through, the colour roles, the pane renderers, the key table and the main loop. Only in
// builds that have the screen library; the library target defines NCURSES_WIDECHAR and
// NCURSES_NOMACROS for everything that includes this header.
#include <curses.h>

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/exit_status.hpp"
#include "common/stop_signals.hpp"
#include "console/terminal_console.hpp"

namespace corvane::console {

// ---------------------------------------------------------------- colours

// The colour roles in order; "normal" is always plain, the others get pairs 1 to 6.
inline constexpr std::array<std::string_view, 7> kColorRoles{"normal", "muted", "good",   "warn",
                                                             "bad",    "label", "command"};

// Role name -> attribute (a colour pair's attribute, or 0 for plain). No role includes bold.
struct Colors {
  std::vector<std::pair<std::string, attr_t>> roles;
  // The attribute of `role`; 0 (plain) for a name that is not a role, such as the tone "note".
  attr_t get(std::string_view role) const;
};

// The colour calls of the screen library, replaceable for tests. Each returns what ncurses
// returns (OK / ERR, or the pair's attribute).
struct ColorCalls {
  std::function<bool()> has_colors;
  std::function<int()> start_color;
  std::function<int()> use_default_colors;
  std::function<int(short pair, short foreground, short background)> init_pair;
  std::function<attr_t(int pair)> color_pair;

  static ColorCalls screen_library();
};

// Builds the seven roles. Without colour support every role is 0 and no other colour call is
// made. A refused default-colour request is ignored; a refused pair leaves its role at 0 while
// later pairs keep their numbers. Throws std::runtime_error when colour cannot be started.
Colors init_colors(const ColorCalls& calls = ColorCalls::screen_library());

// ---------------------------------------------------------------- drawing primitives
// None of them fails: what does not fit is cut or skipped and the terminal's refusals are
// swallowed. Lengths count characters, not bytes.

// Writes at most width - x - 1 characters of `text` at row y, column x (the window's last
// column is never written), in `attr` for these characters only. Rows outside the window,
// columns at or beyond its width and negative columns draw nothing. Control characters, bytes
// that are not UTF-8 and characters that the locale cannot show in one cell are drawn as
// U+FFFD ("?" where the locale cannot show that either), so every character takes one cell.
void safe_addstr(WINDOW* window, int y, int x, std::string_view text, attr_t attr = 0);

// Greedy word wrap at max(width, 8) characters: tabs expand to multiples of 8, line breaks
// become blanks, words (hyphens included) are never broken, gaps inside a line are kept, a gap
// opening a later line and a gap closing a line are dropped. Never empty ([""] for no words).
std::vector<std::string> wrap(std::string_view text, int width);

// Draws the lines of wrap(text, width) from row start_y down at column start_x; returns
// start_y plus the number of lines (rows below the window are skipped but counted).
int draw_wrapped(WINDOW* window, int start_y, int start_x, int width, std::string_view text, attr_t attr = 0);

// Frames the window (nothing on a window under 2 rows or 2 columns) and writes " title " at
// column 2 of the top edge in color | A_BOLD when `title` is not empty.
void draw_box(WINDOW* window, std::string_view title, attr_t color = 0);

// ---------------------------------------------------------------- panes
// The three panes of a frame and the screen shown when the terminal is too small. The pane
// renderers ask the window only for its size and draw only through the primitives above.

inline constexpr int kMinColumns = 120;
inline constexpr int kMinRows = 34;
inline constexpr int kLeftWidth = 34;
inline constexpr int kRightWidth = 42;

// Banner, tagline, numbered pillars with the active one marked, suggested commands, key help.
void render_left(WINDOW* window, TerminalConsole& app, const Colors& colors);
// Session frame, pillar title, the revealed transcript fitted to the pane, prompt and message.
// Reads the visible transcript once, which may reveal one more line.
void render_center(WINDOW* window, TerminalConsole& app, const Colors& colors);
// Readout cards, why the step matters and the difference cards.
void render_right(WINDOW* window, TerminalConsole& app, const Colors& colors);
// The "needs a larger terminal" screen; erases and refreshes the whole screen itself.
void render_small(WINDOW* screen, const Colors& colors);

// ---------------------------------------------------------------- main loop

// Input time-out of one loop cycle.
inline constexpr int kKeyWaitMs = 80;

// Acts on one key code as the key table says; true when the console should close.
bool handle_key(TerminalConsole& app, int key);

// Draws one frame: the three panes when the screen is at least kMinColumns x kMinRows, the
// small-terminal screen otherwise.
void draw_frame(WINDOW* screen, TerminalConsole& app, const Colors& colors);

// Sets up the terminal modes on `screen` (the whole-screen window), then draws a frame and handles a key until the user
// leaves (kExitOk) or one of `signals` (blocked by run_console; none are taken when null) arrives (128 + its number).
common::ExitStatus main_loop(WINDOW* screen, std::string_view initial_step, common::StopSignals* signals = nullptr);

}  // namespace corvane::console
