#include "common/json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "common/json_into.hpp"
#include "common/json_member.hpp"
#include "common/json_reader.hpp"

#include "common/numbers.hpp"
#include "common/text.hpp"

namespace corvane::common {

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const Json& member_or_null(const Json& object, std::string_view key) {
  static const Json kNull;
  const Json* found = member(object, key);
  return found != nullptr ? *found : kNull;
}

MissingKeyError::MissingKeyError(std::string key, std::string_view where)
    : std::out_of_range(std::string(where) + " has no key \"" + key + "\""), key_(std::move(key)) {}

const Json& required_member(const Json& object, std::string_view key, std::string_view where) {
  if (!object.is_object()) throw MissingKeyError(std::string(key), std::string(where) + " (not a map)");
  const Json* found = member(object, key);
  if (found == nullptr) throw MissingKeyError(std::string(key), where);
  return *found;
}

namespace {

// Objects up to this size find duplicate keys by a linear scan; larger ones keep an ordered
// index (a tree rather than a hash, so crafted keys cannot make it quadratic).
constexpr size_t kLinearKeys = 16;

using detail::find_string_stop;

bool is_digit(char c) { return detail::json_digit(c); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at q (before end), or -1.
int read_hex4(const char* q, const char* end) {
  if (end - q < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hex_value(q[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Code points up to U+10FFFF, surrogates included (they take the 3-byte form).
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

class Parser : public detail::JsonScanner {
 public:
  explicit Parser(std::string_view text) : JsonScanner(text) {}
  // Reads on from where `at` is.
  explicit Parser(const JsonScanner& at) : JsonScanner(at) {}

  Json parse_document() {
    skip_bom();
    skip_ws();
    Json v = parse_value();
    skip_ws();
    if (p_ != end_) fail("Extra data", p_);
    return v;
  }

  Json parse_value() {
    if (p_ == end_) fail("Expecting value", p_);
    switch (*p_) {
      case '{':
        return parse_object();
      case '[':
        return parse_array();
      case '"': {
        std::string s;
        parse_string(s);
        return Json(std::move(s));
      }
      case 'n':
        if (match("null")) {
          p_ += 4;
          return Json(nullptr);
        }
        break;
      case 't':
        if (match("true")) {
          p_ += 4;
          return Json(true);
        }
        break;
      case 'f':
        if (match("false")) {
          p_ += 5;
          return Json(false);
        }
        break;
      case 'N':
        if (match("NaN")) {
          p_ += 3;
          return Json(std::numeric_limits<double>::quiet_NaN());
        }
        break;
      case 'I':
        if (match("Infinity")) {
          p_ += 8;
          return Json(std::numeric_limits<double>::infinity());
        }
        break;
      case '-':
        if (match("-Infinity")) {
          p_ += 9;
          return Json(-std::numeric_limits<double>::infinity());
        }
        return parse_number();
      default:
        if (is_digit(*p_)) return parse_number();
    }
    fail("Expecting value", p_);
  }

  Json parse_array() {
    Json result(nlohmann::json::value_t::array);
    auto& items = result.get_ref<Json::array_t&>();
    if (!open_container(']')) return result;
    do {
      items.push_back(parse_value());
    } while (next_item(']'));
    return result;
  }

  // An object's members while it is read: a vector whose growth moves its members (an object's
  // own storage has constant keys, so growing it would copy every member read so far, deeply).
  using Members = std::vector<std::pair<std::string, Json>>;

  // Orders member indexes by their keys.
  struct KeyLess {
    const Members* obj;
    bool operator()(size_t a, size_t b) const { return (*obj)[a].first < (*obj)[b].first; }
  };

  Json parse_object() {
    Json result(nlohmann::json::value_t::object);
    if (!open_container('}')) return result;
    Members obj;
    std::set<size_t, KeyLess> index(KeyLess{&obj});
    do {
      if (p_ == end_ || *p_ != '"') fail("Expecting property name enclosed in double quotes", p_);
      std::string key;
      parse_string(key);
      key_separator();
      Json value = parse_value();
      // Python dict semantics: a repeated key keeps its first position and takes the new value.
      if (obj.size() < kLinearKeys) {
        auto it = std::find_if(obj.begin(), obj.end(), [&](const auto& kv) { return kv.first == key; });
        if (it != obj.end()) {
          it->second = std::move(value);
        } else {
          obj.emplace_back(std::move(key), std::move(value));
          if (obj.size() == kLinearKeys)
            for (size_t i = 0; i < obj.size(); ++i) index.insert(i);
        }
      } else {
        obj.emplace_back(std::move(key), std::move(value));
        auto [it, inserted] = index.insert(obj.size() - 1);
        if (!inserted) {
          obj[*it].second = std::move(obj.back().second);
          obj.pop_back();
        }
      }
    } while (next_item('}'));
    auto& stored = result.get_ref<Json::object_t&>();
    stored.reserve(obj.size());
    for (auto& [key, value] : obj) stored.emplace_back(std::move(key), std::move(value));
    return result;
  }

  void parse_string(std::string& out) { read_string(&out); }

  // The number token at p_ as `make` takes its value: an int64_t or uint64_t for an integer that
  // fits, else the nearest double.
  template <typename Make>
  auto read_number(Make&& make) {
    const char* start = p_;
    const bool neg = *p_ == '-';
    const char* int_start = nullptr;
    const char* int_end = nullptr;
    const bool real = scan_number(int_start, int_end);
    if (!real) {
      uint64_t mag = 0;
      auto r = std::from_chars(int_start, int_end, mag);
      if (r.ec == std::errc()) {
        constexpr uint64_t kMinMag = uint64_t{1} << 63;
        if (!neg) {
          if (mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return make(static_cast<int64_t>(mag));
          return make(mag);
        }
        if (mag < kMinMag) return make(-static_cast<int64_t>(mag));
        if (mag == kMinMag) return make(std::numeric_limits<int64_t>::min());
      }
      // Too large for 64 bits: fall through to the nearest real.
    }
    std::string_view text(start, static_cast<size_t>(p_ - start));
    double v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec != std::errc()) {
      // Out of range: an overflow gives an infinity and an underflow a zero, as in Python.
      v = parse_real(text, true).value_or(0.0);
    }
    return make(v);
  }

  Json parse_number() {
    return read_number([](auto v) { return Json(v); });
  }
};

// ---------------------------------------------------------------------------------------

class Transcoder;

class Writer {
  friend class Transcoder;
  friend void ::corvane::common::dump_text_into(std::string& out, const std::string& text, const DumpOptions& options);

 public:
  Writer(const DumpOptions& options, std::string& out) : o_(options), out_(out) {
    item_sep_ = options.indent >= 0 || options.compact ? "," : ", ";
    key_sep_ = options.compact ? ":" : ": ";
  }

  void value(const Json& v, int level) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
        out_ += "null";
        return;
      case nlohmann::json::value_t::boolean:
        out_ += v.get_ref<const Json::boolean_t&>() ? "true" : "false";
        return;
      case nlohmann::json::value_t::number_integer:
        integer(v.get_ref<const Json::number_integer_t&>());
        return;
      case nlohmann::json::value_t::number_unsigned:
        integer(v.get_ref<const Json::number_unsigned_t&>());
        return;
      case nlohmann::json::value_t::number_float:
        real(v.get_ref<const Json::number_float_t&>());
        return;
      case nlohmann::json::value_t::string:
        string(v.get_ref<const Json::string_t&>());
        return;
      case nlohmann::json::value_t::array:
        array(v.get_ref<const Json::array_t&>(), level);
        return;
      case nlohmann::json::value_t::object:
        object(v.get_ref<const Json::object_t&>(), level);
        return;
      case nlohmann::json::value_t::binary:
      case nlohmann::json::value_t::discarded:
        break;
    }
    throw JsonError("Object of type " + std::string(v.type_name()) + " is not JSON serializable");
  }

 private:
  const DumpOptions& o_;
  std::string& out_;
  const char* item_sep_;
  const char* key_sep_;

  template <typename T>
  void integer(T n) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
  }

  void real(double d) {
    if (std::isfinite(d)) {
      append_float_repr(out_, d);
      return;
    }
    if (o_.nan_as_null) {
      out_ += "null";
      return;
    }
    if (!o_.allow_nan) throw JsonError("Out of range float values are not JSON compliant: " + float_repr(d));
    out_ += std::isnan(d) ? "NaN" : (d > 0 ? "Infinity" : "-Infinity");
  }

  void newline(int level) {
    static constexpr std::size_t kRoom = 129;
    static constexpr auto kBreak = [] {
      std::array<char, kRoom> text{};
      text.fill(' ');
      text[0] = '\n';
      return text;
    }();
    const std::size_t spaces = static_cast<size_t>(o_.indent) * static_cast<size_t>(level);
    if (spaces < kRoom) {
      out_.append(kBreak.data(), spaces + 1);
      return;
    }
    out_.push_back('\n');
    out_.append(spaces, ' ');
  }

  void array(const Json::array_t& items, int level) {
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_.push_back('[');
    bool pretty = o_.indent >= 0;
    if (pretty) newline(level + 1);
    bool first = true;
    for (const auto& item : items) {
      if (!first) {
        out_ += item_sep_;
        if (pretty) newline(level + 1);
      }
      first = false;
      value(item, level + 1);
    }
    if (pretty) newline(level);
    out_.push_back(']');
  }

  void object(const Json::object_t& obj, int level) {
    if (obj.empty()) {
      out_ += "{}";
      return;
    }
    out_.push_back('{');
    const bool pretty = o_.indent >= 0;
    if (pretty) newline(level + 1);
    bool first = true;
    auto member = [&](const Json::object_t::value_type& kv) {
      if (!first) {
        out_ += item_sep_;
        if (pretty) newline(level + 1);
      }
      first = false;
      string(kv.first);
      out_ += key_sep_;
      value(kv.second, level + 1);
    };
    if (o_.sort_keys) {
      // Byte order of UTF-8 keys is code point order, as Python sorts str keys.
      std::vector<const Json::object_t::value_type*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
      for (const auto* kv : members) member(*kv);
    } else {
      for (const auto& kv : obj) member(kv);
    }
    if (pretty) newline(level);
    out_.push_back('}');
  }

  void escape_u(uint32_t unit) {
    static const char kHex[] = "0123456789abcdef";
    char buf[6] = {
        '\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
    out_.append(buf, 6);
  }

  // Length of the UTF-8 sequence at s[i] (surrogates allowed), or 0 when it is not one.
  static size_t sequence(const std::string& s, size_t i, uint32_t& cp) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    auto cont = [&](size_t k) { return k < s.size() && (byte(k) & 0xC0) == 0x80; };
    unsigned char b0 = byte(i);
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      if (!cont(i + 1)) return 0;
      cp = (uint32_t{b0} & 0x1F) << 6 | (byte(i + 1) & 0x3F);
      return 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
      if (!cont(i + 1) || !cont(i + 2)) return 0;
      if (b0 == 0xE0 && byte(i + 1) < 0xA0) return 0;  // overlong
      cp = (uint32_t{b0} & 0x0F) << 12 | (uint32_t{byte(i + 1)} & 0x3F) << 6 | (byte(i + 2) & 0x3F);
      return 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
      if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
      if (b0 == 0xF0 && byte(i + 1) < 0x90) return 0;  // overlong
      if (b0 == 0xF4 && byte(i + 1) > 0x8F) return 0;  // beyond U+10FFFF
      cp = (uint32_t{b0} & 0x07) << 18 | (uint32_t{byte(i + 1)} & 0x3F) << 12 | (uint32_t{byte(i + 2)} & 0x3F) << 6 |
           (byte(i + 3) & 0x3F);
      return 4;
    }
    return 0;
  }

  void string(const std::string& s) {
    out_.push_back('"');
    const bool ascii = o_.ensure_ascii;
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
      // Copy the longest run that needs no escaping in one go.
      size_t run = i;
      while (run < n) {
        unsigned char c = static_cast<unsigned char>(s[run]);
        if (c < 0x20 || c == '"' || c == '\\' || c >= 0x7F) break;
        ++run;
      }
      out_.append(s, i, run - i);
      i = run;
      if (i == n) break;
      unsigned char c = static_cast<unsigned char>(s[i]);
      switch (c) {
        case '"':
          out_ += "\\\"";
          ++i;
          continue;
        case '\\':
          out_ += "\\\\";
          ++i;
          continue;
        case '\n':
          out_ += "\\n";
          ++i;
          continue;
        case '\r':
          out_ += "\\r";
          ++i;
          continue;
        case '\t':
          out_ += "\\t";
          ++i;
          continue;
        case '\b':
          out_ += "\\b";
          ++i;
          continue;
        case '\f':
          out_ += "\\f";
          ++i;
          continue;
        default:
          break;
      }
      if (c < 0x20 || c == 0x7F) {
        if (c == 0x7F && !ascii)
          out_.push_back('\x7f');
        else
          escape_u(c);
        ++i;
        continue;
      }
      uint32_t cp = 0xFFFD;
      size_t len = sequence(s, i, cp);
      if (len == 0) cp = 0xFFFD;
      if (ascii) {
        if (cp >= 0x10000) {
          uint32_t v = cp - 0x10000;
          escape_u(0xD800 | (v >> 10));
          escape_u(0xDC00 | (v & 0x3FF));
        } else {
          escape_u(cp);
        }
      } else if (len == 0) {
        out_ += "\xEF\xBF\xBD";
      } else {
        out_.append(s, i, len);
      }
      i += len == 0 ? 1 : len;
    }
    out_.push_back('"');
  }
};

// Re-lays a JSON text as Writer would write its parsed value, token by token: what the reader
// would build and the writer then write is done per token, with no value built. An object
// with a repeated key (whose value the reader replaces in place) or with a key that is not
// plain ASCII throws Rebuild, and the caller parses the text and writes the value instead.
class Transcoder : Parser {
 public:
  struct Rebuild {};

