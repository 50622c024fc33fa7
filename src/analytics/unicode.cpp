#include "analytics/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "common/text.hpp"

namespace corvane::analytics::detail {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Length of the well-formed sequence at s[i], or 0 when it is ill-formed; `consumed` is the
// length of the maximal subpart to replace in that case (at least 1).
size_t sequence_length(std::string_view s, size_t i, size_t& consumed) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  consumed = 1;
  if (b0 < 0x80) return 1;
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (in(b0, 0xC2, 0xDF)) {
    need = 1;
  } else if (in(b0, 0xE0, 0xEF)) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (in(b0, 0xF0, 0xF4)) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const bool ok = k == 1 ? in(b, lo, hi) : in(b, 0x80, 0xBF);
    if (!ok) return 0;
    consumed = k + 1;
  }
  return need + 1;
}

}  // namespace

bool is_blank(std::string_view text) {
  for (size_t i = 0; i < text.size();)
    if (!common::is_py_space(common::utf8_next(text, i))) return false;
  return true;
}

bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

std::string valid_utf8(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  size_t copied = 0;  // bytes[copied, i) are well-formed and not yet in out
  while (i < bytes.size()) {
    size_t consumed = 0;
    const size_t n = sequence_length(bytes, i, consumed);
    if (n > 0) {
      i += n;
      continue;
    }
    out.append(bytes.substr(copied, i - copied));
    out.append(kReplacement);
    i += consumed;
    copied = i;
  }
  if (copied == 0) return std::string(bytes);
  out.append(bytes.substr(copied));
  return out;
}

std::string lower(std::string_view text) {
  if (is_ascii(text)) return common::to_lower_ascii(text);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string out;
  s.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string nfkc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return valid_utf8(text);
  const icu::UnicodeString s =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  const icu::UnicodeString normal = normalizer->normalize(s, status);
  if (U_FAILURE(status)) return valid_utf8(text);
  std::string out;
  normal.toUTF8String(out);
  return out;
}

bool is_letter(char32_t cp) {
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
      return true;
    default:
      return false;
  }
}

}  // namespace corvane::analytics::detail
