#pragma once
// A benchmark's registry file: the schema made by the registry itself, then the history written
// through a plain SQLite handle (rows by the million, far faster than the registry's own writes).
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "registry/registry.hpp"

namespace corvane::bench {

using SqliteHandle = std::unique_ptr<sqlite3, decltype(&sqlite3_close)>;

// Runs `sql`; throws with SQLite's message and the statement's start when it fails.
inline void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error != nullptr ? error : "sqlite error";
    sqlite3_free(error);
    throw std::runtime_error(message + " (" + sql.substr(0, 200) + ")");
  }
}

// Makes the registry's schema in `file` and opens the file for writing rows directly.
inline SqliteHandle open_for_rows(const std::filesystem::path& file) {
  { registry::TrustRegistry schema(file); }
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + file.string());
  }
  return SqliteHandle(db, &sqlite3_close);
}

// A prepared statement for writing rows: text bound by position, run once per row.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  Statement(sqlite3* db, const char* sql) {
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(stmt); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  void text(int i, const std::string& value) {
    sqlite3_bind_text(stmt, i, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  }
  void run(sqlite3* db) {
    if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
    sqlite3_reset(stmt);
  }
};

// A seeded registry is written into `partial` (made anew, the schema the registry's own) in one
// transaction without syncing, and only renamed to its final name once complete
// (finish_seed), so an interrupted seeding is never read as a whole one.
inline SqliteHandle begin_seed(const std::filesystem::path& partial) {
  std::filesystem::remove(partial);
  SqliteHandle handle = open_for_rows(partial);
  exec(handle.get(), "PRAGMA journal_mode = DELETE");
  exec(handle.get(), "PRAGMA synchronous = OFF");
  exec(handle.get(), "BEGIN");
  return handle;
}

inline void finish_seed(SqliteHandle handle, const std::filesystem::path& partial, const std::filesystem::path& file) {
  exec(handle.get(), "COMMIT");
  exec(handle.get(), "PRAGMA journal_mode = WAL");
  handle.reset();
  std::filesystem::rename(partial, file);
}

}  // namespace corvane::bench
