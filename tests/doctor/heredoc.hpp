#pragma once
// The text a rendered script writes through a heredoc: the lines between the one ending in
// <<'DELIMITER' and the delimiter line, each with its line feed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::bootstrap_testing {

inline std::string heredoc_text(const std::vector<std::string>& lines, const std::string& delimiter) {
  std::string text;
  bool inside = false;
  for (const std::string& line : lines) {
    if (inside && line == delimiter) return text;
    if (inside) text += line + "\n";
    if (line.ends_with("<<'" + delimiter + "'")) inside = true;
  }
  ADD_FAILURE() << "no heredoc " << delimiter;
  return text;
}

}  // namespace corvane::bootstrap_testing
