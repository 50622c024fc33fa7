#include "exporter/exposition_text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "common/json_member.hpp"
#include "common/json_value.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "common/word_bytes.hpp"
#include "exporter/render_error.hpp"

namespace corvane::exporter::detail {

std::string escape_label(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string labels(const LabelSet& pairs) {
  std::string out;
  bool any = false;
  for (const auto& [name, value] : pairs) {
    if (name.empty()) continue;
    out += any ? ',' : '{';
    any = true;
    out += name;
    out += "=\"";
    out += escape_label(value);
    out += '"';
  }
  if (any) out += '}';
  return out;
}

namespace {

// %.6g of a value that is no integer, when it lies within a rounding of a decimal of at most six
// significant digits and six decimals, from 0.0001 up: v * 10^k (k from 1) comes out as an
// integer n below 10^6 at the first such k, and then v is within 1e-10 * 10^-k of n / 10^k,
// far nearer than half a step of its sixth digit, so %.6g rounds it to n / 10^k and writes that
// positionally, trailing zeros dropped. The end of what was written; nullptr (nothing written)
// for any other value, which to_chars spells.
char* write_short_decimal(char* p, double value) {
  const double magnitude = std::fabs(value);
  if (!(magnitude >= 1e-4 && magnitude < 1e6)) return nullptr;
  uint32_t scale = 1;
  for (int k = 1; k <= 6; ++k) {
    scale *= 10;
    const double scaled = magnitude * static_cast<double>(scale);
    if (scaled >= 1e6) return nullptr;
    if (scaled != std::trunc(scaled)) continue;
    const auto n = static_cast<uint32_t>(scaled);
    if (value < 0) *p++ = '-';
    p = std::to_chars(p, p + 8, n / scale).ptr;
    uint32_t fraction = n % scale;
    if (fraction == 0) return p;
    int digits = k;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    *p++ = '.';
    char* const end = p + digits;
    for (char* q = end; q != p;) {
      *--q = static_cast<char>('0' + fraction % 10);
      fraction /= 10;
    }
    return end;
  }
  return nullptr;
}

}  // namespace

// format_number's text appended to `out`.
void append_number(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buffer[32];
  if (value == std::trunc(value)) {
    if (value == 0.0) {
      out += '0';  // negative zero included
      return;
    }
    // Below 2^53 every integral value is an exact 64-bit integer, written with the same digits.
    if (std::fabs(value) < 9.0e15) {
      const auto written = std::to_chars(buffer, buffer + sizeof buffer, static_cast<int64_t>(value));
      out.append(buffer, written.ptr);
      return;
    }
    out += common::format_fixed(value, 0);
    return;
  }
  // C's %.6g, without going through printf.
  if (char* end = write_short_decimal(buffer, value)) {
    out.append(buffer, end);
    return;
  }
  const auto written = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
  out.append(buffer, written.ptr);
}

std::string format_number(double value) {
  std::string out;
  append_number(out, value);
  return out;
}

void emit(std::vector<std::string>& lines, std::string_view name, std::string_view help_text,
          std::string_view metric_type, const std::vector<Sample>& samples) {
  if (samples.empty()) return;
  lines.push_back("# HELP " + std::string(name) + " " + std::string(help_text));
  lines.push_back("# TYPE " + std::string(name) + " " + std::string(metric_type));
  for (const Sample& sample : samples) {
    std::string line(name);
    line += labels(sample.labels);
    line += ' ';
    line += format_number(sample.value);
    lines.push_back(std::move(line));
  }
}

namespace {

// Whether `value` holds a byte escape_label changes: eight bytes at a time, the last ones in a
// word read overlapping those before (find_first_of would look each byte up in the set with a
// call of its own).
bool needs_escape(std::string_view value) {
  const auto flagged = [](uint64_t v) {
    return (common::bytes_equal(v, '\\') | common::bytes_equal(v, '"') | common::bytes_equal(v, '\n')) != 0;
  };
  const char* p = value.data();
  const size_t n = value.size();
  const auto load = [](const char* at, auto word) {
    std::memcpy(&word, at, sizeof word);
    return static_cast<uint64_t>(word);
  };
  if (n >= 8) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      if (flagged(load(p + i, uint64_t{}))) return true;
    }
    return i < n && flagged(load(p + n - 8, uint64_t{}));
  }
  // Fewer than eight: two overlapping halves in one word (the rest of it zeros, which need no
  // escape).
  if (n >= 4) return flagged(load(p, uint32_t{}) | (load(p + n - 4, uint32_t{}) << 32));
  if (n >= 2) return flagged(load(p, uint16_t{}) | (load(p + n - 2, uint16_t{}) << 16));
  return n == 1 && flagged(static_cast<unsigned char>(p[0]));
}

}  // namespace

void append_escaped(std::string& out, std::string_view value) {
  if (!needs_escape(value)) {
    out += value;
    return;
  }
  out += detail::escape_label(value);
}

