#include "common/terminal.hpp"

#include <algorithm>

#include "common/text.hpp"

namespace corvane::common {

namespace {

std::string terminal_form(std::string_view text, std::size_t limit, bool one_line) {
  std::string out;
  out.reserve(std::min(text.size(), limit + 3));
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t cp = utf8_next(text, i);
    if (++count > limit) {
      out += "...";
      break;
    }
    const bool blank = cp == U'\n' || cp == U'\r' || cp == U'\t';
    // U+DC80..U+DCFF: a byte utf8_next could not decode.
    const bool control = cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || (cp >= 0xDC80 && cp <= 0xDCFF);
    if (one_line && blank) {
      out += ' ';
    } else if (control) {
      out += '?';
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace

std::string terminal_text(std::string_view text, std::size_t limit) { return terminal_form(text, limit, false); }

std::string terminal_line(std::string_view text, std::size_t limit) { return terminal_form(text, limit, true); }

}  // namespace corvane::common
