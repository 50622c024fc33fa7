#pragma once
// The paths a command's run works in, read the same way by every command: the command line's
// option first, else the configuration's `paths` section, else the command's own default.
#include <optional>
#include <string>
#include <string_view>

#include "common/failure.hpp"

namespace corvane::cli {

class Context;

// The checkpoint directory: the command's --checkpoint-dir (field "checkpoint_dir") when given,
// else paths.checkpoint_dir (an empty value counts as absent), else `fallback`. A `paths` that
// is not a map, or a checkpoint_dir that is no text, throws environment::ConfigError
// ("invalid configuration key paths: expected a map, got 5"): read it before the run starts.
std::string checkpoint_dir(const Context& ctx, std::string_view fallback);
// The same with environment::kDefaultCheckpointDir as the fallback.
std::string checkpoint_dir(const Context& ctx);

// A --config file without a `cluster` map, which the node runs need: the failure to report
// ("missing required configuration key: cluster"), its hint the YAML to write (an example
// section); nothing when the file has one or no file was given.
std::optional<common::Failure> missing_cluster_error(const Context& ctx);

}  // namespace corvane::cli
