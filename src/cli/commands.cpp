#include "cli/commands.hpp"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "checks/command/checks_command.hpp"
#include "cli/frontend.hpp"
#include "collectives/cli/commands.hpp"
#include "config/commands.hpp"
#include "console/cli/commands.hpp"
#include "fleet/cli/commands.hpp"
#include "hosted/cli/commands.hpp"
#include "providers/cli/commands.hpp"
#include "slurm/cli/commands.hpp"
#include "testing/cli/commands.hpp"

// Each module that offers sub-commands declares `void add_subcommands(corvane::cli::FrontEnd&)`
// in its own namespace, in a library that links corvane::cli; add its header above, one call
// below, and its library to the DEPS of cli_commands in src/cli/CMakeLists.txt.

namespace corvane::cli {

void register_all_commands(FrontEnd& frontend) {
  checks::add_subcommands(frontend);
  collectives::add_commands(frontend);
  config::add_subcommands(frontend);
  console::add_commands(frontend);
  fleet::add_commands(frontend);
  hosted::add_commands(frontend);
  providers::add_commands(frontend);
  corvane::qualification::add_subcommands(frontend);
  slurm::add_commands(frontend);
}

int run_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  try {
    FrontEnd fe("corvane");
    register_all_commands(fe);
    return fe.run(args);
  } catch (const std::exception& e) {
    // Only registration can throw here: FrontEnd::run reports its own errors.
    std::string text = e.what();
    for (char& c : text) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    std::cerr << "Error: " << text << "\n";
    return 1;
  }
}

}  // namespace corvane::cli
