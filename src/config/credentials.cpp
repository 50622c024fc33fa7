#include "config/credentials.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/files.hpp"
#include "common/json_value.hpp"
#include "common/private_file.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "config/yaml_subset.hpp"

namespace corvane::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kKeyField = "api_key";
// A key file holds a few short entries; anything larger is not one.
constexpr std::size_t kMaxFileBytes = std::size_t{1} << 20;

std::string describe_errno(int err) { return std::strerror(err); }

[[noreturn]] void fail(const std::string& what, const fs::path& path, int err) {
  throw CredentialsError(what + " " + path.string() + ": " + describe_errno(err));
}

// Whole file as text; throws CredentialsError when it is not a regular file (after following
// links: a FIFO or a device is never read), is larger than kMaxFileBytes, cannot be read or is
// not UTF-8.
std::string read_text(const fs::path& path) {
  std::string content;
  try {
    content = common::read_regular_file(path, kMaxFileBytes);
  } catch (const common::FileReadError& e) {
    throw CredentialsError(std::string("credentials file: ") + e.what());
  }
  if (!common::is_valid_utf8(content))
    throw CredentialsError("credentials file " + path.string() + " is not valid UTF-8");
  return content;
}

// The first character of `key` that the key file cannot hold as it is: a backslash, a double
// quote, a control character or anything beyond ASCII. Keys are opaque ASCII tokens; such a
// character is far more likely a paste accident than part of a key.
std::optional<std::string> unstorable_key_character(std::string_view key) {
  for (const char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') return "a backslash";
    if (c == '"') return "a double quote";
    if (u < 0x20 || u == 0x7F) return "a control character";
    if (u >= 0x80) return "a non-ASCII character";
  }
  return std::nullopt;
}

// True when `name` holds a control character (C0, DEL or C1).
bool has_control_character(std::string_view name) {
  for (std::size_t i = 0; i < name.size();) {
    const char32_t cp = common::utf8_next(name, i);
    if (common::is_control_character(cp)) return true;
  }
  return false;
}

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// The stored key of one provider entry, or nullopt when the value is missing or "falsy"
// (null, false, zero, an empty text, list or map). Texts and integers give their text;
// other values (reals, true, non-empty lists and maps) their JSON form.
std::optional<std::string> key_of_entry(const Json& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto it = entry.find(std::string(kKeyField));
  if (it == entry.end()) return std::nullopt;
  const Json& v = *it;
  if (!common::is_truthy(v)) return std::nullopt;
  if (v.is_string()) return common::strip(v.get_ref<const std::string&>());
  if (v.is_number_integer())
    return common::strip(v.is_number_unsigned() ? std::to_string(v.get<std::uint64_t>())
                                                : std::to_string(v.get<std::int64_t>()));
  return common::strip(common::dumps(v));
}

// True when a map key written by dump_yaml reads back as the same key. Keys that do not
// (a ":" or a line break inside, "#", "- " or white space in front, white space at the
// end) would end the document when read and drop every entry after them.
bool key_reads_back(const std::string& key) {
  if (!common::is_valid_utf8(key)) return false;
  Json probe = Json::object();
  probe[key] = 1;
  const Json back = load_yaml(dump_yaml(probe));
  return back.is_object() && back.size() == 1 && back.begin().key() == key;
}

// Throws when a value holds a key that would not read back or a text that is not UTF-8.
void check_storable(const Json& value, const std::string& where) {
  if (value.is_string() && !common::is_valid_utf8(value.get_ref<const std::string&>())) {
    throw CredentialsError(where + " holds a text that is not valid UTF-8");
  }
  if (value.is_object()) {
    for (const auto& [k, v] : value.items()) {
      if (!key_reads_back(k)) throw CredentialsError(where + " holds a key that cannot be stored");
      check_storable(v, where);
    }
  } else if (value.is_array()) {
    for (const auto& v : value) check_storable(v, where);
  }
}

std::string home_directory() {
  try {
    return common::home_directory().string();
  } catch (const std::runtime_error& e) {
    throw CredentialsError(e.what());
  }
}

// Exclusive flock() on "<file>.lock", held for the lifetime of the object.
class FileLock {
 public:
  explicit FileLock(const fs::path& target) {
    fs::path lock_path = target;
    lock_path += ".lock";
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) fail("cannot open lock file", lock_path, errno);
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd_);
      fail("cannot lock", lock_path, err);
    }
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() { ::close(fd_); }  // closing releases the lock

 private:
  int fd_ = -1;
};

