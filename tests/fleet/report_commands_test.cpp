// `corvane report` and `corvane compare` through the front end, over a real registry, and the
// report command over maps the registry never gives.
#include "fleet/cli/report_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/frontend.hpp"
#include "fleet/cli/commands.hpp"
#include "reports_fixture.hpp"
#include "support/frontend_run.hpp"
#include "support/tempdir.hpp"

namespace corvane::fleet::report_commands_test {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

using Outcome = testing_support::CliOutcome;

struct ReportCommands : testing::Test {
  RealRegistry r;

  // Runs anew for each test. gpu-01 has a passing run; gpu-02 has a failed run and a critical
  // event, which gives its history report an entry in both lists.
  ReportCommands() {
    r.reg.record_test_run(test_run("gpu-01", "PASS", "2026-12-17T10:00:00+00:00"));
    r.reg.record_test_run(test_run("gpu-02", "FAIL", "2026-12-17T11:00:00+00:00"));
    r.reg.record_event({.node_id = "gpu-02", .event_type = "xid", .severity = "CRITICAL", .summary = "Xid 79"});
  }

  // Builds a new front end per call, so no parsed state carries over between cases. {"report"}
  // becomes {"--registry", file, "report"}, while a list that already starts with --registry is
  // passed on as it is.
  Outcome run(std::vector<std::string> args) const {
    cli::FrontEnd fe;
    add_commands(fe);
    // The fixture's registry unless the case names one.
    if (args.empty() || args.front() != "--registry") args.insert(args.begin(), {"--registry", r.file.string()});
    return testing_support::run_frontend(fe, std::move(args));
  }
};

TEST_F(ReportCommands, PrintsEachReportAsTheLibraryBuildsIt) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
  };
  // The expected texts come from the library over the same registry, so this checks that the
  // command passes its options on properly; the wording itself is pinned down in the library's
  // tests. They are computed before the first run, so a command that changed the registry would
  // show up as a difference.
  const std::vector<Case> cases = {
      {{"report"}, markdown_fleet_report(r.reg)},
      {{"report", "--format", "markdown"}, markdown_fleet_report(r.reg)},
      {{"report", "--format", "json"}, json_report(r.reg)},
      {{"report", "--node", "gpu-02"}, node_report(r.reg, "gpu-02")},
      {{"report", "--node", "gpu-02", "--history"}, node_report(r.reg, "gpu-02", {.include_history = true})},
      {{"compare", "gpu-02", "gpu-01"}, compare_nodes(r.reg, {"gpu-02", "gpu-01"})},
      {{"compare", "gpu-01", "gpu-01"}, compare_nodes(r.reg, {"gpu-01", "gpu-01"})},
  };
  for (const Case& c : cases) {
    const Outcome o = run(c.args);
    EXPECT_EQ(o.code, 0) << c.args.back() << o.err;
    // The library's text has no final newline and the command adds one. That is why the repeated
    // comparison below splits into five pieces: header, rule, two rows and the empty piece after
    // the last newline.
    EXPECT_EQ(o.out, c.expected + "\n") << c.args.back();
    EXPECT_EQ(o.err, "");
  }
  // The comparison lists both lines of the repeated node.
  EXPECT_EQ(lines_of(run({"compare", "gpu-01", "gpu-01"}).out).size(), 5u);
}

// A node the registry does not know is said as `corvane node` says it, exit 1, and no report is
// written for it.
TEST_F(ReportCommands, AnUnknownNodeIsSaidAndFails) {
  const auto file = r.dir.path() / "gpu-99.txt";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"report", "--node", "gpu-99"},
                                               {"report", "--node", "gpu-99", "--history"},
                                               {"report", "--node", "gpu-99", "--output", file.string()}}) {
    const Outcome o = run(args);
    EXPECT_EQ(o.code, 1) << args.back();
    // The message goes to standard output and standard error stays empty, unlike the unknown node
    // of `compare`, which is an error line.
    EXPECT_EQ(o.out, "Node gpu-99 not found.\n") << args.back();
    EXPECT_EQ(o.err, "") << args.back();
  }
  // With --output the "not found" text must not end up in the file either.
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST_F(ReportCommands, OutputWritesTheFileAndSaysSo) {
  // Neither "reports" nor "2026" exists yet, so the command has to create both levels.
  const auto target = r.dir.path() / "reports" / "2026" / "fleet.json";
  const Outcome o = run({"report", "--format", "json", "--output", target.string()});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.out, "Wrote " + target.string() + "\n");
  // The file holds the library's bytes exactly, without the newline that is added when a report is
  // printed.
  EXPECT_EQ(testing_support::read_file(target), json_report(r.reg));

  const auto node_file = r.dir.path() / "gpu-02.txt";
  ASSERT_EQ(run({"report", "--node", "gpu-02", "--history", "--output", node_file.string()}).code, 0);
  EXPECT_EQ(testing_support::read_file(node_file), node_report(r.reg, "gpu-02", {.include_history = true}));
}

