#include "registry/database.hpp"

#include <cstring>
#include <string_view>

namespace corvane::registry::detail {

Database::~Database() {
  for (auto& [sql, stmt] : cache) sqlite3_finalize(stmt);
  if (db) sqlite3_close_v2(db);
}

void Database::fail(const std::string& what) const {
  throw RegistryError(what + ": " + (db ? sqlite3_errmsg(db) : "no database"));
}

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
    throw RegistryError(std::string("registry statement failed: ") + msg);
  }
}

void bind_all(sqlite3_stmt* stmt, const std::vector<SqlValue>& params, Database& db) {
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
struct ResetGuard {
  sqlite3_stmt* stmt;
  ~ResetGuard() {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
  }
};
}  // namespace

std::vector<Row> run(Database& db, const std::string& sql, const std::vector<SqlValue>& params) {
  sqlite3_stmt* stmt = db.prepare(sql);
  ResetGuard guard{stmt};
  bind_all(stmt, params, db);
  std::vector<Row> rows;
  std::shared_ptr<std::vector<std::string>> names;
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) db.fail("registry statement failed");
    int n = sqlite3_column_count(stmt);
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

Transaction::Transaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (!done_) sqlite3_exec(db_.db, "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit() {
  db_.exec("COMMIT");
  done_ = true;
}

}  // namespace corvane::registry::detail
