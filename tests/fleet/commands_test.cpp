// `corvane intelligence`: the report through the front end, as JSON and as plain tables.
#include "fleet/cli/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/frontend.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "common/timeutil.hpp"
#include "history.hpp"
#include "support/frontend_run.hpp"

namespace corvane::fleet::commands_test {
namespace {

using common::Json;
using testing::HasSubstr;
using testing::Not;

using Outcome = testing_support::CliOutcome;

struct IntelligenceCommand : testing::Test {
  History h;

  // The tests count on these rows: n1 and n2 carry all the trouble, two events and one failed run,
  // while n3 and n4 have none. A row added here shifts the totals in the table test.
  IntelligenceCommand() {
    h.node("'n1', 'H100', 'vast', 'ok', 0.6, '{}', '{}'");
    h.node("'n2', 'H100', 'vast', 'quarantine', 0.3, '{}', '{}'");
    h.node("'n3', 'H100', 'vast', 'ok', 1, '{}', '{}'");
    h.node("'n4', 'H100', 'vast', 'ok', 1, '{}', '{}'");
    // Recent rows (the command counts back from the current time).
    const std::string t = common::iso_utc(common::now_us() - std::chrono::hours(1));
    h.event("n1", "WARN", "thermal", t, "hot");
    h.event("n2", "CRITICAL", "xid", t, "xid 79");
    // The only run in the fixture. Its profile and min_percentile are the source of the single
    // baseline row with 12.5.
    h.run("n1", "FAIL", t,
          R"({"gpu_profile": "h100-sxm", "min_percentile": 12.5,
              "checks": [{"name": "nvlink_status", "status": "FAIL", "summary": "link down"}]})");
  }

  // A configuration file of its own per call.
  std::string config(const std::string& yaml) {
    // The counter gives each call its own file. The error table builds two configurations before
    // running any case, and with a shared name the second would overwrite the first.
    const auto path = h.dir.path() / ("corvane-" + std::to_string(++configs) + ".yaml");
    testing_support::write_file(path, yaml);
    return path.string();
  }
  int configs = 0;

