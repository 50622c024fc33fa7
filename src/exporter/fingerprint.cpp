#include "exporter/fingerprint.hpp"

#include <cstring>

namespace corvane::exporter::detail {

namespace {

constexpr uint64_t kPrime1 = 0x9e3779b185ebca87ULL, kPrime2 = 0xc2b2ae3d27d4eb4fULL, kPrime3 = 0x165667b19e3779f9ULL,
                   kPrime4 = 0x85ebca77c2b2ae63ULL;

uint64_t rotate(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
uint64_t round_lane(uint64_t lane, uint64_t word) { return rotate(lane + word * kPrime2, 31) * kPrime1; }
uint64_t avalanche(uint64_t h) {
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  return h ^ (h >> 32);
}
uint64_t word_at(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

}  // namespace

void fingerprint(std::string_view text, uint64_t (&out)[2]) {
  const char* p = text.data();
  const char* const end = p + text.size();
  uint64_t lanes[4] = {kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1};
  for (; end - p >= 32; p += 32) {
    for (int i = 0; i < 4; ++i) lanes[i] = round_lane(lanes[i], word_at(p + 8 * i));
  }
  for (int i = 0; end - p >= 8; p += 8, ++i) lanes[i % 4] = round_lane(lanes[i % 4], word_at(p));
  uint64_t last = 0;
  std::memcpy(&last, p, static_cast<size_t>(end - p));
  lanes[3] = round_lane(lanes[3], last ^ (static_cast<uint64_t>(end - p) << 56));
  const uint64_t size = text.size();
  out[0] = avalanche(rotate(lanes[0], 1) + rotate(lanes[1], 7) + rotate(lanes[2], 12) + rotate(lanes[3], 18) + size);
  out[1] = avalanche((lanes[0] ^ rotate(lanes[2], 29)) * kPrime4 + (lanes[1] ^ rotate(lanes[3], 43)) * kPrime3 + size);
}

}  // namespace corvane::exporter::detail
