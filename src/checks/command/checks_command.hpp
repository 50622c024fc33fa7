#pragma once
// `corvane checks`: lists the registered qualification checks (name, stage, run levels,
// priority, requirements) in the order a run takes them.
#include <iosfwd>
#include <optional>
#include <string>

#include "checks/base/base.hpp"

namespace corvane::cli {
class FrontEnd;
}

namespace corvane::checks {

// Registers the GPU and host catalogues with REGISTRY; later calls do nothing.
void register_catalogues();

// The listing of `registry`: every check, or those of one run level, by priority then
// registration order.
void write_check_list(std::ostream& out, const CheckRegistry& registry,
                      const std::optional<std::string>& runlevel = std::nullopt);

// Registers the catalogues and adds the `checks` command.
void add_subcommands(cli::FrontEnd& frontend);

}  // namespace corvane::checks
