#pragma once
// The node agent installer's commands of the front end.
#include "common/exit_status.hpp"

namespace corvane::cli {
class FrontEnd;
class Context;
}  // namespace corvane::cli

namespace corvane::node_agent {

// Adds `nodewright` and `unnodewright` to the front end. CORVANE_TOKEN and CORVANE_API_URL are
// read now, once: they are the defaults of --token and --api-url.
void add_commands(cli::FrontEnd& frontend);

// `corvane nodewright`: registers this node and installs the agent service (0; 1 when the
// registration fails or the agent's group is missing; 2 off Linux or without root).
common::ExitStatus cmd_nodewright(cli::Context& ctx);
// `corvane unnodewright [--keep-data]`: removes the agent service and its files (0; 2 off
// Linux or without root).
common::ExitStatus cmd_unnodewright(cli::Context& ctx);

}  // namespace corvane::node_agent
