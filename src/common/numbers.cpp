#include "common/numbers.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/ascii.hpp"

namespace corvane::common {
namespace {

// The white space int() and float() strip: the C set (space, \t \n \v \f \r; not the
// \x1c-\x1f separators, which str.isspace() counts but the number parsers reject) and, in
// UTF-8, the non-ASCII White_Space characters.
bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr std::string_view kUnicodeSpaces[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                               "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                                               "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};

size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(s.front())) return 1;
  for (std::string_view u : kUnicodeSpaces)
    if (s.starts_with(u)) return u.size();
  return 0;
}

size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  if (is_ascii_space(s.back())) return 1;
  for (std::string_view u : kUnicodeSpaces)
    if (s.ends_with(u)) return u.size();
  return 0;
}

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view py_strip(std::string_view s) {
  while (size_t n = leading_space(s)) s.remove_prefix(n);
  while (size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

// Decimal order of magnitude of a plain decimal literal (digits, '.', 'e', exponent):
// the exponent of its leading digit plus one. Used only to tell overflow from underflow
// when the conversion reports a range error.
long long decimal_order(std::string_view t) {
  size_t e = t.find_first_of("eE");
  std::string_view mant = t.substr(0, e);
  long long exp = 0;
  if (e != std::string_view::npos) {
    size_t i = e + 1;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    for (; i < t.size(); ++i) {
      if (exp < 1'000'000'000) exp = exp * 10 + (t[i] - '0');
    }
    if (neg) exp = -exp;
  }
  size_t dot = mant.find('.');
  std::string_view ip = mant.substr(0, dot);
  std::string_view fp = dot == std::string_view::npos ? std::string_view{} : mant.substr(dot + 1);
  size_t nz = ip.find_first_not_of('0');
  if (nz != std::string_view::npos) return exp + static_cast<long long>(ip.size() - nz);
  size_t fz = fp.find_first_not_of('0');
  if (fz == std::string_view::npos) return std::numeric_limits<long long>::min();
  return exp - static_cast<long long>(fz);
}

// The digits of printf's "%.*f" (the exact binary value rounded to `places` digits, ties to
// even), with a '.' whatever the locale, as Python writes them.
std::string printf_fixed(double x, int places) {
  char small[64];
  auto done = std::to_chars(small, small + sizeof small, x, std::chars_format::fixed, places);
  if (done.ec == std::errc()) return std::string(small, done.ptr);
  // At most 309 integer digits, a sign, a point and the places.
  std::string out(static_cast<size_t>(places) + 320, '\0');
  done = std::to_chars(out.data(), out.data() + out.size(), x, std::chars_format::fixed, places);
  out.resize(static_cast<size_t>(done.ptr - out.data()));
  return out;
}

double read_decimal(std::string_view t) {
  double v = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    return decimal_order(t) > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return v;
}

// round_half_even for 0 <= places <= 22 (every such power of ten is an exact double) without
// printing, when |x| * 10^places stays below 2^51: the product splits exactly into hi + lo
// (the fma gives the rounding error of hi), which tells its nearest integer n, ties to even;
// n / 10^places, one correctly rounded division, is the double nearest to that decimal, as
// reading the printed digits gives. Nullopt outside that range.
std::optional<double> round_half_even_scaled(double x, int places) {
  static constexpr double kPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                            1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (places < 0 || places > 22) return std::nullopt;
  const double ax = std::fabs(x);
  if (ax != 0.0 && ax < 0x1p-900) return std::nullopt;  // the split must not underflow
  const double scale = kPowersOfTen[places];
  const double hi = ax * scale;
  if (!(hi < 0x1p51)) return std::nullopt;
  const double lo = std::fma(ax, scale, -hi);  // |lo| <= ulp(hi) / 2 <= 1/8
  const double whole = std::floor(hi);
  const double fraction = hi - whole;  // exact
  double n = whole;
  if (fraction != 0.0) {
    // The exact fraction is fraction + lo, inside (0, 1). 0.5 - fraction is exact whenever
    // it is within 1/8 of lo (fraction >= 1/4), which is all the comparison needs.
    const double to_half = 0.5 - fraction;
    if (lo > to_half || (lo == to_half && std::fmod(whole, 2.0) != 0.0)) n += 1.0;
  }
  return std::copysign(n / scale, x);
}

}  // namespace

std::optional<int64_t> parse_int(std::string_view s) {
  s = py_strip(s);
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !is_decimal_digit(s.front()) || !is_decimal_digit(s.back())) return std::nullopt;
  // Accumulate the magnitude as a negative number so INT64_MIN fits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t acc = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (!is_decimal_digit(s[i - 1]) || !is_decimal_digit(s[i + 1])) return std::nullopt;  // ends are digits
      continue;
    }
    if (!is_decimal_digit(c)) return std::nullopt;
    int d = c - '0';
    if (acc < (kMin + d) / 10) return std::nullopt;
    acc = acc * 10 - d;
  }
  if (neg) return acc;
  if (acc == kMin) return std::nullopt;
  return -acc;
}

