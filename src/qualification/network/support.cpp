// Small readers shared by the network checks.
#include "qualification/network/network_checks.hpp"

#include <nlohmann/json.hpp>

namespace corvane::qualification::network::detail {

ConfigView optional_section(const ConfigView& parent, std::string_view key) {
  const common::Json* value = parent.find(key);
  if (value == nullptr || value->is_null()) return ConfigView();
  return environment::section(parent, key);
}

}  // namespace corvane::qualification::network::detail
