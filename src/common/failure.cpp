#include "common/failure.hpp"

#include <ostream>
#include <utility>

#include "common/terminal.hpp"

namespace corvane::common {

Failure::Failure(const std::string& message, FailureDetail detail)
    : std::runtime_error(message), detail_(std::move(detail)) {}

namespace {

// The message without its trailing line breaks, on one line, its control characters replaced.
std::string message_line(std::string_view message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  return OutsideText(message).line();
}

}  // namespace

ExitStatus report_failure(std::ostream& err, std::string_view message, const FailureDetail& detail) {
  err << "Error: " << message_line(message) << "\n";
  if (!detail.hint.empty()) {
    // The hint keeps its own lines; within them nothing moves the cursor or starts an escape.
    std::string_view rest = detail.hint;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      err << terminal_line(line) << "\n";
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  err.flush();
  return detail.exit_code;
}

void report_warning(std::ostream& err, std::string_view message) {
  err << "Warning: " << message_line(message) << "\n";
  err.flush();
}

}  // namespace corvane::common