std::optional<double> parse_real(std::string_view s, bool allow_special) {
  s = py_strip(s);
  bool neg = false;
  std::string_view body = s;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  const double sign = neg ? -1.0 : 1.0;
  if (equals_ignoring_ascii_case(body, "inf") || equals_ignoring_ascii_case(body, "infinity")) {
    if (!allow_special) return std::nullopt;
    return sign * std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_ascii_case(body, "nan")) {
    if (!allow_special) return std::nullopt;
    return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
  }
  // digits [. digits] [e [sign] digits], with at least one mantissa digit; an underscore
  // may only stand between two digits.
  std::string clean;
  clean.reserve(body.size());
  size_t i = 0;
  auto digits = [&]() {
    size_t count = 0;
    while (i < body.size()) {
      char c = body[i];
      if (is_decimal_digit(c)) {
        clean.push_back(c);
        ++count;
      } else if (c == '_' && count > 0 && i + 1 < body.size() && is_decimal_digit(body[i + 1])) {
        // skip it
      } else {
        break;
      }
      ++i;
    }
    return count;
  };
  size_t mant = digits();
  if (i < body.size() && body[i] == '.') {
    clean.push_back('.');
    ++i;
    mant += digits();
  }
  if (mant == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    clean.push_back('e');
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) clean.push_back(body[i++]);
    if (digits() == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double v = read_decimal(clean);
  if (std::isinf(v) && !allow_special) return std::nullopt;
  return sign * v;
}

double round_half_even(double x, int places) {
  if (!std::isfinite(x)) return x;
  // Beyond these bounds every double rounds to itself, or to a signed zero.
  constexpr int kMaxPlaces = 323;
  constexpr int kMinPlaces = -308;
  if (places > kMaxPlaces) return x;
  if (places < kMinPlaces) return 0.0 * x;
  if (auto quick = round_half_even_scaled(x, places)) return *quick;
  if (places >= 0) {
    // printf renders the exact binary value rounded to `places` digits, ties to even.
    std::string text = printf_fixed(x, places);
    bool neg = text.front() == '-';
    double v = read_decimal(neg ? std::string_view(text).substr(1) : std::string_view(text));
    return neg ? -v : v;
  }
  // Negative places: round the exact integer part at 10^k; the fraction only matters to
  // break a tie.
  const int k = -places;
  double ip = std::trunc(x);
  bool has_fraction = ip != x;
  std::string digits = printf_fixed(std::fabs(ip), 0);  // exact
  bool neg = std::signbit(x);
  if (static_cast<int>(digits.size()) < k) {
    // fewer than k integer digits: |x| < 10^(k-1), below half of 10^k
    return neg ? -0.0 : 0.0;
  }
  std::string head = digits.substr(0, digits.size() - static_cast<size_t>(k));
  std::string_view tail = std::string_view(digits).substr(digits.size() - static_cast<size_t>(k));
  int cmp;  // tail compared with 5000...
  if (tail[0] != '5') {
    cmp = tail[0] < '5' ? -1 : 1;
  } else {
    cmp = tail.find_first_not_of('0', 1) != std::string_view::npos || has_fraction ? 1 : 0;
  }
  int last = head.empty() ? 0 : head.back() - '0';
  bool up = cmp > 0 || (cmp == 0 && (last % 2) == 1);
  if (up) {
    // add one to head
    int pos = static_cast<int>(head.size()) - 1;
    while (pos >= 0 && head[static_cast<size_t>(pos)] == '9') head[static_cast<size_t>(pos--)] = '0';
    if (pos < 0)
      head.insert(head.begin(), '1');
    else
      ++head[static_cast<size_t>(pos)];
  }
  if (head.empty()) head = "0";
  head += "e" + std::to_string(k);
  double v = read_decimal(head);
  return neg ? -v : v;
}

int64_t round_to_int(double x) {
  if (!std::isfinite(x)) throw std::domain_error("cannot round " + float_repr(x) + " to an integer");
  double r = std::round(x);  // halves away from zero
  if (std::fabs(x - std::trunc(x)) == 0.5 && std::fmod(r, 2.0) != 0.0) r -= std::copysign(1.0, x);
  // 2^63 is exactly representable; anything at or beyond it does not fit.
  if (r >= 9223372036854775808.0 || r < -9223372036854775808.0)
    throw std::out_of_range("rounded value " + float_repr(r) + " does not fit a 64-bit integer");
  return static_cast<int64_t>(r);
}

void append_float_repr(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "nan";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  if (x == 0) {
    out += std::signbit(x) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)XX
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t epos = sci.find('e');
  std::string_view mant = sci.substr(0, epos);
  int exp = 0;
  std::string_view etext = sci.substr(epos + 1);
  if (etext.front() == '+') etext.remove_prefix(1);
  std::from_chars(etext.data(), etext.data() + etext.size(), exp);
  char digits[32] = {};  // to_chars always writes a digit; zeroed for the analyzer, which cannot know that
  size_t nd = 0;
  for (char c : mant)
    if (c != '.') digits[nd++] = c;
  if (exp < -4 || exp >= 16) {
    out.push_back(digits[0]);
    if (nd > 1) {
      out.push_back('.');
      out.append(digits + 1, nd - 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out += std::to_string(a);
    return;
  }
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, nd);
    return;
  }
  size_t int_digits = static_cast<size_t>(exp) + 1;
  if (nd <= int_digits) {
    out.append(digits, nd);
    out.append(int_digits - nd, '0');
    out += ".0";
  } else {
    out.append(digits, int_digits);
    out.push_back('.');
    out.append(digits + int_digits, nd - int_digits);
  }
}

std::string seconds_text(double seconds) {
  if (std::isfinite(seconds) && std::abs(seconds) < 9.2e18 && seconds == std::trunc(seconds)) {
    return std::to_string(static_cast<int64_t>(seconds));
  }
  return float_repr(seconds);
}

std::string float_repr(double x) {
  std::string out;
  append_float_repr(out, x);
  return out;
}

std::string format_fixed(double x, int places) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  return printf_fixed(x, places < 0 ? 0 : places);
}

std::string format_exponent(double x, int places) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  const int p = places < 0 ? 0 : places;
  char small[64];
  const int n = std::snprintf(small, sizeof small, "%.*e", p, x);
  if (n >= 0 && n < static_cast<int>(sizeof small)) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*e", p, x);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace corvane::common
