#include "common/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "common/numbers.hpp"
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

// Characters (code points) of `text`.
std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
    } else {
      utf8_next(text, i);
    }
  }
  return n;
}

// Byte offset after the first `n` characters of `text` (its size when it has fewer).
std::size_t offset_after_chars(std::string_view text, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < n; ++count) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
    } else {
      utf8_next(text, i);
    }
  }
  return i;
}

}  // namespace

std::string terminal_text(std::string_view text, std::size_t limit) { return terminal_form(text, limit, false); }

std::string terminal_line(std::string_view text, std::size_t limit) { return terminal_form(text, limit, true); }

std::size_t terminal_columns() {
  if (const char* env = std::getenv("COLUMNS"); env != nullptr && *env != '\0') {
    if (const auto n = parse_int(env); n && *n > 0 && *n <= 10000) return static_cast<std::size_t>(*n);
  }
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

std::vector<std::string> wrap_text(std::string_view text, std::size_t width) {
  if (width == 0 || char_count(text) <= width) return {std::string(text)};
  // The line's indentation carries over to its continuation lines while it leaves room.
  std::size_t indent = 0;
  while (indent < text.size() && text[indent] == ' ') ++indent;
  if (indent * 2 >= width) indent = 0;
  const std::string lead(indent, ' ');
  std::vector<std::string> lines;
  std::string line = lead;
  std::size_t line_len = indent;
  for (std::string_view word : split_whitespace(text)) {
    std::size_t word_len = char_count(word);
    if (line_len > indent && line_len + 1 + word_len <= width) {
      line += ' ';
      line += word;
      line_len += 1 + word_len;
      continue;
    }
    if (line_len > indent) {
      lines.push_back(std::move(line));
      line = lead;
      line_len = indent;
    }
    while (indent + word_len > width) {
      const std::size_t cut = offset_after_chars(word, width - indent);
      lines.push_back(lead + std::string(word.substr(0, cut)));
      word.remove_prefix(cut);
      word_len -= width - indent;
    }
    line += word;
    line_len += word_len;
  }
  if (line_len > indent || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

}  // namespace corvane::common
