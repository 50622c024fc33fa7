/*
 * Turns status words, styled text, panels and tables into character output for a stream, with
 * colour and line width as separate choices. Each print builds its whole result in one string: it
 * escapes the caller's text first, then measures and wraps it in characters, and only then paints
 * it. That order matters, because escaping lengthens text, and painting adds sequences that take
 * no columns and must not be escaped. A table goes further, settling all its column widths before
 * its first row is drawn. The display options are shared by the whole process, but a target holds
 * the colour choice made when it was built.
 */
#include "display/console.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <ostream>

#include <fmt/color.h>
#include <fmt/format.h>

#include "common/text.hpp"
#include "display/formatting.hpp"

namespace corvane::display {

namespace {

// Replaced as a whole by configure_display and read by color_enabled at each call, so a change
// reaches targets built afterwards, not those already handed out.
DisplayOptions g_options{};

// Narrower than this, a panel is drawn without its frame.
constexpr size_t kFramelessBelow = 20;

struct StatusEntry {
  std::string_view word;
  std::string_view style;
  std::string_view symbol;
};

// The words must be in upper case here, since status_entry upper-cases its argument and then
// compares exactly.
constexpr std::array<StatusEntry, 6> kStatusTable{{
    {"PASS", "green", "\u2713"},
    {"WARN", "yellow", "\u26a0"},
    {"FAIL", "bold red", "\u2717"},
    {"SKIP", "dim", "\u2014"},
    {"INFO", "cyan", "i"},
    {"CRITICAL", "bold white on red", "!"},
}};
constexpr StatusEntry kOtherStatus{"", "white", "\u2022"};

// The result refers to constant data with static lifetime, so the views that status_style and
// status_symbol return stay valid after the call. The upper-cased copy is used only for comparing.
const StatusEntry& status_entry(std::string_view status) {
  const std::string upper = common::to_upper_ascii(status);
  for (const auto& e : kStatusTable) {
    if (e.word == upper) return e;
  }
  return kOtherStatus;
}

// A parsed style: attribute bits plus optional foreground and background colours.
struct Style {
  // Holds fmt::emphasis bits, so attributes can be combined with a plain bitwise or.
  uint8_t emphasis = 0;
  std::optional<fmt::terminal_color> fg{};
  std::optional<fmt::terminal_color> bg{};

