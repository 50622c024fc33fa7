#pragma once
#include <string>
#include <vector>

namespace corvane::cli {

// Runs the front end on argv and returns the process exit code.
int run_main(const std::vector<std::string>& args);

}  // namespace corvane::cli
