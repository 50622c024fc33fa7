#pragma once
// Terminal escape sequences in text that tools print even into a pipe (underlined headers,
// colours). Defined in text.cpp.
#include <string>
#include <string_view>

namespace corvane::common {

// The text without its escape sequences: CSI sequences (ESC [ ... final byte), OSC and other
// string sequences (ESC ] ... BEL or ESC \) and two-byte escapes (ESC and one byte); a lone ESC
// at the end is dropped as well. Other control characters and all other text stay as they are.
std::string strip_escape_sequences(std::string_view text);

}  // namespace corvane::common
