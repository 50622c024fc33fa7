#include "common/utf8.hpp"

#include "common/text.hpp"

namespace corvane::common {
namespace {

// utf8_next reads every ill-formed byte alone as U+DC80..U+DCFF, which well-formed text never
// holds (surrogates are ill-formed themselves).
bool ill_formed(char32_t cp) { return cp >= 0xDC80 && cp <= 0xDCFF; }

template <class OnBad>
std::string mend(std::string_view bytes, OnBad on_bad) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t start = i;
    if (ill_formed(utf8_next(bytes, i))) {
      on_bad(out);
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    if (ill_formed(utf8_next(bytes, i))) return false;
  }
  return true;
}

std::string utf8_replace_invalid(std::string_view bytes) {
  return mend(bytes, [](std::string& out) { out += "\xEF\xBF\xBD"; });
}

std::string utf8_drop_invalid(std::string_view bytes) {
  return mend(bytes, [](std::string&) {});
}

}  // namespace corvane::common
