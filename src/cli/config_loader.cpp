/*
 * Turns YAML text into an ordered JSON map and reports trouble as ConfigFileError, with the
 * source's name and, where known, the line. load_config_file reads the file and hands its text to
 * load_config_text, which checks the characters, runs an event pass through DocumentCounter,
 * checks the quoted scalars that pass found, builds the node tree and lets Converter walk it. For
 * a plain scalar the resolves_* functions choose the type and the construct_* methods build the
 * value; an explicit tag goes straight to the latter. One Converter serves one document, because
 * its value count grows over the whole walk.
 */
#include "cli/config_loader.hpp"

#include "common/failure.hpp"
#include "common/files.hpp"
#include "common/utf8.hpp"

#include <fmt/format.h>
#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane::cli {
namespace {

using common::Json;

// Limits that keep hostile input from exhausting the stack or memory: nesting depth of the
// converted tree, and the number of values produced (aliases can multiply a small file).
constexpr int kMaxDepth = 256;
constexpr std::size_t kMaxValues = 500'000;

// yaml-cpp expands the shorthand "!!int" to this prefix followed by "int", so tags are compared in
// the long form.
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

std::string where(std::string_view origin, int line) {
  std::string s(origin);
  if (line >= 0) s += fmt::format(": line {}", line + 1);
  return s;
}

// The text must be UTF-8 and hold only the characters a YAML reader accepts: tab, line
// feed, carriage return, printable ASCII, NEL, and everything from U+00A0 up except the
// surrogates, U+FFFE and U+FFFF.
void check_characters(std::string_view text, std::string_view origin) {
  int line = 0;
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  auto bad_char = [&](unsigned cp) {
    return ConfigFileError(where(origin, line) + fmt::format(": control character #x{:04x} is not allowed", cp));
  };
  while (i < n) {
    const unsigned c = p[i];
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) throw bad_char(c);
      if (c == '\n') ++line;
      ++i;
      continue;
    }
    // The lead byte gives the length of the sequence and the first bits of the code point. A stray
    // continuation byte or a lead byte from 0xf8 up matches no branch, so len stays 0 and the text
    // is refused below.
    int len = 0;
    unsigned cp = 0;
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    }
    // The length test comes first so that a sequence cut off by the end of the text is refused
    // without reading past it.
    bool ok = len > 0 && i + len <= n;
    for (int k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xc0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (p[i + k] & 0x3f);
      }
    }
    if (ok) {
      // Smallest code point for each length, which refuses overlong forms: the bytes C0 AF decode
      // to 0x2f, below the 0x80 that two bytes must reach. The same test drops surrogates and
      // values above 0x10ffff.
      static constexpr unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (!ok) throw ConfigFileError(where(origin, line) + ": the text is not valid UTF-8");
    if ((cp < 0xa0 && cp != 0x85) || cp == 0xfffe || cp == 0xffff) throw bad_char(cp);
    i += len;
  }
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Consumes [first-class][class_or_underscore]* style runs; returns the new position.
template <typename Pred>
std::size_t run_of(std::string_view s, std::size_t i, Pred pred) {
  while (i < s.size() && (pred(s[i]) || s[i] == '_')) ++i;
  // The result equals the starting position when nothing matched, so callers that need a leading
  // digit test for it before they call.
  return i;
}

// (?::[0-5]?[0-9])+ starting at i; returns the end, or npos when there is no such group.
std::size_t sexagesimal_tail(std::string_view s, std::size_t i) {
  std::size_t groups = 0;
  while (i < s.size() && s[i] == ':') {
    const std::size_t j = i + 1;
    if (j + 1 < s.size() && s[j] >= '0' && s[j] <= '5' && is_digit(s[j + 1])) {
      i = j + 2;
    } else if (j < s.size() && is_digit(s[j])) {
      // A group of two digits must start with 0 to 5; otherwise one digit is taken. In "1:75" the
      // group ends after the 7, the caller sees text left over, and the scalar stays text.
      i = j + 1;
    } else {
      break;
    }
    ++groups;
  }
  return groups > 0 ? i : std::string_view::npos;
}

