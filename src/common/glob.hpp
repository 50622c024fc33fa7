#pragma once
// Shell-style wildcard matching with Python fnmatch.fnmatchcase rules.
#include <string_view>

namespace corvane::common {

// Case-sensitive: '*' any run, '?' one character, '[seq]' / '[!seq]' sets with ranges
// ('^' is literal, a ']' first in a set is literal, an unclosed '[' is literal),
// backslash is a literal character. Matches whole text; linear-time, never backtracks
// exponentially. Works on bytes except that '?' and sets consume one UTF-8 character.
bool fnmatchcase(std::string_view name, std::string_view pattern);

}  // namespace corvane::common
