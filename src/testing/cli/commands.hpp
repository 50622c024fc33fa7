#pragma once
// The `corvane test` and `corvane burnin` commands.
#include "testing/node_run.hpp"

namespace corvane::cli {
class FrontEnd;
}

namespace corvane::qualification {

struct CommandOptions {
  // Where the checks come from (required; it must outlive the front end).
  const checks::CheckRegistry& registry;
  // Empty: inventory_for_node.
  InventoryFunction inventory{};
};

// Adds `test` and `burnin` to the front end.
void add_commands(cli::FrontEnd& frontend, const CommandOptions& options);

}  // namespace corvane::qualification
