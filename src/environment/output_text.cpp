#include "environment/output_text.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/word_bytes.hpp"

namespace corvane::environment {
namespace {

// Non-zero when one of the eight bytes is not ASCII or is a carriage return.
inline std::uint64_t needs_care(const unsigned char* p) {
  const std::uint64_t w = common::load_word(reinterpret_cast<const char*>(p));
  return (w & common::kWordHighs) | common::bytes_equal(w, '\r');
}

// End of the run of plain ASCII (no carriage return) that starts at s[i], at most n.
inline std::size_t plain_run_end(const unsigned char* s, std::size_t n, std::size_t i) {
  while (i + 32 <= n &&
         (needs_care(s + i) | needs_care(s + i + 8) | needs_care(s + i + 16) | needs_care(s + i + 24)) == 0)
    i += 32;
  while (i + 8 <= n && needs_care(s + i) == 0) i += 8;
  while (i < n && s[i] < 0x80 && s[i] != '\r') ++i;
  return i;
}

// Length of the valid UTF-8 sequence starting at s[i] (lead byte >= 0x80), or 0 when the
// bytes there are no valid sequence; `bad` gets the length of the maximal invalid subpart.
// The bytes end at s[n].
std::size_t utf8_sequence(const unsigned char* s, std::size_t n, std::size_t i, std::size_t& bad) {
  const unsigned char c = s[i];
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the first continuation byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t k = 1;
  for (; k <= need && i + k < n; ++k) {
    const unsigned char b = s[i + k];
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) break;
  }
  if (k == need + 1) return k;
  bad = k;
  return 0;
}

// Longest sequence: a lead byte with fewer bytes after it may still be completed by more input.
constexpr std::size_t kLongestSequence = 4;

// Where the clean text starting at s[from] ends: the first carriage return or invalid sequence,
// or n. With `more_to_come` a lead byte too close to n to judge stops the scan before it.
std::size_t clean_end(const unsigned char* s, std::size_t n, std::size_t from, bool more_to_come) {
  std::size_t i = from;
  for (;;) {
    i = plain_run_end(s, n, i);
    if (i >= n || s[i] == '\r') return i;
    if (more_to_come && n - i < kLongestSequence) return i;
    std::size_t bad = 0;
    const std::size_t len = utf8_sequence(s, n, i, bad);
    if (len == 0) return i;
    i += len;
  }
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr std::size_t kReplacementSize = 3;

// decode_output() of s[from, n) appended to `out`.
void decode_into(std::string& out, const unsigned char* s, std::size_t n, std::size_t from) {
  const char* chars = reinterpret_cast<const char*>(s);
  std::size_t i = from;
  while (i < n) {
    const std::size_t j = clean_end(s, n, i, false);
    if (j > i) {
      out.append(chars + i, j - i);
      i = j;
      continue;
    }
    if (s[i] == '\r') {
      out.push_back('\n');
      i += (i + 1 < n && s[i + 1] == '\n') ? 2 : 1;
      continue;
    }
    std::size_t bad = 0;
    utf8_sequence(s, n, i, bad);
    out.append(kReplacement, kReplacementSize);
    i += bad;
  }
}

// Large buffers ask for huge pages: a stream of many megabytes then costs a few hundred page
// faults instead of one per 4 KiB, which is most of the price of keeping it. Only a hint.
constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kHugePageAdviceFrom = 4 * kHugePage;
constexpr std::size_t kFastGrowthFrom = std::size_t{1} << 20;
// Spare bytes at the end of a buffer, so that a short note added to the finished text (a
// truncated stream, a lost exit status) does not copy a large output once more.
constexpr std::size_t kNoteRoom = 256;

void advise_huge_pages(const char* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  if (size < kHugePageAdviceFrom) return;
  const auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace

std::string decode_output(std::string_view raw) {
  const auto* s = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t clean = clean_end(s, raw.size(), 0, false);
  if (clean == raw.size()) return std::string(raw);
  std::string out;
  out.reserve(raw.size() + raw.size() / 8);
  advise_huge_pages(out.data(), out.capacity());
  out.append(raw.data(), clean);
  decode_into(out, s, raw.size(), clean);
  return out;
}

std::span<char> OutputCollector::space(std::size_t want) {
  bytes_.resize(committed_);
  want = std::min(want, limit_ > committed_ ? limit_ - committed_ : 0);
  if (want == 0) return {};
  if (bytes_.capacity() - committed_ < want) {
    // Doubling keeps the copies made while growing below the size reached; never past the limit.
    // Geometric growth keeps the copying below the size reached; large streams grow faster,
    // since every copy also brings new pages in. Never past the limit. New memory is advised
    // before anything is written into it.
    const std::size_t wanted = committed_ + want;
    const std::size_t factor = bytes_.capacity() >= kFastGrowthFrom ? 4 : 2;
    std::string grown;
    grown.reserve(std::max(wanted, std::min(bytes_.capacity() * factor, limit_)) + kNoteRoom);
    advise_huge_pages(grown.data(), grown.capacity());
    grown.append(bytes_.data(), committed_);
    bytes_.swap(grown);
  }
  bytes_.resize(committed_ + want);
  return {bytes_.data() + committed_, want};
}

void OutputCollector::commit(std::size_t written) {
  committed_ = std::min(committed_ + written, bytes_.size());
  bytes_.resize(committed_);
  check_new_bytes();
}

std::size_t OutputCollector::append(std::string_view more) {
  const std::span<char> room = space(more.size());
  if (!room.empty()) std::memcpy(room.data(), more.data(), room.size());  // an empty view may hold null
  commit(room.size());
  return room.size();
}

void OutputCollector::check_new_bytes() {
  if (dirty_) return;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes_.data());
  clean_ = clean_end(s, committed_, clean_, true);
  // Stopped before the end with enough bytes to judge: something to rewrite starts here.
  if (clean_ < committed_ && (s[clean_] == '\r' || committed_ - clean_ >= kLongestSequence)) dirty_ = true;
}

std::string OutputCollector::take_text() {
  bytes_.resize(committed_);
  auto* d = bytes_.data();
  const auto* s = reinterpret_cast<const unsigned char*>(d);
  const std::size_t n = committed_;
  if (!dirty_) clean_ = clean_end(s, n, clean_, false);
  // Rewritten in place while the text is no longer than the bytes it comes from (line breaks
  // only shrink it); written = how much text is done, at = how much of the bytes is read.
  std::size_t written = clean_, at = clean_;
  while (at < n) {
    const std::size_t end = clean_end(s, n, at, false);
    if (end > at) {
      if (written != at) std::memmove(d + written, d + at, end - at);
      written += end - at;
      at = end;
      continue;
    }
    if (s[at] == '\r') {
      d[written++] = '\n';
      at += (at + 1 < n && s[at + 1] == '\n') ? 2 : 1;
      continue;
    }
    std::size_t bad = 0;
    utf8_sequence(s, n, at, bad);
    if (at + bad < written + kReplacementSize) break;  // the replacement would overtake the bytes
    std::memcpy(d + written, kReplacement, kReplacementSize);
    written += kReplacementSize;
    at += bad;
  }
  std::string text;
  if (at == n) {
    bytes_.resize(written);
    text = std::move(bytes_);
  } else {
    // Text that outgrows its bytes (many invalid ones) goes on in a new buffer.
    text.reserve(written + (n - at) + (n - at) / 8 + kNoteRoom);
    advise_huge_pages(text.data(), text.capacity());
    text.append(d, written);
    decode_into(text, s, n, at);
  }
  bytes_ = std::string();
  committed_ = clean_ = 0;
  dirty_ = false;
  return text;
}

}  // namespace corvane::environment