  Transcoder(std::string_view text, Writer& writer)
      : Parser(text), w_(writer), item_sep_(writer.item_sep_), key_sep_(writer.key_sep_) {}

  void document(int level) {
    if (end_ - p_ >= 3 && static_cast<unsigned char>(p_[0]) == 0xEF && static_cast<unsigned char>(p_[1]) == 0xBB &&
        static_cast<unsigned char>(p_[2]) == 0xBF)
      p_ += 3;
    skip_ws();
    value(level);
    skip_ws();
    if (p_ != end_) fail("Extra data", p_);
    sync();
  }

 private:
  // Objects with more keys than this are rebuilt rather than searched for repeats key by key.
  static constexpr size_t kMaxKeys = 64;
  // Bytes copied at once for a short token or indent (the output always has this much room
  // beyond what is written; a token copied so lies inside the text).
  static constexpr size_t kWide = 32;

  Writer& w_;
  const std::string_view item_sep_;
  const std::string_view key_sep_;
  std::string scratch_;
  std::vector<std::string_view> keys_;  // the keys of the objects being read, innermost last
  // The output is written through a cursor into room of its own (kept per thread, its bytes
  // never filled ahead) and handed to the writer's string by sync(): before the writer itself
  // writes, and at the end.
  struct Room {
    std::unique_ptr<char[]> bytes;
    size_t size = 0;
  };
  static Room& room() {
    thread_local Room kept;
    return kept;
  }
  char* at_ = nullptr;        // the next byte to write; null: nothing written since the last sync
  char* room_end_ = nullptr;  // the end of the room

