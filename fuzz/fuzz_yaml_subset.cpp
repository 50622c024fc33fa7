// fuzz-libs: corvane_yaml_subset corvane_common
// Any byte string must read without a crash or hang, always giving a map or a list, and
// whatever was read must write and read again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/text.hpp"
#include "config/yaml_subset.hpp"

namespace {

// Ill-formed bytes decode as U+DC80..U+DCFF, which well-formed UTF-8 never holds.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const char32_t cp = corvane::common::utf8_next(s, i);
    if (cp >= 0xDC80 && cp <= 0xDCFF) return false;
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
