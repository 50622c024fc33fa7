#pragma once
// The `corvane credentials` command group.
namespace corvane::cli {
class FrontEnd;
}

namespace corvane::config {

// Adds `credentials set PROVIDER` and `credentials list` to the front end.
void add_subcommands(cli::FrontEnd& frontend);

}  // namespace corvane::config
