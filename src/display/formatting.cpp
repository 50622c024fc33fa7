/*
 * Turns rows, lists and JSON values into plain text. Both table builders go through the same
 * stages: bring values into cell form, widen the columns to the longest text counted in
 * characters, then lay out header, rule and rows. format_table does this within one call, while
 * PlainTable collects rows in a single string and lays them out when each_line runs, with text()
 * built on top of it. They share append_padded and merge_repeated_columns, which keeps the two
 * layouts alike.
 */
#include "display/formatting.hpp"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "common/numbers.hpp"
#include "common/terminal.hpp"
#include "common/text.hpp"

namespace corvane::display {

std::string text_form(const common::Json& value) { return common::text_form(value); }

std::string minute_time(const std::string& text) {
  // The size test comes first so that the fixed positions can be read. Only the separators are
  // tested, not the digits.
  const bool iso = text.size() >= 16 && text[4] == '-' && text[7] == '-' && text[10] == 'T' && text[13] == ':';
  if (!iso) return text;
  return text.substr(0, 10) + " " + text.substr(11, 5);
}

size_t char_count(std::string_view text) {
  size_t n = 0;
  // The loop header advances the count alone; i moves in the body, by one for ASCII or through
  // utf8_next.
  for (size_t i = 0; i < text.size(); ++n) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;  // an ASCII byte is a character of its own
    } else {
      common::utf8_next(text, i);
    }
  }
  return n;
}

namespace {

void append_padded(std::string& out, std::string_view text, size_t width) {
  out += text;
  const size_t len = char_count(text);
  // Without this test the unsigned subtraction would wrap for a text wider than its column.
  if (len < width) out.append(width - len, ' ');
}

// format_table's column widths: the widest of the name and the cells; a repeated column name
// gives columns of the same width, the widest over all of them.
void merge_repeated_columns(const std::vector<std::string>& columns, std::vector<size_t>& widths) {
  // Widths 3, 1, 7 for columns a, b, a become 7, 1, 7.
  for (size_t i = 0; i < columns.size(); ++i) {
    for (size_t j = 0; j < columns.size(); ++j) {
      if (columns[i] == columns[j]) widths[i] = std::max(widths[i], widths[j]);
    }
  }
}

}  // namespace

std::string format_table(const std::vector<common::Json>& rows, const std::vector<std::string>& columns) {
  if (rows.empty()) return "(no rows)";
  std::vector<std::vector<std::string>> cells;
  cells.reserve(rows.size());
  std::vector<size_t> widths;
  widths.reserve(columns.size());
  for (const auto& c : columns) widths.push_back(char_count(c));
  for (const auto& row : rows) {
    std::vector<std::string>& line = cells.emplace_back();
    line.reserve(columns.size());
    for (size_t i = 0; i < columns.size(); ++i) {
      std::string cell;
      // A row without the key still adds an empty cell, since the width loop and the output index
      // each line by column.
      if (row.is_object()) {
        auto it = row.find(columns[i]);
        if (it != row.end()) cell = common::OutsideText(text_form(*it)).cell();
      }
      line.push_back(std::move(cell));
    }
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    for (const auto& line : cells) widths[i] = std::max(widths[i], char_count(line[i]));
  }
  merge_repeated_columns(columns, widths);
  std::string out;
  auto add_line = [&](auto&& cell_of) {
    for (size_t i = 0; i < columns.size(); ++i) {
      if (i > 0) out += "  ";
      cell_of(i);
    }
  };
  add_line([&](size_t i) { append_padded(out, columns[i], widths[i]); });
  out += '\n';
  add_line([&](size_t i) { out.append(widths[i], '-'); });
  for (const auto& line : cells) {
    out += '\n';
    add_line([&](size_t i) { append_padded(out, line[i], widths[i]); });
  }
  return out;
}

PlainTable::PlainTable(std::vector<std::string> columns) : columns_(std::move(columns)) {
  // size() divides by the number of columns, so it must not be zero.
  if (columns_.empty()) throw std::invalid_argument("a table needs at least one column");
  for (const auto& c : columns_) widths_.push_back(char_count(c));
}

void PlainTable::add_row(std::initializer_list<std::string_view> cells) {
  auto cell = cells.begin();
  for (size_t i = 0; i < columns_.size(); ++i) {
    // The cell is written straight into cells_, so its width is measured on what was added after
    // this offset.
    const size_t start = cells_.size();
    if (cell != cells.end()) common::OutsideText(*cell++).append_cell(cells_);
    // Missing cells get an end too: cells "ab", "", "c" give 2, 2, 3. each_line's index row * n +
    // i relies on this.
    ends_.push_back(cells_.size());
    widths_[i] = std::max(widths_[i], char_count(std::string_view(cells_).substr(start)));
  }
}

void PlainTable::each_line(const std::function<void(const std::string&)>& line) const {
  if (size() == 0) {
    line("(no rows)");
    return;
  }
  // Merging works on a copy, so this method stays const and later rows widen the unmerged widths.
  std::vector<size_t> widths = widths_;
  merge_repeated_columns(columns_, widths);
  std::string text;
  const size_t n = columns_.size();
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) text += "  ";
    append_padded(text, columns_[i], widths[i]);
  }
  line(text);
  text.clear();
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) text += "  ";
    text.append(widths[i], '-');
  }
  line(text);
  // Runs on across rows, because cells_ has no separators.
  size_t start = 0;
  for (size_t row = 0; row < size(); ++row) {
    text.clear();
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) text += "  ";
      const size_t end = ends_[row * n + i];
      append_padded(text, std::string_view(cells_).substr(start, end - start), widths[i]);
      start = end;
    }
    line(text);
  }
}

std::string PlainTable::text() const {
  std::string out;
  bool first = true;
  each_line([&](const std::string& line) {
    if (!first) out += '\n';
    first = false;
    out += line;
  });
  return out;
}

std::string format_bullets(const std::vector<common::Json>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += '\n';
    out += "- ";
    out += text_form(items[i]);
  }
  return out;
}

std::string format_bullets(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += '\n';
    out += "- ";
    out += items[i];
  }
  return out;
}

std::string as_pretty_json(const common::Json& value) {
  return common::dumps(value, {.indent = 2, .sort_keys = true, .ensure_ascii = true});
}

}  // namespace corvane::display
