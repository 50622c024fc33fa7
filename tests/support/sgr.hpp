#pragma once
// Styled terminal output read as plain text (header only).
#include <cctype>
#include <cstddef>
#include <string>

namespace corvane::testing_support {

// `s` with every SGR sequence (ESC [ digits and semicolons m) removed; other bytes kept.
inline std::string strip_sgr(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';')) ++j;
      if (j < s.size() && s[j] == 'm') {
        i = j;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

}  // namespace corvane::testing_support
