#pragma once
// JSON with Python's json module semantics: a reader that keeps key order, int vs real,
// and accepts NaN / Infinity / -Infinity; a writer reproducing json.dumps layouts.
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::common {

using Json = nlohmann::ordered_json;

struct JsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
  // A reading error: the message names the byte offset, line and column; offset() keeps it.
  JsonError(const std::string& what, std::size_t offset) : std::runtime_error(what), offset_(offset) {}
  // Byte offset of a reading error in the text; npos for writing errors.
  std::size_t offset() const { return offset_; }

 private:
  std::size_t offset_ = static_cast<std::size_t>(-1);
};

// json.loads(text): the whole text (surrounding white space allowed) must be one value.
// Integers that fit int64 (or uint64) stay integers, larger ones become reals; duplicate
// keys keep the last value at the first key's position. Throws JsonError with the offset.
// Integers beyond uint64 (which Python would keep exactly) become the nearest real.
// String bytes are taken as they stand (no UTF-8 check, a leading UTF-8 BOM is skipped);
// a \u escape of a lone surrogate is stored as its 3-byte UTF-8-style form (ED A0 80 for
// \ud800), which dumps writes back as the same escape. Nesting deeper than 512 arrays or
// objects is an error rather than a stack overflow.
Json parse_json(std::string_view text);
// Same, but returns nullopt instead of throwing.
std::optional<Json> try_parse_json(std::string_view text);

struct DumpOptions {
  int indent = -1;  // < 0: single line; >= 0: json.dumps(indent=N)
  bool sort_keys = false;
  bool ensure_ascii = true;  // \uXXXX escapes (surrogate pairs above U+FFFF)
  bool compact = false;      // separators=(",", ":") instead of (", ", ": ")
  bool allow_nan = true;     // false: NaN/Infinity throw JsonError (allow_nan=False)
  // NaN and the infinities written as null: strict JSON for readers outside (JSON.parse,
  // SQLite's json_valid) that reject the bare tokens. Takes precedence over allow_nan.
  bool nan_as_null = false;
};

// json.dumps(value, ...): reals in repr form (1.0, 1e-05), NaN / Infinity / -Infinity
// tokens, ", " and ": " separators by default (", " becomes "," at line ends with indent).
// Bytes in a string that are not UTF-8 are written as U+FFFD (one per byte); the 3-byte
// forms of surrogates are written as \udXXX escapes (or kept as they are without
// ensure_ascii). Throws JsonError for NaN/Infinity without allow_nan and for binary values.
std::string dumps(const Json& value, const DumpOptions& options = {});

// The layout of every command's JSON output (--json, --format json): json.dumps(indent=2) with
// NaN and the infinities written as null, since jq and the JSON libraries refuse the bare tokens.
inline constexpr DumpOptions kOutputLayout{.indent = 2, .nan_as_null = true};
// dumps(value, kOutputLayout).
std::string output_json(const Json& value);

// Python str() of a scalar value: text as is, integers in decimal, reals in repr form (1.5,
// 1e-05), booleans "True"/"False", null "None". Lists and maps (where str() would give a
// Python literal no reader uses) are written by dumps with `container_options`.
std::string text_form(const Json& value, const DumpOptions& container_options = {});

// Python repr() of a loaded value, as str() of a dict or list shows it: texts in single
// quotes (double quotes when the text holds a single quote and no double quote) with \\, the
// quote, \n, \r, \t and non-printable characters escaped (\xNN, \uNNNN, \UNNNNNNNN);
// integers in decimal, reals in repr form ("91.0", "1e-05", "nan", "inf"), True / False /
// None, lists "[a, b]" and maps "{'k': v}" in their own order. Non-printable means control
// and format characters, separators other than the space, surrogates and private-use code
// points; unassigned code points are written as they are.
std::string python_literal(const Json& value);

}  // namespace corvane::common
