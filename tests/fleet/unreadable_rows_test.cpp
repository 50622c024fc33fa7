// A node row that cannot be read (a trust score stored as text) costs the reading commands that
// row only: the others are shown, the row is named on standard error, and exclude-list, whose
// output scripts hand to the scheduler, lists it as excluded. (The metrics endpoint follows the
// same rule: tests/exporter/served_registry_test.cpp.)
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "cli/frontend.hpp"
#include "common/json.hpp"
#include "fleet/cli/commands.hpp"
#include "registry/registry.hpp"
#include "support/frontend_run.hpp"
#include "support/tempdir.hpp"

namespace corvane::fleet::unreadable_rows_test {
namespace {

// Fixture holding a registry file with three nodes: gpu-01 untouched, gpu-02 with text in its
// trust score, and gpu-03 quarantined. GoogleTest builds a new fixture for every test, so each one
// works on its own temporary directory and database. `dir` has to stay declared before `file`,
// because members are initialised in declaration order and the path is built from the directory.
struct OneUnreadableRow : testing::Test {
  testing_support::TempDir dir{"corvane-unreadable-row"};
  std::string file = (dir.path() / "trust.db").string();

  OneUnreadableRow() {
    {
      // The registry lives in an inner scope so that it is destroyed before the file is opened
      // again below, and the raw edit runs without this object still holding the database.
      registry::TrustRegistry reg(file);
      for (const char* node : {"gpu-01", "gpu-02", "gpu-03"}) reg.ensure_node(node);
      // This gives the exclude list a node that belongs there because of its status, next to
      // gpu-02, whose status stays ok and which is listed only because its row cannot be read.
      reg.set_node_status("gpu-03", "quarantine", std::nullopt, "bad fan");
    }
    sqlite3* db = nullptr;
    sqlite3_open(file.c_str(), &db);
    // The edit goes through plain SQL, past the registry's typed interface. Unless a table is
    // declared STRICT, SQLite keeps text that does not convert to a number as text even in a
    // numeric column, so the row exists but its score has the wrong type.
    sqlite3_exec(db, "UPDATE nodes SET trust_score = 'high' WHERE node_id = 'gpu-02'", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }

  testing_support::CliOutcome run(std::vector<std::string> args) const {
    cli::FrontEnd fe;
    add_commands(fe);
    args.insert(args.begin(), {"--registry", file});
    return testing_support::run_frontend(fe, std::move(args));
  }
};

TEST_F(OneUnreadableRow, ShowsTheOtherRowsAndNamesIt) {
  const std::string warning =
      "Warning: node gpu-02 cannot be read from the trust registry (column trust_score holds text, not a number); ";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
    std::string outcome;
  };
  // Totals have to leave the row out as well: three nodes are stored, yet the report must say 2,
  // and so must the JSON of intelligence, where the comma after the 2 stops a longer number from
  // matching.
  const std::vector<Case> cases = {
      {{"nodes"}, {"gpu-01", "gpu-03"}, "left out of this list"},
      {{"nodes", "--sort", "score", "--desc"}, {"gpu-01", "gpu-03"}, "left out of this list"},
      {{"nodes", "--json"}, {"\"gpu-01\"", "\"gpu-03\""}, "left out of this list"},
      {{"report"}, {"Total nodes: 2", "gpu-01", "gpu-03"}, "left out of the report"},
      {{"report", "--format", "json"}, {"\"gpu-01\"", "\"gpu-03\""}, "left out of the report"},
      {{"compare", "gpu-02", "gpu-01"}, {"gpu-01"}, "left out of the comparison"},
      {{"intelligence"}, {"Fleet intelligence over"}, "left out of the report"},
      {{"intelligence", "--json"}, {"\"nodes\": 2,"}, "left out of the report"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = run(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    // Equality rather than a search: the warning must come exactly once, with the ending for that
    // command, and nothing else may reach standard error.
    EXPECT_EQ(r.err, warning + c.outcome + "\n");
    for (const std::string& s : c.shown) EXPECT_NE(r.out.find(s), std::string::npos) << s << " in\n" << r.out;
    EXPECT_EQ(r.out.find("gpu-02"), std::string::npos) << r.out;
  }
  // Nothing to say when the row is not asked for.
  const auto other = run({"compare", "gpu-01"});
  EXPECT_EQ(other.err, "");
}

// Asked for by name, the row is named the same way and nothing is shown for it; the other rows
// read as before.
TEST_F(OneUnreadableRow, AskedForByNameIsNamedAndNotShown) {
  const std::string warning =
      "Warning: node gpu-02 cannot be read from the trust registry (column trust_score holds text, not a number); ";
  struct Case {
    std::vector<std::string> args;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {{"node", "gpu-02"}, "not shown"},
      {{"node", "gpu-02", "--json"}, "not shown"},
      {{"node", "gpu-02", "--history"}, "not shown"},
      {{"report", "--node", "gpu-02"}, "no report written"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = run(c.args);
    // A skipped row in a listing still exits with 0, but here the unreadable row is all that was
    // asked for, so the command fails and standard output stays empty.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, warning + c.outcome + "\n");
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"node", "gpu-01"}, {"node", "gpu-03", "--json"}, {"report", "--node", "gpu-03"}}) {
    SCOPED_TRACE(testing::PrintToString(args));
    const auto r = run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // Picks the node name out of the arguments: for {"report", "--node", "gpu-03"} the second
    // argument is the option, so the third is used; for {"node", "gpu-01"} it is the second.
    EXPECT_NE(r.out.find(args[1] == "--node" ? args[2] : args[1]), std::string::npos) << r.out;
  }
}

TEST_F(OneUnreadableRow, IsExcluded) {
  const std::string warning =
      "Warning: node gpu-02 cannot be read from the trust registry (column trust_score holds text, not a number); "
      "listed as excluded\n";
  const auto lines = run({"exclude-list"});
  EXPECT_EQ(lines.code, 0) << lines.err;
  EXPECT_EQ(lines.out, "gpu-02\ngpu-03\n");
  EXPECT_EQ(lines.err, warning);

  const auto slurm = run({"exclude-list", "--format", "slurm"});
  // Neighbouring numbers fold into one range with the zero padding kept. The warning goes to
  // standard error only, so the host list stays usable as it is.
  EXPECT_EQ(slurm.out, "gpu-[02-03]\n");
  EXPECT_EQ(slurm.err, warning);

  const auto json = run({"exclude-list", "--format", "json"});
  // Both sides are parsed, so spacing does not matter. The status of gpu-02 can still be read and
  // is reported, while its score becomes null instead of an invented number.
  EXPECT_EQ(common::Json::parse(json.out),
            common::Json::parse(R"([{"node_id": "gpu-02", "status": "ok", "trust_score": null},
                                    {"node_id": "gpu-03", "status": "quarantine", "trust_score": 1.0}])"));
}

}  // namespace
}  // namespace corvane::fleet::unreadable_rows_test
