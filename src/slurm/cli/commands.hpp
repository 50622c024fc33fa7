#pragma once
// The `corvane slurm` command group: render and submit batch scripts, follow job output.

namespace corvane::cli {
class FrontEnd;
}

namespace corvane::slurm {

// Adds `slurm` and its sub-commands to the front end.
void add_commands(cli::FrontEnd& frontend);

}  // namespace corvane::slurm
