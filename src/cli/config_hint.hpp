#pragma once
// What a command says when the configuration lacks a key it needs, or holds one it cannot use:
// the error, then the YAML to write. One home for every command that reads such keys.
#include <string>
#include <string_view>

#include "common/failure.hpp"

namespace corvane::environment {
class ConfigError;
}

namespace corvane::cli {

// What to write for a key: "Write it in the configuration file (--config), e.g.:" and the key
// as nested YAML with an example value, indented by two. Without a configuration file
// (`config_given` false) it says to give one: "Give a configuration file with --config FILE
// that holds it, e.g.:". Empty for the top level.
std::string yaml_hint(std::string_view key_path, bool config_given = true);

// The failure that refuses `error`'s setting: its message, then yaml_hint of its key.
common::Failure setting_failure(const environment::ConfigError& error, bool config_given = true);

}  // namespace corvane::cli