  bool empty() const { return emphasis == 0 && !fg && !bg; }
};

// Matches exactly against lower-case names, so the caller has to lower-case first, as parse_style
// does.
std::optional<fmt::terminal_color> color_named(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, fmt::terminal_color>, 16> kColors{{
      {"black", fmt::terminal_color::black},
      {"red", fmt::terminal_color::red},
      {"green", fmt::terminal_color::green},
      {"yellow", fmt::terminal_color::yellow},
      {"blue", fmt::terminal_color::blue},
      {"magenta", fmt::terminal_color::magenta},
      {"cyan", fmt::terminal_color::cyan},
      {"white", fmt::terminal_color::white},
      {"bright_black", fmt::terminal_color::bright_black},
      {"bright_red", fmt::terminal_color::bright_red},
      {"bright_green", fmt::terminal_color::bright_green},
      {"bright_yellow", fmt::terminal_color::bright_yellow},
      {"bright_blue", fmt::terminal_color::bright_blue},
      {"bright_magenta", fmt::terminal_color::bright_magenta},
      {"bright_cyan", fmt::terminal_color::bright_cyan},
      {"bright_white", fmt::terminal_color::bright_white},
  }};
  for (const auto& [n, c] : kColors) {
    if (n == name) return c;
  }
  return std::nullopt;
}

// Reads left to right, and a later colour replaces an earlier one while attributes accumulate. For
// "bold white on red", bold sets a bit, white becomes the foreground, and "on" consumes red as the
// background.
Style parse_style(std::string_view text) {
  Style s;
  const auto words = common::split_whitespace(text);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string w = common::to_lower_ascii(words[i]);
    // The bound check keeps a trailing "on" from reading past the last word; it then falls through
    // and is ignored as an unknown word. An unknown name after "on" is still consumed, and leaves
    // no background.
    if (w == "on" && i + 1 < words.size()) {
      s.bg = color_named(common::to_lower_ascii(words[++i]));
    } else if (w == "bold") {
      s.emphasis |= static_cast<uint8_t>(fmt::emphasis::bold);
    } else if (w == "dim") {
      s.emphasis |= static_cast<uint8_t>(fmt::emphasis::faint);
    } else if (w == "italic") {
      s.emphasis |= static_cast<uint8_t>(fmt::emphasis::italic);
    } else if (w == "underline") {
      s.emphasis |= static_cast<uint8_t>(fmt::emphasis::underline);
    } else if (w == "reverse") {
      s.emphasis |= static_cast<uint8_t>(fmt::emphasis::reverse);
    } else if (auto c = color_named(w)) {
      s.fg = c;
    }
  }
  return s;
}

// `over` wins per colour; attributes add up.
Style merge(const Style& base, const Style& over) {
  Style s = base;
  s.emphasis |= over.emphasis;
  if (over.fg) s.fg = over.fg;
  if (over.bg) s.bg = over.bg;
  return s;
}

std::string paint(std::string_view text, const Style& style, bool color) {
  // Returning early keeps escape sequences out of uncoloured output and avoids a bare
  // set-and-reset pair around empty text, such as the blank cells of a table.
  if (!color || style.empty() || text.empty()) return std::string(text);
  fmt::text_style ts{static_cast<fmt::emphasis>(style.emphasis)};
  if (style.fg) ts |= fmt::fg(*style.fg);
  if (style.bg) ts |= fmt::bg(*style.bg);
  return fmt::format(ts, "{}", text);
}

// Yields one more line than there are line feeds, so empty text gives one empty line and "a\n"
// gives "a" and an empty line.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (true) {
    const size_t nl = text.find('\n', start);
    lines.emplace_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

// The count is of pieces, not bytes: a box-drawing character takes three bytes in UTF-8, hence the
// reserve by piece size.
std::string repeat(std::string_view piece, size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// Text justified in a field of `width` characters; only the text itself is painted.
std::string pad(const std::string& text, size_t width, Justify justify, const Style& style = {}, bool color = false) {
  // The length is taken before painting, because escape sequences would be counted as characters.
  // Text already at or over the width gets no fill and is not cut, and the comparison keeps the
  // unsigned subtraction from wrapping around.
  const size_t len = char_count(text);
  const std::string fill(len >= width ? 0 : width - len, ' ');
  const std::string painted = paint(text, style, color);
  return justify == Justify::right ? fill + painted : painted + fill;
}

// Byte offset after the first `n` characters of `text` (its size when it has fewer).
size_t offset_after_chars(std::string_view text, size_t n) {
  // Moves by whole characters so that a cut cannot fall inside a multi-byte sequence; plain ASCII
  // takes the short path of one byte.
  size_t i = 0;
  for (size_t count = 0; i < text.size() && count < n; ++count) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
    } else {
      common::utf8_next(text, i);
    }
  }
  return i;
}

// At most `width` characters: a longer text loses its end to "…".
std::string shortened(const std::string& text, size_t width) {
  if (char_count(text) <= width) return text;
  if (width == 0) return {};
  // One character is given up for the ellipsis: "abcdefg" at width 5 keeps four and becomes
  // "abcd…".
  return text.substr(0, offset_after_chars(text, width - 1)) + "\u2026";
}

// Every line of `lines` wrapped to `width`.
std::vector<std::string> wrapped_lines(const std::vector<std::string>& lines, size_t width) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    for (auto& piece : wrap_text(line, width)) out.push_back(std::move(piece));
  }
  return out;
}

// The longest run of non-blank characters of `text`.
size_t longest_word(std::string_view text) {
  size_t best = 0;
  for (const auto& word : common::split_whitespace(text)) best = std::max(best, char_count(word));
  return best;
}