fs::path directory_of(const fs::path& file) {
  fs::path dir = file.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

std::string temp_prefix(const fs::path& target) { return common::private_file_temp_prefix(target); }

// Temporary files of writers that died between creating and renaming them. Only called
// under the lock, when no other writer can be between those two steps.
void remove_stale_temps(const fs::path& target) {
  const std::string prefix = temp_prefix(target);
  std::error_code ec;
  for (fs::directory_iterator it(directory_of(target), ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

// Replaces `target` with `content` through the shared owner-only writer. On failure the
// target is unchanged.
void write_atomically(const fs::path& target, const std::string& content) {
  try {
    common::write_private_file(target, content);
  } catch (const common::FileWriteError& e) {
    fail("cannot write credentials file", target, e.error_number());
  }
}

// The file a store replaces: `file` itself (which need not exist yet), or the file a symbolic
// link at `file` names, as the shared owner-only writer allows it (a regular file of this user).
// Throws CredentialsError before anything is changed.
fs::path write_target(const fs::path& file) {
  try {
    return common::write_target(file);
  } catch (const common::UnsafeWriteTarget& e) {
    throw CredentialsError("credentials file " + file.string() + " is " + e.what_it_is() + "; nothing was stored");
  } catch (const common::FileWriteError& e) {
    fail("cannot read credentials file", file, e.error_number());
  }
}

}  // namespace

fs::path default_credentials_path() { return fs::path(home_directory()) / ".corvane" / "credentials.yaml"; }

std::string env_var_for(std::string_view provider) {
  const std::string name = common::replace_all(common::to_upper_ascii(provider), "-", "_");
  return common::replace_all(kEnvVarFormat, "{provider}", name);
}

std::optional<std::string> load_api_key(const std::string& provider, const std::optional<fs::path>& path) {
  const std::string var = env_var_for(provider);
  if (const char* value = std::getenv(var.c_str()); value && *value) return common::strip(value);
  const fs::path file = path ? *path : default_credentials_path();
  if (!file_exists(file)) return std::nullopt;
  const Json data = load_yaml(read_text(file));
  if (!data.is_object() || data.empty()) return std::nullopt;
  const auto it = data.find(provider);
  if (it == data.end()) return std::nullopt;
  return key_of_entry(*it);
}

std::vector<std::pair<std::string, std::string>> stored_keys(const std::optional<fs::path>& path) {
  std::vector<std::pair<std::string, std::string>> keys;
  const fs::path file = path ? *path : default_credentials_path();
  if (!file_exists(file)) return keys;
  const Json data = load_yaml(read_text(file));
  if (!data.is_object()) return keys;
  for (const auto& [provider, entry] : data.items()) {
    if (auto key = key_of_entry(entry)) keys.emplace_back(provider, std::move(*key));
  }
  return keys;
}

bool has_credentials(const std::string& provider, const std::optional<fs::path>& path) {
  return load_api_key(provider, path).has_value();
}

fs::path store_api_key(const std::string& provider, const std::string& key, const StoreOptions& options) {
  if (!common::is_valid_utf8(provider)) throw CredentialsError("the provider name is not valid UTF-8");
  if (has_control_character(provider)) {
    throw CredentialsError("provider name " + common::dumps(Json(provider)) +
                           " cannot be stored: it must not contain control characters");
  }
  if (!key_reads_back(provider)) {
    throw CredentialsError("provider name " + common::dumps(Json(provider)) +
                           " cannot be stored: it must not contain \":\" or line breaks, begin with \"#\", "
                           "\"- \" or white space, or end with white space");
  }
  if (const auto bad = unstorable_key_character(common::strip(key))) {
    throw CredentialsError("the API key cannot be stored: it holds " + *bad +
                           " (keys are plain ASCII without backslashes or double quotes)");
  }
  if (options.extra) {
    if (!options.extra->is_object()) throw CredentialsError("extra settings must be a map");
    check_storable(*options.extra, "the extra settings");
  }

  fs::path file = options.path ? *options.path : default_credentials_path();
  const fs::path target = write_target(file);
  std::error_code ec;
  if (const fs::path parent = file.parent_path(); !parent.empty()) {
    fs::create_directories(parent, ec);
    if (ec) fail("cannot create directory", parent, ec.value());
  }

  const FileLock lock(target);
  fs::path backup = target;
  backup += ".bak";
  remove_stale_temps(target);
  remove_stale_temps(backup);

  Json data = Json::object();
  if (file_exists(target)) {
    const std::string old_text = read_text(target);
    const auto lines = yaml_lines(old_text);
    auto [parsed, consumed] = parse_block(lines, 0, 0);
    if (consumed < lines.size() || !parsed.is_object()) {
      // Part of the file is not understood, or its top level is not a map, and the rewrite
      // would drop it: keep the old content beside it.
      write_atomically(backup, old_text);
    }
    if (parsed.is_object()) data = std::move(parsed);
  }

  Json entry = Json::object();
  if (const auto it = data.find(provider); it != data.end() && it->is_object()) entry = *it;
  entry[std::string(kKeyField)] = common::strip(key);
  if (options.extra) {
    for (const auto& [k, v] : options.extra->items()) entry[k] = v;
  }
  data[provider] = std::move(entry);

  // Texts go back verbatim, so the values of the other entries read back exactly as before.
  write_atomically(target, dump_yaml(data, 0, TextForm::verbatim) + "\n");
  restrict_permissions(file);
  return file;
}

std::string redact(std::string_view key) {
  if (key.empty()) return "";
  std::vector<std::size_t> starts;  // byte offset of every character
  for (std::size_t i = 0; i < key.size();) {
    starts.push_back(i);
    common::utf8_next(key, i);
  }
  if (starts.size() < 12) return "***";
  return "***" + std::string(key.substr(starts[starts.size() - 4]));
}

void restrict_permissions(const fs::path& path) { ::chmod(path.c_str(), 0600); }

}  // namespace corvane::config