TEST_F(ReportCommands, FailuresAreOneErrorLineAndNothingOnStandardOutput) {
  // Even the parent directory is absent. The two checks after the loop make sure that a reading
  // command creates neither the directory nor an empty registry on its way to the error.
  const std::string missing = (r.dir.path() / "none" / "trust.db").string();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error;
  };
  // Exit code 1 stands for a command that was understood but failed, 2 for a command line that was
  // refused. In the last case gpu-99 is given twice but named once, and gpu-O1 has the letter O
  // where the known node has a zero.
  const std::vector<Case> cases = {
      {{"--registry", missing, "report"}, 1, "Error: no trust registry at " + missing},
      {{"--registry", missing, "compare", "gpu-01"}, 1, "Error: no trust registry at " + missing},
      {{"report", "--output", r.dir.path().string()}, 1, "Error: cannot write " + r.dir.path().string() + ": "},
      {{"report", "--history"}, 2, "Error: --history goes with --node"},
      {{"report", "--node", "gpu-01", "--format", "json"}, 2, "Error: --format applies to the fleet report"},
      {{"report", "--format", "html"}, 2, "Error: "},
      {{"compare"}, 2, "Error: "},
      // A mistyped node is named, never left out of the table without a word.
      {{"compare", "gpu-02", "gpu-99", "gpu-01", "gpu-O1", "gpu-99"},
       1,
       "Error: the trust registry knows no node gpu-99, gpu-O1 (see `corvane nodes` for the nodes it has)"},
  };
  for (const Case& c : cases) {
    const Outcome o = run(c.args);
    EXPECT_EQ(o.code, c.code) << c.args.back() << ": " << o.err;
    EXPECT_EQ(o.out, "") << c.args.back();
    // Compared as a prefix because some messages go on with a reason that is not fixed here, such
    // as the system's text after "cannot write".
    EXPECT_THAT(o.err, StartsWith(c.error)) << c.args.back();
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(std::filesystem::exists(r.dir.path() / "none"));
}

TEST(ReportCommand, ANodeMapWithoutJobRunsPrintsNothingAndFails) {
  MapSource source;
  Json node = node_map("gpu-01");
  // The registry always fills this key, so the command is called directly over a map source
  // instead of through the front end.
  node.erase("total_job_runs");
  source.nodes = Json::array({node});
  testing_support::TempDir dir("corvane-reports");
  for (const std::string format : {"markdown", "json"}) {
    for (const bool to_file : {false, true}) {
      std::istringstream in;
      std::ostringstream out, err;
      cli::Context ctx(in, out, err);
      // Stands in for what the front end would have parsed. "output" is left out when no file is
      // wanted, which gives four runs: two formats, each to the stream and to a file.
      Json args = {{"format", format}, {"history", false}};
      if (to_file) args["output"] = (dir.path() / "fleet.txt").string();
      ctx.set_args(args);
      EXPECT_EQ(run_report(ctx, source).code(), 1);
      // The report must be built completely before anything is written; otherwise half a report
      // would appear here, or a file would be left behind in the runs with "output".
      EXPECT_EQ(out.str(), "");
      EXPECT_THAT(err.str(), HasSubstr("\"total_job_runs\""));
      // rfind with position 0 can match at the start alone, so this is a "starts with" check.
      EXPECT_EQ(err.str().rfind("Error: ", 0), 0u);
      EXPECT_FALSE(std::filesystem::exists(dir.path() / "fleet.txt"));
    }
  }
}

}  // namespace
}  // namespace corvane::fleet::report_commands_test