// Column widths that fit `available` characters of cell text: the widest columns narrowed
// first, down to their longest word, then (when that is not enough) down to 3 characters; the
// whole columns (`whole`) keep their width until the others are at 3, and only then narrow.
void fit_columns(std::vector<size_t>& widths, const std::vector<size_t>& word_floor, const std::vector<bool>& whole,
                 size_t available) {
  auto total = [&] {
    size_t sum = 0;
    for (size_t w : widths) sum += w;
    return sum;
  };
  // Whole columns are held to these starting widths in the first two passes. The live widths can't
  // serve as that floor, because they shrink as the loop runs.
  const std::vector<size_t> natural = widths;
  // With widths 10 and 6, longest words 8 and 5 and 9 available, pass 0 stops at 8 and 5. Pass 1
  // then takes one character at a time from the wider column, the first on a tie, and ends at 4
  // and 5.
  for (const int pass : {0, 1, 2}) {
    while (total() > available) {
      size_t widest = widths.size();
      for (size_t c = 0; c < widths.size(); ++c) {
        // Taking the minimum with the current width means a column already below a floor counts as
        // having reached it and is left alone.
        const size_t floor = whole[c] && pass < 2 ? natural[c]
                             : pass == 0          ? std::min(widths[c], word_floor[c])
                                                  : std::min<size_t>(widths[c], 3);
        if (widths[c] <= floor) continue;
        if (widest == widths.size() || widths[c] > widths[widest]) widest = c;
      }
      // No column can give way under this pass's floors, so the next, looser pass takes over.
      // After the last pass the total may still exceed what is available.
      if (widest == widths.size()) break;
      --widths[widest];
    }
  }
}

}  // namespace

void configure_display(const DisplayOptions& options) { g_options = options; }

DisplayOptions display_options() { return g_options; }

bool is_tty() { return ::isatty(STDOUT_FILENO) == 1; }

bool use_rich_output() { return is_tty(); }

bool color_enabled() {
  if (g_options.no_color) return false;
  const char* env = std::getenv("NO_COLOR");
  return env == nullptr || *env == '\0';
}

// The terminal width is asked for only when the output is styled. Colour is decided independently,
// so a plain target can still carry a true colour flag.
Target terminal_target() {
  const bool styled = use_rich_output();
  return Target{&std::cout, styled, color_enabled(), styled ? terminal_columns() : 0};
}

// The target keeps a pointer to the stream, which must therefore outlive it; the same holds for
// styled_target.
Target plain_target(std::ostream& out) { return Target{&out, false, false, 0}; }

Target styled_target(std::ostream& out, bool color, size_t width) { return Target{&out, true, color, width}; }

std::string_view status_style(std::string_view status) { return status_entry(status).style; }

std::string_view status_symbol(std::string_view status) { return status_entry(status).symbol; }

void Table::add_column(std::string header, Justify justify, std::string style) {
  columns.push_back(Column{std::move(header), justify, std::move(style)});
}

void Table::add_column(Column column) { columns.push_back(std::move(column)); }

// The cell count is not checked against the columns. When the table is printed, missing cells are
// drawn blank and surplus ones are left out.
void Table::add_row(std::vector<StyledText> cells, std::string style) {
  rows.push_back(Row{std::move(cells), std::move(style)});
}

void Console::print(std::string_view text, std::string_view style) {
  const Style st = parse_style(style);
  std::string out;
  bool first = true;
  for (const auto& line : wrapped_lines(split_lines(common::OutsideText(text).escaped(true)), width_)) {
    if (!first) out += '\n';
    first = false;
    // Each wrapped line is painted by itself, so no style runs across a line feed.
    out += paint(line, st, color_);
  }
  out += '\n';
  *out_ << out << std::flush;
}

