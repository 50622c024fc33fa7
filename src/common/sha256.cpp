/*
 * Hashes a byte string in one call through OpenSSL's EVP interface; the hex form is the same
 * digest written out, two digits a byte.
 */
#include "common/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace corvane::common {
namespace {

const EVP_MD* sha256_method() {
  // Fetched once: an implicit fetch on every digest costs more than the digest itself.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    // When the fetch fails the built-in method stands in; a fetched one is kept for the life of
    // the process.
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

Sha256Digest sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The length check makes sure that all 32 bytes copied below were written.
  if (EVP_Digest(data.data(), data.size(), digest, &length, sha256_method(), nullptr) != 1 || length != 32) {
    throw std::runtime_error("SHA-256 is not available");
  }
  Sha256Digest out;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = digest[i];
  return out;
}

std::string sha256_hex(std::string_view data) {
  static constexpr char kHex[] = "0123456789abcdef";
  const Sha256Digest digest = sha256(data);
  std::string out;
  out.reserve(digest.size() * 2);
  for (unsigned char byte : digest) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

}  // namespace corvane::common
