#pragma once
// JSON with Python's json module semantics: a reader that keeps key order, int vs real,
// and accepts NaN / Infinity / -Infinity; a writer reproducing json.dumps layouts.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace corvane::common {

using Json = nlohmann::ordered_json;

struct JsonError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// json.loads(text): the whole text (surrounding white space allowed) must be one value.
// Integers that fit int64 (or uint64) stay integers, larger ones become reals; duplicate
// keys keep the last value at the first key's position. Throws JsonError with the offset.
Json parse_json(std::string_view text);
// Same, but returns nullopt instead of throwing.
std::optional<Json> try_parse_json(std::string_view text);

struct DumpOptions {
  int indent = -1;              // < 0: single line; >= 0: json.dumps(indent=N)
  bool sort_keys = false;
  bool ensure_ascii = true;     // \uXXXX escapes (surrogate pairs above U+FFFF)
  bool compact = false;         // separators=(",", ":") instead of (", ", ": ")
  bool allow_nan = true;        // false: NaN/Infinity throw JsonError (allow_nan=False)
};

// json.dumps(value, ...): reals in repr form (1.0, 1e-05), NaN / Infinity / -Infinity
// tokens, ", " and ": " separators by default (", " becomes "," at line ends with indent).
std::string dumps(const Json& value, const DumpOptions& options = {});

}  // namespace corvane::common
