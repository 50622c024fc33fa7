#pragma once
// The node and job commands over the trust registry: `nodes` (the fleet table), `node` (one
// node's report and history, and the operator's status override), `status --job`,
// `exclude-list` and `local-drain`.

namespace corvane::cli {
class FrontEnd;
}

namespace corvane::fleet {

void add_node_commands(cli::FrontEnd& frontend);

}  // namespace corvane::fleet