void Console::print(const Panel& panel) {
  std::vector<std::string> lines = split_lines(common::OutsideText(panel.body).escaped(true));
  // Unlike the body, the title is escaped without keeping line feeds, since it has to sit within
  // the single line of the top border.
  std::string title = common::OutsideText(panel.title).escaped(false);
  const Style border = parse_style(panel.border_style);
  // Zero means no limit and must not be taken for a narrow terminal. Handling widths under 20 here
  // also keeps the subtractions of 4 and 6 further down from wrapping around.
  if (width_ > 0 && width_ < kFramelessBelow) {
    // No room for a frame: the title (in the border's style) above the wrapped lines.
    std::string out;
    if (!title.empty()) {
      for (const auto& l : wrap_text(title, width_)) out += paint(l, merge(border, parse_style("bold")), color_) + '\n';
    }
    for (const auto& l : wrapped_lines(lines, width_)) out += l + '\n';
    *out_ << out << std::flush;
    return;
  }
  if (width_ > 0) {
    // Frame and padding take four columns.
    lines = wrapped_lines(lines, width_ - 4);
    // The top border spends six columns around the title: corner, rule and blank before it, then
    // blank, at least one rule and corner after it.
    title = shortened(title, width_ - 6);
  }
  const size_t title_len = char_count(title);
  size_t width = 0;
  for (const auto& l : lines) width = std::max(width, char_count(l));
  // The extra two guarantee at least one rule after the title and keep width - title_len - 1 from
  // going below zero.
  if (!title.empty()) width = std::max(width, title_len + 2);

  std::string out;
  if (title.empty()) {
    out += paint("\u256d" + repeat("\u2500", width + 2) + "\u256e", border, color_);
  } else {
    out += paint("\u256d\u2500 ", border, color_);
    out += title;
    // For a title of 4 characters and a width of 10 this draws 5 rules. The line is then 3 + 4 + 1
    // + 5 + 1 = 14 columns, the same as a body line with its frame and padding.
    out += paint(" " + repeat("\u2500", width - title_len - 1) + "\u256e", border, color_);
  }
  out += '\n';
  for (const auto& l : lines) {
    out += paint("\u2502", border, color_);
    out += ' ';
    out += pad(l, width, Justify::left);
    out += ' ';
    out += paint("\u2502", border, color_);
    out += '\n';
  }
  out += paint("\u2570" + repeat("\u2500", width + 2) + "\u256f", border, color_);
  out += '\n';
  *out_ << out << std::flush;
}

