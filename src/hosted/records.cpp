/*
 * Finds, reads and writes the credentials file and the cluster record under one home directory.
 * Loading credentials merges the environment with the parsed file, field by field, while the
 * cluster record is rendered by hand on the way out and parsed as JSON on the way in. Both readers
 * share one size-limited file reader and check for UTF-8 before parsing, so each kind of failure
 * surfaces as its own exception type. The resolved paths are the only state kept between calls,
 * guarded by a mutex.
 */
#include "hosted/records.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/files.hpp"
#include "common/json_value.hpp"
#include "common/private_file.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace corvane::hosted {

namespace fs = std::filesystem;
using common::Json;

namespace {

std::mutex paths_mutex;
// Empty until the first hosted_paths() call, and again after a test resets it; read and written
// only under paths_mutex.
std::optional<HostedPaths> resolved_paths;

HostedPaths paths_under(const fs::path& home) {
  return HostedPaths{.credentials_file = home / ".corvane" / "credentials",
                     .cluster_record_file = home / ".corvane" / "cluster.json"};
}

// An unset variable and one holding only blanks both come back empty, so callers need a single
// empty() test to fall through to the next source.
std::string env_value(const char* name) {
  const char* raw = std::getenv(name);
  return raw ? common::strip(raw) : std::string();
}

// Records and credentials are a few hundred bytes; anything near this size is not one.
constexpr std::size_t kMaxRecordBytes = std::size_t{1} << 20;

// The whole file; throws `Error` naming the file when it cannot be read, is not a regular file
// (a FIFO would hang the reader, a device could hand over gigabytes) or is larger than a record
// can be.
template <class Error>
std::string read_whole(const fs::path& path, const std::string& what) {
  try {
    return common::read_regular_file(path, kMaxRecordBytes);
  } catch (const common::FileReadError& e) {
    // The low-level error is rethrown as the caller's own type, with `what` saying which file's
    // role was affected, so callers need not know about FileReadError.
    throw Error(std::string(e.what()) + " (" + what + ")");
  }
}

// A JSON string in the record's form: the quotation mark, the backslash, \b \f \n \r \t with
// their short escapes, other control characters and everything beyond ASCII as \uXXXX (a
// surrogate pair above U+FFFF; an ill-formed byte as U+FFFD), all else as it stands.
std::string json_text(std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto escape = [](std::string& out, char32_t unit) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
  };
  std::string out = "\"";
  // The loop has no increment because utf8_next moves `i` past what it decoded. Each `continue` in
  // the switch goes on to the next character, while `default` breaks out to the range checks
  // below.
  for (std::size_t i = 0; i < value.size();) {
    char32_t cp = common::utf8_next(value, i);
    // An ill-formed byte arrives as a code in DC80 to DCFF. Written as it is, it would be a lone
    // surrogate escape, so it becomes the replacement character first.
    if (cp >= 0xDC80 && cp <= 0xDCFF) cp = 0xFFFD;
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      default:
        break;
    }
    if (cp >= 0x20 && cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp <= 0xFFFF) {
      escape(out, cp);
    } else {
      // Splits the 20 bits left after subtracting 0x10000 into two halves of ten. For U+1F600, v
      // is 0xF600, the high half 0x3D gives d83d and the low half 0x200 gives de00.
      const char32_t v = cp - 0x10000;
      escape(out, 0xD800 + (v >> 10));
      escape(out, 0xDC00 + (v & 0x3FF));
    }
  }
  return out + "\"";
}

}  // namespace

const HostedPaths& hosted_paths() {
  std::lock_guard lock(paths_mutex);
  if (!resolved_paths) resolved_paths = paths_under(common::home_directory());
  return *resolved_paths;
}

void set_hosted_home_for_testing(const std::optional<fs::path>& home) {
  std::lock_guard lock(paths_mutex);
  if (home) {
    resolved_paths = paths_under(*home);
  } else {
    // Clearing the value, rather than resolving here, leaves the home directory lookup to the next
    // hosted_paths() call.
    resolved_paths.reset();
  }
}

