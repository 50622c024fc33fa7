#pragma once
// Internal: the SQLite handle shared by a registry and the connections it hands out.
#include <sqlite3.h>

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "registry/sql.hpp"

namespace corvane::registry::detail {

// What identifies a file's contents without reading them: its inode, size and times.
struct FileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const FileStamp& other) const;
};

// A read from an immutable handle (see Database::open_read_only) that saw the file change under it.
struct TornReadError : RegistryError {
  explicit TornReadError(const std::filesystem::path& path);
};

struct Database {
  sqlite3* db = nullptr;
  std::mutex mutex;  // one statement or transaction at a time on this handle
  std::unordered_map<std::string, sqlite3_stmt*> cache;
  std::filesystem::path path{};
  // Counts the opens of this handle (open_read_only may open it again).
  std::uint64_t generation = 0;
  // Set when the handle reads the file as an immutable one: the file as it was when opened.
  std::optional<FileStamp> immutable_stamp{};
  bool writer = false;  // the handle of a registry opened for writing

  ~Database();
  Database() = default;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens (again) the file for reading only, creating no file beside it. With a write-ahead log
  // beside it ("-wal", which exists while any writer has the registry open, or after one was
  // killed) SQLite's own read-only handle reads it, sharing the log's index ("-shm") read-only.
  // Without one the file holds every commit, and it is read as an immutable file: no index and
  // no lock, so that a directory or mount one may not write is no obstacle; begin_read and
  // changed_since_open notice a writer that comes along later.
  void open_read_only(const std::filesystem::path& file);
  // Before a statement (caller holds `mutex`): an immutable handle whose file changed or gained
  // a write-ahead log since it was opened is opened again (its cached statements dropped).
  void begin_read();
  // After a statement: whether the file of an immutable handle changed while it was read (the
  // rows may mix two states). Always false for other handles.
  bool changed_since_open() const;
  // Throws TornReadError when changed_since_open().
  void end_read() const;
  // SQLite's message for the last error, or what it meant in plain words when the file's path
  // names a directory, its file system is full, or (for a writer) it is mounted read-only.
  std::string error_text() const;

  [[noreturn]] void fail(const std::string& what) const;
  // After each open_read_only: readers are shown every job nothing of which runs any more as
  // ended ("failed"), as a writer would close it, without writing (jobs.cpp).
  void show_abandoned_jobs_as_ended();
  // A cached prepared statement (reset, bindings cleared). Caller holds `mutex`.
  sqlite3_stmt* prepare(const std::string& sql);
  // Runs constant SQL text without values. Caller holds `mutex`.
  void exec(const char* sql);
};

// Whether the file system holding `file` (or that would hold it: that of its nearest existing
// directory) is mounted read-only.
bool on_read_only_file_system(const std::filesystem::path& file);

// Binds parameters 1..n of a statement.
void bind_all(sqlite3_stmt* stmt, const std::vector<SqlValue>& params, Database& db);
// Reads the current row's column `i`.
SqlValue column_value(sqlite3_stmt* stmt, int i);
// Reads it into `out`, reusing the room of the text `out` holds.
void read_column_value(sqlite3_stmt* stmt, int i, SqlValue& out);

// Runs a cached statement with parameters and returns all rows. Caller holds `mutex`. On an
// immutable handle whose file a writer changed meanwhile, the statement runs again on the handle
// opened anew (up to three times, then TornReadError).
std::vector<Row> run(Database& db, const std::string& sql, const std::vector<SqlValue>& params = {});

// BEGIN IMMEDIATE ... COMMIT, rolled back when left without commit(). Caller holds `mutex`.
class Transaction {
 public:
  explicit Transaction(Database& db);
  ~Transaction();
  void commit();

 private:
  Database& db_;
  bool done_ = false;
};

}  // namespace corvane::registry::detail
