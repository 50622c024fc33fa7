/*
 * Runs one read statement at a time on a SQLite handle and gives its rows as values looked up by
 * column name. execute collects its rows through each_row, which holds the connection's mutex
 * throughout, so statements on the handle don't overlap. A statement must pass the authorizer
 * while it is prepared, then the checks for a second statement and for writing, before parameters
 * are bound and rows are read. Rows share one list of names, and value storage is passed from row
 * to row.
 */
#include "registry/sql.hpp"

#include <cmath>
#include <cstring>

#include "common/numbers.hpp"
#include "registry/database.hpp"

namespace corvane::registry {

Row::Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<SqlValue> values)
    : columns_(std::move(columns)), values_(std::move(values)) {}

bool Row::has(std::string_view column) const {
  for (const auto& c : *columns_) {
    if (c == column) return true;
  }
  return false;
}

const SqlValue& Row::operator[](std::string_view column) const {
  for (size_t i = 0; i < columns_->size(); ++i) {
    // The first match wins when two columns share a name. One index serves both lists, so they
    // must be of equal length, which no longer holds once take_values has emptied the row.
    if ((*columns_)[i] == column) return values_[i];
  }
  throw RegistryError("no column named " + std::string(column) + " in the result row");
}

bool Row::is_null(std::string_view column) const { return std::holds_alternative<std::monostate>((*this)[column]); }

std::optional<std::string> Row::text(std::string_view column) const {
  const SqlValue& v = (*this)[column];
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (auto i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto d = std::get_if<double>(&v)) return common::float_repr(*d);
  return std::get<std::string>(v);
}

std::optional<int64_t> Row::integer(std::string_view column) const {
  const SqlValue& v = (*this)[column];
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (auto i = std::get_if<int64_t>(&v)) return *i;
  if (auto d = std::get_if<double>(&v)) {
    // Infinity and NaN have no integer to truncate to; 2.9 gives 2 and -2.9 gives -2.
    if (!std::isfinite(*d)) throw RegistryError("column " + std::string(column) + " is not a finite number");
    return static_cast<int64_t>(std::trunc(*d));
  }
  throw RegistryError("column " + std::string(column) + " holds text, not an integer");
}

std::optional<double> Row::real(std::string_view column) const {
  const SqlValue& v = (*this)[column];
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  if (auto i = std::get_if<int64_t>(&v)) return static_cast<double>(*i);
  if (auto d = std::get_if<double>(&v)) return *d;
  throw RegistryError("column " + std::string(column) + " holds text, not a number");
}

namespace {

// Statements on a read connection may only read tables and run read-only pragmas.
int read_only_authorizer(void*, int action, const char* arg1, const char* arg2, const char*, const char*) {
  switch (action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE:
      return SQLITE_OK;
    case SQLITE_PRAGMA: {
      // "PRAGMA name" without a value only reads; a few pragmas read with an argument.
      static const char* const with_argument[] = {"table_info", "table_xinfo",     "index_list",
                                                  "index_info", "integrity_check", "quick_check"};
      if (arg2 == nullptr) return SQLITE_OK;
      for (const char* name : with_argument) {
        if (arg1 && std::strcmp(arg1, name) == 0) return SQLITE_OK;
      }
      return SQLITE_DENY;
    }
    // Writes, ATTACH and transaction statements end up here.
    default:
      return SQLITE_DENY;
  }
}

struct AuthorizerGuard {
  sqlite3* db;
  AuthorizerGuard(sqlite3* d) : db(d) { sqlite3_set_authorizer(db, read_only_authorizer, nullptr); }
  ~AuthorizerGuard() { sqlite3_set_authorizer(db, nullptr, nullptr); }
};

// After SELECT 1; the tail "SELECT 2" stops the scan at its first letter and gives false, while
// "-- done" runs to the end and gives true.
bool only_blank_after(const char* tail, const char* end) {
  // Allows trailing white space, semicolons and comments after the one statement.
  const char* p = tail;
  while (p < end) {
    if (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v' || *p == ';') {
      ++p;
    } else if (p + 1 < end && p[0] == '-' && p[1] == '-') {
      while (p < end && *p != '\n') ++p;
    } else if (p + 1 < end && p[0] == '/' && p[1] == '*') {
      const char* close = nullptr;
      for (const char* q = p + 2; q + 1 < end; ++q) {
        if (q[0] == '*' && q[1] == '/') {
          close = q;
          break;
        }
      }
      if (!close) return false;
      p = close + 2;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

Cursor Connection::execute(std::string_view sql, const std::vector<SqlValue>& params) const {
  std::vector<Row> rows;
  // Makes up to three tries, dropping the rows of a torn one so that two states of the file don't
  // mix. A direct caller of each_row gets the error at once, since its visitor may have seen rows.
  for (int attempt = 1;; ++attempt) {
    try {
      each_row(sql, params, [&](Row& row) { rows.push_back(std::move(row)); });
      return Cursor(std::move(rows));
    } catch (const detail::TornReadError&) {
      // Nothing was handed out yet: read again from the file as it is now.
      if (attempt == 3) throw;
      rows.clear();
    }
  }
}

void Connection::each_row(std::string_view sql, const std::vector<SqlValue>& params,
                          const std::function<void(Row&)>& visit) const {
  std::lock_guard lock(db_->mutex);
  db_->begin_read();
  sqlite3* db = db_->db;
  // Set before preparing, as SQLite asks the authorizer while it compiles. On the way out the
  // statement is finalized first, then the authorizer removed, then the mutex released.
  AuthorizerGuard auth(db);
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  // Owned before rc is looked at, so a throw below still finalizes it; finalizing null does
  // nothing.
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> stmt(raw, sqlite3_finalize);
  if (rc != SQLITE_OK) {
    if (rc == SQLITE_AUTH) throw RegistryError("registry connections only run read statements");
    db_->fail("cannot prepare statement");
  }
  // Blank or comment-only text prepares without error but yields no statement.
  if (!stmt) throw RegistryError("empty statement");
  if (tail && !only_blank_after(tail, sql.data() + sql.size())) {
    throw RegistryError("registry connections run one statement at a time");
  }
  if (!sqlite3_stmt_readonly(stmt.get())) throw RegistryError("registry connections only run read statements");
  detail::bind_all(stmt.get(), params, *db_);
  auto names = std::make_shared<std::vector<std::string>>();
  int n = sqlite3_column_count(stmt.get());
  for (int i = 0; i < n; ++i) names->push_back(sqlite3_column_name(stmt.get(), i));
  std::vector<SqlValue> values;
  for (;;) {
    rc = sqlite3_step(stmt.get());
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) db_->fail("statement failed");
    // One set of values for all rows, unless the visitor keeps them: a row's texts take the room
    // of the last row's.
    values.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) detail::read_column_value(stmt.get(), i, values[static_cast<size_t>(i)]);
    Row row(names, std::move(values));
    visit(row);
    // Takes the storage back for the next row. When the visitor moved the row away, as execute
    // does, this gives an empty vector and the resize above makes room anew.
    values = std::move(row).take_values();
  }
  if (!sqlite3_get_autocommit(db)) {
    // A transaction statement slipped through: undo it so the registry's writers work.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    throw RegistryError("registry connections do not control transactions");
  }
  db_->end_read();
}

}  // namespace corvane::registry
