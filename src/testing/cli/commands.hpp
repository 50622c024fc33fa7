#pragma once
// The `corvane test` and `corvane burnin` commands.
#include "testing/node_run.hpp"

namespace corvane::cli {
class FrontEnd;
}

namespace corvane::qualification {

struct CommandOptions {
  // Where the checks come from; null: checks::REGISTRY.
  const checks::CheckRegistry* registry = nullptr;
  // Empty: inventory_for_node.
  InventoryFunction inventory{};
};

// Adds `test` and `burnin` to the front end.
void add_subcommands(cli::FrontEnd& frontend, const CommandOptions& options = {});

}  // namespace corvane::qualification
