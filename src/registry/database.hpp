#pragma once
// Internal: the SQLite handle shared by a registry and the connections it hands out.
#include <sqlite3.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "registry/sql.hpp"

namespace corvane::registry::detail {

struct Database {
  sqlite3* db = nullptr;
  std::mutex mutex;  // one statement or transaction at a time on this handle
  std::unordered_map<std::string, sqlite3_stmt*> cache;

  ~Database();
  [[noreturn]] void fail(const std::string& what) const;
  // A cached prepared statement (reset, bindings cleared). Caller holds `mutex`.
  sqlite3_stmt* prepare(const std::string& sql);
  // Runs constant SQL text without values. Caller holds `mutex`.
  void exec(const char* sql);
};

// Binds parameters 1..n of a statement.
void bind_all(sqlite3_stmt* stmt, const std::vector<SqlValue>& params, Database& db);
// Reads the current row's column `i`.
SqlValue column_value(sqlite3_stmt* stmt, int i);
// Reads it into `out`, reusing the room of the text `out` holds.
void read_column_value(sqlite3_stmt* stmt, int i, SqlValue& out);

// Runs a cached statement with parameters and returns all rows. Caller holds `mutex`.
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
