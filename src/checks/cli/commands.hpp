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

// The listing of `registry`: every check, or those of one run level, by priority then
// registration order.
void write_check_list(std::ostream& out, const CheckRegistry& registry,
                      const std::optional<std::string>& runlevel = std::nullopt);

// Adds the `checks` command, which lists `registry` (filled before the command runs; it must
// outlive the front end).
void add_commands(cli::FrontEnd& frontend, const CheckRegistry& registry);

}  // namespace corvane::checks
