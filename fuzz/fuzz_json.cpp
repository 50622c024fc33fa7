// fuzz-libs: corvane_common
// Reads arbitrary bytes as JSON; whatever is accepted must write out under every layout and
// read back. When the text is UTF-8, writing what was read back gives the same text again,
// and the escaped form reads back to the same value. (Bytes that are not UTF-8 are written
// as U+FFFD, so two such keys may meet; that case only has to survive.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "fuzz_check.hpp"

using corvane::common::DumpOptions;
using corvane::common::dumps;
using corvane::common::Json;
using corvane::common::parse_json;
using corvane::common::try_parse_json;

namespace {

// Strict UTF-8 (no surrogate forms).
bool strict_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b < 0x80) {
      ++i;
      continue;
    }
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char c = static_cast<unsigned char>(s[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

using corvane::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<Json> value = try_parse_json(text);
  if (!value) return 0;
  const DumpOptions layouts[] = {
      {}, {.ensure_ascii = false}, {.indent = 2, .sort_keys = true}, {.indent = 0, .compact = true}};
  const bool utf8 = strict_utf8(text);
  for (const auto& o : layouts) {
    std::string first = dumps(*value, o);
    Json again = parse_json(first);  // must not throw
    if (utf8) check(dumps(again, o) == first);
  }
  if (utf8) {
    // Escaping everything non-ASCII and reading it back loses nothing.
    DumpOptions raw{.ensure_ascii = false};
    check(dumps(parse_json(dumps(*value)), raw) == dumps(*value, raw));
  }
  return 0;
}
