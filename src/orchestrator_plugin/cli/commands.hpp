#pragma once
// The `corvane sky` command group: installing the SkyPilot plug-in package into an
// orchestrator's Python environment.

namespace corvane::cli {
class FrontEnd;
}

namespace corvane::orchestrator_plugin {

// Adds `sky` and its sub-commands to the front end.
void add_commands(cli::FrontEnd& frontend);

}  // namespace corvane::orchestrator_plugin
