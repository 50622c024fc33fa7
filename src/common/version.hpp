#pragma once
#include <string_view>

namespace corvane::common {
// The one product version: shown by `corvane --version`, sent as "corvane/VERSION" in the
// User-Agent of webhook and provider requests and to peers that ask for it.
std::string_view version();
}  // namespace corvane::common
