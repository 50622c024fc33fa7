#pragma once
// The doctor's commands: `corvane doctor` (host and cluster readiness), `corvane init` (a
// provider's profile applied to the configuration file) and `corvane bootstrap` (the node
// bootstrap script).

namespace corvane::cli {
class FrontEnd;
}

namespace corvane::doctor {

// Adds the doctor's commands to the front end.
void add_commands(cli::FrontEnd& frontend);

}  // namespace corvane::doctor
