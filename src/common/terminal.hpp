#pragma once
// Text from outside (a server's answer, a reason phrase, a tool's output, a record another
// program wrote) shown on a terminal: one rule for all of it.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::common {

// The most characters of outside text shown at once.
inline constexpr std::size_t kTerminalTextLimit = 2000;

// `text` made safe to show: every control character (C0 with line breaks and tabs, DEL, C1) and
// every byte that is not part of well-formed UTF-8 becomes "?", so no escape sequence reaches
// the terminal, and text beyond `limit` characters is cut off with "..." put after it.
std::string terminal_text(std::string_view text, std::size_t limit = kTerminalTextLimit);

// The same for text shown within one line (an error message): line breaks and tabs
// become a space first.
std::string terminal_line(std::string_view text, std::size_t limit = kTerminalTextLimit);

// The terminal's width in columns: COLUMNS when it is a positive number, else the window size
// of standard output, else 80.
std::size_t terminal_columns();

// Text cut into lines of at most `width` characters: at blanks where it can, a word longer
// than the line split where it must; runs of blanks at a break dropped. "" gives one empty
// line; width 0 gives the text unchanged.
std::vector<std::string> wrap_text(std::string_view text, std::size_t width);

}  // namespace corvane::common
