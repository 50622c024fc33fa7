/*
 * Reads loosely typed SQL cells as label text, counts and sums, and runs the statements that
 * produce them. The count and sum readers take NULL as zero but throw RenderError for text that
 * does not parse. Fetching instead turns every failure into an empty optional, so callers can tell
 * database trouble from a result without rows.
 */
#include "exporter/aggregate_rows.hpp"

#include <cmath>
#include <variant>

#include "common/numbers.hpp"
#include "common/text.hpp"

namespace corvane::exporter::detail {

std::string column_text(const Row& row, const char* column, const char* fallback) {
  const SqlValue& value = row[column];
  if (const auto* text = std::get_if<std::string>(&value)) return text->empty() ? fallback : *text;
  if (const auto* integer = std::get_if<int64_t>(&value)) return *integer == 0 ? fallback : std::to_string(*integer);
  if (const auto* real = std::get_if<double>(&value)) return *real == 0.0 ? fallback : common::float_repr(*real);
  return fallback;
}

int64_t column_count(const Row& row, const char* column) {
  const SqlValue& value = row[column];
  if (const auto* integer = std::get_if<int64_t>(&value)) return *integer;
  if (const auto* real = std::get_if<double>(&value)) {
    // The bound lies just under the int64_t limit of about 9.22e18; casting a NaN, an infinity or
    // a value past that limit would be undefined. What passes is cut toward zero, so 2.9 counts as
    // 2.
    if (!std::isfinite(*real) || std::fabs(*real) >= 9.2e18) {
      throw RenderError(std::string("invalid ") + column + " in an aggregate row: " + common::float_repr(*real));
    }
    return static_cast<int64_t>(std::trunc(*real));
  }
  if (const auto* text = std::get_if<std::string>(&value)) {
    if (auto parsed = common::parse_int(*text)) return *parsed;
    throw RenderError(std::string("invalid ") + column + " in an aggregate row: '" + common::first_chars(*text, 40) +
                      "' is not an integer");
  }
  return 0;
}

double column_real(const Row& row, const char* column) {
  const SqlValue& value = row[column];
  if (const auto* integer = std::get_if<int64_t>(&value)) return static_cast<double>(*integer);
  if (const auto* real = std::get_if<double>(&value)) return *real;
  if (const auto* text = std::get_if<std::string>(&value)) {
    if (auto parsed = common::parse_real(*text, true)) return *parsed;
    throw RenderError(std::string("invalid ") + column + " in an aggregate row: '" + common::first_chars(*text, 40) +
                      "' is not a number");
  }
  return 0.0;
}

std::optional<std::vector<Row>> fetch(const MetricsSource& source, const char* statement, const char* fallback) {
  std::optional<registry::Connection> connection;
  try {
    connection.emplace(source.connect());
  } catch (...) {
    return std::nullopt;
  }
  try {
    return connection->execute(statement).fetchall();
  } catch (...) {
  }
  // Reached only when the first statement threw; a failed connection has already returned above.
  if (fallback == nullptr) return std::nullopt;
  try {
    return connection->execute(fallback).fetchall();
  } catch (...) {
    return std::nullopt;
  }
}

int64_t id_or_zero(const Row& row, const char* column) { return integer_or_none(row, column).value_or(0); }

// Nothing is converted: a real 5.0 or the text "5" gives nullopt here, while column_count reads
// both as 5.
std::optional<int64_t> integer_or_none(const Row& row, const char* column) {
  const auto* integer = std::get_if<int64_t>(&row[column]);
  return integer != nullptr ? std::optional(*integer) : std::nullopt;
}

// The pointer refers to the cell itself, not a copy, so it must not outlive the row.
const std::string* group_text(const Row& row, const char* column) { return std::get_if<std::string>(&row[column]); }

}  // namespace corvane::exporter::detail