CredentialsFileValues parse_credentials_file(std::string_view text) {
  CredentialsFileValues values;
  for (const std::string& raw : common::splitlines(text)) {
    const std::string line = common::strip(raw);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t eq = line.find('=');
    // Without an "=", eq is npos and substr takes the whole line as the key with an empty value. A
    // bare "token" line therefore clears a token set by an earlier line.
    const std::string key = common::to_lower_ascii(common::strip(line.substr(0, eq)));
    std::string value = eq == std::string::npos ? std::string() : common::strip(line.substr(eq + 1));
    // The order matters for nested quotes: "'abc'" inside double quotes loses the double ones
    // first and then the single ones, giving abc. Blanks inside the quotes are kept, as trimming
    // came before.
    value = common::strip(common::strip(value, "\""), "'");
    if (key == "token") {
      values.token = std::move(value);
    } else if (key == "api_url" || key == "url") {
      values.api_url = std::move(value);
    }
  }
  return values;
}

Credentials load_credentials() {
  const std::string env_token = env_value("CORVANE_TOKEN");
  const std::string env_url = env_value("CORVANE_API_URL");
  const fs::path file = hosted_paths().credentials_file;
  CredentialsFileValues from_file;
  std::error_code ec;
  // The file is read even when both variables are set, so a damaged file raises an error although
  // its values would not be used.
  if (fs::exists(file, ec)) {
    const std::string text = read_whole<CredentialsFileError>(file, "the hosted credentials file");
    if (!common::is_valid_utf8(text)) {
      throw CredentialsFileError("the hosted credentials file " + file.string() + " is not valid UTF-8 text");
    }
    from_file = parse_credentials_file(text);
  }
  // Token and URL are chosen independently: a token from the environment can be paired with a URL
  // from the file, and the reverse.
  const std::string token = !env_token.empty() ? env_token : from_file.token;
  if (token.empty()) {
    throw MissingCredentials("No corvane API token found. Set CORVANE_TOKEN or write token=crvn_... into " +
                             file.string() + ".");
  }
  std::string url = !env_url.empty() ? env_url : from_file.api_url;
  if (url.empty()) url = std::string(kDefaultApiUrl);
  return Credentials{.api_url = std::move(url), .token = token};
}

std::string render_cluster_record(const std::string& cluster_id, const std::string& source, const std::string& name,
                                  const std::string& api_url) {
  // The layout is built by hand to fix member order and indentation. Only the values pass through
  // json_text, since the keys are literals that need no escaping.
  return "{\n  \"cluster_id\": " + json_text(cluster_id) + ",\n  \"source\": " + json_text(source) +
         ",\n  \"name\": " + json_text(name) + ",\n  \"api_url\": " + json_text(api_url) + "\n}";
}

void save_cluster_record(const std::string& cluster_id, const std::string& source, const std::string& name,
                         const std::string& api_url) {
  const fs::path file = hosted_paths().cluster_record_file;
  // The directory must exist before the file is written into it; create_directories accepts one
  // that is already there.
  if (const fs::path parent = file.parent_path(); !parent.empty()) fs::create_directories(parent);
  common::write_private_file(file, render_cluster_record(cluster_id, source, name, api_url));
}

std::optional<Json> load_cluster_record() {
  const fs::path file = hosted_paths().cluster_record_file;
  std::error_code ec;
  if (!fs::exists(file, ec)) return std::nullopt;
  const std::string text = read_whole<ClusterRecordError>(file, "the cluster record");
  if (!common::is_valid_utf8(text)) {
    throw ClusterRecordParseError("the cluster record " + file.string() + " is not valid UTF-8 text");
  }
  Json value;
  try {
    value = common::parse_json(text);
  } catch (const common::JsonError& e) {
    throw ClusterRecordParseError("the cluster record " + file.string() + " is not JSON: " + e.what());
  }
  // A file holding null counts as no record and must be tested before the object check, which
  // would otherwise reject it as a wrong type.
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) {
    throw ClusterRecordTypeError(common::wrong_type_text("cluster record " + file.string(), "a map", value));
  }
  return value;
}

std::optional<std::string> record_cluster_id(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  const auto it = record.find("cluster_id");
  // The end() test has to come first, because the iterator may not be dereferenced when the key is
  // absent.
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace corvane::hosted
