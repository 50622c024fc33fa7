// Small readers shared by the host checks.
#include "qualification/host/host_checks.hpp"

#include <cmath>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace corvane::qualification::host::detail {

std::string last_line(std::string_view text) {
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
  if (at == std::string_view::npos || (at != 0 && program[at - 1] != '\n')) {
    throw std::logic_error("payload has no TARGET line");
  }
  std::string payload(program.substr(0, at));
  payload += "TARGET = " + python_text_literal(directory.string()) + "\n";
  payload += program.substr(at + kTargetLine.size());
  return payload;
}

}  // namespace corvane::qualification::host::detail
