#pragma once

#include "common/exit_status.hpp"

namespace corvane::checks {
class CheckRegistry;
}

namespace corvane::cli {
class FrontEnd;
}

namespace corvane::app {

// Adds every module's commands to the front end (one add_commands call per module, listed in
// commands.cpp). Commands that run or list checks use `registry`, which must outlive the front end.
void register_all_commands(cli::FrontEnd& frontend, const checks::CheckRegistry& registry);

// main(): the built-in checks registered, then a front end with the built-in configuration and
// every module's commands, run on the process's arguments.
common::ExitStatus run_main(int argc, char** argv);

}  // namespace corvane::app
