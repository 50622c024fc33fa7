/*
 * Gives UTF-8 byte strings the text operations of Python's str. The functions that work by
 * character step through the input with utf8_next and cut it at the offsets it leaves, so
 * ill-formed bytes are copied through unchanged. Such a byte decodes to a code point that is
 * neither a space nor a line break. Splitting or replacing with a non-empty separator or pattern
 * compares bytes directly, as do the case mappings and the removal of escape sequences.
 */
#include "common/text.hpp"

#include "common/escape_sequences.hpp"
#include "common/utf8.hpp"

#include <stdexcept>

namespace corvane::common {

bool is_py_line_break(char32_t cp) {
  switch (cp) {
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x1C:
    case 0x1D:
    case 0x1E:
    case 0x85:
    case 0x2028:
    case 0x2029:
      return true;
    default:
      return false;
  }
}

// Every line break is white space too.
bool is_py_space(char32_t cp) {
  if (is_py_line_break(cp)) return true;
  switch (cp) {
    case 0x09:
    // U+001F is a space but not a line break, unlike its neighbours U+001C to U+001E.
    case 0x1F:
    case 0x20:
    case 0xA0:
    case 0x1680:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

char32_t utf8_next(std::string_view s, size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    i += 1;
    return b0;
  }
  // Reads s[i + k] with no bound check, so the length utf8_sequence_at gives must cover only bytes
  // that are present.
  auto at = [&](size_t k) { return char32_t(static_cast<unsigned char>(s[i + k]) & 0x3F); };
  char32_t cp = 0;
  const size_t length = utf8_sequence_at(s, i).length;
  switch (length) {
    case 2:
      cp = (char32_t(b0 & 0x1F) << 6) | at(1);
      break;
    case 3:
      // Four bits come from the lead byte and six from each later one: E2 82 AC gives 0x2000 +
      // 0x80 + 0x2C = U+20AC.
      cp = (char32_t(b0 & 0x0F) << 12) | (at(1) << 6) | at(2);
      break;
    case 4:
      cp = (char32_t(b0 & 0x07) << 18) | (at(1) << 12) | (at(2) << 6) | at(3);
      break;
    default:  // ill-formed: the byte alone, as U+DC80..U+DCFF
      i += 1;
      // b0 is at least 0x80 here, which gives U+DC80 to U+DCFF. Well-formed UTF-8 holds no
      // surrogates, so the value cannot be mistaken for a decoded character. Only one byte is
      // consumed, so the next may start a good sequence.
      return 0xDC00 + b0;
  }
  i += length;
  return cp;
}

std::u32string utf8_decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) out.push_back(utf8_next(s, i));
  return out;
}

namespace {

template <class Pred>
size_t skip_leading(std::string_view s, Pred in_set) {
  size_t i = 0;
  while (i < s.size()) {
    // Decodes on a copy of the index, so i still points at the first character outside the set
    // when the loop stops.
    size_t next = i;
    if (!in_set(utf8_next(s, next))) break;
    i = next;
  }
  return i;
}

// End of the text once trailing characters in the set are dropped, scanning from `from`.
template <class Pred>
size_t keep_until(std::string_view s, size_t from, Pred in_set) {
  // Starting at `from` makes text made up wholly of the set come out empty, and keeps the length
  // strip computes from dropping below zero. Otherwise end follows the last character to keep: "a
  // b  " gives 3.
  size_t end = from;
  for (size_t i = from; i < s.size();) {
    if (!in_set(utf8_next(s, i))) end = i;
  }
  return end;
}

struct CharSet {
  std::u32string chars;
  bool operator()(char32_t cp) const { return chars.find(cp) != std::u32string::npos; }
};

}  // namespace

std::string strip(std::string_view s) {
  const size_t b = skip_leading(s, is_py_space);
  return std::string(s.substr(b, keep_until(s, b, is_py_space) - b));
}
std::string lstrip(std::string_view s) { return std::string(s.substr(skip_leading(s, is_py_space))); }
std::string rstrip(std::string_view s) { return std::string(s.substr(0, keep_until(s, 0, is_py_space))); }

std::string strip(std::string_view s, std::string_view chars) {
  // The set is decoded by the same rules as the text, so an ill-formed byte in `chars` removes
  // that same byte from `s`.
  const CharSet set{utf8_decode(chars)};
  const size_t b = skip_leading(s, set);
  return std::string(s.substr(b, keep_until(s, b, set) - b));
}
std::string lstrip(std::string_view s, std::string_view chars) {
  return std::string(s.substr(skip_leading(s, CharSet{utf8_decode(chars)})));
}
std::string rstrip(std::string_view s, std::string_view chars) {
  return std::string(s.substr(0, keep_until(s, 0, CharSet{utf8_decode(chars)})));
}

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  std::vector<std::string> out;
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const size_t at = i;
    const char32_t cp = utf8_next(s, i);
    if (is_py_line_break(cp)) {
      // i already stands after the carriage return while `at` still marks it, so without keepends
      // both characters of the pair are left out.
      if (cp == 0x0D && i < s.size() && s[i] == '\n') ++i;
      out.emplace_back(s.substr(start, (keepends ? i : at) - start));
      start = i;
    }
  }
  // Text that ends in a break adds no empty last line: "a\n" gives just "a", while "a\n\nb" gives
  // "a", "" and "b".
  if (start < s.size()) out.emplace_back(s.substr(start));
  return out;
}

