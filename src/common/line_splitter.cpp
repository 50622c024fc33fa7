/*
 * Cuts arriving pieces into lines. Between calls pending_ holds the start of an unfinished line
 * and skip_lf_ remembers that the last piece ended in a CR.
 */
#include "common/line_splitter.hpp"

#include <algorithm>

namespace corvane::common {

void LineSplitter::feed(std::string_view bytes, std::vector<std::string>& out) {
  std::size_t i = 0;
  if (skip_lf_ && !bytes.empty()) {
    skip_lf_ = false;
    if (bytes.front() == '\n') i = 1;
  }
  while (i < bytes.size()) {
    std::size_t end = i;
    while (end < bytes.size() && bytes[end] != '\n' && bytes[end] != '\r') ++end;
    if (end == bytes.size()) {
      pending_.append(bytes.substr(i));
      return;
    }
    if (pending_.empty()) {
      out.emplace_back(bytes.substr(i, end - i));
    } else {
      pending_.append(bytes.substr(i, end - i));
      out.push_back(std::move(pending_));
      pending_ = std::string();
    }
    i = end + 1;
    if (bytes[end] == '\r') {
      if (i < bytes.size()) {
        if (bytes[i] == '\n') ++i;
      } else {
        // For "a\r" and then "\nb", the LF would otherwise add an empty line.
        skip_lf_ = true;
      }
    }
  }
}

std::optional<std::string> LineSplitter::finish() {
  skip_lf_ = false;
  if (pending_.empty()) return std::nullopt;
  std::string rest = std::move(pending_);
  pending_.clear();
  return rest;
}

std::string LineSplitter::take_pending(std::size_t keep) {
  // Capping keep stops the unsigned subtraction from wrapping: 10 bytes held and 3 kept hands out
  // 7, 2 held and 3 kept nothing.
  const std::size_t n = pending_.size() - std::min(keep, pending_.size());
  std::string taken = pending_.substr(0, n);
  pending_.erase(0, n);
  return taken;
}

}  // namespace corvane::common
