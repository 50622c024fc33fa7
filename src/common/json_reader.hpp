#pragma once
// A JSON text read piece by piece, by the rules of parse_json, for callers that need a few
// members of a large document: what they pass over is checked but never built.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"

namespace corvane::common {

class JsonReader {
 public:
  // What the next value is.
  enum class Kind { object, array, string, number, other };

  // Reads `text` (kept by the caller while the reader is used), from its first value on: a
  // leading UTF-8 BOM and white space are passed over.
  explicit JsonReader(std::string_view text);
  ~JsonReader();
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // The kind of the next value (other: null, true, false, NaN, Infinity, -Infinity or no
  // value at all, which value() and skip() refuse).
  Kind peek();
  // Enters the object or array that is the next value (JsonError when it is not one).
  void enter_object();
  void enter_array();
  // The next member's key (and passes its ':'), or false at the end of the object, which is
  // then left. `escaped` tells whether the key was written with escapes (then `key` is its
  // decoded text, valid until the next call); else `key` is a view of the text itself.
  bool next_key(std::string_view& key, bool& escaped);
  // Whether the array has a next element (then read or skip it), false at its end (left).
  bool next_element();
  // The next value, built as parse_json builds it.
  Json value();
  // Passes over the next value, checked as parse_json checks it; its text.
  std::string_view skip();
  // Checks that only white space follows the first value.
  void finish();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::common
