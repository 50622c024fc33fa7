#pragma once
// Internal to src/common: the token scanning that parse_json and JsonReader share, so that both
// pass over a text by the same rules and refuse it at the same point with the same JsonError.
// Inline, so that a reader walking a large document calls no function for most tokens.
#include <cstdint>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/word_bytes.hpp"

namespace corvane::common::detail {

inline constexpr int kJsonMaxDepth = 512;

inline bool json_digit(char c) { return c >= '0' && c <= '9'; }

// Where in [p, end) the first byte is that ends a run of string text: a control, the quote or
// the backslash, and with `above_ascii` also DEL and every byte from 0x80 on. Sixteen bytes at a
// time while sixteen are left, then eight: a word's lowest flagged byte is always a true one (a
// flag can be wrong only above a true one), so its position is the first stop.
template <bool above_ascii>
[[gnu::always_inline]] inline const char* find_string_stop(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i stops = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    if constexpr (above_ascii) {
      // As signed bytes, 0x80 and above are negative: below 0x20 takes them with the controls.
      stops = _mm_or_si128(
          stops, _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F))));
    } else {
      stops = _mm_or_si128(stops, _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v));
    }
    const int mask = _mm_movemask_epi8(stops);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (end - p >= 8) {
    const uint64_t v = load_word(p);
    uint64_t stops = ((v - kWordOnes * 0x20) & ~v & kWordHighs) | bytes_equal(v, '"') | bytes_equal(v, '\\');
    if constexpr (above_ascii) stops |= (v & kWordHighs) | bytes_equal(v, 0x7F);
    if (stops != 0) return p + __builtin_ctzll(stops) / 8;
    p += 8;
  }
  for (; p < end; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\' || (above_ascii && c >= 0x7F)) return p;
  }
  return end;
}

// A position in a JSON text and the nesting around it, with the steps of passing over tokens.
// Each step that refuses the text throws JsonError (fail) naming the place.
struct JsonScanner {
  const char* begin_;
  const char* p_;
  const char* end_;
  int depth_ = 0;

  explicit JsonScanner(std::string_view text) : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // JsonError for `what` at `at`, with its line, column and byte offset.
  [[noreturn]] void fail(const char* what, const char* at) const;

  // A leading UTF-8 byte order mark.
  [[gnu::always_inline]] void skip_bom() {
    if (end_ - p_ >= 3 && static_cast<unsigned char>(p_[0]) == 0xEF && static_cast<unsigned char>(p_[1]) == 0xBB &&
        static_cast<unsigned char>(p_[2]) == 0xBF)
      p_ += 3;
  }

  [[gnu::always_inline]] void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  [[gnu::always_inline]] bool match(std::string_view word) const {
    return static_cast<size_t>(end_ - p_) >= word.size() && std::string_view(p_, word.size()) == word;
  }

  [[gnu::always_inline]] void enter(const char* at) {
    if (++depth_ > kJsonMaxDepth) fail("Nesting too deep", at);
  }

  // Passes the opening bracket at p_ (counting the nesting) and the white space after it; false,
  // with the closing bracket passed as well, when the container is empty.
  [[gnu::always_inline]] bool open_container(char close) {
    enter(p_);
    ++p_;
    skip_ws();
    if (p_ < end_ && *p_ == close) {
      ++p_;
      --depth_;
      return false;
    }
    return true;
  }

  // After an item of a container: true when a ',' and another item follow (both the ',' and the
  // white space after it passed), false at the closing bracket (passed, the nesting counted back).
  [[gnu::always_inline]] bool next_item(char close) {
    skip_ws();
    if (p_ < end_ && *p_ == close) {
      ++p_;
      --depth_;
      return false;
    }
    if (p_ == end_ || *p_ != ',') fail("Expecting ',' delimiter", p_);
    const char* comma = p_++;
    skip_ws();
    if (p_ < end_ && *p_ == close) {
      fail(close == '}' ? "Illegal trailing comma before end of object" : "Illegal trailing comma before end of array",
           comma);
    }
    return true;
  }

  // A member's ':' and the white space around it.
  [[gnu::always_inline]] void key_separator() {
    skip_ws();
    if (p_ == end_ || *p_ != ':') fail("Expecting ':' delimiter", p_);
    ++p_;
    skip_ws();
  }

  // Reads the string token at p_: its text appended to *out, or only checked when out is null.
  // Whether it holds escapes.
  bool read_string(std::string* out);

  // read_string's checks without keeping the text: a string without escapes or controls passed
  // here, any other read by read_string from its start.
  [[gnu::always_inline]] bool skip_string() {
    const char* q = find_string_stop<false>(p_ + 1, end_);
    if (q != end_ && *q == '"') {
      p_ = q + 1;
      return false;
    }
    return read_string(nullptr);
  }

  // Passes over the number token at p_ (JsonError when there is none): whether it is written as
  // a real (with a fraction or an exponent), and where its integer digits are.
  [[gnu::always_inline]] bool scan_number(const char*& int_start, const char*& int_end) {
    const char* start = p_;
    if (*p_ == '-') ++p_;
    if (p_ == end_ || !json_digit(*p_)) fail("Expecting value", start);
    int_start = p_;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && json_digit(*p_)) ++p_;
    }
    int_end = p_;
    bool real = false;
    if (p_ + 1 < end_ && *p_ == '.' && json_digit(p_[1])) {
      real = true;
      p_ += 2;
      while (p_ < end_ && json_digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      const char* q = p_ + 1;
      if (q < end_ && (*q == '+' || *q == '-')) ++q;
      if (q < end_ && json_digit(*q)) {
        real = true;
        while (q < end_ && json_digit(*q)) ++q;
        p_ = q;
      }
    }
    return real;
  }

  // Whether the value at p_ (not at the end) starts a number token: a digit, or a '-' that does
  // not start -Infinity.
  [[gnu::always_inline]] bool at_number() const { return json_digit(*p_) || (*p_ == '-' && !match("-Infinity")); }
};

}  // namespace corvane::common::detail