// Works in three stages: escape and measure all cells, settle the widths, then draw header, rule
// and rows from those widths. Whole columns get their width first, because the room left for the
// others depends on it.
void Console::print(const Table& table) {
  const size_t ncols = table.columns.size();
  std::vector<size_t> widths(ncols, 0);
  std::vector<size_t> word_floor(ncols, 0);
  std::vector<std::string> headers;
  for (size_t c = 0; c < ncols; ++c) {
    // Line feeds are escaped too, so a header or cell is a single line until it is wrapped.
    headers.push_back(common::OutsideText(table.columns[c].header).escaped(false));
    widths[c] = char_count(headers[c]);
    word_floor[c] = longest_word(headers[c]);
  }
  std::vector<std::vector<std::string>> texts;
  for (const auto& row : table.rows) {
    auto& line = texts.emplace_back();
    for (size_t c = 0; c < ncols; ++c) {
      line.push_back(c < row.cells.size() ? common::OutsideText(row.cells[c].text).escaped(false) : std::string());
      widths[c] = std::max(widths[c], char_count(line[c]));
      word_floor[c] = std::max(word_floor[c], longest_word(line[c]));
    }
  }
  // One blank on each side of every cell; a table too wide for that keeps only the one before.
  size_t natural = 0;
  for (size_t w : widths) natural += w + 2;
  // Widths 10 and 12 need 26 columns with two blanks each. On a 25-column terminal one blank each
  // brings that to 24, and nothing has to be narrowed.
  const size_t blanks = width_ > 0 && natural > width_ ? 1 : 2;
  std::vector<bool> whole(ncols, false);
  for (size_t c = 0; c < ncols; ++c) whole[c] = table.columns[c].whole;
  // False for an unlimited width, and also when the blanks alone would use up the line, where the
  // subtraction below would wrap around. The columns then keep their natural widths.
  if (width_ > blanks * ncols) {
    const size_t available = width_ - blanks * ncols;
    for (size_t c = 0; c < ncols; ++c) {
      if (!whole[c]) continue;
      // As wide as its longest cell that fits beside the other columns kept to their longest
      // words, else beside them at their narrowest; a longer cell (an outlier) takes a line of
      // its own rather than squeezing the rest.
      const auto longest_within = [&](size_t room) {
        // Zero tells the caller that no non-empty cell fits in this room.
        size_t fit = 0;
        for (const auto& line : texts) {
          if (const size_t n = char_count(line[c]); n <= room) fit = std::max(fit, n);
        }
        // The header counts only beside a cell that fits: it may wrap, as headers do.
        if (const size_t n = char_count(headers[c]); fit > 0 && n <= room) fit = std::max(fit, n);
        return fit;
      };
      size_t fit = 0;
      // Suppose 40 characters are available, the whole column has cells of 20 and 60, and the
      // other column is 30 wide with a longest word of 12. The room is 28, so the column becomes
      // 20 wide and the 60-character cell gets its own line.
      for (const bool keep_words : {true, false}) {
        size_t others = 0;
        for (size_t k = 0; k < ncols; ++k) {
          if (k != c) others += keep_words ? std::min(widths[k], word_floor[k]) : std::min<size_t>(widths[k], 3);
        }
        fit = longest_within(available > others ? available - others : 0);
        if (fit > 0) break;
      }
      // When nothing fits, the column shrinks to 3 characters, or to its own width if that is
      // less. The new width is what the next whole column sees when it adds up the others.
      widths[c] = std::max<size_t>(fit, std::min<size_t>(widths[c], 3));
    }
    fit_columns(widths, word_floor, whole, available);
  }

  // One table line per line of the row's tallest wrapped cell.
  std::string out;
  auto add_row = [&](const std::vector<std::string>& cells, const std::vector<Style>& styles, bool header) {
    std::vector<std::vector<std::string>> pieces(ncols);
    size_t height = 1;
    for (size_t c = 0; c < ncols; ++c) {
      const bool keep = whole[c] && !header;
      // Compared with the final width, so a cell that fitted at first also moves to its own line
      // if fit_columns had to narrow this column.
      if (keep && char_count(cells[c]) > widths[c]) {
        // Too long for its column: on a line of its own, whole, and the row below it.
        out += ' ';
        // Each earlier column occupies its width plus the blanks, so this indent starts the text
        // exactly where its column starts.
        for (size_t before = 0; before < c; ++before) out += std::string(widths[before] + blanks, ' ');
        out += paint(cells[c], styles[c], color_);
        out += '\n';
        // The empty piece still gets padded below, which keeps the columns to the right aligned.
        pieces[c] = {std::string()};
        continue;
      }
      pieces[c] = width_ > 0 && !keep ? wrap_text(cells[c], widths[c]) : std::vector<std::string>{cells[c]};
      height = std::max(height, pieces[c].size());
    }
    for (size_t h = 0; h < height; ++h) {
      for (size_t c = 0; c < ncols; ++c) {
        out += ' ';
        out += pad(h < pieces[c].size() ? pieces[c][h] : std::string(), widths[c], table.columns[c].justify, styles[c],
                   color_);
        if (blanks == 2) out += ' ';
      }
      out += '\n';
    }
  };
  // The header takes only the table's header style; column styles apply to the rows below it.
  add_row(headers, std::vector<Style>(ncols, parse_style(table.header_style)), true);
  size_t total = 0;
  for (size_t c = 0; c < ncols; ++c) total += widths[c] + blanks;
  out += repeat("\u2501", total);
  out += '\n';
  for (size_t r = 0; r < table.rows.size(); ++r) {
    const Style row_style = parse_style(table.rows[r].style);
    std::vector<Style> styles;
    for (size_t c = 0; c < ncols; ++c) {
      // Styles are layered row, then column, then cell. A dim row with a bold cyan column and a
      // red cell gives dim, bold and red.
      Style st = merge(row_style, parse_style(table.columns[c].style));
      if (c < table.rows[r].cells.size()) st = merge(st, parse_style(table.rows[r].cells[c].style));
      styles.push_back(st);
    }
    add_row(texts[r], styles, false);
  }
  *out_ << out << std::flush;
}

void write_plain_line(std::ostream& out, std::string_view text, bool flush) {
  out << common::OutsideText(text).escaped(true) << '\n';
  if (flush) out << std::flush;
}

}  // namespace corvane::display
