#pragma once
// A JSON text read piece by piece, by the rules of parse_json, for callers that need a few
// members of a large document: what they pass over is checked but never built. The steps taken
// at every token are inline (a large document is mostly keys, separators, short strings and
// numbers); building a value and the rare paths (escapes, words, errors) are not.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "common/json_scanner.hpp"

namespace corvane::common {

class JsonReader {
 public:
  // What the next value is.
  enum class Kind { object, array, string, number, other };

  // Reads `text` (kept by the caller while the reader is used), from its first value on: a
  // leading UTF-8 BOM and white space are passed over.
  explicit JsonReader(std::string_view text) : s_(text) {
    s_.skip_bom();
    s_.skip_ws();
  }
  JsonReader(const JsonReader&) = delete;
  JsonReader& operator=(const JsonReader&) = delete;

  // The kind of the next value (other: null, true, false, NaN, Infinity, -Infinity or no
  // value at all, which value() and skip() refuse).
  [[gnu::always_inline]] Kind peek() {
    s_.skip_ws();
    if (s_.p_ == s_.end_) return Kind::other;
    switch (*s_.p_) {
      case '{':
        return Kind::object;
      case '[':
        return Kind::array;
      case '"':
        return Kind::string;
      default:
        return s_.at_number() ? Kind::number : Kind::other;
    }
  }
  // Enters the object or array that is the next value (JsonError when it is not one).
  [[gnu::always_inline]] void enter_object() { enter('{', '}'); }
  [[gnu::always_inline]] void enter_array() { enter('[', ']'); }
  // The next member's key (and passes its ':'), or false at the end of the object, which is
  // then left. `escaped` tells whether the key was written with escapes (then `key` is its
  // decoded text, valid until the next call); else `key` is a view of the text itself.
  [[gnu::always_inline]] bool next_key(std::string_view& key, bool& escaped) {
    if (!more('}')) {
      first_ = false;
      return false;
    }
    if (s_.p_ == s_.end_ || *s_.p_ != '"') s_.fail("Expecting property name enclosed in double quotes", s_.p_);
    const char* start = s_.p_;
    escaped = s_.skip_string();
    if (escaped) {
      key = decoded_key(start);
    } else {
      key = std::string_view(start + 1, static_cast<size_t>(s_.p_ - start - 2));
    }
    s_.key_separator();
    return true;
  }
  // Whether the array has a next element (then read or skip it), false at its end (left).
  [[gnu::always_inline]] bool next_element() {
    const bool has = more(']');
    first_ = false;
    return has;
  }
  // The next value, built as parse_json builds it.
  Json value();
  // The next value when it is a number (NaN and the infinities among them): the double that
  // value().get<double>() gives, without building the value; nullopt for any other value, which
  // is passed over as skip() passes it.
  std::optional<double> number();
  // Passes over the next value, checked as parse_json checks it; its text.
  [[gnu::always_inline]] std::string_view skip() {
    s_.skip_ws();
    const char* start = s_.p_;
    if (s_.p_ != s_.end_ && *s_.p_ == '"') {
      s_.skip_string();
    } else if (s_.p_ != s_.end_ && s_.at_number()) {
      // A number is checked without being converted (every number token has a value).
      const char* int_start = nullptr;
      const char* int_end = nullptr;
      s_.scan_number(int_start, int_end);
    } else {
      skip_value();
    }
    first_ = false;
    return {start, static_cast<size_t>(s_.p_ - start)};
  }
  // Checks that only white space follows the first value.
  void finish() {
    s_.skip_ws();
    if (s_.p_ != s_.end_) s_.fail("Extra data", s_.p_);
  }

 private:
  detail::JsonScanner s_;
  bool first_ = false;  // just after an opening bracket
  bool empty_ = false;  // that bracket's container is empty (and left)
  std::string key_;

  [[gnu::always_inline]] void enter(char open, char close) {
    s_.skip_ws();
    if (s_.p_ == s_.end_ || *s_.p_ != open) s_.fail("Expecting value", s_.p_);
    empty_ = !s_.open_container(close);
    first_ = true;
  }

  // After an opening bracket or an item: whether another member or element follows.
  [[gnu::always_inline]] bool more(char close) {
    if (!first_) return s_.next_item(close);
    first_ = false;
    return !empty_;
  }

  // The decoded text of the key token at `start` (p_ after it), kept in key_.
  std::string_view decoded_key(const char* start);
  // Passes over any value, as parse_json reads it.
  void skip_value();
};

}  // namespace corvane::common
