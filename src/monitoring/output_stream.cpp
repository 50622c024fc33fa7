#include "monitoring/output_stream.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "monitoring/output.hpp"

namespace corvane::monitoring {

namespace {

// A line that holds none of the words the output rules need ("nan", "inf", "xid", "ecc", in any
// letter case) has no finding (see parse_output_line), so only lines that hold one are classified
// (and every line while the classifier waits for the next report of a gradient norm).
// The scan takes 64 bytes at a time: a mask of the line ends (LF, CR) among them and a mask of
// where one of the four words starts. No word takes in a line end, so a word found is always
// the line's own.
constexpr std::size_t kBlock = 64;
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
  std::uint64_t ends = 0;   // bit k: b[k] is LF or CR
  std::uint64_t words = 0;  // bit k: a word starts at b[k]
  std::uint64_t crs = 0;    // bit k: b[k] is CR
};

// The bits below bit `n` (all of them from 64 on).
std::uint64_t bits_below(std::size_t n) { return n >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1; }

// The set bits of `v`, without the library call a build for the baseline x86-64 makes of
// std::popcount.
std::size_t set_bits(std::uint64_t v) {
  v = v - ((v >> 1) & 0x5555555555555555ull);
  v = (v & 0x3333333333333333ull) + ((v >> 2) & 0x3333333333333333ull);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  return static_cast<std::size_t>((v * 0x0101010101010101ull) >> 56);
}

// The masks of the block at `b`, of which `left` bytes remain in the read.
BlockMasks short_block_masks(const unsigned char* b, std::size_t left) {
  BlockMasks m;
  const std::size_t count = std::min(left, kBlock);
  for (std::size_t k = 0; k < count; ++k) {
    const std::uint64_t bit = std::uint64_t{1} << k;
    if (b[k] == '\n' || b[k] == '\r') m.ends |= bit;
    if (b[k] == '\r') m.crs |= bit;
    if (word_at(b, k, left)) m.words |= bit;
  }
  return m;
}

// The masks of the block at `b`, of which at least kBlockReach bytes remain in the read.
BlockMasks block_masks(const unsigned char* b) {
#if defined(__SSE2__)
  const auto load = [](const unsigned char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  const __m128i fold = _mm_set1_epi8(0x20);  // ASCII letters to lower case
  const auto is = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
  const auto mask = [](__m128i v) { return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v))); };
  BlockMasks m;
  for (std::size_t part = 0; part < kBlock; part += 16) {
    const unsigned char* at = b + part;
    const __m128i raw = load(at);
    const __m128i c0 = _mm_or_si128(raw, fold);
    const __m128i c1 = _mm_or_si128(load(at + 1), fold);
    const __m128i c2 = _mm_or_si128(load(at + 2), fold);
    const auto word = [&](char first, char second, char third) {
      return _mm_and_si128(_mm_and_si128(is(c0, first), is(c1, second)), is(c2, third));
    };
    const __m128i words = _mm_or_si128(_mm_or_si128(word('n', 'a', 'n'), word('i', 'n', 'f')),
                                       _mm_or_si128(word('x', 'i', 'd'), word('e', 'c', 'c')));
    const __m128i crs = is(raw, '\r');
    const __m128i ends = _mm_or_si128(is(raw, '\n'), crs);
    m.ends |= mask(ends) << part;
    m.words |= mask(words) << part;
    m.crs |= mask(crs) << part;
  }
  return m;
#else
  return short_block_masks(b, kBlockReach);
#endif
}

}  // namespace

// A line too long to hold, classified whole in bounded memory. What the output rules see of a
// line is its words: every one of them starts with one of the words below (nan, inf, xid, ecc,
// and the dbe, double-bit or uncorrectable that follows an ecc), so the line is reduced to the
// stretches around those words, kBefore bytes before each and kAfter from it, with "…" where
// bytes were left out. A stretch starts before its word, so the word keeps its real neighbour;
// no Xid or NaN match takes in another of the words, so none is cut where a stretch ends.
// The reduced text is classified in pieces of about kDigestBytes, each cut just before a word;
// the first finding of each kind in the line is kept, and the line's first "ecc" stretch starts
// every later piece, so an ecc early in the line still pairs with a dbe far after it.
class OutputScanner::LongLine {
 public:
  explicit LongLine(std::string&& start) : head(start.substr(0, kLongLineRecordBytes)), buf_(std::move(start)) {
    digest(false);
  }

  void add(std::string_view bytes) {
    buf_.append(bytes);
    if (buf_.size() >= kDigestBytes) digest(false);
  }

  // The end of the line: its findings, in the order the rules give them.
  void finish(const FindingSink& sink) {
    digest(true);
    cut();
    std::stable_sort(found_.begin(), found_.end(),
                     [](const MonitorFinding& a, const MonitorFinding& b) { return rank(a) < rank(b); });
    for (auto& finding : found_) sink(std::move(finding));
    found_.clear();
  }

