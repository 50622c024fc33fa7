#include "monitoring/output_stream.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "monitoring/output.hpp"

namespace corvane::monitoring {

namespace {

// Byte classes of the scan: most bytes are plain; line ends end a line; the first letters of
// the words the output rules need ("nan", "inf", "xid", "ecc", any case) mark a line that may
// hold a finding. A line without any of those words has none (see parse_output_line), so only
// marked lines are classified.
enum : unsigned char { kPlain = 0, kLineEnd = 1, kWordStart = 2 };

constexpr std::array<unsigned char, 256> make_classes() {
  std::array<unsigned char, 256> classes{};
  classes['\n'] = kLineEnd;
  classes['\r'] = kLineEnd;
  for (unsigned char c : {'n', 'i', 'x', 'e'}) {
    classes[c] = kWordStart;
    classes[c - 'a' + 'A'] = kWordStart;
  }
  return classes;
}
constexpr std::array<unsigned char, 256> kClasses = make_classes();

// Whether one of the four words starts at b[i] (b[i] is a word start; the bytes up to `end`
// are the line's).
bool word_at(const unsigned char* b, std::size_t i, std::size_t end) {
  if (i + 3 > end) return false;
  const unsigned char c1 = b[i + 1] | 0x20;
  const unsigned char c2 = b[i + 2] | 0x20;
  switch (b[i] | 0x20) {
    case 'n':
      return c1 == 'a' && c2 == 'n';
    case 'i':
      return c1 == 'n' && c2 == 'f';
    case 'x':
      return c1 == 'i' && c2 == 'd';
    case 'e':
      return c1 == 'c' && c2 == 'c';
    default:
      return false;
  }
}

void classify(std::string_view line, const OutputScanner::FindingSink& sink) {
  for (auto& finding : parse_output_line(line)) sink(std::move(finding));
}

}  // namespace

void OutputScanner::complete_pending(std::string& echo, const FindingSink& sink) {
  classify(pending_, sink);
  echo.append(pending_);
  echo.push_back('\n');
  pending_.clear();
}

std::size_t OutputScanner::feed(std::string_view bytes, std::string& echo, const FindingSink& sink) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  std::size_t lines = 0;
  if (skip_lf_ && n > 0) {
    skip_lf_ = false;
    if (b[0] == '\n') i = 1;
  }
  std::size_t start = i;  // the current line's first byte in `bytes`
  bool marked = false;    // the current line may hold a finding
  while (i < n) {
    const unsigned char cls = kClasses[b[i]];
    if (cls == kPlain) {
      ++i;
      continue;
    }
    if (cls == kWordStart) {
      if (!marked) marked = word_at(b, i, n);
      ++i;
      continue;
    }
    // A line ends at i.
    const std::string_view piece = bytes.substr(start, i - start);
    if (!pending_.empty()) {
      pending_.append(piece);
      complete_pending(echo, sink);
    } else {
      if (marked) classify(piece, sink);
      if (b[i] == '\n') {
        echo.append(bytes.data() + start, i + 1 - start);  // the line and its LF as they came
      } else {
        echo.append(piece);
        echo.push_back('\n');
      }
    }
    ++lines;
    marked = false;
    if (b[i] == '\r') {
      if (i + 1 < n) {
        if (b[i + 1] == '\n') ++i;
      } else {
        skip_lf_ = true;
      }
    }
    start = ++i;
  }
  if (start < n) {
    pending_.append(bytes.substr(start));
    // A line that never ends is handed on in pieces.
    while (pending_.size() >= kMaxPendingLineBytes) {
      std::string rest = pending_.substr(kMaxPendingLineBytes);
      pending_.resize(kMaxPendingLineBytes);
      complete_pending(echo, sink);
      pending_ = std::move(rest);
      ++lines;
    }
  }
  return lines;
}

std::size_t OutputScanner::finish(std::string& echo, const FindingSink& sink) {
  skip_lf_ = false;
  if (pending_.empty()) return 0;
  complete_pending(echo, sink);
  return 1;
}

OutputTail::OutputTail(std::size_t capacity) : ring_(std::max<std::size_t>(capacity, 1), '\0') {}

void OutputTail::append(std::string_view text) {
  total_ += text.size();
  const std::size_t cap = ring_.size();
  if (text.size() >= cap) {
    std::memcpy(ring_.data(), text.data() + (text.size() - cap), cap);
    end_ = 0;
    return;
  }
  const std::size_t first = std::min(text.size(), cap - end_);
  std::memcpy(ring_.data() + end_, text.data(), first);
  std::memcpy(ring_.data(), text.data() + first, text.size() - first);
  end_ = (end_ + text.size()) % cap;
}

std::vector<std::string> OutputTail::lines() const {
  const std::size_t cap = ring_.size();
  std::string text;
  if (total_ <= cap) {
    text.assign(ring_.data(), static_cast<std::size_t>(total_));
  } else {
    text.reserve(cap);
    text.append(ring_, end_, std::string::npos);
    text.append(ring_, 0, end_);
    // The ring's oldest byte may be inside a line: its first line is left out.
    const auto first_end = text.find('\n');
    text.erase(0, first_end == std::string::npos ? text.size() : first_end + 1);
  }
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lf = text.find('\n', pos);
    if (lf == std::string::npos) break;  // only whole lines are appended; nothing is left over
    out.emplace_back(text, pos, lf - pos);
    pos = lf + 1;
  }
  return out;
}

}  // namespace corvane::monitoring
