#pragma once
// The `report` and `compare` commands over any report source; the handlers pass the trust
// registry's. Exposed so that tests can hand in maps the registry itself would never give.
#include <string>
#include <vector>

#include "common/exit_status.hpp"

namespace corvane::cli {
class Context;
class FrontEnd;
}  // namespace corvane::cli

namespace corvane::registry {
class ReportSource;
}

namespace corvane::fleet {

using registry::ReportSource;

// `corvane report [--format markdown|json] [--node NODE [--history]] [--output FILE]`.
common::ExitStatus run_report(cli::Context& ctx, const ReportSource& source);
// `corvane compare NODE NODE...`.
// `unreadable`: named nodes whose rows cannot be read (left out of the table, not unknown).
common::ExitStatus run_compare(cli::Context& ctx, const ReportSource& source,
                               const std::vector<std::string>& unreadable = {});

// Adds `report` and `compare` to the front end.
void add_report_commands(cli::FrontEnd& frontend);

}  // namespace corvane::fleet
