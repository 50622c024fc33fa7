#pragma once
// The `corvane slurm` command group: batch scripts and submission, job status and output,
// cancellation, and draining and resuming nodes.

namespace corvane::cli {
class FrontEnd;
}

namespace corvane::slurm {

// Adds `slurm` and its sub-commands to the front end.
void add_commands(cli::FrontEnd& frontend);

}  // namespace corvane::slurm
