// Small readers shared by the host checks.
#include "qualification/host/host_checks.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace corvane::qualification::host {

// Prepares text for the host checks: quoting it as a Python string literal, picking a final line,
// reading a finite number from JSON, and pointing a Python program at a directory. That last step
// uses the quoting, so a path holding quotes, backslashes or line breaks still fills one literal
// on one line. No state is kept between calls.
std::string python_text_literal(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const char32_t cp = common::utf8_next(text, i);
    if (cp >= 0xDC80 && cp <= 0xDCFF && i - start == 1) {
      // A byte outside well-formed UTF-8: Python's file functions map U+DC80..U+DCFF back to it.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
      out += buf;
      continue;
    }
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\b':
        out += "\\b";
        break;
      case U'\f':
        out += "\\f";
        break;
      default:
        if (cp < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
          out += buf;
        } else {
          out.append(text.substr(start, i - start));  // raw UTF-8
        }
    }
  }
  out += '"';
  return out;
}

namespace detail {

std::string last_line(std::string_view text) {
  // Stripping first keeps trailing blank lines from being picked: "a\nb\n\n" gives "b".
  const std::vector<std::string> lines = common::splitlines(common::strip(text));
  return lines.empty() ? std::string() : lines.back();
}

std::optional<double> finite_number(const common::Json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double x = value->get<double>();
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

std::string with_target(std::string_view program, const std::filesystem::path& directory) {
  constexpr std::string_view kTargetLine = "TARGET = \".\"\n";
  const std::size_t at = program.find(kTargetLine);
  // Only the first match is examined, and it must begin a line.
  if (at == std::string_view::npos || (at != 0 && program[at - 1] != '\n')) {
    throw std::logic_error("payload has no TARGET line");
  }
  std::string payload(program.substr(0, at));
  payload += "TARGET = " + python_text_literal(directory.string()) + "\n";
  // The matched text includes its newline, so the replacement line above supplies its own.
  payload += program.substr(at + kTargetLine.size());
  return payload;
}

}  // namespace detail

}  // namespace corvane::qualification::host
