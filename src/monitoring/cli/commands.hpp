#pragma once
// The `corvane watch` command.

namespace corvane::cli {
class FrontEnd;
}

namespace corvane::monitoring {

// Adds `watch` to the front end.
void add_commands(cli::FrontEnd& frontend);

}  // namespace corvane::monitoring
