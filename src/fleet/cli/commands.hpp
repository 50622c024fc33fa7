#pragma once
// The fleet commands over the trust registry: `intelligence` (the fleet intelligence report),
// the fleet and node reports (`report`, `compare`), and the node and job commands (`nodes`,
// `node`, `status --job`, `exclude-list`, `local-drain`).

namespace corvane::cli {
class FrontEnd;
}

namespace corvane::fleet {

// Adds the fleet commands to the front end.
void add_commands(cli::FrontEnd& frontend);

}  // namespace corvane::fleet