  std::string& out() { return w_.out_; }

  void sync() {
    if (at_ == nullptr) return;
    Room& r = room();
    out().append(r.bytes.get(), static_cast<size_t>(at_ - r.bytes.get()));
    at_ = room_end_ = nullptr;
    if (r.size > (size_t{8} << 20)) r = Room{};  // don't hold on to huge ones
  }

  // Room for n more bytes (and a wide copy) after the cursor.
  [[gnu::always_inline]] void ensure(size_t n) {
    if (static_cast<size_t>(room_end_ - at_) < n + kWide) grow(n);
  }

  [[gnu::noinline]] void grow(size_t n) {
    Room& r = room();
    const size_t used = at_ != nullptr ? static_cast<size_t>(at_ - r.bytes.get()) : 0;
    if (r.size < used + n + kWide) {
      const size_t rest = static_cast<size_t>(end_ - p_);
      const size_t size = std::max({used + n + kWide + 2 * rest + 256, 2 * r.size, size_t{4096}});
      std::unique_ptr<char[]> bytes(new char[size]);
      if (used > 0) std::memcpy(bytes.get(), r.bytes.get(), used);
      r.bytes = std::move(bytes);
      r.size = size;
    }
    at_ = r.bytes.get() + used;
    room_end_ = r.bytes.get() + r.size;
  }

