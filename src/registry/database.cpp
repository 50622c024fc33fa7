/*
 * Opens an SQLite registry file and runs statements on it. A query goes through run: begin_read
 * opens the handle again if its file has changed, prepare fetches the statement from the cache,
 * bind_all fills it, and the stepped rows are copied out. Without a write-ahead log the file is
 * read as immutable, with no lock, so its stamp is compared before and after the read, and rows
 * from a changed file are thrown away. Writers wrap their statements in Transaction. The handle,
 * its cache and its stamp are shared state, so callers hold the mutex throughout.
 */
#include "registry/database.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace corvane::registry::detail {

namespace {

// SQLite counts every allocation under one process-wide lock unless told otherwise before its
// first use; the node rows are read on several threads at once, and no one here asks for the
// counts (sqlite3_memory_used and the heap limits go unused).
[[maybe_unused]] const int kNoAllocationCounts = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);

// Follows symbolic links, so the stamp is that of the target. Any failure gives nullopt, which
// open_read_only answers with an ordinary handle and changed_since_open counts as a change.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileStamp{
      .device = st.st_dev, .inode = st.st_ino, .size = st.st_size, .modified = st.st_mtim, .changed = st.st_ctim};
}

// Whether something is at `path`; a file that cannot be looked at counts as present, so that
// the doubtful case takes SQLite's own locking read.
bool present(const std::string& path) {
  // errno means something only after lstat has failed, so the order of the two tests matters. A
  // dangling link counts as present, since lstat does not follow it.
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

std::string write_ahead_log(const std::filesystem::path& path) { return path.string() + "-wal"; }

// "file:" and the absolute path, every byte outside the unreserved ones and "/" %-encoded, and
// the setting that SQLite takes the file as one nobody changes.
std::string immutable_uri(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) absolute = path;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const char c : absolute.string()) {
    // The cast keeps bytes above 0x7F positive, so that the shift below stays within kHex where
    // char is signed. A space (0x20) becomes "%20", and a "?" in a file name becomes "%3F" and
    // cannot start the query part early.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '/' || c == '.' ||
        c == '-' || c == '_' || c == '~') {
      uri += c;
    } else {
      uri += '%';
      uri += kHex[u >> 4];
      uri += kHex[u & 0xF];
    }
  }
  return uri + "?immutable=1";
}

// Statements are finalized first, because sqlite3_close_v2 keeps a connection alive while
// statements remain on it. Every pointer handed out by prepare is dead afterwards. Calling this
// twice does no harm: the cache is then empty and the handle null.
void close_handle(Database& db) {
  for (auto& [sql, stmt] : db.cache) sqlite3_finalize(stmt);
  db.cache.clear();
  if (db.db) sqlite3_close_v2(db.db);
  db.db = nullptr;
}

// row_digest(...): FNV-1a over each argument's kind and bytes, folded to 40 bits (a sum over a
// few million rows stays far from the 64-bit limit).
void row_digest(sqlite3_context* context, int count, sqlite3_value** values) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  const auto mix = [&](const unsigned char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      hash ^= bytes[i];
      hash *= 0x100000001b3ULL;
    }
  };
  for (int i = 0; i < count; ++i) {
    // The kind goes in before the value, so integer 1 and text "1" differ and a NULL still leaves
    // its mark.
    const auto kind = static_cast<unsigned char>(sqlite3_value_type(values[i]));
    mix(&kind, 1);
    if (kind == SQLITE_INTEGER) {
      const sqlite3_int64 v = sqlite3_value_int64(values[i]);
      mix(reinterpret_cast<const unsigned char*>(&v), sizeof v);
    } else if (kind == SQLITE_FLOAT) {
      const double v = sqlite3_value_double(values[i]);
      mix(reinterpret_cast<const unsigned char*>(&v), sizeof v);
    } else if (kind != SQLITE_NULL) {
      const auto* bytes = static_cast<const unsigned char*>(sqlite3_value_blob(values[i]));
      const int size = sqlite3_value_bytes(values[i]);
      if (bytes != nullptr && size > 0) mix(bytes, static_cast<std::size_t>(size));
      const unsigned char end = 0xff;  // ("ab", "c") and ("a", "bc") differ
      mix(&end, 1);
    }
  }
  // The shift brings high bits down before the mask drops them. Each result is below 2^40, so 2^23
  // (8,388,608) of them add up to less than 2^63.
  hash ^= hash >> 29;
  sqlite3_result_int64(context, static_cast<sqlite3_int64>(hash & ((std::uint64_t{1} << 40) - 1)));
}

}  // namespace

// Compared field by field because timespec has no operator== of its own. The change time catches a
// rewrite that kept the size and put the modification time back.
bool FileStamp::operator==(const FileStamp& o) const {
  return device == o.device && inode == o.inode && size == o.size && modified.tv_sec == o.modified.tv_sec &&
         modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
         changed.tv_nsec == o.changed.tv_nsec;
}

