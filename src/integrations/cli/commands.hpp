#pragma once
// The training-job integration commands: `corvane optimize` (launch-script advice).

namespace corvane::cli {
class FrontEnd;
}

namespace corvane::integrations {

// Adds `optimize` to the front end.
void add_commands(cli::FrontEnd& frontend);

}  // namespace corvane::integrations