  [[gnu::always_inline]] void put(char c) {
    ensure(1);
    *at_++ = c;
  }

  // Bytes of the text.
  [[gnu::always_inline]] void put(const char* text, size_t n) {
    ensure(n);
    if (n <= kWide && static_cast<size_t>(end_ - text) >= kWide) {
      std::memcpy(at_, text, kWide);  // one fixed-size move instead of a call
    } else {
      std::memcpy(at_, text, n);
    }
    at_ += n;
  }

  [[gnu::always_inline]] void put(std::string_view text) {
    ensure(text.size());
    std::memcpy(at_, text.data(), text.size());
    at_ += text.size();
  }

  [[gnu::always_inline]] void newline(int level) {
    static constexpr auto kSpaces = [] {
      std::array<char, kWide> spaces{};
      spaces.fill(' ');
      return spaces;
    }();
    const size_t spaces = static_cast<size_t>(w_.o_.indent) * static_cast<size_t>(level);
    ensure(spaces + 1);
    *at_++ = '\n';
    if (spaces <= kWide) {
      std::memcpy(at_, kSpaces.data(), kWide);
    } else {
      std::memset(at_, ' ', spaces);
    }
    at_ += spaces;
  }

  void value(int level) {
    if (p_ == end_) fail("Expecting value", p_);
    switch (*p_) {
      case '{':
        object(level);
        return;
      case '[':
        array(level);
        return;
      case '"':
        string();
        return;
      case '-':
        if (!match("-Infinity")) {
          number();
          return;
        }
        break;
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7':
      case '8':
      case '9':
        number();
        return;
      default:
        break;
    }
    sync();
    w_.value(parse_value(), level);  // null, true, false, NaN, Infinity, -Infinity
  }

