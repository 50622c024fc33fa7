#pragma once
// Text from outside (a server's answer, a reason phrase, a tool's output, a registry row, a
// configuration key, a record another program wrote) shown on a terminal: one rule for what
// may not reach it as it stands, and the forms the text is shown in.
#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::common {

// ---------------------------------------------------------------- the rule

// C0 controls (line breaks and tabs among them), DEL and the C1 controls.
constexpr bool is_control_character(char32_t cp) noexcept { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// The bidirectional embeddings, overrides and isolates (U+202A..U+202E, U+2066..U+2069): shown
// as they stand, they reorder the text around them (a name that reads differently than it is).
constexpr bool is_bidi_control(char32_t cp) noexcept {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// A byte that is not part of well-formed UTF-8, as utf8_next (common/text.hpp) reads it:
// U+DC80..U+DCFF, the byte being the low eight bits.
constexpr bool is_undecoded_byte(char32_t cp) noexcept { return cp >= 0xDC80 && cp <= 0xDCFF; }

// The one test of what is unsafe on a terminal: a control character, a bidirectional control
// or a byte that is not well-formed UTF-8. Every form below replaces these, each in its own
// way, and leaves every other character as it stands (but for the cell form, which keeps a
// tab and shows the line and paragraph separators as line breaks).
constexpr bool unsafe_on_terminal(char32_t cp) noexcept {
  return is_control_character(cp) || is_bidi_control(cp) || is_undecoded_byte(cp);
}

// ---------------------------------------------------------------- the forms

// The most characters of outside text shown at once.
inline constexpr std::size_t kTerminalTextLimit = 2000;

// `text` made safe to show: every unsafe character becomes "?", so no escape sequence reaches
// the terminal, and text beyond `limit` characters is cut off with "..." put after it.
std::string terminal_text(std::string_view text, std::size_t limit = kTerminalTextLimit);

// The same for text shown within one line (an error message): line feeds, carriage returns
// and tabs become a space first.
std::string terminal_line(std::string_view text, std::size_t limit = kTerminalTextLimit);

// Text that came from outside, on its way to a terminal. It keeps the text as it came (raw(),
// for what is not shown: comparisons, lookups, files); written to a stream it gives its line
// form, and the other forms are asked for by name.
class OutsideText {
 public:
  explicit OutsideText(std::string&& text) noexcept : text_(std::move(text)) {}
  explicit OutsideText(std::string_view text) : text_(text) {}
  explicit OutsideText(const char* text) : text_(text) {}

  const std::string& raw() const noexcept { return text_; }

  // True when the text holds a character unsafe_on_terminal: no form shows it as it stands.
  bool holds_unsafe() const;

  // terminal_text and terminal_line of the text.
  std::string text(std::size_t limit = kTerminalTextLimit) const { return terminal_text(text_, limit); }
  std::string line(std::size_t limit = kTerminalTextLimit) const { return terminal_line(text_, limit); }

  // A table cell's text on one line, keeping its width: line breaks (LF, CR, VT, FF, U+0085,
  // U+2028, U+2029) become their escapes ("\n", "\r", "\v", "\f", "\u0085", ...), so a value
  // holding one cannot split a row; a tab stays; every other control character and every
  // byte outside well-formed UTF-8 becomes "\x" and two hex digits, a bidirectional control
  // "\u" and four ("\u202e"). No limit.
  std::string cell() const;
  // The same, appended to `out` (a table's cells written into one text).
  void append_cell(std::string& out) const;

  // The escape form the console shows: tab, line feed and carriage return as "\t", "\n", "\r"
  // (line feeds kept as they are when `keep_newlines`), every other control character and
  // every byte outside well-formed UTF-8 as "\x" and two hex digits, a bidirectional control
  // as "\u" and four. No limit.
  std::string escaped(bool keep_newlines) const;

  // A name as a list shows it: as it stands when it holds nothing unsafe, else quoted and
  // escaped as a JSON string with ASCII output ("\u001b", "\u202e"; a byte outside UTF-8
  // as "\ufffd"), so the quotes show where the odd name begins and ends.
  std::string quoted_name() const;

  // A value quoted in a one-line message, byte by byte: the backslash doubled, and every
  // byte of an unsafe character (a control byte, each byte of a C1 or bidirectional control
  // and a byte outside well-formed UTF-8) as "\x" and two hex digits.
  std::string byte_escapes() const;

 private:
  std::string text_;
};

// The line form (terminal_line with its limit).
std::ostream& operator<<(std::ostream& out, const OutsideText& text);

// ---------------------------------------------------------------- layout

// The terminal's width in columns: COLUMNS when it is a positive number, else the window size
// of standard output, else 80.
std::size_t terminal_columns();

// Text cut into lines of at most `width` characters: at blanks where it can, a word longer
// than the line split where it must; runs of blanks at a break dropped. "" gives one empty
// line; width 0 gives the text unchanged.
std::vector<std::string> wrap_text(std::string_view text, std::size_t width);

}  // namespace corvane::common