std::size_t sign_len(std::string_view s) { return !s.empty() && (s[0] == '-' || s[0] == '+') ? 1 : 0; }

// The match is exact, so a mixed spelling such as "yEs" is not a boolean and stays text.
bool resolves_bool(std::string_view s) {
  static constexpr std::string_view kWords[] = {"yes",   "Yes",   "YES",   "no", "No", "NO", "true", "True", "TRUE",
                                                "false", "False", "FALSE", "on", "On", "ON", "off",  "Off",  "OFF"};
  for (auto w : kWords) {
    if (s == w) return true;
  }
  return false;
}

bool resolves_null(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Optional exponent [eE][-+][0-9]+ at i; returns the end (i when absent, npos when malformed).
std::size_t exponent_at(std::string_view s, std::size_t i) {
  // The two outcomes differ for the callers, which compare the result with the length: an absent
  // exponent leaves "1.5" a float, while "1.0e3", whose exponent has no sign, yields npos and
  // becomes text.
  if (i >= s.size() || (s[i] != 'e' && s[i] != 'E')) return i;
  if (i + 1 >= s.size() || (s[i + 1] != '-' && s[i + 1] != '+')) return std::string_view::npos;
  std::size_t j = i + 2;
  std::size_t k = j;
  while (k < s.size() && is_digit(s[k])) ++k;
  return k > j ? k : std::string_view::npos;
}

bool resolves_float(std::string_view s) {
  if (s.empty()) return false;
  const std::size_t sg = sign_len(s);
  const std::string_view u = s.substr(sg);
  // [-+]?\.(inf|Inf|INF) and \.(nan|NaN|NAN)
  if (u == ".inf" || u == ".Inf" || u == ".INF") return true;
  if (sg == 0 && (u == ".nan" || u == ".NaN" || u == ".NAN")) return true;
  // \.[0-9][0-9_]*(exp)?   (no sign allowed)
  if (sg == 0 && u.size() >= 2 && u[0] == '.' && is_digit(u[1])) {
    std::size_t i = run_of(u, 2, is_digit);
    i = exponent_at(u, i);
    return i == u.size();
  }
  // A signed number without a leading digit, such as "-.5", ends here and is not a float.
  if (u.empty() || !is_digit(u[0])) return false;
  std::size_t i = run_of(u, 1, is_digit);
  if (i < u.size() && u[i] == '.') {
    // [0-9][0-9_]*\.[0-9_]*(exp)?
    i = run_of(u, i + 1, is_digit);
    i = exponent_at(u, i);
    return i == u.size();
  }
  // [0-9][0-9_]*(:[0-5]?[0-9])+\.[0-9_]*
  std::size_t j = sexagesimal_tail(u, i);
  // Without a dot after the first digits, only the base-60 form can still be a float: "1:30.5"
  // qualifies, while "1e+3" has neither dot nor colon and stays text.
  if (j == std::string_view::npos || j >= u.size() || u[j] != '.') return false;
  return run_of(u, j + 1, is_digit) == u.size();
}

bool resolves_int(std::string_view s) {
  const std::size_t sg = sign_len(s);
  const std::string_view u = s.substr(sg);
  if (u.empty()) return false;
  // Wants at least one character after the prefix, so a bare "0x" is text. An underscore satisfies
  // it too, so "0x_" counts as an integer here and make_int then refuses it for want of digits.
  auto all = [&](std::size_t from, auto pred) { return from < u.size() && run_of(u, from, pred) == u.size(); };
  if (u.size() >= 2 && u[0] == '0' && u[1] == 'b') return all(2, [](char c) { return c == '0' || c == '1'; });
  if (u.size() >= 2 && u[0] == '0' && u[1] == 'x') return all(2, is_hex);
  if (u == "0") return true;
  // A leading 0 means octal: "010" is an integer, but "08" has a digit outside 0 to 7 and stays
  // text.
  if (u[0] == '0') return all(1, [](char c) { return c >= '0' && c <= '7'; });
  if (u[0] < '1' || u[0] > '9') return false;
  std::size_t i = run_of(u, 1, is_digit);
  if (i == u.size()) return true;
  return sexagesimal_tail(u, i) == u.size();
}

// Walks the node tree of one document. `origin` is a view, so the name must outlive the converter;
// `values` is the running total that count() holds to kMaxValues across the whole recursion,
// aliases and merges included.
struct Converter {
  std::string_view origin;
  std::size_t values = 0;

  [[noreturn]] void fail(const YAML::Node& node, const std::string& message) const {
    throw ConfigFileError(where(origin, node.Mark().is_null() ? -1 : node.Mark().line) + ": " + message);
  }

  static std::string remove_underscores(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
      if (c != '_') out += c;
    }
    return out;
  }

  // Digits in `base` to a JSON number: int64, uint64, or a real beyond that.
  Json make_int(const YAML::Node& node, bool negative, std::string_view digits, int base) const {
    if (digits.empty()) fail(node, fmt::format("invalid integer '{}'", node.Scalar()));
    // The accumulator is wider than 64 bits so that the step that passes the uint64 limit can be
    // computed and seen. Once `overflow` is set it is no longer updated, and `approx`, which runs
    // along over all digits, supplies the value.
    unsigned __int128 acc = 0;
    bool overflow = false;
    double approx = 0;
    for (char c : digits) {
      int d = is_digit(c)              ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : 99;
      // Catches what an explicit tag lets through unresolved: "!!int 12a" has a digit worth 10 in
      // base 10, and "!!int 09" a 9 in base 8.
      if (d >= base) fail(node, fmt::format("invalid integer '{}'", node.Scalar()));
      approx = approx * base + d;
      if (!overflow) {
        acc = acc * base + static_cast<unsigned>(d);
        if (acc > std::numeric_limits<uint64_t>::max()) overflow = true;
      }
    }
    if (base == 10 && overflow) {
      // Decimal text: let the library round it correctly.
      std::string t(digits);
      double v = 0;
      std::from_chars(t.data(), t.data() + t.size(), v);
      approx = v;
    }
    if (!overflow) {
      const auto mag = static_cast<uint64_t>(acc);
      if (negative) {
        if (mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Json(-static_cast<int64_t>(mag));
        // The magnitude 2^63 fits int64 only as a negative number, so it cannot go through the
        // cast and negation above. A negative number beyond it has no integer type left and falls
        // through to the real.
        if (mag == static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) {
          return Json(std::numeric_limits<int64_t>::min());
        }
      } else {
        if (mag <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return Json(static_cast<int64_t>(mag));
        // Positive values between the int64 and uint64 limits stay exact as unsigned integers.
        return Json(mag);
      }
    }
    return Json(negative ? -approx : approx);
  }

  // Strips underscores and the sign, then lets the prefix choose the base: "1_000" gives 1000,
  // "0x1F" 31, "010" 8 and "1:30" 90. An explicit !!int arrives without having passed
  // resolves_int, so malformed text must be refused here as well.
  Json construct_int(const YAML::Node& node, std::string_view text) const {
    std::string v = remove_underscores(text);
    if (v.empty()) fail(node, fmt::format("invalid integer '{}'", text));
    bool negative = v[0] == '-';
    std::string_view u(v);
    if (u[0] == '-' || u[0] == '+') u.remove_prefix(1);
    // Zero is taken out before the octal test, which would otherwise claim it for its leading 0.
    if (u == "0") return Json(0);
    if (u.starts_with("0b")) return make_int(node, negative, u.substr(2), 2);
    if (u.starts_with("0x")) return make_int(node, negative, u.substr(2), 16);
    // This comes before the colon test, so "!!int 01:30" is read as octal and refused at its
    // colon.
    if (!u.empty() && u[0] == '0') return make_int(node, negative, u, 8);
    if (u.find(':') != std::string_view::npos) {
      int64_t total = 0;
      bool big = false;
      double approx = 0;
      std::size_t start = 0;
      // The bound is inclusive so that a trailing colon yields one last empty part, which is then
      // refused: "1:" fails instead of reading as 1.
      while (start <= u.size()) {
        std::size_t end = u.find(':', start);
        if (end == std::string_view::npos) end = u.size();
        std::string_view part = u.substr(start, end - start);
        int64_t d = 0;
        auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), d);
        if (part.empty() || ec != std::errc() || ptr != part.data() + part.size()) {
          fail(node, fmt::format("invalid integer '{}'", text));
        }
        approx = approx * 60 + static_cast<double>(d);
        // Base 60, leftmost part first: "1:2:3" goes 1, 62, 3723. After an overflow `total` is
        // meaningless, `big` stops its updates and the real in `approx` is returned.
        if (!big && (__builtin_mul_overflow(total, 60, &total) || __builtin_add_overflow(total, d, &total))) big = true;
        start = end + 1;
      }
      if (big) return Json(negative ? -approx : approx);
      return Json(negative ? -total : total);
    }
    return make_int(node, negative, u, 10);
  }

  // Returns nothing for text that is not wholly a number, and leaves the error to construct_float,
  // which has the node and the original text for the message. It expects lower-case input.
  static std::optional<double> python_float(std::string_view t) {
    // The decimal forms float() accepts once signs and underscores are gone.
    if (t.empty()) return std::nullopt;
    for (char c : t) {
      if (!(is_digit(c) || c == '.' || c == 'e' || c == '-' || c == '+' ||
            std::isalpha(static_cast<unsigned char>(c)))) {
        return std::nullopt;
      }
    }
    if (t == "inf" || t == "infinity") return std::numeric_limits<double>::infinity();
    if (t == "nan") return std::numeric_limits<double>::quiet_NaN();
    // Keeps out a second sign, as in "+-5", which from_chars would accept, and words that begin
    // with a letter; "inf" and "nan" were answered above.
    if (!(is_digit(t[0]) || t[0] == '.')) return std::nullopt;
    double v = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ptr != t.data() + t.size()) return std::nullopt;
    // from_chars leaves `v` untouched when the result is out of range, so strtod supplies it:
    // "1.0e+400" becomes infinity.
    if (ec == std::errc::result_out_of_range) {
      // Overflow gives inf, underflow 0, as float() does.
      return std::strtod(std::string(t).c_str(), nullptr);
    }
    if (ec != std::errc()) return std::nullopt;
    return v;
  }

  Json construct_float(const YAML::Node& node, std::string_view text) const {
    std::string v = remove_underscores(text);
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (v.empty()) fail(node, fmt::format("invalid float '{}'", text));
    // The sign is set aside and applied to the finished value, so that "-1:30.5" gives -90.5 and
    // not -60 + 30.5.
    const double sign = v[0] == '-' ? -1.0 : 1.0;
    std::string_view u(v);
    if (u[0] == '-' || u[0] == '+') u.remove_prefix(1);
    if (u == ".inf") return Json(sign * std::numeric_limits<double>::infinity());
    if (u == ".nan") return Json(std::numeric_limits<double>::quiet_NaN());
    if (u.find(':') != std::string_view::npos) {
      double total = 0;
      std::size_t start = 0;
      while (start <= u.size()) {
        std::size_t end = u.find(':', start);
        if (end == std::string_view::npos) end = u.size();
        auto part = python_float(u.substr(start, end - start));
        if (!part) fail(node, fmt::format("invalid float '{}'", text));
        total = total * 60 + *part;
        start = end + 1;
      }
      // The parts add up in base 60: "1:30.5" is 1 * 60 + 30.5 = 90.5.
      return Json(sign * total);
    }
    auto value = python_float(u);
    if (!value) fail(node, fmt::format("invalid float '{}'", text));
    return Json(sign * *value);
  }

  // Ignores case, so "!!bool tRuE" is accepted although the same word without the tag is text.
  Json construct_bool(const YAML::Node& node, std::string_view text) const {
    std::string v(text);
    for (auto& c : v) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (v == "yes" || v == "true" || v == "on") return Json(true);
    if (v == "no" || v == "false" || v == "off") return Json(false);
    fail(node, fmt::format("invalid boolean '{}'", text));
  }

  Json text_value(const YAML::Node& node, const std::string& s) const {
    // The scalar is checked again because escapes in double quotes can make its decoded text
    // differ from the source that check_characters saw.
    if (!common::is_valid_utf8(s)) fail(node, "a text value is not valid UTF-8");
    return Json(s);
  }

  Json scalar(const YAML::Node& node) const {
    const std::string& tag = node.Tag();
    const std::string& s = node.Scalar();
    // yaml-cpp tags an untagged plain scalar "?" and a quoted or block one "!". Plain 010 thus
    // becomes the number 8, while "010" in quotes goes to text_value below.
    if (tag == "?" || tag.empty()) {
      if (resolves_bool(s)) return construct_bool(node, s);
      if (resolves_float(s)) return construct_float(node, s);
      if (resolves_int(s)) return construct_int(node, s);
      if (resolves_null(s)) return Json(nullptr);
      return text_value(node, s);
    }
    if (tag == "!") return text_value(node, s);
    if (tag.starts_with(kTagPrefix)) {
      std::string_view t = std::string_view(tag).substr(kTagPrefix.size());
      // A time stamp keeps the text it was written with; no date is parsed.
      if (t == "str" || t == "timestamp") return text_value(node, s);
      if (t == "int") return construct_int(node, s);
      if (t == "float") return construct_float(node, s);
      if (t == "bool") return construct_bool(node, s);
      if (t == "null") return Json(nullptr);
    }
    fail(node, fmt::format("unsupported tag '{}' on a scalar", tag));
  }

  std::string key_text(const YAML::Node& key) const {
    // Keys are not typed as values are: yes stays "yes" and 010 stays "010". The keys 1 and "1"
    // therefore become the same key, and the later one's value wins in object_of.
    switch (key.Type()) {
      case YAML::NodeType::Null:
        return "null";
      case YAML::NodeType::Scalar:
        if (!common::is_valid_utf8(key.Scalar())) fail(key, "a key is not valid UTF-8");
        return key.Scalar();
      default:
        fail(key, "a mapping key must be a scalar, not a sequence or mapping");
    }
  }

  static bool is_merge_key(const YAML::Node& key) {
    // A quoted "<<" carries the tag "!" and so is an ordinary key, not a merge.
    return key.Type() == YAML::NodeType::Scalar && key.Scalar() == "<<" &&
           (key.Tag() == "?" || key.Tag() == std::string(kTagPrefix) + "merge");
  }

  using Pairs = std::vector<std::pair<std::string, Json>>;

  // The mapping's pairs in construction order: merged pairs first (of a merged list, the
  // last mapping's first), then the mapping's own; a later pair overrides an earlier key.
  Pairs flatten(const YAML::Node& node, int depth) {
    check_collection_tag(node, "map");
    // Merges copy entries, and a mapping can merge itself through an alias: every call and
    // every copied entry counts against the budget.
    count(node);
    // Two lists keep the merged pairs ahead of the mapping's own wherever the << stands, which is
    // what lets the mapping's own keys win.
    Pairs merged;
    Pairs own;
    for (auto it = node.begin(); it != node.end(); ++it) {
      // Copies: the iterator hands out a temporary pair.
      const YAML::Node key = it->first;
      const YAML::Node value = it->second;
      if (is_merge_key(key)) {
        // A merge recurses into flatten without passing through convert, so the depth must be
        // tested here too; this is what ends a mapping that merges itself.
        if (depth + 1 > kMaxDepth) fail(value, "the configuration is nested too deeply");
        if (value.IsMap()) {
          Pairs sub = flatten(value, depth + 1);
          count(value, sub.size());
          merged.insert(merged.end(), std::make_move_iterator(sub.begin()), std::make_move_iterator(sub.end()));
        } else if (value.IsSequence()) {
          std::vector<Pairs> subs;
          for (const auto& item : value) {
            if (!item.IsMap()) fail(item, "a merge key (<<) takes a mapping or a list of mappings");
            subs.push_back(flatten(item, depth + 1));
            count(item, subs.back().size());
          }
          // Going backwards puts the first mapping's pairs last, where they override: for <<: [{x:
          // 1}, {x: 2}] the pairs are x 2, then x 1, and x ends as 1.
          for (auto s = subs.rbegin(); s != subs.rend(); ++s) {
            merged.insert(merged.end(), std::make_move_iterator(s->begin()), std::make_move_iterator(s->end()));
          }
        } else {
          fail(value, "a merge key (<<) takes a mapping or a list of mappings");
        }
        continue;
      }
      std::string k = key_text(key);
      own.emplace_back(std::move(k), convert(value, depth + 1));
    }
    // With {x: 1, y: 2} merged into a mapping that holds y: 3, the list is x 1, y 2, y 3.
    // object_of turns it into x 1, y 3, in that order.
    merged.insert(merged.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
    return merged;
  }

  // The map of the pairs: each key where it first appears, with the value of its last pair. The
  // keys are matched here through a hash table: the ordered map's own lookup searches its entries
  // one by one, which made a large map's load grow with the square of its keys.
  static Json object_of(Pairs pairs) {
    // The views point into the key strings of `pairs`, so the vector must not grow and its keys
    // must not be moved while the lookups run. Keys are moved out only in the last loop, after the
    // final lookup.
    std::unordered_map<std::string_view, std::size_t> first;  // key -> its first pair
    first.reserve(pairs.size());
    std::vector<std::size_t> kept;
    kept.reserve(pairs.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      const auto [at, inserted] = first.try_emplace(pairs[i].first, i);
      if (inserted) {
        kept.push_back(i);
      } else {
        // The later value moves into the first pair's slot, which keeps the key's position: a 1, b
        // 2, a 3 becomes a 3, b 2.
        pairs[at->second].second = std::move(pairs[i].second);
      }
    }
    Json out = Json::object();
    // Appending straight to the underlying container skips the duplicate check of a normal insert;
    // `kept` holds one index per distinct key, so none is needed.
    auto& entries = out.get_ref<Json::object_t&>();
    entries.reserve(kept.size());
    for (const std::size_t i : kept) entries.emplace_back(std::move(pairs[i].first), std::move(pairs[i].second));
    return out;
  }

  // Accepts an untagged collection or the standard tag of its own kind. Others, such as !!set or
  // !!omap, are refused rather than read as a plain map or list.
  void check_collection_tag(const YAML::Node& node, std::string_view kind) const {
    const std::string& tag = node.Tag();
    if (tag.empty() || tag == "?" || tag == "!" || tag == std::string(kTagPrefix) + std::string(kind)) return;
    fail(node, fmt::format("unsupported tag '{}' on a {}", tag, kind == "map" ? "mapping" : "sequence"));
  }

  // `n` charges a merge for all the pairs it copies at once. Reaching the limit exactly is
  // allowed; the first value above it throws.
  void count(const YAML::Node& node, std::size_t n = 1) {
    values += n;
    if (values > kMaxValues) fail(node, "the configuration expands to too many values");
  }

  Json convert(const YAML::Node& node, int depth) {
    // The root has depth 0, so depth 256 is still accepted and 257 is not. The test also ends the
    // descent into a collection that holds an alias to itself.
    if (depth > kMaxDepth) fail(node, "the configuration is nested too deeply");
    // An aliased node is converted and counted again at each place it is used. A mapping costs
    // two, one here and one in flatten.
    count(node);
    switch (node.Type()) {
      case YAML::NodeType::Null:
        return Json(nullptr);
      case YAML::NodeType::Scalar:
        return scalar(node);
      case YAML::NodeType::Sequence: {
        check_collection_tag(node, "seq");
        Json out = Json::array();
        for (const auto& item : node) out.push_back(convert(item, depth + 1));
        return out;
      }
      case YAML::NodeType::Map:
        return object_of(flatten(node, depth));
      default:
        return Json(nullptr);
    }
  }
};

