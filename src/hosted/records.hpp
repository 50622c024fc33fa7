#pragma once
// The two small files that tie this host to the hosted service, both in ~/.corvane:
//   * "credentials": key=value lines with the API token ("token") and optionally the base
//     URL ("api_url" or "url"); the operator writes it, Corvane only reads it;
//   * "cluster.json": the cluster record (cluster_id, source, name, api_url) that `corvane
//     connect` writes and `monitor` / `disconnect` read. It never holds the token.
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/json.hpp"
#include "hosted/client.hpp"

namespace corvane::hosted {

struct HostedPaths {
  std::filesystem::path credentials_file{};     // ~/.corvane/credentials
  std::filesystem::path cluster_record_file{};  // ~/.corvane/cluster.json
};

// The paths, resolved from the home directory once per process (a later change of HOME does
// not move them).
const HostedPaths& hosted_paths();

// Test seam: resolve the paths under `home` from now on (nullopt: resolve them afresh from
// the real home directory at the next call).
void set_hosted_home_for_testing(const std::optional<std::filesystem::path>& home);

// The credentials file exists but cannot be read or is not UTF-8 text. The message names the
// file and the cause, never its content.
class CredentialsFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A cluster record that cannot be used: unreadable, not UTF-8 or not JSON (ClusterRecordParseError),
// or JSON other than an object or null (ClusterRecordTypeError). The message names the file.
class ClusterRecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class ClusterRecordParseError : public ClusterRecordError {
 public:
  using ClusterRecordError::ClusterRecordError;
};
class ClusterRecordTypeError : public ClusterRecordError {
 public:
  using ClusterRecordError::ClusterRecordError;
};

// Token: CORVANE_TOKEN (trimmed) when not empty, else the file's token. Base URL:
// CORVANE_API_URL (trimmed) when not empty, else the file's URL, else kDefaultApiUrl. The file
// is read whenever it exists. Throws MissingCredentials ("No corvane API token found. Set
// CORVANE_TOKEN or write token=crvn_... into <file>.") and CredentialsFileError.
Credentials load_credentials();

// What the credentials file says: the last "token" line's value and the last "api_url"/"url"
// line's value (empty when none). Lines split at every line boundary, trimmed, blank and "#"
// lines skipped; key before the first "=", trimmed and lower-cased; value trimmed, then
// stripped of surrounding double quotes, then of surrounding single quotes.
struct CredentialsFileValues {
  std::string token{};
  std::string api_url{};
};
CredentialsFileValues parse_credentials_file(std::string_view text);

// The record file's bytes: "{", four member lines indented by two spaces in the order
// cluster_id, source, name, api_url ("," after all but the last), "}" without a final line
// break; texts as ASCII-only JSON strings.
std::string render_cluster_record(const std::string& cluster_id, const std::string& source, const std::string& name,
                                  const std::string& api_url);

// Writes the record, creating ~/.corvane when needed, as a new owner-only (0600) file that
// replaces the old one atomically. Throws common::FileWriteError or
// std::filesystem::filesystem_error.
void save_cluster_record(const std::string& cluster_id, const std::string& source, const std::string& name,
                         const std::string& api_url);

// Every member of the record's object, or nullopt when there is no record file or it holds
// null. Throws ClusterRecordParseError or ClusterRecordTypeError.
std::optional<common::Json> load_cluster_record();

// The record's cluster id, or nullopt when `record` is not a map holding a text cluster_id.
std::optional<std::string> record_cluster_id(const common::Json& record);

}  // namespace corvane::hosted
