/*
 * Turns argument lists into text that a POSIX shell reads back as the same words, and picks the
 * missing command's name out of a shell's error output. pretty_command() quotes word by word with
 * shell_quote(), which leaves a word bare when is_safe() accepts each character.
 */
#include "common/shell.hpp"

namespace corvane::common {

namespace {

// Plain ASCII ranges, so the locale has no say and the bytes of non-ASCII characters lead to
// quoting.
bool is_safe(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '@':
    case '%':
    case '+':
    case '=':
    case ':':
    case ',':
    case '.':
    case '/':
    case '-':
    case '_':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string shell_quote(std::string_view s) {
  if (s.empty()) return "''";
  bool safe = true;
  for (char c : s) {
    if (!is_safe(c)) {
      safe = false;
      break;
    }
  }
  if (safe) return std::string(s);
  std::string out;
  out.reserve(s.size() + 2);
  out += '\'';
  // it's becomes 'it'"'"'s': the quoting is closed, a double-quoted ' is added and the quoting
  // opens again.
  for (char c : s) {
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string pretty_command(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t k = 0; k < argv.size(); ++k) {
    if (k) out += ' ';
    out += shell_quote(argv[k]);
  }
  return out;
}

std::string plain_shell_error(std::string_view error) {
  // The first line that names a missing command; the shells put the command name just before
  // their closing words.
  size_t start = 0;
  while (start <= error.size()) {
    size_t end = error.find('\n', start);
    if (end == std::string_view::npos) end = error.size();
    std::string_view line = error.substr(start, end - start);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    for (std::string_view tail : {std::string_view(": command not found"), std::string_view(": not found")}) {
      if (!line.ends_with(tail)) continue;
      std::string_view head = line.substr(0, line.size() - tail.size());
      // For "sh: 1: nvidia-smi: not found" head is "sh: 1: nvidia-smi" and name is what follows
      // its last ": "; a line without such a prefix, or a name with a blank in it, is passed over.
      const size_t colon = head.rfind(": ");
      const std::string_view name = colon == std::string_view::npos ? std::string_view() : head.substr(colon + 2);
      if (!name.empty() && name.find(' ') == std::string_view::npos) return std::string(name) + " not found";
    }
    start = end + 1;
  }
  return std::string(error);
}

}  // namespace corvane::common