  // Builds a new front end for each call, so options parsed in one run cannot leak into the next.
  Outcome run(std::vector<std::string> args) const {
    cli::FrontEnd fe;
    add_commands(fe);
    return testing_support::run_frontend(fe, std::move(args));
  }
};

// A NaN or infinity stored in a run's metrics (a registry written by hand or by an older
// build) is no number: the JSON output stays JSON that strict readers take (null, never the bare
// tokens) and the baselines leave it out, whatever order the rows come in.
TEST(IntelligenceJson, NonNumbersAreLeftOutOfTheBaselinesAndNeverPrinted) {
  // The same four values in three orders, because a NaN makes comparisons false and could upset
  // sorting or a running minimum, depending on where it stands.
  const std::vector<std::vector<std::string>> orders = {
      {"100", "NaN", "300", "Infinity"}, {"NaN", "300", "Infinity", "100"}, {"Infinity", "300", "100", "NaN"}};
  std::optional<Json> first;
  for (const auto& order : orders) {
    SCOPED_TRACE(common::join(order, ","));
    History h;
    h.node("'n1', 'H100', 'vast', 'ok', 1, '{}', '{}'");
    const std::string t = common::iso_utc(common::now_us() - std::chrono::hours(1));
    for (const std::string& value : order) {
      // The value is pasted in without quotes, so the stored text holds the bare token NaN or
      // Infinity and not a string.
      h.run("n1", "PASS", t, R"({"gpu_profile": "h100-sxm", "bw": )" + value + R"(, "only_nan": NaN})");
    }
    cli::FrontEnd fe;
    add_commands(fe);
    const Outcome o = testing_support::run_frontend(fe, {"--registry", h.file.string(), "intelligence", "--json"});
    ASSERT_EQ(o.code, 0) << o.err;
    EXPECT_EQ(o.out.find("NaN"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("Infinity"), std::string::npos) << o.out;
    Json report;
    // This parser rejects NaN and Infinity, so it guards the whole output and not just the metrics
    // looked at below.
    ASSERT_NO_THROW(report = Json::parse(o.out)) << o.out;  // the strict reader
    ASSERT_EQ(report["profile_baselines"].size(), 1u) << o.out;
    const Json& metrics = report["profile_baselines"][0]["metrics"];
    // A metric without a single usable number gets no entry at all, not one with a count of 0.
    EXPECT_FALSE(metrics.contains("only_nan")) << o.out;
    ASSERT_TRUE(metrics.contains("bw")) << o.out;
    // Of the four values only 100 and 300 count. With two samples p10 and p90 are the samples
    // themselves; linear interpolation would give 120 and 280.
    EXPECT_EQ(metrics["bw"]["n"], 2);
    EXPECT_EQ(metrics["bw"]["p10"], 100);
    EXPECT_EQ(metrics["bw"]["p90"], 300);
    // The first order sets the reference, and the later ones must give exactly the same metrics.
    if (!first) first = metrics;
    EXPECT_EQ(metrics, *first);
  }
}

// Puts the two troubled nodes in one rack and leaves n3 and n4 outside. The JSON test spells the
// same map out again for the library call, so both must change together.
constexpr const char* kTopology =
    "topology:\n"
    "  racks:\n"
    "    r1:\n"
    "      nodes: [n1, n2]\n";

TEST_F(IntelligenceCommand, JsonIsTheLibraryMap) {
  const std::string cfg = config(kTopology);
  const Outcome o = run({"--config", cfg, "--registry", h.file.string(), "intelligence", "--days", "7", "--json"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(o.err, "");
  Json printed = common::parse_json(o.out);
  // The library gets the same registry, topology and window as the command line, so any difference
  // comes from the command itself.
  Json expected = build_fleet_intelligence_report(
      h.reg, Json::parse(R"({"topology": {"racks": {"r1": {"nodes": ["n1", "n2"]}}}})"), {.days = int64_t{7}});
  ASSERT_TRUE(printed["generated_at"].is_string());
  // The two reports are made one after the other and so may carry different times. The field is
  // dropped from both, after a check that the command did print it.
  printed.erase("generated_at");
  expected.erase("generated_at");
  EXPECT_EQ(printed, expected);
  EXPECT_EQ(printed["window_days"], 7);
  EXPECT_EQ(printed["summary"]["topology_incidents"], 1);
  // Indented by two, in the report's key order.
  EXPECT_THAT(o.out, HasSubstr("{\n  \"window_days\": 7,\n  \"generated_at\": "));
}

TEST_F(IntelligenceCommand, PlainTablesForNonEmptySections) {
  // No --days is given here, so the 30 in the heading is the default window.
  const Outcome o = run({"--config", config(kTopology), "--registry", h.file.string(), "intelligence"});
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_THAT(o.out, HasSubstr("Fleet intelligence over 30 day(s), generated "));
  // A window below one day is one day, as the help says (the JSON echoes what was asked).
  for (const char* days : {"-3", "0", "1"}) {
    const Outcome small =
        run({"--config", config(kTopology), "--registry", h.file.string(), "intelligence", "--days", days});
    ASSERT_EQ(small.code, 0) << small.err;
    EXPECT_THAT(small.out, HasSubstr("Fleet intelligence over 1 day(s), generated ")) << days;
  }
  EXPECT_THAT(o.out, HasSubstr("\nNodes: 4\nAdverse nodes: 2\nTopology incidents: 1\nLemon candidates: 1\n"
                               "Learned signals: 3\nProfile baselines: 1\n"));
  EXPECT_THAT(o.out,
              HasSubstr("\nTopology incidents\ndomain_type  domain  nodes   event_count  max_severity  summary"));
  // The 3 adds up n1's thermal event, n2's xid event and n1's failed run. The severity is the
  // highest among them, CRITICAL from n2.
  EXPECT_THAT(o.out, HasSubstr("rack         r1      n1, n2  3            CRITICAL"));
  EXPECT_THAT(o.out, HasSubstr("\nLemon candidates\nnode_id  signals"));
  EXPECT_THAT(o.out, HasSubstr("\nProfile baselines\nprovider  gpu_profile  metric"));
  // The 1 is the number of samples, from the one run that the fixture records.
  EXPECT_THAT(o.out, HasSubstr("vast      h100-sxm     min_percentile  1  12.5"));
  EXPECT_THAT(o.out, HasSubstr("\nCohort outliers\ncohort_type"));
  EXPECT_THAT(o.out, HasSubstr("\nSignal calibration\nsignal"));

  // Without topology there is no incident and no rack cohort; their tables are left out.
  const Outcome bare = run({"--registry", h.file.string(), "intelligence"});
  ASSERT_EQ(bare.code, 0) << bare.err;
  EXPECT_THAT(bare.out, Not(HasSubstr("\nTopology incidents\n")));
  EXPECT_THAT(bare.out, Not(HasSubstr("\nCohort outliers\n")));
  // Lemon candidates do not depend on the topology, so this table must remain when the other two
  // go.
  EXPECT_THAT(bare.out, HasSubstr("\nLemon candidates\n"));
}

TEST_F(IntelligenceCommand, ErrorsExitOne) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  // This file is never created, and the last check of the test makes sure that the failing command
  // did not create it either.
  const std::string missing = (h.dir.path() / "none.db").string();
  // A key with nothing after its colon is null in YAML, hence "got null". The last two rows
  // separate the exit codes: 100000000 is read as a number and then refused, which gives 1, while
  // "soon" is no number at all and gives 2.
  const std::vector<Case> cases = {
      {{"--registry", missing, "intelligence"}, 1, "Error: no trust registry at " + missing},
      {{"--config", config("trust:\n  learning:\n"), "--registry", h.file.string(), "intelligence"},
       1,
       "Error: invalid configuration key trust.learning: expected a map, got null"},
      {{"--config", config("trust:\n  intelligence:\n    lemon_sigma: wide\n"), "--registry", h.file.string(),
        "intelligence"},
       1,
       "Error: invalid configuration key trust.intelligence.lemon_sigma: expected a number, got 'wide'"},
      {{"--registry", h.file.string(), "intelligence", "--days", "100000000"}, 1, "Error: days"},
      {{"--registry", h.file.string(), "intelligence", "--days", "soon"}, 2, "Error: "},
  };
  for (const Case& c : cases) {
    const Outcome o = run(c.args);
    EXPECT_EQ(o.code, c.code) << c.message;
    EXPECT_THAT(o.err, HasSubstr(c.message));
    // Errors go to the error stream only, so a caller that reads the output never gets half a
    // report.
    EXPECT_EQ(o.out, "") << c.message;
  }
  EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
}  // namespace corvane::fleet::commands_test
