// `corvane console`: the snapshot form and its errors, through the front end and the program.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/frontend.hpp"
#include "console/cli/commands.hpp"
#include "console/snapshot.hpp"
#include "support/frontend_run.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace corvane::console::command_test {
namespace {

using testing_support::run_capture;

const std::string kProgram = ::corvane::testing_support::corvane_program();

using Outcome = testing_support::CliOutcome;

// Takes the full command line and drops the program name, so argv must not be empty. A fresh front
// end for each call keeps one run from affecting the next.
Outcome run_front_end(const std::vector<std::string>& argv) {
  cli::FrontEnd fe;
  add_commands(fe);
  return testing_support::run_frontend(fe, std::vector<std::string>(argv.begin() + 1, argv.end()));
}

TEST(ConsoleCommand, SnapshotPrintsThePillarAndOneLineFeed) {
  struct Case {
    std::vector<std::string> argv;
    std::string pillar;
  };
  // Without a pillar the snapshot shows "testing". The option may stand before or after the
  // pillar.
  const std::vector<Case> cases{
      {{"corvane", "console", "--snapshot"}, "testing"},
      {{"corvane", "console", "monitoring", "--snapshot"}, "monitoring"},
      {{"corvane", "console", "--snapshot", "trust"}, "trust"},
  };
  for (const auto& c : cases) {
    const Outcome r = run_front_end(c.argv);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, snapshot_text(c.pillar) + "\n");
    EXPECT_EQ(r.err, "");
  }
}

TEST(ConsoleCommand, UnknownPillarIsAUsageErrorListingThePillars) {
  // Names must match in letter case, and an empty name is an error rather than a request for the
  // default.
  for (const std::string pillar : {"Trust", "nodes", ""}) {
    // The name is checked with and without --snapshot, so a wrong one gives the same usage error
    // in either form.
    for (const bool snapshot : {true, false}) {
      std::vector<std::string> argv{"corvane", "console", pillar};
      if (snapshot) argv.push_back("--snapshot");
      const Outcome r = run_front_end(argv);
      EXPECT_EQ(r.code, 2) << pillar;
      EXPECT_EQ(r.out, "");
      EXPECT_NE(r.err.find("Error: pillar takes one of 'testing', 'monitoring', 'trust'; got '" + pillar + "'"),
                std::string::npos)
          << r.err;
    }
  }
}

TEST(ConsoleCommand, ProgramPrintsTheSnapshotWithoutATerminal) {
  // Runs the real program with its output captured, which covers the wiring that the in-process
  // tests above bypass.
  const auto r = run_capture({kProgram, "console", "trust", "--snapshot"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, snapshot_text("trust") + "\n");
  // No escape character may appear: the snapshot is plain text without terminal control sequences.
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
  const auto help = run_capture({kProgram, "console", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("--snapshot"), std::string::npos) << help.out;
}

}  // namespace
}  // namespace corvane::console::command_test
