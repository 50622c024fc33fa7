#pragma once
// The `corvane watch` and `corvane launch` commands.

#include <functional>

#include "common/exit_status.hpp"
#include "common/json.hpp"

namespace corvane::cli {
class Context;
class FrontEnd;
}  // namespace corvane::cli

namespace corvane::monitoring {

struct CommandOptions {
  // `launch --pre-check`: qualifies this host before the command starts; 0 lets it start. It
  // puts the check results (a list of result maps) into its second argument; they are stored
  // with the job. Kept outside monitoring so that it does not depend on the checks; the front
  // end supplies it.
  std::function<common::ExitStatus(cli::Context&, common::Json& results)> pre_check{};
};

// Adds `watch` and `launch` to the front end.
void add_commands(cli::FrontEnd& frontend, const CommandOptions& options = {});

}  // namespace corvane::monitoring