std::vector<std::string> split_whitespace(std::string_view s, int maxsplit) {
  std::vector<std::string> out;
  size_t i = 0;
  // Advances over characters while their space-ness equals `space`.
  auto run = [&](bool space) {
    while (i < s.size()) {
      size_t next = i;
      if (is_py_space(utf8_next(s, next)) != space) break;
      i = next;
    }
  };
  // -1 stands for no limit: only positive values are counted down, so it does not reach the 0 that
  // ends the loop.
  long long left = maxsplit < 0 ? -1 : maxsplit;
  while (left != 0) {
    run(true);
    if (i == s.size()) return out;
    const size_t j = i;
    run(false);
    out.emplace_back(s.substr(j, i - j));
    if (left > 0) --left;
  }
  // Reached only when the splits are used up. The rest keeps its inner and trailing blanks: " a b
  // c " with maxsplit 1 gives "a" and "b  c ".
  run(true);
  if (i < s.size()) out.emplace_back(s.substr(i));
  return out;
}

std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit) {
  // An empty separator would be found at `start` again and again without moving it, so an
  // unlimited split would not end.
  if (sep.empty()) throw std::invalid_argument("empty separator");
  std::vector<std::string> out;
  size_t start = 0;
  long long left = maxsplit < 0 ? -1 : maxsplit;
  while (left != 0) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
    if (left > 0) --left;
  }
  // The last field is added even when empty: "a," gives "a" and "", and empty text gives one empty
  // field.
  out.emplace_back(s.substr(start));
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  // Without the test for empty `parts`, size() - 1 would wrap around to a huge number.
  size_t n = parts.empty() ? 0 : sep.size() * (parts.size() - 1);
  for (const auto& p : parts) n += p.size();
  out.reserve(n);
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += sep;
    out += parts[k];
  }
  return out;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte characters are outside A to Z, so UTF-8 text stays intact.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string to_upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (from.empty()) {
    for (size_t i = 0; i < s.size();) {
      const size_t at = i;
      utf8_next(s, i);
      out += to;
      out += s.substr(at, i - at);
    }
    out += to;
    return out;
  }
  size_t start = 0;
  // The search goes on after the match in the source, so matches do not overlap and inserted text
  // is not searched: replacing "aa" by "b" in "aaa" gives "ba".
  for (size_t at; (at = s.find(from, start)) != std::string_view::npos; start = at + from.size()) {
    out += s.substr(start, at - start);
    out += to;
  }
  out += s.substr(start);
  return out;
}

std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < text.size() && count < limit; ++count) utf8_next(text, i);
  return std::string(text.substr(0, i));
}

std::string strip_escape_sequences(std::string_view text) {
  constexpr char kEsc = '\x1b';
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t esc = text.find(kEsc, i);
    out.append(text.substr(i, esc == std::string_view::npos ? std::string_view::npos : esc - i));
    if (esc == std::string_view::npos) break;
    i = esc + 1;
    if (i >= text.size()) break;
    // The byte after ESC is dropped whatever it is; the branches below only decide how much more
    // goes with it. An ESC at the very end is dropped alone.
    const char kind = text[i++];
    if (kind == '[') {
      // Parameter and intermediate bytes, then one final byte (@ to ~).
      while (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x20 &&
             static_cast<unsigned char>(text[i]) <= 0x3f)
        ++i;
      // In ESC [31mred the digits are skipped, "m" is taken as the final byte and "red" stays. A
      // byte outside the final range is not consumed and stays in the text.
      if (i < text.size() && static_cast<unsigned char>(text[i]) >= 0x40 && static_cast<unsigned char>(text[i]) <= 0x7e)
        ++i;
    } else if (kind == ']' || kind == 'P' || kind == '_' || kind == '^' || kind == 'X') {
      // Up to BEL or the string terminator ESC \.
      while (i < text.size()) {
        if (text[i] == '\a') {
          ++i;
          break;
        }
        // An ESC without a backslash after it counts as content of the string. When no terminator
        // comes, the loop runs to the end and the rest of the text is dropped.
        if (text[i] == kEsc && i + 1 < text.size() && text[i + 1] == '\\') {
          i += 2;
          break;
        }
        ++i;
      }
    }
  }
  return out;
}

}  // namespace corvane::common
