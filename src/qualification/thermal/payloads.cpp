// The burn-and-sample payload texts with their places filled.
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/numbers.hpp"
#include "embedded/corvane_qualification_thermal.hpp"
#include "qualification/thermal/thermal_checks.hpp"

namespace corvane::qualification::thermal {

namespace {

// Replaces the one line of `program` that starts with "<name> = " by "<name> = <value>".
void fill_place(std::string& program, std::string_view name, const std::string& value) {
  const std::string head = std::string(name) + " = ";
  // The leading line break ties the match to a line start, so BURN_S does not match inside a
  // longer name that ends in it. A place on the very first line of the program would not be found.
  std::size_t at = program.find("\n" + head);
  if (at == std::string::npos || program.find("\n" + head, at + 1) != std::string::npos) {
    // A missing or doubled place is a mistake in the embedded program, not in the input, hence a
    // logic_error instead of a payload with unfilled values.
    throw std::logic_error("payload needs exactly one line for " + std::string(name));
  }
  // Steps over the line break, which stays in the text.
  at += 1;
  const std::size_t end = program.find('\n', at);
  program.replace(at, (end == std::string::npos ? program.size() : end) - at, head + value);
}

// A burn program with the shared helpers in place of its line "# burn helpers".
std::string burn_program(std::string_view own) {
  constexpr std::string_view kHelpersLine = "\n# burn helpers\n";
  std::string program(own);
  const std::size_t at = program.find(kHelpersLine);
  if (at == std::string::npos || program.find(kHelpersLine, at + 1) != std::string::npos) {
    throw std::logic_error("payload needs exactly one line \"# burn helpers\"");
  }
  // Keeps the line break before the marker but removes the one after it, so the helper text must
  // end with its own for the next line to start properly.
  program.replace(at + 1, kHelpersLine.size() - 1, embedded::burn_helpers_py);
  return program;
}

}  // namespace

// The helpers go in before the places are filled, so the exactly-one-line rule covers their text
// too.
std::string sustained_burn_payload(std::int64_t sample_every_s, std::int64_t duration_s) {
  std::string program = burn_program(embedded::sustained_burn_py);
  fill_place(program, "INTERVAL_S", std::to_string(sample_every_s));
  fill_place(program, "BURN_S", std::to_string(duration_s));
  return program;
}

std::string cooldown_burn_payload(double interval_s, std::int64_t burn_s, std::int64_t cooldown_s) {
  std::string program = burn_program(embedded::cooldown_burn_py);
  // The interval may be a fraction, and std::to_string would cut it to six decimals; the two
  // durations are whole seconds.
  fill_place(program, "INTERVAL_S", common::float_repr(interval_s));
  fill_place(program, "BURN_S", std::to_string(burn_s));
  fill_place(program, "COOLDOWN_S", std::to_string(cooldown_s));
  return program;
}

// Fills the same three places as the cooldown payload, in a different program, and takes the same
// arguments.
std::string structure_burn_payload(double interval_s, std::int64_t burn_s, std::int64_t cooldown_s) {
  std::string program = burn_program(embedded::structure_burn_py);
  fill_place(program, "INTERVAL_S", common::float_repr(interval_s));
  fill_place(program, "BURN_S", std::to_string(burn_s));
  fill_place(program, "COOLDOWN_S", std::to_string(cooldown_s));
  return program;
}

}  // namespace corvane::qualification::thermal