  void array(int level) {
    if (!open_container(']')) {
      put("[]");
      return;
    }
    const bool pretty = w_.o_.indent >= 0;
    put('[');
    if (pretty) newline(level + 1);
    for (;;) {
      value(level + 1);
      if (!next_item(']')) break;
      put(item_sep_);
      if (pretty) newline(level + 1);
    }
    if (pretty) newline(level);
    put(']');
  }

  void object(int level) {
    if (!open_container('}')) {
      put("{}");
      return;
    }
    const bool pretty = w_.o_.indent >= 0;
    const size_t first_key = keys_.size();
    put('{');
    if (pretty) newline(level + 1);
    for (;;) {
      if (p_ == end_ || *p_ != '"') fail("Expecting property name enclosed in double quotes", p_);
      const std::string_view key = plain_string();
      if (key.data() == nullptr || keys_.size() - first_key >= kMaxKeys) throw Rebuild{};
      for (size_t k = first_key; k < keys_.size(); ++k) {
        const std::string_view seen = keys_[k];
        if (seen.size() == key.size() && (key.empty() || (seen[0] == key[0] && seen == key))) throw Rebuild{};
      }
      keys_.push_back(key);
      put(key.data() - 1, key.size() + 2);  // the key with its quotes
      key_separator();
      put(key_sep_);
      value(level + 1);
      if (!next_item('}')) break;
      put(item_sep_);
      if (pretty) newline(level + 1);
    }
    keys_.resize(first_key);
    if (pretty) newline(level);
    put('}');
  }

