/*
 * Turns text that came from outside into forms a terminal can show, and breaks long text into
 * lines. The forms walk the bytes from left to right with utf8_next, which moves past at least one
 * byte even on ill-formed input, and ask unsafe_on_terminal about what they read; they differ in
 * what they put in place of an unsafe character. The cell and escaped forms first copy whole runs
 * of printable ASCII, so that only the remaining characters are decoded. Limits and widths count
 * code points, not bytes or screen columns.
 */
#include "common/terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"

namespace corvane::common {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// "\x" and the two hex digits of `byte`.
void append_byte_escape(std::string& out, unsigned byte) {
  out += "\\x";
  // High digit first: 0x1B gives "\x1b".
  out += kHexDigits[(byte >> 4) & 0xF];
  out += kHexDigits[byte & 0xF];
}

// "\u" and the four hex digits of `cp` (at most U+FFFF).
void append_unicode_escape(std::string& out, char32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexDigits[(cp >> shift) & 0xF];
}

// The escape of an unsafe character the forms that escape share: a control character or a
// byte outside UTF-8 as "\xNN", a bidirectional control as "\uNNNN".
void append_unsafe_escape(std::string& out, char32_t cp) {
  // This test comes first because the code point of an undecoded byte is not the byte itself:
  // U+DCFF has to lose 0xDC00 to print as "\xff".
  if (is_undecoded_byte(cp)) {
    append_byte_escape(out, static_cast<unsigned>(cp - 0xDC00));
  } else if (is_bidi_control(cp)) {
    append_unicode_escape(out, cp);
  } else {
    // Callers pass only unsafe characters, so a control character of at most U+009F is left here
    // and two digits hold it. U+009B and a stray byte 0x9B therefore both read "\x9b".
    append_byte_escape(out, static_cast<unsigned>(cp));
  }
}

// The end of the run of printable ASCII (U+0020..U+007E) that starts at text[i]; a tab counts
// as printable when `with_tab`.
std::size_t printable_ascii_end(std::string_view text, std::size_t i, bool with_tab) {
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The unsigned value matters: where char is signed, bytes from 0x80 up would be negative and
    // fail the first test. Only ASCII is stepped over, so the result is again the start of a
    // character.
    if (c >= 0x7F || (c < 0x20 && !(with_tab && c == '\t'))) break;
    ++i;
  }
  return i;
}

