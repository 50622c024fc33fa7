#pragma once
// An output stream's buffer that keeps nothing of the text written through it but its length
// and, where asked, a digest of it (64-bit FNV-1a, the same whichever pieces it comes in).
#include <cstddef>
#include <cstdint>
#include <streambuf>

namespace corvane::bench {

class TextSink : public std::streambuf {
 public:
  explicit TextSink(bool digest) : digest_(digest) {}

  std::size_t bytes() const { return bytes_; }
  std::uint64_t digest() const { return hash_; }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char one = traits_type::to_char_type(c);
    add(&one, 1);
    return c;
  }

  std::streamsize xsputn(const char* text, std::streamsize n) override {
    add(text, static_cast<std::size_t>(n));
    return n;
  }

 private:
  void add(const char* text, std::size_t n) {
    bytes_ += n;
    if (!digest_) return;
    for (std::size_t i = 0; i < n; ++i) {
      hash_ ^= static_cast<unsigned char>(text[i]);
      hash_ *= 0x100000001b3ULL;
    }
  }

  bool digest_;
  std::size_t bytes_ = 0;
  std::uint64_t hash_ = 0xcbf29ce484222325ULL;
};

}  // namespace corvane::bench
