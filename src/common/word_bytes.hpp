#pragma once
// Eight bytes looked at as one word: the few steps that text scans use to find a byte among
// eight at once.
#include <bit>
#include <cstdint>
#include <cstring>

namespace corvane::common {

inline constexpr uint64_t kWordOnes = 0x0101010101010101ULL;  // 0x01 in every byte
inline constexpr uint64_t kWordHighs = kWordOnes * 0x80;      // the high bit of every byte

// Eight bytes at p as one word, the first in the lowest byte.
inline uint64_t load_word(const char* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

// The high bit of each byte of v that equals `c`, or of a byte above one that does (a borrow):
// 0 for a word without such a byte, and its lowest flagged byte is always a true one.
constexpr uint64_t bytes_equal(uint64_t v, unsigned char c) {
  const uint64_t x = v ^ (kWordOnes * c);
  return (x - kWordOnes) & ~x & kWordHighs;
}

}  // namespace corvane::common