  std::string head;  // the line's first bytes, for the record

 private:
  static constexpr std::size_t kBefore = 64;
  static constexpr std::size_t kAfter = 256;
  static constexpr std::size_t kDigestBytes = 256u << 10;
  static constexpr std::size_t kLookahead = 16;             // bytes a word test may read past its start
  static constexpr std::string_view kGap = "\xE2\x80\xA6";  // "…"

  static int rank(const MonitorFinding& finding) {
    if (finding.event_type == kTrainingDivergence) return 0;
    if (finding.event_type == kXidCritical) return 1;
    if (finding.event_type == kEccDbe) return 2;
    return 3;
  }

  // 1 for "ecc", 2 for another word the rules start with, 0 for none, at b[i] of `size` bytes.
  static int word_kind(const char* b, std::size_t i, std::size_t size) {
    if (i + 3 > size) return 0;
    // Most bytes start no word: one test of the first letter turns them away.
    switch (b[i] | 0x20) {
      case 'e':
      case 'n':
      case 'i':
      case 'x':
      case 'd':
      case 'u':
        break;
      default:
        return 0;
    }
    const char w[3] = {static_cast<char>(b[i] | 0x20), static_cast<char>(b[i + 1] | 0x20),
                       static_cast<char>(b[i + 2] | 0x20)};
    const std::string_view word(w, 3);
    if (word == "ecc") return 1;
    return word == "nan" || word == "inf" || word == "xid" || word == "dbe" || word == "dou" || word == "unc" ? 2 : 0;
  }

  // Reduces buf_ up to its last kLookahead bytes (`all`: to its end), keeping kBefore bytes of
  // it before the point reached for the next call.
  void digest(bool all) {
    const std::size_t size = buf_.size();
    const std::size_t stop = base_ + (all ? size : size - std::min(size, kLookahead));
    const char* b = buf_.data();
    for (std::size_t at = scanned_; at < stop; ++at) {
      const int kind = word_kind(b, at - base_, size);
      if (kind == 0) continue;
      copy_to(at);
      const std::size_t from = at - std::min(at - base_, kBefore);
      if (digest_.size() >= kDigestBytes) {
        cut();
        copied_ = from;
      } else if (from > copied_) {
        digest_.append(kGap);
        copied_ = from;
      }
      window_end_ = std::max(window_end_, at + kAfter);
      if (kind == 1 && carry_.empty()) carry_.assign(b + (from - base_), std::min(size - (from - base_), 2 * kBefore));
    }
    copy_to(stop);
    scanned_ = std::max(scanned_, stop);
    const std::size_t keep_from = scanned_ - std::min(scanned_ - base_, kBefore);
    buf_.erase(0, keep_from - base_);
    base_ = keep_from;
  }

  // Copies the current stretch into the reduced text up to `at` (an offset in the line).
  void copy_to(std::size_t at) {
    const std::size_t end = std::min(window_end_, at);
    if (end <= copied_) return;
    digest_.append(buf_, copied_ - base_, end - copied_);
    copied_ = end;
  }

  // Classifies the reduced text so far and starts the next piece.
  void cut() {
    if (digest_.empty()) return;
    for (auto& finding : parse_output_line(digest_)) {
      const bool known = std::any_of(found_.begin(), found_.end(),
                                     [&](const MonitorFinding& f) { return f.event_type == finding.event_type; });
      if (!known) found_.push_back(std::move(finding));
    }
    digest_.clear();
    if (!carry_.empty()) {
      digest_.append(carry_);
      digest_.append(kGap);
    }
  }

  std::string buf_;  // the line's bytes from offset base_ on, not yet reduced
  std::size_t base_ = 0;
  std::size_t scanned_ = 0;     // offsets before this were searched for words
  std::size_t copied_ = 0;      // offsets before this are in digest_, or left out
  std::size_t window_end_ = 0;  // the end of the last stretch
  std::string digest_;          // the reduced text of the current piece
  std::string carry_;           // the first "ecc" stretch
  std::vector<MonitorFinding> found_;
};

OutputScanner::OutputScanner(bool keep_record) : keep_record_(keep_record) {}
OutputScanner::~OutputScanner() = default;

void OutputScanner::record_line(std::string_view line, bool refresh, std::string& record) {
  if (!keep_record_) return;
  if (refresh) {
    refresh_.assign(line);
    has_refresh_ = true;
    return;
  }
  record.append(line.empty() && has_refresh_ ? std::string_view(refresh_) : line);
  record.push_back('\n');
  has_refresh_ = false;
}

