#pragma once
// Reading the rows of the grouped aggregates over the trust history (events, recovery events):
// group columns as label text, counts and sums as numbers, a value that does not read as a
// RenderError.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "exporter/render_error.hpp"
#include "registry/sql.hpp"

namespace corvane::exporter::detail {

using registry::Row;
using registry::SqlValue;

// A group column as label text: `fallback` for an empty or zero value and for NULL.
std::string column_text(const Row& row, const char* column, const char* fallback);
// A count column; RenderError for a value that is not a whole number.
int64_t column_count(const Row& row, const char* column);
// A sum column; RenderError for text that is not a number.
double column_real(const Row& row, const char* column);
// An id column, 0 when it is not an integer.
int64_t id_or_zero(const Row& row, const char* column);
// An integer column's value; none for another kind (NULL, say).
std::optional<int64_t> integer_or_none(const Row& row, const char* column);
// The text of a group column, or null when it is not text.
const std::string* group_text(const Row& row, const char* column);

// Rows of a constant statement (else of `fallback` on the same connection), or nullopt when the
// connection or the statements fail.
std::optional<std::vector<Row>> fetch(const MetricsSource& source, const char* statement,
                                      const char* fallback = nullptr);

// Wraps a reader of aggregate rows so that a missing column names itself as a render error.
template <typename F>
auto reading_rows(F&& body) {
  try {
    return body();
  } catch (const registry::RegistryError& e) {
    throw RenderError(std::string("unreadable aggregate row: ") + e.what());
  }
}

}  // namespace corvane::exporter::detail
