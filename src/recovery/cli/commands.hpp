#pragma once
// The recovery and notification commands: `corvane notify test` and `corvane recover`.

namespace corvane::cli {
class FrontEnd;
}

namespace corvane::recovery {

// Adds `notify` (with `notify test`) and `recover` to the front end.
void add_commands(cli::FrontEnd& frontend);

}  // namespace corvane::recovery
