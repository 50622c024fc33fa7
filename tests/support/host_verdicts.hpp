#pragma once
// What a qualification of this very machine may FAIL whatever the code does: the live pressure
// stall figures, which a build machine busy with other work (the rest of the suite, say) pushes
// over their limits.
#include <cstddef>
#include <string>
#include <vector>

#include "common/text.hpp"

namespace corvane::testing_support {

// The check whose verdict is this machine's load at the moment, not the code's.
inline constexpr const char* kLoadJudgedCheck = "resource_pressure";

struct FailLines {
  std::size_t all = 0;                  // progress lines reporting a FAIL
  std::vector<std::string> unexpected;  // those of a check other than kLoadJudgedCheck
};

// The FAIL progress lines ("[node] name -> FAIL | summary") of a run's output.
inline FailLines fail_lines(const std::string& out) {
  FailLines fails;
  const std::string expected = std::string(kLoadJudgedCheck) + " -> FAIL";
  for (const std::string& line : common::splitlines(out)) {
    if (line.find("-> FAIL") == std::string::npos) continue;
    ++fails.all;
    if (line.find(expected) == std::string::npos) fails.unexpected.push_back(line);
  }
  return fails;
}

}  // namespace corvane::testing_support
