#pragma once
// Running a program on a pseudo-terminal of its own and reading all it writes there, as an
// operator's terminal would show it.
#include <chrono>
#include <string>
#include <vector>

namespace corvane::testing_support {

struct PtyOptions {
  // Changes to this process's environment: "K=V" sets K, a bare "K" removes it.
  std::vector<std::string> env{};
  unsigned short columns = 200;
  unsigned short rows = 50;
  std::chrono::seconds timeout{20};  // then the program is killed
};

struct PtyRun {
  std::string out;  // what the terminal got (raw: line feeds stay line feeds)
  int status = -1;  // exit status; -1 when it did not exit (a signal, or it never started)
  bool timed_out = false;
};

// Runs argv (argv[0] a path) on a new pseudo-terminal until it closes the terminal.
PtyRun run_in_pty(const std::vector<std::string>& argv, const PtyOptions& options = {});

}  // namespace corvane::testing_support
