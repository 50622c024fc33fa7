/*
 * Parses the embedded YAML text into a map and merges a second map over a first by recursion.
 */
#include "cli/default_config.hpp"

#include <nlohmann/json.hpp>

#include "cli/config_loader.hpp"
#include "embedded/corvane_cli.hpp"

namespace corvane::cli {

using common::Json;

std::string_view default_config_text() { return embedded::default_config_yaml; }

Json default_config() { return load_config_text(default_config_text(), "built-in configuration"); }

Json merge_config(const Json& base, const Json& over) {
  // Also ends the recursion: a list, scalar or null in `over` replaces a whole map.
  if (!base.is_object() || !over.is_object()) return over;
  Json merged = Json::object();
  for (const auto& [key, value] : over.items()) {
    const auto it = base.find(key);
    // Base {a: {x: 1, y: 2}} with over {a: {x: 5}} gives {a: {x: 5, y: 2}}.
    merged[key] = it == base.end() ? value : merge_config(*it, value);
  }
  for (const auto& [key, value] : base.items()) {
    if (!over.contains(key)) merged[key] = value;
  }
  return merged;
}

}  // namespace corvane::cli
