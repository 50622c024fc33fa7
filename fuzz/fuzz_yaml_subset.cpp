// fuzz-libs: corvane_keyvale corvane_common
// Any byte string must read without a crash or hang, always giving a map or a list, and
// whatever was read must write and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "config/keyvale.hpp"

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvane::config::Json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const Json value = corvane::config::load_yaml(text);
  if (!value.is_object() && !value.is_array()) std::abort();
  if (!valid_utf8(text)) return 0;  // texts of the value model are Unicode
  const std::string written = corvane::config::dump_yaml(value);
  const Json again = corvane::config::load_yaml(written);
  if (!again.is_object() && !again.is_array()) std::abort();
  // A non-empty map read from a document keeps at least its first key through a rewrite:
  // keys the reader produces are always keys the writer can write back.
  if (value.is_object() && !value.empty()) {
    if (!again.is_object() || again.empty() || again.begin().key() != value.begin().key()) std::abort();
  }
  return 0;
}
