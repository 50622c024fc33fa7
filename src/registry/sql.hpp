#pragma once
// Read access to the trust registry's SQL database. A Connection runs one prepared
// statement at a time with "?" parameters bound separately from the statement text,
// and hands back every row at once with values addressed by column name. It only reads:
// statements that would change the database or its settings are refused, so the trust
// scoring and status rules stay the registry's own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::registry {

struct RegistryError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// NULL, INTEGER, REAL or TEXT (a BLOB comes back as its bytes in a string).
using SqlValue = std::variant<std::monostate, int64_t, double, std::string>;

class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> columns, std::vector<SqlValue> values);
  // The value of a column; throws RegistryError naming the column when there is none.
  const SqlValue& operator[](std::string_view column) const;
  bool has(std::string_view column) const;
  bool is_null(std::string_view column) const;
  // Typed reads; a NULL gives nullopt. text() gives integers and reals in decimal form;
  // integer()/real() convert between the two number kinds and throw for text.
  std::optional<std::string> text(std::string_view column) const;
  std::optional<int64_t> integer(std::string_view column) const;
  std::optional<double> real(std::string_view column) const;
  const std::vector<std::string>& columns() const { return *columns_; }
  const std::vector<SqlValue>& values() const { return values_; }
  // The values, handed over (the row is left without any).
  std::vector<SqlValue> take_values() && { return std::move(values_); }
  // Trades the values for `other`: a visitor of Connection::each_row that keeps a row's values
  // hands back values whose room the next row's fill.
  void swap_values(std::vector<SqlValue>& other) noexcept { values_.swap(other); }

 private:
  std::shared_ptr<const std::vector<std::string>> columns_;
  std::vector<SqlValue> values_;
};

class Cursor {
 public:
  explicit Cursor(std::vector<Row> rows) : rows_(std::move(rows)) {}
  // All rows. On a temporary cursor the rows are handed over, so
  // `for (auto& r : conn.execute(...).fetchall())` is safe.
  const std::vector<Row>& fetchall() const& { return rows_; }
  std::vector<Row> fetchall() && { return std::move(rows_); }

 private:
  std::vector<Row> rows_;
};

namespace detail {
struct Database;
}

// A read connection on the registry file. Its statements may call row_digest(a, b, ...): a
// number from 0 to 2^40 - 1 that stands for its arguments' values (their kinds and bytes), so
// that SUM(row_digest(...)) over a table's rows changes, but for a chance of about 2^-40, with
// any change of those columns in any row (an edit in place, a row removed and another added
// under its id).
class Connection {
 public:
  explicit Connection(std::shared_ptr<detail::Database> db) : db_(std::move(db)) {}
  // Runs one statement; "?" placeholders take `params` in order. Throws RegistryError for
  // SQL errors, a parameter count mismatch, more than one statement, or a statement that
  // writes. Safe to call from several threads. The connection reads through a read-only
  // handle of its own, so it never holds up the registry's writers.
  Cursor execute(std::string_view sql, const std::vector<SqlValue>& params = {}) const;
  // The same statement with its rows handed to `visit` one at a time, as they are read, so
  // that a large result is never held whole. `visit` must not use this connection; what it
  // throws ends the statement and is passed on.
  void each_row(std::string_view sql, const std::vector<SqlValue>& params,
                const std::function<void(Row&)>& visit) const;

 private:
  std::shared_ptr<detail::Database> db_;
};

}  // namespace corvane::registry
