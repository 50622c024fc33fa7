// Small readers shared by the network checks.
#include "qualification/network/network_checks.hpp"

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/text.hpp"

namespace corvane::qualification::network::detail {

// Two small helpers: optional_section gives an empty view when a section is absent or null and
// otherwise defers to environment::section, while last_line strips a text and returns its final
// line, or an empty string for blank input.
ConfigView optional_section(const ConfigView& parent, std::string_view key) {
  const common::Json* value = parent.find(key);
  if (value == nullptr || value->is_null()) return ConfigView();
  return environment::section(parent, key);
}

std::string last_line(std::string_view text) {
  const std::vector<std::string> lines = common::splitlines(common::strip(text));
  return lines.empty() ? std::string() : lines.back();
}

}  // namespace corvane::qualification::network::detail
