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

}  // namespace corvane::bench
