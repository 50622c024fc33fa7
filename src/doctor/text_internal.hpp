#pragma once
// Small text rules shared by the doctor's steps.
#include <string>
#include <string_view>

#include "common/text.hpp"

namespace corvane::doctor {

// The text up to its first line break (all of it when there is none), surrounding white space
// removed.
inline std::string first_line(std::string_view text) {
  const auto lines = common::splitlines(text);
  return lines.empty() ? std::string() : common::strip(lines.front());
}

}  // namespace corvane::doctor