void OutputScanner::take_pending(std::string_view bytes) {
  if (long_) {
    long_->add(bytes);
    return;
  }
  pending_.append(bytes);
  if (pending_.size() > kMaxPendingLineBytes) {
    long_ = std::make_unique<LongLine>(std::move(pending_));
    pending_ = std::string();
  }
}

void OutputScanner::complete_pending(bool refresh, std::string& record, const FindingSink& sink) {
  if (long_) {
    long_->finish(sink);
    std::string line = std::move(long_->head);
    long_.reset();
    line.append("\xE2\x80\xA6");
    record_line(line, refresh, record);
    return;
  }
  classify(pending_, refresh, sink);
  record_line(pending_, refresh, record);
  pending_.clear();
}

std::size_t OutputScanner::feed(std::string_view bytes, std::string& record, const FindingSink& sink) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  std::size_t lines = 0;
  if (cr_held_ && n > 0) {
    // The held line ended at a CR: with an LF after it, at a CR LF.
    cr_held_ = false;
    const bool crlf = b[0] == '\n';
    complete_pending(!crlf, record, sink);
    ++lines;
    if (crlf) i = 1;
  }
  std::size_t start = i;   // the current line's first byte in `bytes`
  std::size_t copied = i;  // the bytes before this are in `record` (or left out of it); lines that
                           // end in LF after it go there as they came, in one piece
  // While the classifier waits for the next report of a gradient norm, every line counts as
  // marked.
  bool every_line = classifier_.waiting();
  bool marked = every_line;  // the current line holds one of the words
  for (std::size_t block = i; block < n; block += kBlock) {
    BlockMasks m = n - block >= kBlockReach ? block_masks(b + block) : short_block_masks(b + block, n - block);
    // Most blocks of most output: lines that end in LF in this block, none of them marked, none
    // begun in an earlier read nor after a refresh. Each of them is only counted (the record
    // takes them as they came); the last one's end is where the next line starts.
    if (!marked && m.words == 0 && pending_.empty() && !long_ && !has_refresh_) {
      std::uint64_t ends = m.ends;
      if (start > block) ends &= ~bits_below(start - block);
      if (ends != 0 && (ends & m.crs) == 0 &&
          block + static_cast<std::size_t>(std::countr_zero(ends)) - start <= kMaxPendingLineBytes) {
        lines += set_bits(ends);
        start = block + static_cast<std::size_t>(std::bit_width(ends));
        continue;
      }
    }
    for (;;) {
      if (start > block) m.ends &= ~bits_below(start - block);  // the LF of a CR LF ends nothing
      if (m.ends == 0) break;
      const auto k = static_cast<unsigned>(std::countr_zero(m.ends));
      const std::size_t end = block + k;  // the line ends here
      const std::uint64_t before = bits_below(k);
      marked = marked || (m.words & before) != 0;
      m.words &= ~before;
      m.ends &= m.ends - 1;
      const std::string_view piece = bytes.substr(start, end - start);
      std::size_t next = end + 1;
      const bool cr = b[end] == '\r';
      if (cr && next == n) {
        // Whether an LF follows is for the next bytes to say.
        keep(record, bytes.data() + copied, start - copied);
        take_pending(piece);
        cr_held_ = true;
        return lines;
      }
      const bool crlf = cr && b[next] == '\n';
      if (crlf) ++next;
      if (!pending_.empty() || long_ || piece.size() > kMaxPendingLineBytes) {
        // The line begun in an earlier read (so the first here), or one too long to hold: whole
        // now.
        keep(record, bytes.data() + copied, start - copied);
        take_pending(piece);
        complete_pending(cr && !crlf, record, sink);
        every_line = classifier_.waiting();
        copied = next;
      } else {
        if (marked) {
          classify(piece, cr && !crlf, sink);
          every_line = classifier_.waiting();
        }
        if (cr || (has_refresh_ && piece.empty())) {
          keep(record, bytes.data() + copied, start - copied);
          record_line(piece, cr && !crlf, record);
          copied = next;
        } else {
          has_refresh_ = false;  // this line goes to the record as it came
        }
      }
      ++lines;
      marked = every_line;
      start = next;
    }
    marked = marked || m.words != 0;
  }
  keep(record, bytes.data() + copied, start - copied);
  if (start < n) take_pending(bytes.substr(start));
  return lines;
}

std::size_t OutputScanner::finish(std::string& record, const FindingSink& sink) {
  std::size_t lines = 0;
  if (cr_held_ || !pending_.empty() || long_) {
    complete_pending(cr_held_, record, sink);
    cr_held_ = false;
    ++lines;
  }
  if (has_refresh_) {
    record.append(refresh_);
    record.push_back('\n');
    has_refresh_ = false;
  }
  classifier_.finish(sink);
  return lines;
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
