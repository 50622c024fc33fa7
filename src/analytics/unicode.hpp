#pragma once
// Unicode helpers of the visit analytics (ICU-backed): Python's str.lower(), NFKC,
// str.isalpha() and UTF-8 repair.
#include <string>
#include <string_view>

namespace corvane::analytics::detail {

// Full Unicode lower-casing without locale tailoring (Python's str.lower()), including the
// final-sigma rule. Ill-formed UTF-8 reads as U+FFFD.
std::string lower(std::string_view text);

// NFKC normal form. Ill-formed UTF-8 reads as U+FFFD.
std::string nfkc(std::string_view text);

// Python's str.isalpha() for one code point: general category Lu, Ll, Lt, Lm or Lo.
bool is_letter(char32_t cp);

// `bytes` with every maximal ill-formed subsequence replaced by one U+FFFD, as Python's
// bytes.decode("utf-8", "replace") reads them (common::utf8_replace_invalid by subpart).
std::string valid_utf8(std::string_view bytes);

// True when `text` is empty or made only of Python white space (str.strip() would leave
// nothing); stops at the first other character.
bool is_blank(std::string_view text);

// True when every byte is below 0x80.
bool is_ascii(std::string_view text);

}  // namespace corvane::analytics::detail