// Supplies the words for the top-level error, after a null or mapping root has been dealt with.
std::string describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Scalar:
      return "a single value";
    default:
      return "something else";
  }
}

}  // namespace

namespace {

// Notes where each document starts; used to refuse a second document (or stray text after
// the first, which the parser reports as further, empty documents).
class DocumentCounter : public YAML::EventHandler {
 public:
  std::vector<YAML::Mark> starts;
  // Holds the marks of keys and values alike, plain or quoted; check_quoted_scalars sorts out the
  // quoted ones by looking at the character under the mark.
  std::vector<YAML::Mark> scalars;
  void OnDocumentStart(const YAML::Mark& mark) override { starts.push_back(mark); }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string&) override {
    scalars.push_back(mark);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {}
  void OnMapEnd() override {}
};

// Whether `line` reads like a mapping entry ("key: value" or "key:").
bool looks_like_entry(std::string_view line) {
  std::size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos) return false;
  const std::size_t start = i;
  while (i < line.size() &&
         (std::isalnum(static_cast<unsigned char>(line[i])) || line[i] == '_' || line[i] == '-' || line[i] == '.')) {
    ++i;
  }
  return i > start && i < line.size() && line[i] == ':' &&
         (i + 1 == line.size() || line[i + 1] == ' ' || line[i + 1] == '\t');
}

