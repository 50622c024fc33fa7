#pragma once
// Per-provider API-key store. A provider's key is looked up first in the environment
// (CORVANE_<PROVIDER>_API_KEY) and then in ~/.corvane/credentials.yaml, a map from provider
// name to an entry {api_key: ..., extra settings...} in the YAML subset of yaml_subset.hpp.
//
// Safety of the key file:
//   * it is written to a fresh temporary file in the same directory, created with
//     O_CREAT|O_EXCL and mode 0600 (so the content is never readable by others, not even
//     for a moment), synced and renamed over the old file: readers and crashed writers
//     never see or leave a half-written file;
//   * the read-modify-write of store_api_key runs under an exclusive flock() on a lock
//     file beside the key file ("<file>.lock", mode 0600, kept in place), so concurrent
//     stores for different providers never lose each other's keys;
//   * when the old file holds content the reader does not understand (it would be dropped
//     by the rewrite) or its top level is not a map, the old content is kept in
//     "<file>.bak" (mode 0600) before the file is replaced;
//   * only a regular file is read (after following links; a FIFO or a device is refused, never
//     opened for a blocking read), and only up to 1 MiB;
//   * a symbolic link at the path is written through only when it names a regular file owned
//     by the current user; any other link, or anything but a regular file, is refused before
//     anything changes;
//   * the rewrite gives every text back exactly as it was read, so storing one provider's key
//     never changes another entry's value; a new key is refused when it holds a backslash, a
//     double quote, a control character or a non-ASCII character, and a provider name when it
//     holds a control character;
//   * keys never appear in exceptions or messages; redact() shows at most the last four
//     characters of keys of twelve characters or more.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace corvane::config {

inline constexpr std::string_view kEnvVarFormat = "CORVANE_{provider}_API_KEY";

// A key file that cannot be read, decoded or written, or a provider name that cannot be
// stored. The message names the file and the cause, never the key.
struct CredentialsError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ~/.corvane/credentials.yaml, with the home directory looked up at each call ($HOME, else
// the password database).
std::filesystem::path default_credentials_path();

// "CORVANE_" + provider in upper case with "-" turned into "_" + "_API_KEY".
std::string env_var_for(std::string_view provider);

// The provider's key from the environment (set and non-empty wins, trimmed), else from the
// key file (`path`, or the default). Missing file, entry or usable api_key give nullopt.
// Throws CredentialsError when the file exists but cannot be read or is not UTF-8.
std::optional<std::string> load_api_key(const std::string& provider,
                                        const std::optional<std::filesystem::path>& path = std::nullopt);

// True exactly when load_api_key gives a key (the empty text included).
bool has_credentials(const std::string& provider, const std::optional<std::filesystem::path>& path = std::nullopt);

// (provider, key) of every entry of the key file with a usable key, in file order; the
// environment is not consulted. Empty when the file does not exist.
std::vector<std::pair<std::string, std::string>> stored_keys(
    const std::optional<std::filesystem::path>& path = std::nullopt);

struct StoreOptions {
  std::optional<std::filesystem::path> path = std::nullopt;  // default: default_credentials_path()
  const common::Json* extra = nullptr;                       // a map of extra settings stored with the key
};

// Stores `key` (trimmed) under the provider's entry, keeping the entry's other members and
// every other top-level entry, then copies `extra` into the entry. Returns the path written.
// Throws CredentialsError on an unusable provider name, key or extra key, an unreadable file,
// a path that is neither a regular file nor a link this user may write through, or a failed
// write; the file is then unchanged.
std::filesystem::path store_api_key(const std::string& provider, const std::string& key,
                                    const StoreOptions& options = {});

// Display form: "" for the empty key, "***" for keys shorter than 12 characters, else "***"
// followed by the last four characters (code points).
std::string redact(std::string_view key);

// chmod 0600, errors ignored.
void restrict_permissions(const std::filesystem::path& path);

}  // namespace corvane::config
