#include "exporter/fingerprint.hpp"

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace corvane::exporter::detail {

namespace {

constexpr uint64_t kPrime1 = 0x9e3779b185ebca87ULL, kPrime2 = 0xc2b2ae3d27d4eb4fULL, kPrime3 = 0x165667b19e3779f9ULL,
                   kPrime4 = 0x85ebca77c2b2ae63ULL;
// What each lane's words are mixed with before they are multiplied.
alignas(16) constexpr uint64_t kKeys[8] = {0xbe4ba423396cfeb8ULL, 0x1cad21f72c81017cULL, 0xdb979083e96dd4deULL,
                                           0x1f67b3b7a4a44072ULL, 0x78e5c0cc4ee679cbULL, 0x2172ffcc7dd05a82ULL,
                                           0x8e2443f7744608b8ULL, 0x4c263a81e69035e0ULL};
constexpr size_t kStripe = 64;
constexpr int kStripesToScramble = 16;

uint64_t rotate(uint64_t x, int r) { return (x << r) | (x >> (64 - r)); }
uint64_t avalanche(uint64_t h) {
  h ^= h >> 33;
  h *= kPrime2;
  h ^= h >> 29;
  h *= kPrime3;
  return h ^ (h >> 32);
}

// Every 1 KiB the lanes are scrambled: each shifted into itself, mixed with a key and multiplied.
void scramble_lanes(uint64_t (&lanes)[8]) {
  for (int i = 0; i < 8; ++i) {
    uint64_t lane = lanes[i];
    lane ^= lane >> 47;
    lane ^= kKeys[7 - i];
    lanes[i] = lane * 0x9E3779B1ULL;
  }
}

// Eight 64-bit lanes. A 64-byte stripe adds to lane i the product of the two halves of its word
// mixed with its key, and the word itself to its neighbour lane (so that no word is lost to a
// product of 0); every 1 KiB the lanes are scrambled.
struct Lanes {
#if defined(__SSE2__)
  __m128i v[4];

  Lanes() {
    alignas(16) const uint64_t start[8] = {kPrime1, kPrime2, kPrime3, kPrime4, ~kPrime1, ~kPrime2, ~kPrime3, ~kPrime4};
    for (int i = 0; i < 4; ++i) v[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(start + 2 * i));
  }
  void add(const char* p) {
    for (int i = 0; i < 4; ++i) {
      const __m128i word = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
      const __m128i keyed = _mm_xor_si128(word, _mm_load_si128(reinterpret_cast<const __m128i*>(kKeys + 2 * i)));
      const __m128i product = _mm_mul_epu32(keyed, _mm_srli_epi64(keyed, 32));
      v[i] = _mm_add_epi64(v[i], _mm_add_epi64(product, _mm_shuffle_epi32(word, _MM_SHUFFLE(1, 0, 3, 2))));
    }
  }
  void store(uint64_t (&out)[8]) const {
    for (int i = 0; i < 4; ++i) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), v[i]);
  }
  void load(const uint64_t (&in)[8]) {
    for (int i = 0; i < 4; ++i) v[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 2 * i));
  }
#else
  uint64_t v[8] = {kPrime1, kPrime2, kPrime3, kPrime4, ~kPrime1, ~kPrime2, ~kPrime3, ~kPrime4};

  void add(const char* p) {
    uint64_t words[8];
    std::memcpy(words, p, sizeof words);
    for (int i = 0; i < 8; ++i) {
      const uint64_t keyed = words[i] ^ kKeys[i];
      v[i] += (keyed & 0xffffffffULL) * (keyed >> 32) + words[i ^ 1];
    }
  }
  void store(uint64_t (&out)[8]) const { std::memcpy(out, v, sizeof v); }
  void load(const uint64_t (&in)[8]) { std::memcpy(v, in, sizeof v); }
#endif

  void scramble() {
    uint64_t lanes[8];
    store(lanes);
    scramble_lanes(lanes);
    load(lanes);
  }
};

#if defined(__x86_64__)
// The whole stripes from `p` on, as Lanes::add and scramble take them, four lanes to an
// instruction (the same sums, so the same fingerprint); `stripes` counts them towards the next
// scramble as fingerprint() does.
[[gnu::target("avx2")]] void add_stripes_avx2(const char*& p, const char* end, uint64_t (&lanes)[8], int& stripes) {
  __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes));
  __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + 4));
  const __m256i k0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kKeys));
  const __m256i k1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kKeys + 4));
  for (; static_cast<size_t>(end - p) >= kStripe; p += kStripe) {
    const __m256i w0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i w1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i x0 = _mm256_xor_si256(w0, k0);
    const __m256i x1 = _mm256_xor_si256(w1, k1);
    // Each word swapped with its neighbour within its 128-bit half, as the two-lane form does.
    v0 = _mm256_add_epi64(v0, _mm256_add_epi64(_mm256_mul_epu32(x0, _mm256_srli_epi64(x0, 32)),
                                               _mm256_shuffle_epi32(w0, _MM_SHUFFLE(1, 0, 3, 2))));
    v1 = _mm256_add_epi64(v1, _mm256_add_epi64(_mm256_mul_epu32(x1, _mm256_srli_epi64(x1, 32)),
                                               _mm256_shuffle_epi32(w1, _MM_SHUFFLE(1, 0, 3, 2))));
    if (++stripes == kStripesToScramble) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), v0);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes + 4), v1);
      scramble_lanes(lanes);
      v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes));
      v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lanes + 4));
      stripes = 0;
    }
  }
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes), v0);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(lanes + 4), v1);
}

// Whether this CPU and its system take AVX2: asked on the first fingerprint, not at the program's
// start (every command pays for what runs there, and __builtin_cpu_supports would bring the
// compiler runtime's CPU probe into the start as a constructor of its own).
bool has_avx2() {
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return false;
    unsigned low = 0, high = 0;
    asm volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));  // the system saves the SSE and AVX registers?
    if ((low & 0x6U) != 0x6U) return false;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) != 0 && (b & bit_AVX2) != 0;
  }();
  return has;
}
#endif

}  // namespace

void fingerprint(std::string_view text, uint64_t (&out)[2]) {
  const char* p = text.data();
  const char* const end = p + text.size();
  Lanes lanes;
  int stripes = 0;
#if defined(__x86_64__)
  if (static_cast<size_t>(end - p) >= 2 * kStripe && has_avx2()) {
    uint64_t words[8];
    lanes.store(words);
    add_stripes_avx2(p, end, words, stripes);
    lanes.load(words);
  }
#endif
  for (; static_cast<size_t>(end - p) >= kStripe; p += kStripe) {
    lanes.add(p);
    if (++stripes == kStripesToScramble) {
      lanes.scramble();
      stripes = 0;
    }
  }
  // The last bytes in a stripe of their own, which says how many they are.
  char last[kStripe] = {};
  std::memcpy(last, p, static_cast<size_t>(end - p));
  last[kStripe - 1] = static_cast<char>(last[kStripe - 1] ^ static_cast<char>(end - p));
  lanes.add(last);
  lanes.scramble();
  uint64_t mixed[8];
  lanes.store(mixed);
  const uint64_t size = text.size();
  uint64_t a = size * kPrime1, b = ~size * kPrime2;
  for (int i = 0; i < 8; ++i) {
    a = rotate(a ^ mixed[i], 27) * kPrime1 + kPrime4;
    b = (rotate(b + mixed[7 - i], 31) * kPrime2) ^ kPrime3;
  }
  out[0] = avalanche(a);
  out[1] = avalanche(b ^ (a >> 17));
}

}  // namespace corvane::exporter::detail
