#pragma once
// The `corvane test` and `corvane burnin` commands.
#include "common/exit_status.hpp"
#include "qualification/node_run.hpp"

namespace corvane::cli {
class Context;
class FrontEnd;
}  // namespace corvane::cli

namespace corvane::qualification {

struct CommandOptions {
  // Where the checks come from (required; it must outlive the front end).
  const checks::CheckRegistry& registry;
  // Empty: inventory_for_node.
  InventoryFunction inventory{};
  // run_local_pre_check puts the map form of each check result here (a list), when given.
  common::Json* results = nullptr;
};

// A quick qualification of this host, shown and recorded as `corvane test --quick` does (the
// command's --config, --registry and --checkpoint-dir apply): 0 when it does not FAIL, else 1.
// Throws what the run throws.
common::ExitStatus run_local_pre_check(cli::Context& ctx, const CommandOptions& options);

// Adds `test` and `burnin` to the front end.
void add_commands(cli::FrontEnd& frontend, const CommandOptions& options);

}  // namespace corvane::qualification
