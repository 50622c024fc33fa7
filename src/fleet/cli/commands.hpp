#pragma once
// The fleet commands: `intelligence` (the fleet intelligence report) and the fleet and node
// reports (`report`, `compare`) over the trust registry.

namespace corvane::cli {
class FrontEnd;
}

namespace corvane::fleet {

// Adds `intelligence`, `report` and `compare` to the front end.
void add_commands(cli::FrontEnd& frontend);

}  // namespace corvane::fleet
