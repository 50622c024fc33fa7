#pragma once
// `corvane sky env`, `sky clusters`, `sky nodes` and `sky command ...`: clusters run by the
// SkyPilot orchestrator, seen from inside a task or from an operator's host.

namespace corvane::cli {
class FrontEnd;
}

namespace corvane::providers::skypilot {

// Adds the sub-commands to the front end's `sky` group.
void add_commands(cli::FrontEnd& frontend);

}  // namespace corvane::providers::skypilot
