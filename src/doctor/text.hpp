#pragma once
// Small text rules shared by the doctor's steps (internal to src/doctor).
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace corvane::doctor::detail {

// The text up to its first line break (all of it when there is none), surrounding white space
// removed.
inline std::string first_line(std::string_view text) {
  const auto lines = common::splitlines(text);
  return lines.empty() ? std::string() : common::strip(lines.front());
}

// The line of a failure's text that says what went wrong: its last non-blank line (a
// traceback's exception, ssh's reason after its warnings), white space removed.
inline std::string error_line(std::string_view text) {
  const auto lines = common::splitlines(text);
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string line = common::strip(*it);
    if (!line.empty()) return line;
  }
  return std::string();
}

}  // namespace corvane::doctor::detail
