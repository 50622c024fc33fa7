#pragma once
// The built-in project configuration (default_config.yaml, embedded at build time) and how a
// configuration file is read over it.
#include <nlohmann/json_fwd.hpp>
#include <string_view>

#include "common/json.hpp"

namespace corvane::cli {

// The text of the built-in configuration, comments included.
std::string_view default_config_text();

// The built-in configuration as a map.
common::Json default_config();

// `over` read over `base` key by key: where both hold a map under the same key the maps are
// merged the same way; otherwise the value of `over` wins, and keys only `base` holds are kept.
// Keys keep `over`'s order, followed by those only `base` holds in `base`'s order. When either
// side is not a map, the result is `over`.
common::Json merge_config(const common::Json& base, const common::Json& over);

}  // namespace corvane::cli
