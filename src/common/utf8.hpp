#pragma once
// Checking and mending UTF-8 from outside (files, HTTP bodies, tool output). Well-formed
// means: no stray or missing continuation bytes, no overlong forms, no surrogates, nothing
// beyond U+10FFFF (the decoder of common/text.hpp, utf8_next).
#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::common {

// The sequence that starts at s[i] (i < s.size()): `length` is its length when it is well-formed
// (1 to 4), else 0; `subpart` is the length of its maximal ill-formed subpart (the lead byte and
// the continuation bytes that could still have completed it; at least 1) when it is not. This
// is the one reading of UTF-8 the helpers below and utf8_next (common/text.hpp) share.
struct Utf8Sequence {
  std::size_t length = 0;
  std::size_t subpart = 1;
};
Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t i);

// How ill-formed bytes are replaced: each byte by one U+FFFD, or each maximal ill-formed
// subpart by one U+FFFD (as Python's bytes.decode("utf-8", "replace") does).
enum class Utf8Replacement { kEachByte, kEachSubpart };

// True when all of `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);
// `bytes` with what belongs to no well-formed sequence replaced by U+FFFD, by byte (the
// default) or by maximal subpart. Well-formed text comes back unchanged.
std::string utf8_replace_invalid(std::string_view bytes, Utf8Replacement replacement = Utf8Replacement::kEachByte);
// `bytes` with every byte that belongs to no well-formed sequence left out.
std::string utf8_drop_invalid(std::string_view bytes);

}  // namespace corvane::common
