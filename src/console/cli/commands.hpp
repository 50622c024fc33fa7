#pragma once
// The `corvane console` command.
namespace corvane::cli {
class FrontEnd;
}

namespace corvane::console {

// Adds `console [PILLAR] [--snapshot]` to the front end.
void add_commands(cli::FrontEnd& frontend);

}  // namespace corvane::console
