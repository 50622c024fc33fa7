#pragma once

namespace corvane::cli {

class FrontEnd;

// Adds every module's sub-commands to the front end (one add_subcommands call per module,
// listed in commands.cpp).
void register_all_commands(FrontEnd& frontend);

// main(): a front end with every module's commands, run on the process's arguments.
int run_main(int argc, char** argv);

}  // namespace corvane::cli