namespace {

// The most the rest of a line written whole in one go holds (most lines are well within it).
constexpr size_t kLineRoom = 512;
// The most append_number writes of a value it writes with to_chars.
constexpr size_t kNumberRoom = 32;

// format_number's text written at `p` for a value that needs neither escapes nor format_fixed (an
// integral value below 9e15 in magnitude, or none); the end of what was written.
char* write_number(char* p, double value) {
  if (std::isnan(value)) return std::copy_n("NaN", 3, p);
  if (std::isinf(value)) return std::copy_n(value > 0 ? "+Inf" : "-Inf", 4, p);
  if (value == std::trunc(value)) {
    if (value == 0.0) {
      *p = '0';  // negative zero included
      return p + 1;
    }
    return std::to_chars(p, p + kNumberRoom, static_cast<int64_t>(value)).ptr;
  }
  if (char* end = write_short_decimal(p, value)) return end;
  return std::to_chars(p, p + kNumberRoom, value, std::chars_format::general, 6).ptr;
}

}  // namespace

namespace {

// The rest of a sample line after its name (and the labels written already, when `separator` is
// ','): `labels`, the closing brace, the value and the line feed. The common rest, whose label
// values need no escapes and whose value no fixed-point digits, written whole in one go; any
// other a piece at a time.
void append_labels_and_value(std::string& out, char separator, std::initializer_list<Label> labels, double value,
                             bool known_plain = false) {
  size_t need = 2 + kNumberRoom + 1;
  bool plain = !(value == std::trunc(value) && std::fabs(value) >= 9.0e15);
  for (const auto& [label, text] : labels) {
    need += label.size() + 4 + text.size();
    plain = plain && (known_plain || !needs_escape(text));
  }
  if (plain && need <= kLineRoom) {
    char line[kLineRoom];
    char* p = line;
    for (const auto& [label, text] : labels) {
      *p++ = separator;
      separator = ',';
      p = std::copy(label.begin(), label.end(), p);
      *p++ = '=';
      *p++ = '"';
      p = std::copy(text.begin(), text.end(), p);
      *p++ = '"';
    }
    if (separator == ',') *p++ = '}';
    *p++ = ' ';
    p = write_number(p, value);
    *p++ = '\n';
    out.append(line, static_cast<size_t>(p - line));
    return;
  }
  for (const auto& [label, text] : labels) {
    out += separator;
    separator = ',';
    out += label;
    out += "=\"";
    append_escaped(out, text);
    out += '"';
  }
  if (separator == ',') out += '}';
  out += ' ';
  append_number(out, value);
  out += '\n';
}

}  // namespace

void append_sample(std::string& out, std::string_view name, std::initializer_list<Label> labels, double value) {
  out += name;
  append_labels_and_value(out, '{', labels, value);
}

void SampleLines::start(std::string_view name, std::initializer_list<Label> first) {
  head_.assign(name);
  labelled_ = false;
  for (const auto& [label, text] : first) {
    head_ += labelled_ ? ',' : '{';
    labelled_ = true;
    head_ += label;
    head_ += "=\"";
    append_escaped(head_, text);
    head_ += '"';
  }
}

void SampleLines::append(std::string& out, std::initializer_list<Label> rest, double value, bool plain) const {
  out += head_;
  append_labels_and_value(out, labelled_ ? ',' : '{', rest, value, plain);
}

void append_family(std::string& out, const Family& family, const char* type, const std::string& samples) {
  if (samples.empty()) return;
  append_family_head(out, family, type);
  out += samples;
}

void append_family_head(std::string& out, const Family& family, const char* type) {
  out += "# HELP ";
  out += family.name;
  out += ' ';
  out += family.help;
  out += "\n# TYPE ";
  out += family.name;
  out += ' ';
  out += type;
  out += '\n';
}

void append_lines(std::string& out, const std::vector<std::string>& lines) {
  size_t size = 0;
  for (const auto& line : lines) size += line.size() + 1;
  out.reserve(out.size() + size);
  for (const auto& line : lines) {
    out += line;
    out += '\n';
  }
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  append_lines(out, lines);
  return out;
}

// ---- Reading stored values ----

[[noreturn]] void wrong_kind(const std::string& what, const std::string& expected, const Json& found) {
  throw RenderError(common::wrong_type_text(what, expected, found));
}

// Python truthiness: null, false, 0, 0.0, "", [] and {} are empty.
bool is_empty(const Json& value) { return !common::is_truthy(value); }

// The value of `key`, or null when `map` lacks it (absent and null read alike here).
const Json& get(const Json& map, const char* key) { return common::member_or_null(map, key); }

// A value read as a number: integers and reals directly, booleans as 1 and 0, text holding a
// decimal number (blanks around it allowed) parsed; anything else fails the render.
double number(const Json& value, const std::string& what) {
  if (const std::optional<double> x = common::loose_number(value)) return *x;
  wrong_kind(what, "a number", value);
}

// (key, empty -> 0) read as a number.
double number_or_zero(const Json& map, const char* key, const std::string& what) {
  const Json& value = get(map, key);
  return is_empty(value) ? 0.0 : number(value, what);
}

// A label value taken as stored: `fallback` when the key is absent, otherwise it must be text.
std::string stored_text(const Json& row, const char* key, const char* fallback, const std::string& where) {
  auto it = row.find(key);
  if (it == row.end()) return fallback;
  if (!it->is_string()) wrong_kind(std::string(key) + where, "text", *it);
  return it->get<std::string>();
}

// (key, default "") in text form; "unknown" when that text is empty.
std::string name_or_unknown(const Json& check, const char* key) {
  auto it = check.find(key);
  std::string text = it == check.end() ? std::string() : common::text_form(*it);
  return text.empty() ? "unknown" : text;
}

}  // namespace corvane::exporter::detail
