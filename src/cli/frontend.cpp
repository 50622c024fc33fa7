#include "cli/frontend.hpp"

#include <CLI/CLI.hpp>
#include <iostream>

namespace corvane::cli {

int run_main(const std::vector<std::string>& args) {
  CLI::App app{"Corvane: GPU cluster node qualification and trust history", "corvane"};
  app.set_version_flag("--version", std::string("corvane 0.1.0"));
  std::vector<std::string> rev(args.rbegin(), args.rend());
  if (!rev.empty()) rev.pop_back();
  try {
    app.parse(rev);
  } catch (const CLI::ParseError& e) {
    return app.exit(e);
  }
  std::cout << app.help();
  return 0;
}

}  // namespace corvane::cli
