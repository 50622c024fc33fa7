#include "config/yaml_subset.hpp"

#include <nlohmann/json.hpp>

#include "common/numbers.hpp"
#include "common/text.hpp"

namespace corvane::config {

namespace {

// Number of characters (code points) in UTF-8 text.
std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) common::utf8_next(s, i);
  return n;
}

bool is_list_item(std::string_view text) { return text == "-" || text.starts_with("- "); }

std::string item_text(std::string_view text) { return text.size() > 2 ? common::strip(text.substr(2)) : std::string(); }

// Splits a map line at its first ":" into trimmed key and value texts.
std::pair<std::string, std::string> split_entry(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return {common::strip(text), std::string()};
  return {common::strip(text.substr(0, colon)), common::strip(text.substr(colon + 1))};
}

// An open block while parsing: its kind, the value read so far, its indentation and, for
// a map, the key whose nested block is being read.
struct Frame {
  bool is_list;
  Json value;
  std::size_t indent;
  std::string key;
};

void add_to(Frame& frame, Json value) {
  if (frame.is_list) {
    frame.value.push_back(std::move(value));
  } else {
    // An existing key keeps its position and takes the later value.
    frame.value[frame.key] = std::move(value);
  }
}

std::string scalar_text(const Json& value, TextForm texts) {
  if (texts == TextForm::verbatim && value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (!has_line_break(text)) return "\"" + text + "\"";
  }
  return stringify(value);
}

void dump_into(std::string& out, bool& first, const Json& value, std::size_t indent, TextForm texts) {
  const std::string prefix(indent, ' ');
  auto line = [&](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    if (!first) out += '\n';
    first = false;
    out += prefix;
    out += a;
    out += b;
    out += c;
  };
  if (value.is_object()) {
    if (value.empty()) {
      line("{}");
      return;
    }
    for (const auto& [key, member] : value.items()) {
      if (member.is_object() && member.empty()) {
        line(key, ": {}");
      } else if (member.is_array() && member.empty()) {
        line(key, ": []");
      } else if (member.is_object() || member.is_array()) {
        line(key, ":");
        dump_into(out, first, member, indent + 2, texts);
      } else {
        line(key, ": ", scalar_text(member, texts));
      }
    }
    return;
  }
  if (value.is_array()) {
    if (value.empty()) {
      line("[]");
      return;
    }
    for (const auto& item : value) {
      if (item.is_object() || item.is_array()) {
        line("-");
        dump_into(out, first, item, indent + 2, texts);
      } else {
        line("- ", scalar_text(item, texts));
      }
    }
    return;
  }
  line(scalar_text(value, texts));
}

}  // namespace

std::vector<YamlLine> yaml_lines(std::string_view text) {
  std::vector<YamlLine> lines;
  for (const auto& raw : common::splitlines(text)) {
    std::string rest = common::lstrip(raw);
    if (rest.empty() || rest.front() == '#') continue;  // blank (white space only) or comment
    const std::string_view lead(raw.data(), raw.size() - rest.size());
    lines.push_back(YamlLine{code_points(lead), std::move(rest)});
  }
  return lines;
}

Json load_yaml(std::string_view text) { return parse_block(yaml_lines(text), 0, 0).first; }

std::pair<Json, std::size_t> parse_block(const std::vector<YamlLine>& lines, std::size_t index, std::size_t indent) {
  const std::size_t n = lines.size();
  auto opens_empty = [&](std::size_t i, std::size_t ind) { return i >= n || lines[i].indent < ind; };
  auto open = [&](std::size_t i, std::size_t ind) {
    const bool list = is_list_item(lines[i].text);
    return Frame{list, list ? Json::array() : Json::object(), ind, {}};
  };

  if (opens_empty(index, indent)) return {Json::object(), index};
  // The kind of a block is decided by its first line; the loop below still applies the
  // indentation test to that line, so a first line deeper than `indent` gives an empty block.
  std::vector<Frame> stack;
  stack.push_back(open(index, indent));
  for (;;) {
    Frame& top = stack.back();
    const bool continues =
        index < n && lines[index].indent == top.indent && is_list_item(lines[index].text) == top.is_list;
    if (continues) {
      std::string scalar;
      if (top.is_list) {
        scalar = item_text(lines[index].text);
      } else {
        auto [key, value] = split_entry(lines[index].text);
        top.key = std::move(key);
        scalar = std::move(value);
      }
      ++index;
      if (!scalar.empty()) {
        add_to(top, parse_scalar(scalar));
      } else if (opens_empty(index, top.indent + 2)) {
        add_to(top, Json::object());
      } else {
        const std::size_t child_indent = top.indent + 2;
        stack.push_back(open(index, child_indent));  // `top` is not used past this point
      }
      continue;
    }
    // This block ends here; the line (if any) is examined again by the enclosing block.
    Json done = std::move(top.value);
    stack.pop_back();
    if (stack.empty()) return {std::move(done), index};
    add_to(stack.back(), std::move(done));
  }
}

Json parse_scalar(std::string_view value) {
  const std::string lowered = common::to_lower_ascii(value);
  if (lowered == "true") return true;
  if (lowered == "false") return false;
  if (lowered == "null") return nullptr;
  if (value == "[]") return Json::array();
  if (value == "{}") return Json::object();
  for (const char quote : {'"', '\''}) {
    if (!value.empty() && value.front() == quote && value.back() == quote) {
      return value.size() >= 2 ? std::string(value.substr(1, value.size() - 2)) : std::string();
    }
  }
  if (value.find('.') != std::string_view::npos) {
    // Specials allowed so that an overflow reads as an infinity; "inf" and "nan" hold no
    // point and never get here.
    if (auto real = common::parse_real(value, /*allow_special=*/true)) return *real;
  } else if (auto integer = common::parse_int(value)) {
    return *integer;
  }
  return std::string(value);
}

std::string dump_yaml(const Json& value, int indent, TextForm texts) {
  std::string out;
  bool first = true;
  dump_into(out, first, value, indent > 0 ? static_cast<std::size_t>(indent) : 0, texts);
  return out;
}

bool has_line_break(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (common::is_py_line_break(common::utf8_next(text, i))) return true;
  }
  return false;
}

std::string stringify(const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "null";
    case Json::value_t::number_integer:
      return std::to_string(value.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<std::uint64_t>());
    case Json::value_t::number_float:
      return common::float_repr(value.get<double>());
    case Json::value_t::string:
    default:
      return common::dumps(value);  // ASCII-only JSON string form
  }
}

}  // namespace corvane::config