TornReadError::TornReadError(const std::filesystem::path& path)
    : RegistryError("the registry " + path.string() + " was written while it was being read; run the command again") {}

Database::~Database() { close_handle(*this); }

void Database::open_read_only(const std::filesystem::path& file) {
  close_handle(*this);
  path = file;
  // Raised before the open is tried, so it counts attempts that fail as well.
  ++generation;
  // The stamp is taken before the log is looked for: a writer that opens the file afterwards
  // makes the log first and changes the file only later.
  std::optional<FileStamp> stamp = stamp_of(file);
  int rc = SQLITE_OK;
  // A file that cannot be stamped goes to the ordinary open, whose error then says what is wrong.
  if (stamp && !present(write_ahead_log(file))) {
    immutable_stamp = stamp;
    rc = sqlite3_open_v2(immutable_uri(file).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI,
                         nullptr);
  } else {
    immutable_stamp.reset();
    rc = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  }
  if (rc != SQLITE_OK) fail("cannot open registry " + file.string() + " for reading");
  // An SQL function belongs to one connection, so it is registered again at each open; -1 lets it
  // take any number of arguments.
  if (sqlite3_create_function_v2(db, "row_digest", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                 row_digest, nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail("cannot open registry " + file.string() + " for reading");
  }
  sqlite3_extended_result_codes(db, 1);
  // Waits up to 10 seconds for a lock. It is set before the jobs are looked at, so that query
  // waits too.
  sqlite3_busy_timeout(db, 10000);
  show_abandoned_jobs_as_ended();
}

bool Database::changed_since_open() const {
  if (!immutable_stamp) return false;
  // The log is checked as well as the stamp, because a writer can commit to the log while the main
  // file stays as it was.
  if (present(write_ahead_log(path))) return true;
  const std::optional<FileStamp> now = stamp_of(path);
  return !now || !(*now == *immutable_stamp);
}

// Must run before prepare: opening again finalizes the cached statements, so one fetched earlier
// would dangle.
void Database::begin_read() {
  if (changed_since_open()) open_read_only(path);
}

void Database::end_read() const {
  if (changed_since_open()) throw TornReadError(path);
}

namespace {

// What SQLite's "disk I/O error" or "unable to open database file" meant, in words that say what
// to change: the path names a directory, or its file system has no room left. Empty when neither
// explains it.
std::string plain_reason(const std::filesystem::path& file) {
  if (file.empty()) return "";
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) {
    return file.string() + " is a directory, not a registry file (give a file path, for example " +
           (file / "trust.db").string() + ")";
  }
  // A bare name such as "trust.db" has no parent path, so the current directory is asked instead.
  const std::filesystem::path dir = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  struct statvfs fs {};
  // Some file systems report no inode total at all; f_files > 0 keeps their zero of free inodes
  // from reading as full.
  if (::statvfs(dir.c_str(), &fs) == 0 && (fs.f_bavail == 0 || (fs.f_files > 0 && fs.f_favail == 0))) {
    return "no space left on the file system holding " + file.string();
  }
  return "";
}

bool space_or_file_error(int code) {
  // The low byte of an extended code is its primary code: SQLITE_IOERR_WRITE is 778, and 778 &
  // 0xff is 10, SQLITE_IOERR.
  const int primary = code & 0xff;
  return primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN;
}

}  // namespace

bool on_read_only_file_system(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::path at = std::filesystem::absolute(file, ec);
  if (ec) return false;
  for (;;) {
    struct statvfs fs {};
    if (::statvfs(at.c_str(), &fs) == 0) return (fs.f_flag & ST_RDONLY) != 0;
    // Only a missing path moves the search up one level. For /mnt/a/b.db with just /mnt there, it
    // asks b.db, then /mnt/a, then /mnt. The root has no relative part, which ends the loop.
    if (errno != ENOENT || !at.has_relative_path()) return false;
    at = at.parent_path();
  }
}

std::string Database::error_text() const {
  if (!db) return "no database";
  // Copied at once, since SQLite may overwrite its message at the next call on the handle.
  std::string text = sqlite3_errmsg(db);
  const int code = sqlite3_extended_errcode(db);
  if (writer && (space_or_file_error(code) || (code & 0xff) == SQLITE_READONLY) && on_read_only_file_system(path)) {
    return "the file system holding " + path.string() + " is mounted read-only: the trust registry cannot be written";
  }
  if (space_or_file_error(code)) {
    if (std::string reason = plain_reason(path); !reason.empty()) text = reason;
  }
  return text;
}

void Database::fail(const std::string& what) const { throw RegistryError(what + ": " + error_text()); }

