#pragma once
// SHA-256 through libcrypto, for every module that hashes.
#include <array>
#include <string>
#include <string_view>

namespace corvane::common {

using Sha256Digest = std::array<unsigned char, 32>;

// The digest of `data`. Throws std::runtime_error when the crypto library offers no SHA-256.
Sha256Digest sha256(std::string_view data);
// The same as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view data);

}  // namespace corvane::common
