#pragma once
// Text from outside (a server's answer, a reason phrase, a tool's output, a record another
// program wrote) shown on a terminal: one rule for all of it.
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::common {

// The most characters of outside text shown at once.
inline constexpr std::size_t kTerminalTextLimit = 2000;

// `text` made safe to show: every control character (C0 with line breaks and tabs, DEL, C1) and
// every byte that is not part of well-formed UTF-8 becomes "?", so no escape sequence reaches
// the terminal, and text beyond `limit` characters is cut off with "..." put after it.
std::string terminal_text(std::string_view text, std::size_t limit = kTerminalTextLimit);

// The same for text shown within one line (an "Error: ..." message): line breaks and tabs
// become a space first.
std::string terminal_line(std::string_view text, std::size_t limit = kTerminalTextLimit);

}  // namespace corvane::common