// The cache is keyed by the exact SQL text and keeps ownership, so callers must not finalize what
// they get. A statement that fails to compile is not cached.
sqlite3_stmt* Database::prepare(const std::string& sql) {
  auto it = cache.find(sql);
  if (it != cache.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
      SQLITE_OK) {
    fail("cannot prepare registry statement");
  }
  cache.emplace(sql, stmt);
  return stmt;
}

void Database::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    if (space_or_file_error(sqlite3_extended_errcode(db))) {
      if (std::string reason = plain_reason(path); !reason.empty()) msg = reason;
    }
    throw RegistryError(std::string("registry statement failed: ") + msg);
  }
}

void bind_all(sqlite3_stmt* stmt, const std::vector<SqlValue>& params, Database& db) {
  // SQLite reads an unbound parameter as NULL, so a list that is too short would otherwise store
  // NULLs without any error.
  int expected = sqlite3_bind_parameter_count(stmt);
  if (expected != static_cast<int>(params.size())) {
    throw RegistryError("statement takes " + std::to_string(expected) + " parameters, " +
                        std::to_string(params.size()) + " given");
  }
  for (int i = 0; i < expected; ++i) {
    const SqlValue& v = params[static_cast<size_t>(i)];
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::monostate>(v)) {
      rc = sqlite3_bind_null(stmt, i + 1);
    } else if (auto p = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, i + 1, *p);
    } else if (auto d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, i + 1, *d);
    } else {
      const auto& s = std::get<std::string>(v);
      // SQLITE_TRANSIENT makes SQLite copy the text, so the statement does not depend on how long
      // `params` lives.
      rc = sqlite3_bind_text64(stmt, i + 1, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) db.fail("cannot bind parameter " + std::to_string(i + 1));
  }
}

SqlValue column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_NULL:
      return std::monostate{};
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    default: {
      // Text and blobs both end up here. The pointer is null for an empty blob, and the explicit
      // length keeps zero bytes inside the value.
      const auto* p = sqlite3_column_blob(stmt, i);
      int n = sqlite3_column_bytes(stmt, i);
      return std::string(p ? static_cast<const char*>(p) : "", static_cast<size_t>(n));
    }
  }
}

void read_column_value(sqlite3_stmt* stmt, int i, SqlValue& out) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_NULL:
      out = std::monostate{};
      return;
    case SQLITE_INTEGER:
      out = static_cast<int64_t>(sqlite3_column_int64(stmt, i));
      return;
    case SQLITE_FLOAT:
      out = sqlite3_column_double(stmt, i);
      return;
    default: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      const auto n = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
      if (auto* text = std::get_if<std::string>(&out)) {
        text->assign(p ? p : "", n);
      } else {
        out = std::string(p ? p : "", n);
      }
    }
  }
}

namespace {
// Leaves a cached statement ready for its next use, also when an exception passes. A statement
// that was not reset could hold its read transaction open.
struct ResetGuard {
  sqlite3_stmt* stmt;
  ~ResetGuard() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};
}  // namespace

namespace {

std::vector<Row> run_once(Database& db, const std::string& sql, const std::vector<SqlValue>& params) {
  sqlite3_stmt* stmt = db.prepare(sql);
  // Stands before bind_all so that a failed bind is cleaned up too.
  ResetGuard guard{stmt};
  bind_all(stmt, params, db);
  std::vector<Row> rows;
  std::shared_ptr<std::vector<std::string>> names;
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) db.fail("registry statement failed");
    int n = sqlite3_column_count(stmt);
    // The names are read once, at the first row, and shared by all rows of the result.
    if (!names) {
      names = std::make_shared<std::vector<std::string>>();
      for (int i = 0; i < n; ++i) names->push_back(sqlite3_column_name(stmt, i));
    }
    std::vector<SqlValue> values;
    values.reserve(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) values.push_back(column_value(stmt, i));
    rows.emplace_back(names, std::move(values));
  }
  return rows;
}

}  // namespace

std::vector<Row> run(Database& db, const std::string& sql, const std::vector<SqlValue>& params) {
  for (int attempt = 1;; ++attempt) {
    db.begin_read();
    std::vector<Row> rows = run_once(db, sql, params);
    if (!db.changed_since_open()) return rows;
    // The first two torn attempts go back to begin_read, which opens the file anew; the third
    // gives up. A handle without an immutable stamp returns after one pass, so a write is never
    // repeated.
    if (attempt == 3) throw TornReadError(db.path);
  }
}

// IMMEDIATE takes the write lock at once, so what is read inside the transaction cannot be changed
// by another writer before it is updated. If this throws, the destructor does not run and nothing
// is rolled back.
Transaction::Transaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

// The result of the rollback is ignored, because a destructor must not throw.
Transaction::~Transaction() {
  if (!done_) sqlite3_exec(db_.db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  db_.exec("COMMIT");
  // Set only after COMMIT has succeeded; when it throws, the destructor still rolls back.
  done_ = true;
}

}  // namespace corvane::registry::detail
