/*
 * Runs one command through environment::run_process and folds the outcome into a ShellResult.
 * Start failures are sorted out first, then a time-out, then a lost exit status; the process's own
 * return code is passed on only when none of these applies.
 */
#include "collectives/runner.hpp"

#include <cerrno>
#include <system_error>

#include "common/shell.hpp"
#include "environment/process.hpp"

namespace corvane::collectives {

ShellResult LocalShellRunner::run(const std::vector<std::string>& cmd, std::int64_t timeout) {
  environment::ProcessOutcome outcome =
      environment::run_process(cmd, environment::RunOptions{.timeout = timeout, .term_grace = kTermGrace});
  // front() on an empty vector is undefined, hence the guard.
  const std::string program = cmd.empty() ? std::string() : cmd.front();
  if (outcome.start_error == ENOENT) {
    return ShellResult{
        kNotFoundReturnCode, "",
        "[Errno " + std::to_string(ENOENT) + "] " + std::generic_category().message(ENOENT) + ": '" + program + "'"};
  }
  if (outcome.start_error != 0) {
    throw std::system_error(
        outcome.start_error, std::generic_category(),
        "cannot start " + (cmd.empty() ? std::string("an empty command") : common::shell_quote(program)));
  }
  if (outcome.timed_out) {
    // The captured standard error is dropped for this message, which failure_reason() then reports
    // unless a marker line comes first.
    return ShellResult{kTimeoutReturnCode, std::move(outcome.stdout_text),
                       "timeout after " + std::to_string(timeout) + "s"};
  }
  if (outcome.status_lost) {
    // Never report success for a command whose exit status nobody saw.
    std::string err = std::move(outcome.stderr_text);
    if (!err.empty() && err.back() != '\n') err += '\n';
    err += "exit status of " + common::shell_quote(program) + " unavailable: the process was reaped elsewhere";
    // Being non-zero, 1 makes run_one() record a failure.
    return ShellResult{1, std::move(outcome.stdout_text), std::move(err)};
  }
  return ShellResult{outcome.returncode, std::move(outcome.stdout_text), std::move(outcome.stderr_text)};
}

}  // namespace corvane::collectives
