#pragma once
// The `corvane watch` and `corvane launch` commands.

namespace corvane::cli {
class FrontEnd;
}

namespace corvane::monitoring {

// Adds `watch` and `launch` to the front end.
void add_commands(cli::FrontEnd& frontend);

}  // namespace corvane::monitoring
