#pragma once
// The `corvane nccl` command: a collective benchmark sweep on this host or across nodes.

namespace corvane::cli {
class FrontEnd;
}

namespace corvane::collectives {

// Adds `nccl` to the front end.
void add_commands(cli::FrontEnd& frontend);

}  // namespace corvane::collectives
