#include "monitoring/output_stream.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "monitoring/output.hpp"

namespace corvane::monitoring {

namespace {

// A line that holds none of the words the output rules need ("nan", "inf", "xid", "ecc", in any
// letter case) has no finding (see parse_output_line), so only lines that hold one are classified.
// The scan takes 16 bytes at a time: a mask of the line ends (LF, CR) among them and a mask of
// where one of the four words starts. No word takes in a line end, so a word found is always
// the line's own.
constexpr std::size_t kBlock = 16;
// A block's masks read the two bytes after it (the rest of a word that starts at its end).
constexpr std::size_t kBlockReach = kBlock + 2;

// Whether one of the four words starts at b[i] (the bytes up to `end` are the read's).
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

struct BlockMasks {
  std::uint32_t ends = 0;   // bit k: b[k] is LF or CR
  std::uint32_t words = 0;  // bit k: a word starts at b[k]
};

// The masks of the block at `b`, of which `left` bytes remain in the read.
BlockMasks short_block_masks(const unsigned char* b, std::size_t left) {
  BlockMasks m;
  const std::size_t count = std::min(left, kBlock);
  for (std::size_t k = 0; k < count; ++k) {
    if (b[k] == '\n' || b[k] == '\r') m.ends |= 1u << k;
    if (word_at(b, k, left)) m.words |= 1u << k;
  }
  return m;
}

// The masks of the block at `b`, of which at least kBlockReach bytes remain in the read.
BlockMasks block_masks(const unsigned char* b) {
#if defined(__SSE2__)
  const auto load = [](const unsigned char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  const __m128i fold = _mm_set1_epi8(0x20);  // ASCII letters to lower case
  const __m128i raw = load(b);
  const __m128i c0 = _mm_or_si128(raw, fold);
  const __m128i c1 = _mm_or_si128(load(b + 1), fold);
  const __m128i c2 = _mm_or_si128(load(b + 2), fold);
  const auto is = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  const auto word = [&](char first, char second, char third) {
    return _mm_and_si128(_mm_and_si128(is(c0, first), is(c1, second)), is(c2, third));
  };
  const __m128i words = _mm_or_si128(_mm_or_si128(word('n', 'a', 'n'), word('i', 'n', 'f')),
                                     _mm_or_si128(word('x', 'i', 'd'), word('e', 'c', 'c')));
  const __m128i ends = _mm_or_si128(is(raw, '\n'), is(raw, '\r'));
  return {static_cast<std::uint32_t>(_mm_movemask_epi8(ends)), static_cast<std::uint32_t>(_mm_movemask_epi8(words))};
#else
  return short_block_masks(b, kBlockReach);
#endif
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
  std::size_t start = i;   // the current line's first byte in `bytes`
  std::size_t copied = i;  // the bytes before this are in `echo` (or left out of it); lines that
                           // end in LF after it go there as they came, in one piece
  bool marked = false;     // the current line holds one of the words
  for (std::size_t block = i; block < n; block += kBlock) {
    BlockMasks m = n - block >= kBlockReach ? block_masks(b + block) : short_block_masks(b + block, n - block);
    for (;;) {
      if (start > block) m.ends &= ~((1u << (start - block)) - 1);  // the LF of a CR LF ends nothing
      if (m.ends == 0) break;
      const auto k = static_cast<unsigned>(std::countr_zero(m.ends));
      const std::size_t end = block + k;  // the line ends here
      const std::uint32_t before = (1u << k) - 1;
      marked = marked || (m.words & before) != 0;
      m.words &= ~before;
      m.ends &= m.ends - 1;
      const std::string_view piece = bytes.substr(start, end - start);
      std::size_t next = end + 1;
      if (b[end] == '\r') {
        if (next == n) {
          skip_lf_ = true;
        } else if (b[next] == '\n') {
          ++next;
        }
      }
      if (!pending_.empty()) {
        // The line begun in an earlier read (so the first here): whole now.
        pending_.append(piece);
        complete_pending(echo, sink);
        copied = next;
      } else {
        if (marked) classify(piece, sink);
        if (b[end] == '\r') {
          echo.append(bytes.data() + copied, end - copied);
          echo.push_back('\n');
          copied = next;
        }
      }
      ++lines;
      marked = false;
      start = next;
    }
    marked = marked || m.words != 0;
  }
  echo.append(bytes.data() + copied, start - copied);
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

// The ring is not filled in advance: a short output touches only the pages it uses.
OutputTail::OutputTail(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)), ring_(new char[capacity_]) {}

void OutputTail::append(std::string_view text) {
  total_ += text.size();
  const std::size_t cap = capacity_;
  if (text.size() >= cap) {
    std::memcpy(ring_.get(), text.data() + (text.size() - cap), cap);
    end_ = 0;
    return;
  }
  const std::size_t first = std::min(text.size(), cap - end_);
  std::memcpy(ring_.get() + end_, text.data(), first);
  std::memcpy(ring_.get(), text.data() + first, text.size() - first);
  end_ = (end_ + text.size()) % cap;
}

std::vector<std::string> OutputTail::lines() const {
  const std::size_t cap = capacity_;
  std::string text;
  if (total_ <= cap) {
    text.assign(ring_.get(), static_cast<std::size_t>(total_));
  } else {
    text.reserve(cap);
    text.append(ring_.get() + end_, cap - end_);
    text.append(ring_.get(), end_);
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
