#pragma once

namespace corvane::cli {

class FrontEnd;

// Adds every module's sub-commands to the front end (one add_subcommands call per module,
// listed in commands.cpp).
void register_all_commands(FrontEnd& frontend);

}  // namespace corvane::cli
