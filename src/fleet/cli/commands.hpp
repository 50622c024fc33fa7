#pragma once
// The `corvane intelligence` command: the fleet intelligence report over the trust registry.

namespace corvane::cli {
class FrontEnd;
}

namespace corvane::fleet {

// Adds `intelligence` to the front end.
void add_commands(cli::FrontEnd& frontend);

}  // namespace corvane::fleet