// A quoted scalar left open swallows every key after it; the YAML reader accepts one still
// open at the end of the text, so this is checked here: an error naming the line of the
// opening quote. A quoted scalar that spans lines looking like "key: value" is most likely
// a quote closed too late: a warning names each such line.
void check_quoted_scalars(std::string_view text, const std::vector<YAML::Mark>& scalars, std::string_view origin,
                          std::ostream& warnings) {
  for (const YAML::Mark& mark : scalars) {
    // The mark is used as an offset into `text`, so one without a valid position is skipped before
    // the text is indexed.
    if (mark.is_null() || mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= text.size()) continue;
    const std::size_t open = static_cast<std::size_t>(mark.pos);
    const char quote = text[open];
    if (quote != '"' && quote != '\'') continue;
    std::optional<std::size_t> close;
    for (std::size_t i = open + 1; i < text.size(); ++i) {
      // A backslash escapes the next character in double quotes only, so \" does not close the
      // text; in single quotes it is an ordinary character.
      if (quote == '"' && text[i] == '\\') {
        ++i;
      } else if (text[i] == quote) {
        if (quote == '\'' && i + 1 < text.size() && text[i + 1] == '\'') {
          ++i;  // '' stands for one quote
        } else {
          close = i;
          break;
        }
      }
    }
    if (!close) {
      throw ConfigFileError(where(origin, mark.line) + ": the quoted text opened here is never closed");
    }
    std::size_t line_start = text.find('\n', open);
    int line = mark.line + 1;
    while (line_start != std::string_view::npos && line_start < *close) {
      ++line_start;
      std::size_t line_end = text.find('\n', line_start);
      const std::string_view content =
          text.substr(line_start, (line_end == std::string_view::npos ? text.size() : line_end) - line_start);
      // The line is cut at the closing quote, so that a real entry's text after the quote cannot
      // trigger the warning.
      if (line_start <= *close && looks_like_entry(content.substr(0, std::min(content.size(), *close - line_start)))) {
        common::report_warning(warnings, where(origin, line) +
                                             ": looks like a key but is inside the quoted text opened on line " +
                                             std::to_string(mark.line + 1));
      }
      line_start = line_end;
      ++line;
    }
  }
}

