#pragma once
// POSIX shell quoting (Python shlex.quote / shlex.join).
#include <string>
#include <string_view>
#include <vector>

namespace corvane::common {

// shlex.quote: "" -> "''"; text made only of [A-Za-z0-9@%+=:,./_-] unchanged; otherwise
// wrapped in single quotes with each ' written as '"'"'.
std::string shell_quote(std::string_view s);

// shlex.join: each word quoted, joined with single blanks.
std::string pretty_command(const std::vector<std::string>& argv);

}  // namespace corvane::common
