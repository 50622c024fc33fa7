#pragma once
// Checking and mending UTF-8 from outside (files, HTTP bodies, tool output). Well-formed
// means: no stray or missing continuation bytes, no overlong forms, no surrogates, nothing
// beyond U+10FFFF (the decoder of common/text.hpp, utf8_next).
#include <string>
#include <string_view>

namespace corvane::common {

// True when all of `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);
// `bytes` with every byte that belongs to no well-formed sequence replaced by U+FFFD.
std::string utf8_replace_invalid(std::string_view bytes);
// `bytes` with every byte that belongs to no well-formed sequence left out.
std::string utf8_drop_invalid(std::string_view bytes);

}  // namespace corvane::common
