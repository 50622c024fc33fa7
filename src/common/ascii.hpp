#pragma once
// ASCII letter case, for words matched whatever their case (a tool's "XID", an HTTP header's
// name, Python's "Infinity"): A-Z match a-z, every other byte only itself. The one place such
// matching is written; common::to_lower_ascii (common/text.hpp) makes a lower-case copy.
#include <cstddef>
#include <string_view>

namespace corvane::common {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether `a` and `b` are the same text but for the case of ASCII letters.
constexpr bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// Whether `text` starts with `prefix` but for the case of ASCII letters.
constexpr bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

}  // namespace corvane::common
