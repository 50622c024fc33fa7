#pragma once
// Display mode, colour switch, status styles and the styled renderer (console, panels,
// frameless tables, styled text) that the terminal views draw with.
//
// Mode: a view renders styled (panels and tables) when standard output is a terminal, plain
// lines otherwise. Colour is a separate switch: a styled view with colour off draws the same
// layout without escape sequences. Colour is off after configure_display({.no_color = true})
// (the front end's --no-color) or while the NO_COLOR environment variable is set and not empty.
//
// Every text handed to the renderer, and every plain line, is written as literal text: control
// characters (ESC, CR, ...), DEL, C1 controls and bytes that are not UTF-8 are shown as
// backslash escapes, never sent to the terminal.
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "common/terminal.hpp"

namespace corvane::display {

struct DisplayOptions {
  bool no_color = false;
};

// Sets the colour switch for every later rendering; never changes styled vs plain.
void configure_display(const DisplayOptions& options = {});
DisplayOptions display_options();

// True when standard output is a terminal; asked afresh on every call.
bool is_tty();
// Styled rendering wanted: standard output is a terminal. The colour switch is not consulted.
bool use_rich_output();
// Colour wanted: not switched off by configure_display nor by a non-empty NO_COLOR.
bool color_enabled();

// Where a view writes and how. Views take one as their last argument; the default,
// terminal_target(), is standard output with the mode and colour decided at that call.
struct Target {
  std::ostream* out = nullptr;
  bool styled = false;
  bool color = false;
  // Columns a styled view may use; 0: no limit. Plain views never look at it.
  std::size_t width = 0;
};
// Styled on a terminal, with its width (terminal_columns()).
Target terminal_target();
Target plain_target(std::ostream& out);
Target styled_target(std::ostream& out, bool color = true, std::size_t width = 0);

// The terminal's width and text wrapped to it (common/terminal.hpp), as the views use them.
using common::terminal_columns;
using common::wrap_text;

// Style and one-character symbol of a status word, looked up upper-cased: PASS green ✓,
// WARN yellow ⚠, FAIL "bold red" ✗, SKIP dim —, INFO cyan i, CRITICAL "bold white on red" !,
// any other word (START, "", ok) white •.
std::string_view status_style(std::string_view status);
std::string_view status_symbol(std::string_view status);

// Styles are texts of blank-separated words: attributes (bold, dim, italic, underline,
// reverse), colour names (black red green yellow blue magenta cyan white, bright_<colour>)
// and "on <colour>" for the background. Unknown words are ignored; "" is no style.
struct StyledText {
  std::string text;
  std::string style{};
};

struct Panel {
  std::string body;  // lines separated by line feeds
  std::string title{};
  std::string border_style{};
};

enum class Justify { left, right };

struct Column {
  std::string header;
  Justify justify = Justify::left;
  std::string style{};
  // Its cells (not its header) are never broken (a node id a reader greps for): the column is as
  // wide as its longest cell that fits beside the others, which narrow first; a longer cell
  // takes a line of its own above the rest of its row, running over the width when it is
  // longer than that.
  bool whole = false;
};

// A frameless table: no outer frame, no vertical lines, a heavy rule under the header.
struct Table {
  std::string header_style = "bold";
  std::vector<Column> columns{};
  struct Row {
    std::vector<StyledText> cells;
    std::string style{};  // style of the whole row; a cell's own style overrides per attribute
  };
  std::vector<Row> rows{};

  void add_column(std::string header, Justify justify = Justify::left, std::string style = {});
  void add_column(Column column);
  void add_row(std::vector<StyledText> cells, std::string style = {});
};

// The styled console: writes each printed item followed by a line feed and flushes. Without
// colour it writes the same characters minus escape sequences.
//
// With a width (columns; 0: no limit) everything it draws fits: text lines and panel lines are
// wrapped (wrap_text), a panel title that is too long is shortened with "…", a panel narrower
// than 20 columns is drawn without its frame (the title on a line of its own), and a table's
// widest columns are narrowed (first down to their longest word, then further) with their
// cells wrapped onto more lines; a whole column (Column::whole) narrows last and its cells are
// never wrapped.
class Console {
 public:
  Console(std::ostream& out, bool color, std::size_t width = 0) : out_(&out), color_(color), width_(width) {}

  void print(std::string_view text, std::string_view style = {});
  void print(const Panel& panel);
  void print(const Table& table);

 private:
  std::ostream* out_;
  bool color_;
  std::size_t width_;
};

// Writes the text in its escape form (common::OutsideText::escaped, line feeds kept) and a
// line feed; flushes when asked.
void write_plain_line(std::ostream& out, std::string_view text, bool flush = false);

}  // namespace corvane::display
