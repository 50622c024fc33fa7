#include "cli/frontend.hpp"

int main(int argc, char** argv) {
  return corvane::cli::run_main(std::vector<std::string>(argv, argv + argc));
}
