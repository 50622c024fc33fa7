#include "app/commands.hpp"

#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "checks/base/base.hpp"
#include "checks/cli/commands.hpp"
#include "cli/default_config.hpp"
#include "cli/frontend.hpp"
#include "collectives/cli/commands.hpp"
#include "common/failure.hpp"
#include "config/cli/commands.hpp"
#include "console/cli/commands.hpp"
#include "doctor/cli/commands.hpp"
#include "environment/cli/commands.hpp"
#include "exporter/cli/commands.hpp"
#include "fleet/cli/commands.hpp"
#include "hosted/cli/commands.hpp"
#include "integrations/cli/commands.hpp"
#include "monitoring/cli/commands.hpp"
#include "node_agent/cli/commands.hpp"
#include "orchestrator_plugin/cli/commands.hpp"
#include "providers/cli/commands.hpp"
#include "providers/skypilot/cli/commands.hpp"
#include "qualification/builtin_checks.hpp"
#include "qualification/cli/commands.hpp"
#include "recovery/cli/commands.hpp"
#include "slurm/cli/commands.hpp"

// Each module that offers commands declares `void add_commands(corvane::cli::FrontEnd&)` in its
// own namespace, in src/<module>/cli/commands.hpp (library corvane::<module>_cli, which links
// corvane::cli); add its header above, one call below, and its library to the DEPS of
// app in src/app/CMakeLists.txt. Commands that run or list checks also take the registry.

namespace corvane::app {

using cli::Context;
using cli::FrontEnd;

void register_all_commands(FrontEnd& frontend, const checks::CheckRegistry& registry) {
  checks::add_commands(frontend, registry);
  collectives::add_commands(frontend);
  config::add_commands(frontend);
  environment::add_commands(frontend);
  console::add_commands(frontend);
  doctor::add_commands(frontend);
  exporter::add_commands(frontend);
  fleet::add_commands(frontend);
  hosted::add_commands(frontend);
  monitoring::add_commands(frontend, {.pre_check = [&registry](Context& ctx, common::Json& results) {
                             return qualification::run_local_pre_check(ctx,
                                                                       {.registry = registry, .results = &results});
                           }});
  integrations::add_commands(frontend);
  node_agent::add_commands(frontend);
  orchestrator_plugin::add_commands(frontend);
  providers::add_commands(frontend);
  providers::skypilot::add_commands(frontend);
  recovery::add_commands(frontend);
  qualification::add_commands(frontend, {.registry = registry});
  slurm::add_commands(frontend);

  // The help lists the commands by what an operator is doing, not by module. A new command
  // goes under one of these headings (a test fails for one listed under none).
  frontend.group_commands("Qualification", {"test", "burnin", "checks", "nccl"});
  frontend.group_commands("Fleet and trust history", {"nodes", "node", "compare", "report", "intelligence",
                                                      "exclude-list", "local-drain", "metrics"});
  frontend.group_commands("Runs and schedulers", {"launch", "watch", "status", "slurm", "recover", "optimize"});
  frontend.group_commands("Cloud and orchestrator", {"instances", "sky"});
  frontend.group_commands("Hosted service and agent",
                          {"connect", "disconnect", "monitor", "nodewright", "unnodewright", "agent"});
  frontend.group_commands("Set-up",
                          {"init", "detect", "config", "credentials", "doctor", "bootstrap", "notify", "console"});
}

common::ExitStatus run_main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  try {
    // Both live until the process ends: taking every command's parser apart again would cost a
    // short command more than parsing its line did.
    static auto& registry = *new checks::CheckRegistry();
    static auto& fe = *new FrontEnd("corvane");
    // The built-in checks, filled in before a command runs (the commands read the registry only
    // when they run): --help, --version and usage errors do without.
    fe.before_handlers([] { qualification::register_builtin_checks(registry); });
    // The built-in thresholds, so that a run needs no configuration file.
    fe.set_default_config([] { return cli::default_config(); });
    // The list of commands (`corvane --help`) needs none of their options, and any other
    // command line the options of the command it names alone.
    if (FrontEnd::lists_commands_only(args)) {
      fe.declare_commands_only();
    } else {
      fe.declare_only_command(std::string(FrontEnd::named_command(args)));
    }
    register_all_commands(fe, registry);
    return fe.run(args);
  } catch (const std::exception& e) {
    // Only registration can throw here: FrontEnd::run reports its own errors.
    return common::report_failure(std::cerr, e.what());
  }
}

}  // namespace corvane::app
