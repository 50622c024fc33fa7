#pragma once
// The one report of a command that could not do what it was asked, and the exception that
// carries one to the front end.
//
// A command handler ends a failure in one of two ways, both printed by report_failure alone:
//   return cli::failure(ctx, "the trust registry knows no node gpu-7");   // exit 1
//   throw common::Failure("the restart cannot be placed", {.exit_code = common::kExitNotRun});
// Code below the commands (a feature's run that writes to a caller's error stream) uses
// report_failure itself. No other place writes an error line: the shape, the cleaning of
// outside text and the exit code follow one rule. A warning line has its one writer here too
// (report_warning).
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/exit_status.hpp"

namespace corvane::common {

// What follows the message. Fields in this order for designated initializers.
struct FailureDetail {
  // Lines shown after the error line as they are (their control characters replaced): a hint
  // of what to write, the command to run next. Each ends with a line break.
  std::string hint{};
  // The command's exit status: kExitFailed unless the command documents another for this
  // failure (common/exit_status.hpp).
  ExitStatus exit_code = kExitFailed;
};

// Thrown from a command handler (or anything it calls): the front end reports it with
// report_failure and exits with its exit code. The message is one line without an "Error"
// prefix; outside text in it needs no cleaning of its own.
class Failure : public std::runtime_error {
 public:
  explicit Failure(const std::string& message, FailureDetail detail = {});
  const FailureDetail& detail() const noexcept { return detail_; }
  ExitStatus exit_code() const noexcept { return detail_.exit_code; }

 private:
  FailureDetail detail_;
};

// Writes the line `Error: MESSAGE` to `err` (trailing line breaks dropped, every control
// character replaced, outside text cut to a sane length), then the hint, and flushes `err`.
// Returns detail.exit_code.
ExitStatus report_failure(std::ostream& err, std::string_view message, const FailureDetail& detail = {});

// Writes the line `Warning: MESSAGE` to `err`, cleaned as report_failure cleans an error line,
// and flushes `err`: the one writer of a warning, for what a command goes on after (a step
// that could not be recorded, a setting that is unsafe). The message is plain words without
// the "Warning" prefix and may quote outside text as it came.
void report_warning(std::ostream& err, std::string_view message);

}  // namespace corvane::common
