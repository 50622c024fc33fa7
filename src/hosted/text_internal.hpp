#pragma once
// UTF-8 checks of outside bytes, shared by the hosted module's files.
#include <string>
#include <string_view>

namespace corvane::hosted::detail {

// True when `bytes` is well-formed UTF-8 (no surrogates, nothing beyond U+10FFFF).
bool valid_utf8(std::string_view bytes);

// `bytes` with every ill-formed byte replaced by U+FFFD.
std::string utf8_replace(std::string_view bytes);

}  // namespace corvane::hosted::detail
