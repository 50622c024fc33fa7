#pragma once
// The text of a child's output stream: bytes kept up to a limit as they arrive, checked on the
// way in, and decoded as UTF-8 with line breaks made uniform once the stream ends.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace corvane::environment {

// Decodes UTF-8 the way a lenient decoder does: every maximal invalid subsequence becomes one
// U+FFFD (a sequence cut off by the end of the bytes included). CR LF and lone CR become LF.
std::string decode_output(std::string_view raw);

// Collects one stream. Bytes are checked as they are added, so that clean text (valid UTF-8
// without a carriage return, the usual case) needs no second pass and no copy at the end.
class OutputCollector {
 public:
  explicit OutputCollector(std::size_t limit) : limit_(limit) {}

  std::size_t limit() const { return limit_; }
  std::size_t size() const { return committed_; }
  // Nothing more is kept once the limit is reached.
  bool full() const { return committed_ >= limit_; }

  // Room for up to `want` more bytes at the end (less near the limit, empty when full); put the
  // bytes there, then commit() how many were written before asking again. Throws
  // std::bad_alloc when memory runs out.
  std::span<char> space(std::size_t want);
  void commit(std::size_t written);
  // space() + copy + commit() for bytes at hand; the part past the limit is dropped. Returns
  // how many were kept.
  std::size_t append(std::string_view more);

  // The bytes as they arrived.
  std::string_view bytes() const { return {bytes_.data(), committed_}; }
  // decode_output() of the bytes; leaves the collector empty.
  std::string take_text();

 private:
  void check_new_bytes();

  std::string bytes_;          // committed bytes, then the space handed out by space()
  std::size_t committed_ = 0;  // bytes written into bytes_
  std::size_t limit_;
  std::size_t clean_ = 0;  // bytes_[0, clean_) is clean and ends between sequences
  bool dirty_ = false;     // bytes_[clean_] starts something decoding rewrites
};

}  // namespace corvane::environment
