#include "cli/commands.hpp"

#include "checks/command/checks_command.hpp"
#include "cli/frontend.hpp"
#include "config/commands.hpp"

// Each module that offers sub-commands declares `void add_subcommands(corvane::cli::FrontEnd&)`
// in its own namespace; add its header above and one call below.

namespace corvane::cli {

void register_all_commands(FrontEnd& frontend) {
  checks::add_subcommands(frontend);
  config::add_subcommands(frontend);
}

}  // namespace corvane::cli
