#pragma once
// Reader and writer of the small YAML subset used by Corvane's local files
// (~/.corvane/credentials.yaml and friends). This is deliberately not general YAML:
//
//   * one map entry per line ("key: value"), one list item per line ("- item");
//   * nesting by indentation in steps of exactly two columns;
//   * scalars: true/false/null in any case, [] and {}, "quoted" or 'quoted' texts
//     (no escapes interpreted), integers and decimal reals with a point, else plain text;
//   * full-line "#" comments only; no flow collections, anchors, tags or multi-line scalars.
//
// Anything the reader does not understand ends the document silently; what was read up
// to that point is returned. Values are common::Json (ordered, so key order is kept).
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace corvane::config {

using common::Json;

// One kept line of a document: its indentation (white-space code points in front of the
// first other character, a tab counting as one) and its text without that white space.
struct YamlLine {
  std::size_t indent = 0;
  std::string text;
};

// Splits a document into kept lines: blank lines and full-line "#" comments are dropped.
std::vector<YamlLine> yaml_lines(std::string_view text);

// Reads a whole document. The result is always a map or a list (an empty map for a
// document without content lines). Never throws for any input.
Json load_yaml(std::string_view text);

// Reads the block that starts at lines[index], whose lines must stand at exactly `indent`
// columns. Returns the block's value and the position of the first line not consumed.
// Nested blocks are handled with an explicit stack, so deep nesting cannot exhaust the
// call stack.
std::pair<Json, std::size_t> parse_block(const std::vector<YamlLine>& lines, std::size_t index, std::size_t indent);

// Converts one non-empty, trimmed item or value text to a scalar (or an empty list/map).
Json parse_scalar(std::string_view value);

// How dump_yaml writes texts.
enum class TextForm {
  // ASCII-only JSON string form (see stringify). The reader interprets no escapes, so a text
  // holding a backslash, a double quote, a control character or non-ASCII reads back changed.
  escaped,
  // Between double quotes exactly as it is, which the reader gives back unchanged; only a text
  // holding a line break (which would split the line) keeps the escaped form. Rewriting a
  // document read with load_yaml this way leaves every such text as it was.
  verbatim,
};

// Renders a value as lines joined by "\n" (no line break after the last one), with
// `indent` spaces in front of the value's own lines.
std::string dump_yaml(const Json& value, int indent = 0, TextForm texts = TextForm::escaped);

// True when `text` holds a code point that splits a line when read (line feed, carriage
// return, vertical tab, form feed, U+001C..U+001E, U+0085, U+2028, U+2029).
bool has_line_break(std::string_view text);

// One-line form of a scalar: true/false, null, integers, reals in shortest round-trip form
// (inf, -inf, nan for the specials), texts as ASCII-only JSON strings.
std::string stringify(const Json& value);

}  // namespace corvane::config
