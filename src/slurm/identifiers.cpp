/*
 * Matches a job id against kJobIdPattern, compiled once on the first call, and turns a mismatch
 * into an exception whose message quotes the value through first_chars with a limit of 80.
 */
#include "slurm/identifiers.hpp"

#include <stdexcept>
#include <string>

#include "common/regex.hpp"
#include "common/text.hpp"

namespace corvane::slurm {

bool is_job_id(std::string_view job_id) {
  static const common::Regex pattern(kJobIdPattern);
  return pattern.match(job_id).has_value();
}

void check_job_id(std::string_view job_id) {
  if (!is_job_id(job_id)) {
    throw std::invalid_argument("invalid Slurm job id '" + common::first_chars(job_id, 80) +
                                "': expected digits, optionally with _TASK, +COMPONENT or .STEP");
  }
}

}  // namespace corvane::slurm