std::string terminal_form(std::string_view text, std::size_t limit, bool one_line) {
  std::string out;
  out.reserve(std::min(text.size(), limit + 3));
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const char32_t cp = utf8_next(text, i);
    // The cut happens only once a character beyond the limit has been read: with limit 3, "abc"
    // stays whole and "abcd" gives "abc...", so the result can be three characters longer than the
    // limit.
    if (++count > limit) {
      out += "...";
      break;
    }
    const bool blank = cp == U'\n' || cp == U'\r' || cp == U'\t';
    // Tested before unsafe_on_terminal, which also holds for these three and would turn them into
    // "?". Each is replaced by itself, so "\r\n" gives two spaces.
    if (one_line && blank) {
      out += ' ';
    } else if (unsafe_on_terminal(cp)) {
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
  // Steps by whole characters as char_count does, so a cut made here does not fall inside a
  // multi-byte sequence.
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

void OutsideText::append_cell(std::string& out) const {
  const std::string_view text = text_;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t run = printable_ascii_end(text, i, true);
    out.append(text, i, run - i);
    i = run;
    // utf8_next needs a byte to read, so a run that reaches the end must leave the loop here.
    if (i == text.size()) break;
    const std::size_t start = i;
    const char32_t cp = utf8_next(text, i);
    switch (cp) {
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\v':
        out += "\\v";
        break;
      case U'\f':
        out += "\\f";
        break;
      case U'\u0085':
      case U'\u2028':
      case U'\u2029':
        append_unicode_escape(out, cp);
        break;
      default:
        if (unsafe_on_terminal(cp)) {
          append_unsafe_escape(out, cp);
        } else {
          out.append(text, start, i - start);
        }
    }
  }
}

std::string OutsideText::cell() const {
  std::string out;
  out.reserve(text_.size());
  append_cell(out);
  return out;
}

std::string OutsideText::escaped(bool keep_newlines) const {
  const std::string_view text = text_;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    // Tabs end the run here, unlike in append_cell, so that they reach the branch that writes
    // "\t".
    const std::size_t run = printable_ascii_end(text, i, false);
    out.append(text, i, run - i);
    i = run;
    if (i == text.size()) break;
    const std::size_t start = i;
    const char32_t cp = utf8_next(text, i);
    if (cp == U'\n' && keep_newlines) {
      out += '\n';
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (unsafe_on_terminal(cp)) {
      append_unsafe_escape(out, cp);
    } else {
      out.append(text, start, i - start);
    }
  }
  return out;
}

bool OutsideText::holds_unsafe() const {
  // The run search restarts after the character just decoded. Tabs and line feeds are not skipped,
  // so they count as unsafe and make quoted_name quote the name.
  for (std::size_t i = printable_ascii_end(text_, 0, false); i < text_.size();
       i = printable_ascii_end(text_, i, false)) {
    if (unsafe_on_terminal(utf8_next(text_, i))) return true;
  }
  return false;
}

std::string OutsideText::quoted_name() const { return holds_unsafe() ? dumps(Json(text_)) : text_; }

std::string OutsideText::byte_escapes() const {
  const std::string_view text = text_;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Doubling keeps the two readings apart: the four typed characters \x1b come out as "\\x1b", a
    // real ESC byte as "\x1b".
    if (c == '\\') {
      out += "\\\\";
      ++i;
    } else if (c < 0x80) {
      if (is_control_character(c)) {
        append_byte_escape(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
    } else {
      const std::size_t start = i;
      if (unsafe_on_terminal(utf8_next(text, i))) {
        // Escapes the source bytes, not the code point: U+202E gives "\xe2\x80\xae".
        for (std::size_t b = start; b < i; ++b) append_byte_escape(out, static_cast<unsigned char>(text[b]));
      } else {
        out.append(text, start, i - start);
      }
    }
  }
  return out;
}

std::ostream& operator<<(std::ostream& out, const OutsideText& text) { return out << text.line(); }

std::size_t terminal_columns() {
  if (const char* env = std::getenv("COLUMNS"); env != nullptr && *env != '\0') {
    if (const auto n = parse_int(env); n && *n > 0 && *n <= 10000) return static_cast<std::size_t>(*n);
  }
  winsize size{};
  // The call fails when standard output is not a terminal, such as a pipe, and a terminal may
  // report 0 columns; both end at 80.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

std::vector<std::string> wrap_text(std::string_view text, std::size_t width) {
  // Text that fits is returned untouched, inner runs of blanks included; only longer text is taken
  // apart into words and joined again with single spaces.
  if (width == 0 || char_count(text) <= width) return {std::string(text)};
  // The line's indentation carries over to its continuation lines while it leaves room.
  std::size_t indent = 0;
  while (indent < text.size() && text[indent] == ' ') ++indent;
  // With width 20 an indent of 9 is kept and one of 10 dropped. This also keeps indent below
  // width, so width - indent is at least 1 and the splitting loop below makes progress.
  if (indent * 2 >= width) indent = 0;
  const std::string lead(indent, ' ');
  std::vector<std::string> lines;
  std::string line = lead;
  std::size_t line_len = indent;
  for (std::string_view word : split_whitespace(text)) {
    std::size_t word_len = char_count(word);
    // line_len above indent means the line already holds a word, so a joining space is due and
    // counted.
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
    // With width 10 and indent 2, a word of 20 characters gives pieces of 8, 8 and 4. The last
    // piece stays on the open line, where the next word may still join it.
    while (indent + word_len > width) {
      const std::size_t cut = offset_after_chars(word, width - indent);
      lines.push_back(lead + std::string(word.substr(0, cut)));
      word.remove_prefix(cut);
      word_len -= width - indent;
    }
    line += word;
    line_len += word_len;
  }
  // Blank text longer than the width has no words, and still gives one line.
  if (line_len > indent || lines.empty()) lines.push_back(std::move(line));
  return lines;
}

}  // namespace corvane::common
