// fuzz-libs: corvane_common
// Input: NAME '\0' PATTERN (without a NUL the first half is the name). Checks that
// matching never crashes or hangs and that a name always matches itself once quoted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/glob.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nul = in.find('\0');
  const size_t cut = nul == std::string_view::npos ? size / 2 : nul;
  const std::string_view name = in.substr(0, cut);
  const std::string_view pattern = in.substr(nul == std::string_view::npos ? cut : cut + 1);

  (void)corvane::common::fnmatchcase(name, pattern);

  std::string quoted;
  for (char c : name) {
    if (c == '*' || c == '?' || c == '[') {
      quoted += '[';
      quoted += c;
      quoted += ']';
    } else {
      quoted += c;
    }
  }
  if (!corvane::common::fnmatchcase(name, quoted)) std::abort();
  if (!corvane::common::fnmatchcase(name, "*")) std::abort();
  return 0;
}