  // The text of a string token at p_ that holds printable ASCII only (no escape, no quote):
  // the reader keeps those bytes and the writer writes them unchanged. Leaves p_ after the
  // token. Any other string: a null view, p_ unchanged.
  std::string_view plain_string() {
    // A plain run ends at a control, the quote, the backslash, DEL or above.
    const char* q = find_string_stop<true>(p_ + 1, end_);
    if (q == end_ || *q != '"') return {};
    const std::string_view text(p_ + 1, static_cast<size_t>(q - p_ - 1));
    p_ = q + 1;
    return text;
  }

  void string() {
    const char* start = p_;
    if (plain_string().data() != nullptr) {
      put(start, static_cast<size_t>(p_ - start));
      return;
    }
    scratch_.clear();
    parse_string(scratch_);
    sync();
    w_.string(scratch_);
  }

  // A number token: copied when the writer would write it back byte for byte, else read and
  // written as the reader and the writer do.
  void number() {
    const char* start = p_;
    const char* q = p_;
    if (*q == '-') ++q;
    const char* int_start = q;
    while (q < end_ && is_digit(*q)) ++q;
    const auto int_digits = q - int_start;
    bool copy = false;
    if (int_digits > 0 && (int_digits == 1 || *int_start != '0')) {
      if (q < end_ && *q == '.' && q + 1 < end_ && is_digit(q[1])) {
        const char* frac_start = ++q;
        while (q < end_ && is_digit(*q)) ++q;
        copy = (q == end_ || (*q != 'e' && *q != 'E')) && canonical_real(int_start, frac_start, q);
      } else {
        // An integer: to_chars writes the same digits unless it is "-0" or may not fit 64 bits.
        copy = (q == end_ || (*q != 'e' && *q != 'E' && *q != '.')) && int_digits <= 18 &&
               !(*start == '-' && *int_start == '0');
      }
    }
    if (copy) {
      put(start, static_cast<size_t>(q - start));
      p_ = q;
      return;
    }
    p_ = start;
    sync();
    w_.value(parse_number(), 0);
  }

  // Whether "I.F" (I the digits [int_start, frac_start - 1), F those of [frac_start, end)) is
  // the repr of the real it reads as: at most 15 significant digits (so it is the shortest
  // form of its double), no trailing zero but a lone ".0", and a decimal exponent for which
  // repr writes positional digits (1e-4 <= |x| < 1e16).
  static bool canonical_real(const char* int_start, const char* frac_start, const char* end) {
    const auto int_digits = frac_start - 1 - int_start;
    const auto frac_digits = end - frac_start;
    const bool lone_zero = frac_digits == 1 && *frac_start == '0';
    if (!lone_zero && end[-1] == '0') return false;
    if (*int_start != '0') {
      return int_digits <= 15 && (lone_zero || int_digits + frac_digits <= 15);
    }
    if (lone_zero) return true;  // 0.0 and -0.0
    const char* first = frac_start;
    while (first < end && *first == '0') ++first;
    return first - frac_start <= 3 && end - first <= 15;
  }
};

}  // namespace

namespace detail {

void JsonScanner::fail(const char* what, const char* at) const {
  size_t offset = static_cast<size_t>(at - begin_);
  size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < at; ++q) {
    if (*q == '\n') {
      ++line;
      line_start = q + 1;
    }
  }
  size_t column = static_cast<size_t>(at - line_start) + 1;
  throw JsonError(std::string(what) + ": line " + std::to_string(line) + " column " + std::to_string(column) +
                      " (byte " + std::to_string(offset) + ")",
                  offset);
}

bool JsonScanner::read_string(std::string* out) {
  const char* start = p_++;
  bool escaped = false;
  for (;;) {
    // A run up to a control, the quote or the backslash is copied as it stands.
    const char* run = p_;
    p_ = find_string_stop<false>(p_, end_);
    if (out != nullptr) out->append(run, p_);
    if (p_ == end_) fail("Unterminated string starting at", start);
    if (*p_ == '"') {
      ++p_;
      return escaped;
    }
    if (*p_ != '\\') fail("Invalid control character at", p_);
    escaped = true;
    const char* esc = p_++;
    if (p_ == end_) fail("Unterminated string starting at", start);
    const auto put = [out](char c) {
      if (out != nullptr) out->push_back(c);
    };
    switch (*p_++) {
      case '"':
        put('"');
        break;
      case '\\':
        put('\\');
        break;
      case '/':
        put('/');
        break;
      case 'b':
        put('\b');
        break;
      case 'f':
        put('\f');
        break;
      case 'n':
        put('\n');
        break;
      case 'r':
        put('\r');
        break;
      case 't':
        put('\t');
        break;
      case 'u': {
        int cp = read_hex4(p_, end_);
        if (cp < 0) fail("Invalid \\uXXXX escape", esc);
        p_ += 4;
        uint32_t code = static_cast<uint32_t>(cp);
        if (code >= 0xD800 && code <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
          int low = read_hex4(p_ + 2, end_);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<uint32_t>(low) - 0xDC00);
            p_ += 6;
          }
        }
        if (out != nullptr) append_utf8(*out, code);
        break;
      }
      default:
        fail("Invalid \\escape", esc);
    }
  }
}

}  // namespace detail