[[noreturn]] void syntax_error(std::string_view origin, const YAML::Exception& e) {
  // Takes e.msg and not what(), because what() already contains the position that is added here.
  std::string msg = e.msg.empty() ? std::string("invalid YAML") : e.msg;
  if (e.mark.is_null()) throw ConfigFileError(std::string(origin) + ": YAML syntax error: " + msg);
  throw ConfigFileError(
      fmt::format("{}: YAML syntax error at line {}, column {}: {}", origin, e.mark.line + 1, e.mark.column + 1, msg));
}

}  // namespace

Json load_config_text(std::string_view text, std::string_view origin) {
  check_characters(text, origin);
  // The event pass and YAML::Load both read this one copy, so the marks from the first are valid
  // offsets for check_quoted_scalars.
  const std::string owned(text);
  YAML::Node root;
  try {
    // At most two rounds: yaml-cpp's own LoadAll can loop forever on stray closing brackets.
    std::istringstream stream(owned);
    YAML::Parser parser(stream);
    DocumentCounter counter;
    // Two rounds are enough to tell one document from several, and they bound the work on input
    // that the parser would not finish.
    for (int round = 0; round < 2 && parser.HandleNextDocument(counter); ++round) {
    }
    if (counter.starts.size() > 1) {
      const YAML::Mark& m = counter.starts[1];
      throw ConfigFileError(where(origin, m.is_null() ? -1 : m.line) +
                            ": only one YAML document is allowed, but more text follows the first");
    }
    // Runs before the tree is built, so that an unclosed quote is reported by its opening line.
    // The ConfigFileError thrown here is not a YAML::Exception and passes the handlers below
    // unchanged.
    check_quoted_scalars(owned, counter.scalars, origin, std::cerr);
    root = YAML::Load(owned);
  } catch (const YAML::DeepRecursion& e) {
    // DeepRecursion is itself a YAML::Exception, so its handler has to stand before the general
    // one, which would otherwise report a syntax error.
    throw ConfigFileError(where(origin, e.mark.is_null() ? -1 : e.mark.line) +
                          ": the configuration is nested too deeply");
  } catch (const YAML::Exception& e) {
    syntax_error(origin, e);
  }
  if (root.IsNull()) return Json::object();
  if (!root.IsMap()) {
    throw ConfigFileError(
        fmt::format("{}: the top level must be a mapping of sections, not {}", origin, describe(root)));
  }
  // Walking the nodes can raise yaml-cpp errors of its own, so the conversion needs a second
  // handler; ConfigFileErrors from Converter::fail pass through it.
  try {
    Converter converter{origin};
    return converter.convert(root, 0);
  } catch (const YAML::Exception& e) {
    throw ConfigFileError(std::string(origin) + ": " + (e.msg.empty() ? std::string("invalid YAML") : e.msg));
  }
}

Json load_config_file(const std::filesystem::path& path) {
  std::error_code ec;
  // The error-code form does not throw. A failure other than a missing file, such as a denied
  // directory, goes on to the read below, which gives the reason.
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    throw ConfigFileError("configuration file not found: " + path.string());
  }
  std::string text;
  // The handler cuts 12 characters, the length of "cannot read ", so it relies on the messages of
  // FileReadError beginning with exactly those words.
  try {
    text = common::read_regular_file(path, kMaxConfigBytes);
  } catch (const common::FileReadError& error) {
    // "cannot read PATH: reason" -> "cannot read configuration file PATH: reason"
    throw ConfigFileError("cannot read configuration file " + std::string(error.what()).substr(12));
  }
  return load_config_text(text, path.string());
}

}  // namespace corvane::cli
