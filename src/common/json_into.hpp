#pragma once
// JSON written into a buffer that already holds the start of a larger document: a value, or a
// stored JSON text laid out anew, indented for the level at which it stands.
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace corvane::common {

// dumps(value, options) appended to `out` as if the value stood `level` levels deep in a
// document dumped with the same options: each of its line breaks is followed by the indent of
// its level (and the closing bracket by that of `level`).
void dump_into(std::string& out, const Json& value, const DumpOptions& options, int level);

// dump_into(out, Json(text), options, 0) without building the value.
void dump_text_into(std::string& out, const std::string& text, const DumpOptions& options);

// dump_into(out, parse_json(text), options, level) without building the value: a stored
// document laid out anew. Texts and numbers already in the form dumps writes are copied, the
// others go through the reader's and the writer's conversions (an object with a repeated key,
// or sort_keys, takes the parsed value). Returns false, with `out` as it was, where parse_json
// would throw. The writing errors of dumps (allow_nan) are thrown as there.
bool redump_into(std::string& out, std::string_view text, const DumpOptions& options, int level);

// A map or a list written into `out` member by member, laid out as dump_into lays out the whole
// value standing `level` levels deep: after key() or item(), the member's value is written at
// value_level() (by dump_into, or by another JsonMembers). The members stand in the order they
// are written (sort_keys is not applied). Opening writes the bracket, close() the closing one
// ("{}" or "[]" when nothing was written in between).
class JsonMembers {
 public:
  enum class Kind { map, list };

  JsonMembers(std::string& out, const DumpOptions& options, int level, Kind kind);
  // The next member of a map: its key and the key separator.
  void key(const std::string& name);
  // The next item of a list.
  void item();
  int value_level() const { return level_ + 1; }
  void close();

 private:
  void next();
  void newline(int level);

  std::string& out_;
  DumpOptions options_;
  int level_;
  Kind kind_;
  bool empty_ = true;
};

}  // namespace corvane::common
