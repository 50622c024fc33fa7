/*
 * Converts UTF-8 to ICU strings and back for normalisation and non-ASCII lower-casing, and leaves
 * decoding, repair and ASCII lower-casing to the common helpers. The functions share no state of
 * their own and need no call order.
 */
#include "analytics/unicode.hpp"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace corvane::analytics::detail {

bool is_blank(std::string_view text) {
  // The loop has no step of its own, since utf8_next moves `i` forward.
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
  return common::utf8_replace_invalid(bytes, common::Utf8Replacement::kEachSubpart);
}

std::string lower(std::string_view text) {
  if (is_ascii(text)) return common::to_lower_ascii(text);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::string out;
  // The root locale keeps the result independent of the host's settings; Turkish rules would turn
  // "I" into a dotless i.
  s.toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string nfkc(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  // ICU owns this shared instance, so it must not be deleted.
  const icu::Normalizer2* normalizer = icu::Normalizer2::getNFKCInstance(status);
  // On failure the text comes back repaired but not normalised.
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
  // Digits and combining marks fall outside these categories, so primary_language rejects a subtag
  // such as "e1".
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
