#include "display/formatting.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/numbers.hpp"
#include "common/text.hpp"

namespace corvane::display {

std::string text_form(const common::Json& value) { return common::text_form(value); }

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++n) common::utf8_next(text, i);
  return n;
}

namespace {

void append_padded(std::string& out, const std::string& text, size_t width) {
  out += text;
  const size_t len = char_count(text);
  if (len < width) out.append(width - len, ' ');
}

}  // namespace

std::string cell_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    const char32_t cp = common::utf8_next(text, i);
    switch (cp) {
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\v':
        out += "\\v";
        break;
      case U'\f':
        out += "\\f";
        break;
      case U'\u0085':
        out += "\\u0085";
        break;
      case U'\u2028':
        out += "\\u2028";
        break;
      case U'\u2029':
        out += "\\u2029";
        break;
      default:
        out.append(text, start, i - start);
    }
  }
  return out;
}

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
      if (row.is_object()) {
        auto it = row.find(columns[i]);
        if (it != row.end()) cell = cell_text(text_form(*it));
      }
      line.push_back(std::move(cell));
    }
  }
  // A repeated column name gives columns of the same width: the widest over all of them.
  for (size_t i = 0; i < columns.size(); ++i) {
    for (const auto& line : cells) widths[i] = std::max(widths[i], char_count(line[i]));
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    for (size_t j = 0; j < columns.size(); ++j) {
      if (columns[i] == columns[j]) widths[i] = std::max(widths[i], widths[j]);
    }
  }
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
