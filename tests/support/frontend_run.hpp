#pragma once
// Runs a front end inside the test process as `corvane ...` would run, with its standard input
// given and its standard output and error captured. Header only: include it where the test
// already links the front end (corvane::cli) and the commands it adds.
#include <sstream>
#include <string>
#include <vector>

#include "cli/frontend.hpp"

namespace corvane::testing_support {

struct CliOutcome {
  int code = -1;
  std::string out{};
  std::string err{};
};

// Runs `frontend` on the command line "corvane <args...>" with `input` on standard input.
inline CliOutcome run_frontend(cli::FrontEnd& frontend, std::vector<std::string> args, const std::string& input = "") {
  args.insert(args.begin(), "corvane");
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  CliOutcome outcome;
  outcome.code = frontend.run(args, in, out, err).code();
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

}  // namespace corvane::testing_support
