#pragma once
// Shell-style wildcard matching with Python fnmatch.fnmatchcase rules.
#include <string_view>

namespace corvane::common {

// Case-sensitive: '*' any run (including '/' and newlines), '?' one character,
// '[seq]' / '[!seq]' sets with ranges ('^' is literal, a ']' first in a set is literal,
// an unclosed '[' is literal, a hyphen first or last is literal, a range whose start is
// above its end matches nothing), backslash is a literal character. Matches the whole
// name. Name and pattern are read as UTF-8 characters; an ill-formed byte counts as one
// character of its own (Python's surrogateescape reading). Time is bounded by
// len(name) * len(pattern); it never backtracks exponentially.
bool fnmatchcase(std::string_view name, std::string_view pattern);

}  // namespace corvane::common