Json JsonReader::value() {
  s_.skip_ws();
  Parser parser(s_);
  Json v = parser.parse_value();
  s_ = parser;
  first_ = false;
  return v;
}

std::optional<double> JsonReader::number() {
  switch (peek()) {
    case Kind::number: {
      Parser parser(s_);
      const double v = parser.read_number([](auto n) { return static_cast<double>(n); });
      s_ = parser;
      first_ = false;
      return v;
    }
    case Kind::other: {
      const Json v = value();  // a word, or JsonError
      if (v.is_number()) return v.get<double>();
      return std::nullopt;
    }
    default:
      skip();
      return std::nullopt;
  }
}

std::string_view JsonReader::decoded_key(const char* start) {
  const char* after = s_.p_;
  s_.p_ = start;
  key_.clear();
  s_.read_string(&key_);
  s_.p_ = after;
  return key_;
}

void JsonReader::skip_value() {
  if (s_.p_ == s_.end_) s_.fail("Expecting value", s_.p_);
  switch (*s_.p_) {
    case '{':
      if (!s_.open_container('}')) return;
      do {
        if (s_.p_ == s_.end_ || *s_.p_ != '"') s_.fail("Expecting property name enclosed in double quotes", s_.p_);
        s_.skip_string();
        s_.key_separator();
        skip_value();
      } while (s_.next_item('}'));
      return;
    case '[':
      if (!s_.open_container(']')) return;
      do {
        skip_value();
      } while (s_.next_item(']'));
      return;
    case '"':
      s_.skip_string();
      return;
    default:
      // A number is checked without being converted (every number token has a value); the
      // words are read as parse_json reads them.
      if (s_.at_number()) {
        const char* int_start = nullptr;
        const char* int_end = nullptr;
        s_.scan_number(int_start, int_end);
        return;
      }
      Parser parser(s_);
      parser.parse_value();
      s_ = parser;
  }
}

Json parse_json(std::string_view text) { return Parser(text).parse_document(); }

std::optional<Json> try_parse_json(std::string_view text) {
  try {
    return parse_json(text);
  } catch (const JsonError&) {
    return std::nullopt;
  }
}

std::string dumps(const Json& value, const DumpOptions& options) {
  // Build in a per-thread buffer that keeps its capacity, then copy out once: growing a
  // fresh string for a large document costs more than the writing itself.
  thread_local std::string buffer;
  buffer.clear();
  try {
    Writer(options, buffer).value(value, 0);
  } catch (...) {
    buffer.clear();
    throw;
  }
  std::string out(buffer);
  if (buffer.capacity() > (size_t{8} << 20)) std::string().swap(buffer);  // don't hold on to huge ones
  return out;
}

void dump_into(std::string& out, const Json& value, const DumpOptions& options, int level) {
  Writer(options, out).value(value, level);
}

void dump_text_into(std::string& out, const std::string& text, const DumpOptions& options) {
  Writer(options, out).string(text);
}

JsonMembers::JsonMembers(std::string& out, const DumpOptions& options, int level, Kind kind)
    : out_(out), options_(options), level_(level), kind_(kind) {
  out_.push_back(kind_ == Kind::map ? '{' : '[');
}

