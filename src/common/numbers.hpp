#pragma once
// Number parsing, rounding and text forms with Python's int()/float()/round()/repr() rules.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::common {

// Python int(text) in base 10: surrounding white space allowed, optional sign, digits
// with single underscores between them. "90.0", "", "0x10", "9e1" give nullopt, and so
// does a value outside int64. Only ASCII digits count (Python would also take other
// Unicode decimal digits). White space is Python's for int(): space, \t \n \v \f \r and
// the non-ASCII Unicode spaces in UTF-8, but not \x1c-\x1f.
std::optional<int64_t> parse_int(std::string_view s);

// Python float(text) for decimal text: surrounding white space, sign, digits, fraction,
// exponent, underscores between digits. No hex. "inf", "infinity", "nan" (any case,
// signed) only when allow_special is true. Correctly rounded; an underflow gives a signed
// zero and an overflow an infinity, which without allow_special gives nullopt.
std::optional<double> parse_real(std::string_view s, bool allow_special = false);

// round(x, places) on the exact double: the nearest decimal with `places` digits, ties to
// even, then the nearest double. 0.125 -> 0.12, 2.675 -> 2.67, 0.375 -> 0.38. Negative
// places round to tens, hundreds, ... NaN and infinities come back unchanged. A result too
// large for a double (Python raises OverflowError) comes back as an infinity.
double round_half_even(double x, int places);

// round(x) with no places: nearest integer, ties to even (2.5 -> 2, 3.5 -> 4).
// Callers must not pass NaN or infinities (Python raises there); this throws std::domain_error.
// A result outside int64 throws std::out_of_range.
int64_t round_to_int(double x);

// repr(float): shortest text that reads back to x, Python layout: "50.0", "1e-05",
// "1e+16", "1000000000000000.0", "nan", "inf", "-inf", "-0.0".
std::string float_repr(double x);
// Same text, appended to `out` (for writers that build one long string).
void append_float_repr(std::string& out, double x);

// A length of time in seconds as an operator reads it: a whole number as such ("10"), else
// float_repr ("2.5", "0.001"). No unit is added.
std::string seconds_text(double seconds);

// "%.Nf" formatting of the exact double (Python's f"{x:.Nf}"), "nan"/"inf"/"-inf" for specials.
// Negative places count as 0.
std::string format_fixed(double x, int places);

// "%.Ne" formatting of the exact double (Python's f"{x:.Ne}"): one digit before the point,
// `places` after it, an exponent of at least two digits ("3.20e-06", "0.00e+00"); "nan",
// "inf" and "-inf" for specials. Negative places count as 0.
std::string format_exponent(double x, int places);

}  // namespace corvane::common
