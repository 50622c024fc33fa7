#pragma once
#include <string_view>

namespace corvane::common {
// The product version shown by `corvane --version` and sent to peers that ask for it.
std::string_view version();
}  // namespace corvane::common