// The separators and line breaks are those Writer writes between the members of a value.
void JsonMembers::newline(int level) {
  out_.push_back('\n');
  out_.append(static_cast<size_t>(options_.indent) * static_cast<size_t>(level), ' ');
}

void JsonMembers::next() {
  if (!empty_) out_ += options_.indent >= 0 || options_.compact ? "," : ", ";
  empty_ = false;
  if (options_.indent >= 0) newline(level_ + 1);
}

void JsonMembers::key(const std::string& name) {
  next();
  dump_text_into(out_, name, options_);
  out_ += options_.compact ? ":" : ": ";
}

void JsonMembers::item() { next(); }

void JsonMembers::close() {
  if (!empty_ && options_.indent >= 0) newline(level_);
  out_.push_back(kind_ == Kind::map ? '}' : ']');
}

bool redump_into(std::string& out, std::string_view text, const DumpOptions& options, int level) {
  const size_t before = out.size();
  Writer writer(options, out);
  try {
    if (options.sort_keys) throw Transcoder::Rebuild{};
    Transcoder(text, writer).document(level);
    return true;
  } catch (const Transcoder::Rebuild&) {
    out.resize(before);
  } catch (const JsonError& e) {
    out.resize(before);
    if (e.offset() == static_cast<std::size_t>(-1)) throw;  // a writing error, as dumps throws it
    return false;
  }
  const auto value = try_parse_json(text);
  if (!value) return false;
  writer.value(*value, level);
  return true;
}

std::string text_form(const Json& value, const DumpOptions& container_options) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get_ref<const std::string&>();
    case Json::value_t::number_integer:
      return std::to_string(value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(value.get<uint64_t>());
    case Json::value_t::number_float:
      return float_repr(value.get<double>());
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "None";
    default:
      return dumps(value, container_options);
  }
}

namespace {

bool python_printable(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7f && cp <= 0xa0) || cp == 0xad) return false;
  if ((cp >= 0x600 && cp <= 0x605) || cp == 0x61c || cp == 0x6dd || cp == 0x70f || cp == 0x8e2) return false;
  if (cp == 0x1680 || cp == 0x180e) return false;
  if ((cp >= 0x2000 && cp <= 0x200f) || (cp >= 0x2028 && cp <= 0x202f) || (cp >= 0x205f && cp <= 0x206f)) return false;
  if (cp == 0x3000 || (cp >= 0xd800 && cp <= 0xf8ff) || cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb)) return false;
  if (cp == 0xfffe || cp == 0xffff || cp == 0x110bd || cp == 0x110cd || (cp >= 0x1bca0 && cp <= 0x1bca3)) return false;
  if ((cp >= 0x1d173 && cp <= 0x1d17a) || cp == 0xe0001 || (cp >= 0xe0020 && cp <= 0xe007f)) return false;
  if (cp >= 0xf0000) return false;  // private-use planes
  return true;
}

void append_python_text(std::string& out, std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  out += quote;
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const char32_t cp = utf8_next(text, i);
    if (cp == static_cast<char32_t>(quote) || cp == U'\\') {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == U'\n') {
      out += "\\n";
    } else if (cp == U'\r') {
      out += "\\r";
    } else if (cp == U'\t') {
      out += "\\t";
    } else if (!python_printable(cp)) {
      char buffer[16];
      if (cp < 0x100) {
        std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(cp));
      } else if (cp < 0x10000) {
        std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(cp));
      } else {
        std::snprintf(buffer, sizeof buffer, "\\U%08x", static_cast<unsigned>(cp));
      }
      out += buffer;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += quote;
}

void append_python_literal(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      append_python_text(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const Json& item : value) {
        if (!first) out += ", ";
        first = false;
        append_python_literal(out, item);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        append_python_text(out, it.key());
        out += ": ";
        append_python_literal(out, it.value());
      }
      out += '}';
      return;
    }
    default:
      out += text_form(value);
  }
}

}  // namespace

std::string python_literal(const Json& value) {
  std::string out;
  append_python_literal(out, value);
  return out;
}

std::string output_json(const Json& value) { return dumps(value, kOutputLayout); }

}  // namespace corvane::common
