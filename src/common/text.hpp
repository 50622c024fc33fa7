#pragma once
// Text helpers with Python str semantics (strip, splitlines, split) on UTF-8 text.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::common {

// True for the code points Python's str.isspace() accepts, given as a code point.
bool is_py_space(char32_t cp);

// Decodes the UTF-8 character starting at s[i] and advances i past it. A byte that does
// not start a well-formed sequence (stray continuation, overlong form, surrogate, beyond
// U+10FFFF, truncated) is consumed alone and returned as U+DC80..U+DCFF, the way Python's
// "surrogateescape" error handler reads it, so every input decodes. Requires i < s.size().
char32_t utf8_next(std::string_view s, size_t& i);
// All of s decoded with utf8_next.
std::u32string utf8_decode(std::string_view s);

// str.strip() / lstrip() / rstrip() with no argument: Python's Unicode white space
// (ASCII space, \t \n \v \f \r, \x1c-\x1f, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000). Input is UTF-8; ill-formed bytes are kept
// and never count as white space.
std::string strip(std::string_view s);
std::string lstrip(std::string_view s);
std::string rstrip(std::string_view s);
// str.strip(chars) / lstrip(chars) / rstrip(chars): removes any character (code point)
// found in `chars`; an empty `chars` removes nothing.
std::string strip(std::string_view s, std::string_view chars);
std::string lstrip(std::string_view s, std::string_view chars);
std::string rstrip(std::string_view s, std::string_view chars);

// Python's line breaks (what str.splitlines() breaks at): \n, \r, \v, \f, \x1c, \x1d, \x1e,
// U+0085, U+2028, U+2029.
bool is_py_line_break(char32_t cp);
// str.splitlines(): breaks at each of those, \r\n counting as one.
std::vector<std::string> splitlines(std::string_view s, bool keepends = false);

// str.split() with no separator: runs of Python white space, no empty fields.
std::vector<std::string> split_whitespace(std::string_view s, int maxsplit = -1);
// str.split(sep, maxsplit): an empty sep throws std::invalid_argument (Python's ValueError).
std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit = -1);

std::string join(const std::vector<std::string>& parts, std::string_view sep);

// ASCII-only case mapping (other bytes unchanged).
std::string to_lower_ascii(std::string_view s);
std::string to_upper_ascii(std::string_view s);

bool contains(std::string_view haystack, std::string_view needle);

// text[:limit] in Python: the first `limit` characters (code points, as utf8_next reads them).
std::string first_chars(std::string_view text, std::size_t limit);
// str.replace(old, new) for every occurrence. An empty `from` inserts `to` before every
// character and at the end, as Python does ("ab" -> "-a-b-").
std::string replace_all(std::string_view s, std::string_view from, std::string_view to);

}  // namespace corvane::common
