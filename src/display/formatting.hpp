#pragma once
// Plain-text helpers: aligned tables of map rows, bullet lists, indented JSON, and the text
// form of a dynamic value. All pure; results carry no final line feed.
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json.hpp"

namespace corvane::display {

// Text form of a value, as tables, bullets and the views show it: a text unchanged, an
// integer in decimal, a real in its shortest round-trip form with Python's layout ("50.0",
// "1e-05", "1e+16", "nan", "inf", "-0.0"), booleans "True"/"False", null "None". Lists and
// maps (no caller puts them in a cell) come out as one-line JSON text.
std::string text_form(const common::Json& value);

// Number of characters (code points) of UTF-8 text; a byte that is not part of a well-formed
// sequence counts as one character.
size_t char_count(std::string_view text);

// An ISO 8601 time ("2026-12-19T11:13:19.282665+00:00") to the minute, "2026-12-19 11:13", for
// a table that has to fit a terminal; any other text unchanged.
std::string minute_time(const std::string& text);

// Aligned table: a header line of the column names, a rule of "-" per column, one line per
// row; cells left-justified and padded with spaces to the column width (in characters),
// columns joined by two spaces. Missing keys give empty cells, keys no column names are
// ignored, trailing fill spaces are kept. No rows gives "(no rows)". Rows are maps (a row
// that is not a map counts as one without keys). Each cell is shown in its cell form
// (common::OutsideText::cell, common/terminal.hpp), so it keeps to its line and width.
std::string format_table(const std::vector<common::Json>& rows, const std::vector<std::string>& columns);

// format_table's layout for rows given as cell texts, kept as one block of text instead of a
// map per row (a long table costs its text, not thousands of maps). Cells are shown in their
// cell form (common::OutsideText::cell, common/terminal.hpp) as in format_table.
class PlainTable {
 public:
  explicit PlainTable(std::vector<std::string> columns);
  // One row: one cell per column, in order (fewer cells: the rest are empty; more: ignored).
  void add_row(std::initializer_list<std::string_view> cells);
  std::size_t size() const { return ends_.size() / columns_.size(); }
  // format_table's text of these rows.
  std::string text() const;
  // The lines of text() one at a time, without their line feeds.
  void each_line(const std::function<void(const std::string&)>& line) const;

 private:
  std::vector<std::string> columns_;
  std::vector<std::size_t> widths_;  // per column, as format_table makes them
  std::string cells_;                // every cell's text, row after row
  std::vector<std::size_t> ends_;    // where each cell ends in cells_
};

// "- " + text form per item, joined by line feeds; no items gives "".
std::string format_bullets(const std::vector<common::Json>& items);
std::string format_bullets(const std::vector<std::string>& items);

// Indented JSON: keys sorted by code point, two-space indent, ASCII only (\u escapes, UTF-16
// surrogate pairs above U+FFFF), NaN/Infinity/-Infinity tokens, "{}"/"[]" for empty
// containers. Throws common::JsonError naming the value type for a value that is not plain
// data (binary).
std::string as_pretty_json(const common::Json& value);

}  // namespace corvane::display
