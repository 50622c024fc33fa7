#pragma once
// The configuration keys some command reads: the one list that the warning about unknown keys
// and the documentation's check both use. A misspelt key ("expectd_gpu_count", a "monitr"
// section) would otherwise be ignored without a word and its built-in value used.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace corvane::cli {

// Dotted key paths. A path ending in ".*" stands for a map of free shape: any key below it is
// read (topology racks, provider names, ...).
const std::vector<std::string_view>& known_configuration_keys();

struct UnknownKey {
  std::string path{};                    // "cluster.expectd_gpu_count"
  std::optional<std::string> nearest{};  // "expected_gpu_count" (a key beside it), or a full path
};

// The keys of `config` (a loaded file) that no command reads, in file order, each with the
// nearest known key where one is close. A known key whose value is not a map has no keys below
// it checked.
std::vector<UnknownKey> unknown_configuration_keys(const common::Json& config);

// "unknown configuration key cluster.expectd_gpu_count; did you mean expected_gpu_count?"
std::string unknown_key_warning(const UnknownKey& key);

// Writes one warning line per unknown key of `config` to `err`, unless this run's parent
// corvane already did for the same file (the environment says so); marks the environment for
// the programs this run starts.
void warn_unknown_configuration_keys(const common::Json& config, const std::string& path, std::ostream& err);

}  // namespace corvane::cli
