#pragma once
// Writing exposition text: the text primitives (label escapes, label sets, numbers, a family
// from its samples), a family's name and help, sample lines appended straight into a text
// (label values escaped as the text format wants), and the reading of stored values as the
// families take them (numbers, label text, Python's notion of an empty value).
#include <nlohmann/json_fwd.hpp>

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace corvane::exporter::detail {

using common::Json;

// ---- Exposition text primitives ----

using LabelSet = std::vector<std::pair<std::string, std::string>>;

struct Sample {
  LabelSet labels{};
  double value = 0.0;
};

// Backslash, double quote and line feed as their two-character escapes; nothing else changes.
std::string escape_label(std::string_view value);
// `{a="x",b="y"}` in the given order; pairs with an empty name are left out; "" when none is
// left.
std::string labels(const LabelSet& pairs);
// "NaN", "+Inf", "-Inf"; integral values as their exact digits (-0 as "0"); otherwise C's %.6g.
std::string format_number(double value);
// Appends HELP, TYPE and one line per sample; nothing at all when there are no samples.
void emit(std::vector<std::string>& lines, std::string_view name, std::string_view help_text,
          std::string_view metric_type, const std::vector<Sample>& samples);

// ---- Families and sample lines ----

struct Family {
  const char* name;
  const char* help;
};

using Label = std::pair<std::string_view, std::string_view>;

// `value` escaped as escape_label does, appended to `out`.
void append_escaped(std::string& out, std::string_view value);
// One sample line, as emit writes it.
void append_sample(std::string& out, std::string_view name, std::initializer_list<Label> labels, double value);
// Sample lines that begin alike (a node's checks: the same name and node), written as
// append_sample writes them, their common start made once.
class SampleLines {
 public:
  // The lines from now on begin with `name` and the labels `first` (the room of the start before
  // kept).
  void start(std::string_view name, std::initializer_list<Label> first);
  // The line append_sample(out, name, {first..., rest...}, value) writes. `plain`: the caller
  // knows that no value of `rest` holds a byte that needs an escape (they are not looked through).
  void append(std::string& out, std::initializer_list<Label> rest, double value, bool plain = false) const;

 private:
  std::string head_;  // the name and the first labels, escaped, without the closing brace
  bool labelled_ = false;
};
// A family's HELP and TYPE lines and its sample lines; nothing without samples.
void append_family(std::string& out, const Family& family, const char* type, const std::string& samples);
// A family's HELP and TYPE lines alone (its samples follow).
void append_family_head(std::string& out, const Family& family, const char* type);
// Each line followed by a line feed, appended to `out`.
void append_lines(std::string& out, const std::vector<std::string>& lines);
// Each line followed by a line feed.
std::string join_lines(const std::vector<std::string>& lines);

// ---- Reading stored values ----

// RenderError naming `what`, what was expected and the value found.
[[noreturn]] void wrong_kind(const std::string& what, const std::string& expected, const Json& found);
// Python truthiness: null, false, 0, 0.0, "", [] and {} are empty.
bool is_empty(const Json& value);
// The value of `key`, or null when `map` lacks it (absent and null read alike here).
const Json& get(const Json& map, const char* key);
// A value read as a number: integers and reals directly, booleans as 1 and 0, text holding a
// decimal number (blanks around it allowed) parsed; anything else fails the render.
double number(const Json& value, const std::string& what);
// (key, empty -> 0) read as a number.
double number_or_zero(const Json& map, const char* key, const std::string& what);
// A label value taken as stored: `fallback` when the key is absent, otherwise it must be text.
std::string stored_text(const Json& row, const char* key, const char* fallback, const std::string& where);
// (key, default "") in text form; "unknown" when that text is empty.
std::string name_or_unknown(const Json& check, const char* key);

}  // namespace corvane::exporter::detail
