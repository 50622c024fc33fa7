/*
 * Sorts bytes into well-formed UTF-8 sequences and ill-formed subparts, so that outside text can
 * be checked, mended or stripped. utf8_sequence_at makes the decision for one position. scan walks
 * the input with it and hands on runs and subparts in order, and mend joins the runs while its
 * callback decides what stands in for each subpart. is_valid_utf8 has its own loop, because it can
 * stop at the first ill-formed byte.
 */
#include "common/utf8.hpp"

namespace corvane::common {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Calls on_good(start, length) for each run of well-formed bytes and on_bad(subpart length)
// for each maximal ill-formed subpart, in order.
template <class OnGood, class OnBad>
void scan(std::string_view bytes, OnGood on_good, OnBad on_bad) {
  std::size_t i = 0;
  std::size_t good = 0;  // bytes[good, i) are well-formed and not yet handed on
  while (i < bytes.size()) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const Utf8Sequence seq = utf8_sequence_at(bytes, i);
    if (seq.length > 0) {
      i += seq.length;
      continue;
    }
    // The pending run goes out before the bad subpart, which keeps the output in input order.
    if (i > good) on_good(good, i - good);
    on_bad(seq.subpart);
    i += seq.subpart;
    good = i;
  }
  if (i > good) on_good(good, i - good);
}

template <class OnBad>
std::string mend(std::string_view bytes, OnBad on_bad) {
  std::string out;
  out.reserve(bytes.size());
  scan(
      bytes, [&](std::size_t start, std::size_t n) { out.append(bytes.substr(start, n)); },
      [&](std::size_t n) { on_bad(out, n); });
  return out;
}

}  // namespace

Utf8Sequence utf8_sequence_at(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {.length = 1};
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  // C0 and C1 could only start overlong forms, so they fall through to the last branch with stray
  // continuation bytes and F5 to FF: length 0, subpart 1.
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return {};
  }
  Utf8Sequence seq;
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return seq;
    const auto b = static_cast<unsigned char>(s[i + k]);
    // For E2 82 41 the second byte passes and 41 fails, giving length 0 and subpart 2, so scanning
    // resumes at 41 and the letter survives.
    if (!(k == 1 ? in(b, lo, hi) : in(b, 0x80, 0xBF))) return seq;
    seq.subpart = k + 1;
  }
  return {.length = need + 1};
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_at(bytes, i).length;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_replace_invalid(std::string_view bytes, Utf8Replacement replacement) {
  return mend(bytes, [replacement](std::string& out, std::size_t n) {
    // The truncated pair E2 82 becomes two U+FFFD by byte, but one by subpart.
    for (std::size_t k = replacement == Utf8Replacement::kEachByte ? n : 1; k > 0; --k) out += kReplacement;
  });
}

std::string utf8_drop_invalid(std::string_view bytes) {
  return mend(bytes, [](std::string&, std::size_t) {});
}

}  // namespace corvane::common
