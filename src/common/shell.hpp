#pragma once
// POSIX shell quoting (Python shlex.quote / shlex.join) and the shells' own error lines.
#include <string>
#include <string_view>
#include <vector>

namespace corvane::common {

// shlex.quote: "" -> "''"; text made only of [A-Za-z0-9@%+=:,./_-] unchanged; otherwise
// wrapped in single quotes with each ' written as '"'"'.
std::string shell_quote(std::string_view s);

// shlex.join: each word quoted, joined with single blanks.
std::string pretty_command(const std::vector<std::string>& argv);

// "nvidia-smi not found" when `error` (a command's standard error) holds a shell's line for a
// command it could not find ("bash: line 1: nvidia-smi: command not found", "bash: nvidia-smi:
// command not found", "sh: 1: nvidia-smi: not found"); otherwise `error` unchanged.
std::string plain_shell_error(std::string_view error);

}  // namespace corvane::common
