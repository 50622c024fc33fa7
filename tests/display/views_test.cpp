/*
 * Runs the display views against a string stream and compares what they print with exact expected
 * text. Small helpers wrap the stream in a plain or styled target and hand it to a view passed in
 * as a function. Layouts are pinned without colour, where they are readable; coloured output is
 * then checked by stripping its escape sequences and by searching for single painted fragments.
 * The dollar amounts all follow from one shared cost configuration. The last group repeats the
 * styled views within a limited width and checks line lengths, wrapping and whole node ids.
 */
#include "display/views.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "display/formatting.hpp"
#include "support/sgr.hpp"

namespace corvane::display::views_test {
namespace {

using checks::CheckResult;
using checks::NodeTestResult;
using common::Json;

// The product 2.5 x 64 x 24 = 3,840 is the basis of the amounts below: 3,840 for a critical fault,
// 15% of it (576) for the slow interconnect, 10% (384) for the thermal warning. Changing one
// number here changes most expected cost lines.
const CostConfig kCosts{2.5, 64.0, 24.0};
// With the default configuration the views leave out their cost lines altogether, which differs
// from printing $0.
const CostConfig kNoCosts{};

// The escape codes are written out here and not taken from the display code, so a changed style
// there makes the tests fail.
const std::string kReset = "\x1b[0m";
const std::string kGreen = "\x1b[32m";
const std::string kYellow = "\x1b[33m";
// Two separate sequences, bold first and then red. The comparison is on text, so a combined
// sequence or the other order would not match even though a terminal would show the same.
const std::string kBoldRed = "\x1b[1m\x1b[31m";
const std::string kWhite = "\x1b[37m";
const std::string kCyan = "\x1b[36m";
const std::string kDim = "\x1b[2m";
const std::string kItalicDim = "\x1b[2m\x1b[3m";

// Views take different arguments, so each test wraps its call in a lambda that needs only the
// target. The stream lives until the view has returned, and its whole content is the result.
std::string plain(const std::function<void(const Target&)>& view) {
  std::ostringstream out;
  view(plain_target(out));
  return out.str();
}

// Without colour the frames, rules and symbols stay and only the escape sequences go, which keeps
// the expected texts legible. No width is given, so lines grow as long as their content.
std::string styled(const std::function<void(const Target&)>& view, bool color = false) {
  std::ostringstream out;
  view(styled_target(out, color));
  return out.str();
}

using testing_support::strip_sgr;

// One reset closes the text even when several codes open it. Because the codes must touch the text
// on both sides, a match also shows that cell padding lies outside the style.
std::string painted(const std::string& codes, const std::string& text) { return codes + text + kReset; }

// One check of each status, with the cases that matter for the tables: an exact rounding tie
// (7.25), an ordinary rounding (42.46), a missing percentile and empty values. Several expected
// texts below are computed from these strings, so a longer name or summary here shifts their
// column widths.
NodeTestResult worked_node() {
  NodeTestResult r;
  r.node_id = "gpu-a1";
  r.mode = "quick";
  r.status = "FAIL";
  r.gpu_profile_summary = "8x H100 SXM, 80 GB";
  r.metrics = {{"min_percentile", 7.25}};
  r.checks = {
      {"ecc_health", "gpu", "FAIL", "2 uncorrectable ECC errors", "", 7.25},
      {"nvlink_bandwidth", "interconnect", "WARN", "Bandwidth below fleet median", "310 GB/s", 42.46},
      {"gpu_visibility", "gpu", "PASS", "All 8 GPUs visible", "8", 73.4},
      {"driver_version", "gpu", "SKIP", "Not checked", "", std::nullopt},
  };
  return r;
}

// A rule character takes three bytes in UTF-8, so the line is built by appending strings and
// cannot be made with std::string's fill constructor. The default is the heavy rule under a table
// header; panels pass the light one.
std::string bar(size_t n, const char* piece = "\u2501") {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += piece;
  return s;
}

// ---- Test results view -------------------------------------------------------------------

TEST(TestResultsView, PlainGoldens) {
  // A node without checks still has a row in the node table. In verbose mode it adds an empty
  // line, an empty profile line and "(no rows)" in place of its check table.
  NodeTestResult bare;
  bare.node_id = "gpu-z9";
  bare.mode = "full";
  bare.status = "PASS";
  bare.metrics = Json::object();  // no check ranked: "–" (the stored record keeps 50.0)
  struct Case {
    const char* what;
    std::vector<NodeTestResult> results;
    CostConfig costs;
    bool verbose;
    std::string expected;
  };
  // The avoided cost adds 3,840 for the failed ECC check and 576 for the interconnect warning,
  // giving 4,416; the passed and skipped checks add nothing. In plain mode an empty value stays an
  // empty cell, while the styled table fills it with the summary.
  const std::vector<Case> cases = {
      {"no results", {}, kCosts, true, "(no rows)\n"},
      {"node table and cost line",
       {worked_node(), bare},
       kCosts,
       false,
       "node    mode   status  checks  min_pct\n"
       "------  -----  ------  ------  -------\n"
       "gpu-a1  quick  FAIL    4       7.2    \n"
       "gpu-z9  full   PASS    0       \u2013      \n"
       "Estimated cost avoided: $4,416\n"},
      {"no cost line at zero avoided cost",
       {worked_node()},
       kNoCosts,
       false,
       "node    mode   status  checks  min_pct\n"
       "------  -----  ------  ------  -------\n"
       "gpu-a1  quick  FAIL    4       7.2    \n"},
      {"verbose detail tables and annotations",
       {worked_node(), bare},
       kCosts,
       true,
       "node    mode   status  checks  min_pct\n"
       "------  -----  ------  ------  -------\n"
       "gpu-a1  quick  FAIL    4       7.2    \n"
       "gpu-z9  full   PASS    0       \u2013      \n"
       "\n"
       "8x H100 SXM, 80 GB\n"
       "stage         check             status  pct   summary                       value   \n"
       "------------  ----------------  ------  ----  ----------------------------  --------\n"
       "gpu           ecc_health        FAIL    7.2   2 uncorrectable ECC errors            \n"
       "interconnect  nvlink_bandwidth  WARN    42.5  Bandwidth below fleet median  310 GB/s\n"
       "gpu           gpu_visibility    PASS    73.4  All 8 GPUs visible            8       \n"
       "gpu           driver_version    SKIP          Not checked                           \n"
       "  ecc_health: Estimated impact: full run restart - $3,840\n"
       "  nvlink_bandwidth: Estimated impact: straggler waste - ~$576/day across fleet\n"
       "\n"
       "\n"
       "(no rows)\n"
       "Estimated cost avoided: $4,416\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain([&](const Target& t) { display_test_results(c.results, c.costs, c.verbose, t); }), c.expected)
        << c.what;
  }
}

TEST(TestResultsView, PlainMinPercentileRoundsHalfToEven) {
  // 0.25 is an exact tie in binary and goes to the even digit, 0.2. 0.35 is stored slightly below
  // its written value and so becomes 0.3, while 99.95 is stored slightly above and becomes 100.0.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json(42.46), "42.5"},   {Json(0.25), "0.2"},  {Json(0.35), "0.3"},    {Json(50), "50.0"},
      {Json(nullptr), "50.0"}, {Json(1e-05), "0.0"}, {Json(99.95), "100.0"},
  };
  for (const auto& [value, text] : cases) {
    NodeTestResult r;
    r.node_id = "n";
    r.metrics = {{"min_percentile", value}};
    // The check has its own percentile of 60.0, so the expected numbers can only come from the
    // metrics: a null there reads as 50.0, not as 60.0.
    r.checks = {{"gpu_visibility", "gpu", "PASS", "All 8 GPUs visible", "8", 60.0}};
    const std::string out = plain([&](const Target& t) { display_test_results({r}, kNoCosts, false, t); });
    const auto lines = common::splitlines(out);
    ASSERT_EQ(lines.size(), 3u) << out;
    // The lines are header, rule and row. The percentile is the last column, so the last word of
    // the row is the number without its padding.
    EXPECT_EQ(common::split_whitespace(lines[2]).back(), text) << value.dump();
  }
}

TEST(TestResultsView, StyledGolden) {
  // The rule is as long as a full table line: the columns 16, 12, 6, 26 and 10 wide, four gaps of
  // two and a blank at each end make 80. The profile text has 18 characters, and with a blank on
  // each side the panel is 20 wide inside. The two issues are the one FAIL and the one WARN.
  const std::string out = styled([](const Target& t) { display_test_results({worked_node()}, kCosts, false, t); });
  EXPECT_EQ(out, "\u256d\u2500 gpu-a1 " + bar(11, "\u2500") +
                     "\u256e\n"
                     "\u2502 8x H100 SXM, 80 GB \u2502\n"
                     "\u2570" +
                     bar(20, "\u2500") +
                     "\u256f\n"
                     " Check             Stage         Status  Value                       Percentile \n" +
                     bar(80) +
                     "\n"
                     " ecc_health        gpu           FAIL    2 uncorrectable ECC errors        p7.2 \n"
                     " nvlink_bandwidth  interconnect  WARN    310 GB/s                         p42.5 \n"
                     " gpu_visibility    gpu           PASS    8                                p73.4 \n"
                     " driver_version    gpu           SKIP    Not checked                            \n"
                     "\n"
                     "\u256d\u2500 Qualification Summary " +
                     bar(18, "\u2500") +
                     "\u256e\n"
                     "\u2502 Qualification: 4 checks across 1 node(s) \u2502\n"
                     "\u2502 Issues: 2                                \u2502\n"
                     "\u2502 Estimated cost avoided: $4,416           \u2502\n"
                     "\u2570" +
                     bar(42, "\u2500") + "\u256f\n");
  // Colour adds escape sequences only.
  const std::string colored =
      styled([](const Target& t) { display_test_results({worked_node()}, kCosts, false, t); }, true);
  // Comparing the stripped text alone would also pass if no colour had been written at all, so the
  // two outputs must first differ.
  EXPECT_NE(colored, out);
  EXPECT_EQ(strip_sgr(colored), out);
}

TEST(TestResultsView, StyledEdgeCases) {
  // No results: only the summary panel.
  EXPECT_EQ(styled([](const Target& t) { display_test_results({}, kCosts, true, t); }),
            "\u256d\u2500 Qualification Summary " + bar(18, "\u2500") +
                "\u256e\n"
                "\u2502 Qualification: 0 checks across 0 node(s) \u2502\n"
                "\u2502 Issues: 0                                \u2502\n"
                "\u2502 Estimated cost avoided: $0               \u2502\n"
                "\u2570" +
                bar(42, "\u2500") + "\u256f\n");
  // A node without checks and with an empty profile summary: panel, header-only table, empty line.
  NodeTestResult empty;
  // With no checks there is no percentile to show, and the table has no Percentile column: 5 + 5 +
  // 6 + 5 characters, three gaps of two and two outer blanks give the rule of 29. The panel is
  // then only as wide as its title needs.
  empty.node_id = "n1";
  const std::string out = styled([&](const Target& t) { display_test_results({empty}, kNoCosts, false, t); });
  // Cutting at the summary panel leaves just the node's own part: its panel, the table and the
  // empty line that ends it.
  EXPECT_EQ(out.substr(0, out.find("\u256d\u2500 Qualification")),
            "\u256d\u2500 n1 \u2500\u256e\n\u2502      \u2502\n\u2570" + bar(6, "\u2500") +
                "\u256f\n"
                " Check  Stage  Status  Value \n" +
                bar(29) + "\n\n");
  // Without a GPU rate the summary names no cost, not even $0.
  EXPECT_NE(out.find("Issues: 0"), std::string::npos) << out;
  EXPECT_EQ(out.find("Estimated cost avoided"), std::string::npos) << out;
}

TEST(TestResultsView, StyledPercentileAndStatusColours) {
  // Checks a to d sit on or just beside the colour limits: green from 50, yellow from 10, bold red
  // below. Check e has no percentile at all, and f to i share a high one so that only their status
  // differs.
  NodeTestResult r;
  r.node_id = "n";
  r.checks = {
      {"a", "gpu", "PASS", "s", "v", 50.0},         {"b", "gpu", "PASS", "s", "v", 10.0},
      {"c", "gpu", "PASS", "s", "v", 9.99},         {"d", "gpu", "PASS", "s", "v", 49.96},
      {"e", "gpu", "PASS", "s", "v", std::nullopt}, {"f", "gpu", "fail", "s", "v", 80.0},
      {"g", "gpu", "WARN", "s", "v", 80.0},         {"h", "gpu", "SKIP", "s", "v", 80.0},
      {"i", "gpu", "FAIL", "s", "v", 80.0},
  };
  const std::string out = styled([&](const Target& t) { display_test_results({r}, kNoCosts, false, t); }, true);
  // The text p10.0 is expected in yellow (from 10.0) and in bold red (from 9.99), and p50.0 in
  // green and in yellow. The lower-case fail is coloured like a failure although it is not counted
  // as an issue.
  for (const auto& needle : {painted(kGreen, "p50.0"), painted(kYellow, "p10.0"), painted(kBoldRed, "p10.0"),
                             painted(kYellow, "p50.0"), painted(kBoldRed, "fail"), painted(kYellow, "WARN"),
                             painted(kDim, "SKIP"), painted(kBoldRed, "FAIL"), painted(kGreen, "PASS")}) {
    EXPECT_NE(out.find(needle), std::string::npos) << strip_sgr(needle) << "\n" << out;
  }
  // 9.99 is printed as p10.0 in bold red, and 49.96 as p50.0 in yellow: colour on the unrounded value.
  EXPECT_EQ(strip_sgr(out).find("p9"), std::string::npos);
  // Only exact "FAIL"/"WARN" count as issues: i and g, not the lower-case f.
  EXPECT_NE(strip_sgr(out).find("Issues: 2 "), std::string::npos) << out;
}

TEST(TestResultsView, StyledVerboseAnnotations) {
  const std::string out = styled([](const Target& t) { display_test_results({worked_node()}, kCosts, true, t); }, true);
  // The cost line has to follow directly after the line of its own check, so both are searched for
  // as one piece.
  EXPECT_NE(out.find(painted(kDim, "ecc_health: 2 uncorrectable ECC errors") + "\n" +
                     painted(kItalicDim, "Estimated impact: full run restart - $3,840") + "\n"),
            std::string::npos)
      << out;
  // This check has no cost and is the last one, so its line is followed at once by the empty line
  // that closes the node.
  EXPECT_NE(out.find(painted(kDim, "driver_version: Not checked") + "\n\n"), std::string::npos) << out;
}

// ---- Progress, summary panel, launch summary ---------------------------------------------

TEST(ProgressView, LinesAndStyles) {
  // The color field holds the escape codes expected in front of the line; the styled output
  // differs from the plain one only by these and the reset.
  struct Case {
    int64_t current, total;
    std::string name;
    ProgressInfo info;
    std::string line;
    std::string color;
  };
  // A status of exactly START gives the "Running check" form in white and drops the summary.
  // Having no status gives the same form in cyan. Other texts, lower-case start included, are
  // printed after an arrow, in white if unknown. The mode is not shown, the bracket disappears
  // without a node id, and the counters are printed as given, even 13/12.
  const std::vector<Case> cases = {
      {3,
       12,
       "gpu_visibility",
       {.node_id = "gpu-01", .status = "START", .summary = "dropped"},
       "[gpu-01] Running check 3/12: gpu_visibility",
       kWhite},
      {3,
       12,
       "gpu_visibility",
       {.node_id = "gpu-01", .mode = "quick", .status = "PASS", .summary = "S"},
       "[gpu-01] gpu_visibility -> PASS | S",
       kGreen},
      {3, 12, "gpu_visibility", {.status = "WARN"}, "gpu_visibility -> WARN", kYellow},
      {3, 12, "x", {.status = "FAIL", .summary = "bad"}, "x -> FAIL | bad", kBoldRed},
      {3, 12, "x", {.status = "SKIP"}, "x -> SKIP", kDim},
      {13, 12, "x", {.node_id = "n"}, "[n] Running check 13/12: x", kCyan},
      {0, 0, "x", {.status = "start"}, "x -> start", kWhite},
      {1, 2, "x", {.status = "odd"}, "x -> odd", kWhite},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain([&](const Target& t) { display_progress(c.current, c.total, c.name, c.info, t); }), c.line + "\n");
    // The whole line is painted once, and the line break comes after the reset.
    EXPECT_EQ(styled([&](const Target& t) { display_progress(c.current, c.total, c.name, c.info, t); }, true),
              painted(c.color, c.line) + "\n")
        << c.line;
  }
}

TEST(SummaryPanelView, PlainAndStyled) {
  // The keys are added out of alphabetical order because the panel must show them in the order
  // they were inserted. The values cover text, an integer, a real that keeps its .0, a boolean and
  // a null.
  Json stats = Json::object();
  stats["Zeta"] = "first";
  stats["Count"] = 3;
  stats["Ratio"] = 12.0;
  stats["Flag"] = true;
  stats["None"] = nullptr;
  EXPECT_EQ(plain([&](const Target& t) { display_summary_panel("Title", stats, t); }),
            "Title\n  Zeta: first\n  Count: 3\n  Ratio: 12.0\n  Flag: True\n  None: None\n");
  EXPECT_EQ(styled([&](const Target& t) { display_summary_panel("Title", stats, t); }),
            "\u256d\u2500 Title " + bar(5, "\u2500") +
                "\u256e\n"
                "\u2502 Zeta: first \u2502\n\u2502 Count: 3    \u2502\n\u2502 Ratio: 12.0 \u2502\n"
                "\u2502 Flag: True  \u2502\n\u2502 None: None  \u2502\n\u2570" +
                bar(13, "\u2500") + "\u256f\n");
  EXPECT_EQ(plain([](const Target& t) { display_summary_panel("Empty", Json::object(), t); }), "Empty\n");
  // Without entries the frame still holds one blank line, while the plain form is the title alone.
  EXPECT_EQ(styled([](const Target& t) { display_summary_panel("Empty", Json::object(), t); }),
            "\u256d\u2500 Empty \u2500\u256e\n\u2502         \u2502\n\u2570" + bar(9, "\u2500") + "\u256f\n");
  const std::string colored = styled([&](const Target& t) { display_summary_panel("T", stats, t); }, true);
  // The frame is painted in pieces, so the reset comes before the title and the title keeps the
  // terminal's own colour.
  EXPECT_NE(colored.find(painted(kCyan, "\u256d\u2500 ")), std::string::npos);
}

TEST(LaunchSummaryView, CountsAndSavings) {
  struct Case {
    LaunchView result;
    CostConfig costs;
    std::string expected;
  };
  // Savings add up per finding: 3,840 for the critical one and 384 for the warning make 4,224, and
  // the INFO one adds nothing. With a rate but no findings the line reads $0. Only negative return
  // codes are read as signals; 137 is printed as it stands, and a signal without a known name
  // shows just its number. A default LaunchView reads as job "unknown" with return code 1.
  const std::vector<Case> cases = {
      {{"4242", 0, {{"xid_critical", "CRITICAL", "x"}, {"thermal_warning", "WARN", "t"}, {"job", "INFO", "i"}}},
       kCosts,
       "Launch Summary\n  Job: 4242\n  Return code: 0\n  Findings: 3\n  Estimated savings: $4,224\n"},
      {{"7", 137, {}},
       kCosts,
       "Launch Summary\n  Job: 7\n  Return code: 137\n  Findings: 0\n  Estimated savings: $0\n"},
      {{"8", 1, {{"xid_critical", "CRITICAL", "x"}}},
       kNoCosts,  // no GPU rate: no savings line, not "$0"
       "Launch Summary\n  Job: 8\n  Return code: 1\n  Findings: 1\n"},
      // A command ended by a signal: the signal, not a negative number.
      {{"9", -9, {}},
       kCosts,
       "Launch Summary\n  Job: 9\n  Return code: killed by signal 9 (SIGKILL)\n  Findings: 0\n  Estimated savings: "
       "$0\n"},
      {{"10", -15, {}},
       kCosts,
       "Launch Summary\n  Job: 10\n  Return code: killed by signal 15 (SIGTERM)\n  Findings: 0\n  Estimated savings: "
       "$0\n"},
      {{"11", -99, {}},
       kCosts,
       "Launch Summary\n  Job: 11\n  Return code: killed by signal 99\n  Findings: 0\n  Estimated savings: $0\n"},
      {LaunchView{}, kCosts,
       "Launch Summary\n  Job: unknown\n  Return code: 1\n  Findings: 0\n  Estimated savings: $0\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain([&](const Target& t) { display_launch_summary(c.result, c.costs, t); }), c.expected);
    // The exact lines are settled by the plain comparison, so the styled form is checked only for
    // its title and for one framed line.
    const std::string s = styled([&](const Target& t) { display_launch_summary(c.result, c.costs, t); });
    EXPECT_NE(s.find("\u256d\u2500 Launch Summary "), std::string::npos);
    EXPECT_NE(s.find("\u2502 Findings: "), std::string::npos);
  }
}

// ---- Monitoring finding view -------------------------------------------------------------

TEST(MonitoringFindingView, PlainLines) {
  struct Case {
    FindingView finding;
    CostConfig costs;
    std::string expected;
  };
  // The cost line depends on both the finding's name and its severity. The thermal and Xid
  // findings have one, while the fan warning and the INFO finding have none. Severity is matched
  // without regard to case but printed the way it came in, as the lower-case entry shows.
  const std::vector<Case> cases = {
      {{"thermal_warning", "WARN", "S"},
       kCosts,
       "[14:03:07 WARN] thermal_warning - S\n  Estimated straggler cost - ~$384/day\n"},
      {{"xid_critical", "CRITICAL", "S"},
       kCosts,
       "[14:03:07 CRITICAL] xid_critical - S\n  Without monitoring, could have cost $3,840\n"},
      {{"xid_critical", "critical", "S"},
       kCosts,
       "[14:03:07 critical] xid_critical - S\n  Without monitoring, could have cost $3,840\n"},
      {{"xid_critical", "CRITICAL", "S"}, kNoCosts, "[14:03:07 CRITICAL] xid_critical - S\n"},
      {{"job_started", "INFO", "S"}, kCosts, "[14:03:07 INFO] job_started - S\n"},
      {{"fan_noise", "WARN", "S"}, kCosts, "[14:03:07 WARN] fan_noise - S\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain([&](const Target& t) { display_monitoring_finding(c.finding, c.costs, "14:03:07", t); }),
              c.expected);
  }
}

TEST(MonitoringFindingView, Styled) {
  // Keeps the clock time fixed, so the cases differ only in finding, costs and colour.
  auto show = [](const FindingView& f, const CostConfig& costs, bool color) {
    return styled([&](const Target& t) { display_monitoring_finding(f, costs, "14:03:07", t); }, color);
  };
  // The cost line is the longest content at 42 characters, so the frame is 44 wide inside. The
  // title part takes 35 of these and nine rule characters fill the rest.
  EXPECT_EQ(show({"xid_critical", "CRITICAL", "S"}, kCosts, false),
            "\u256d\u2500 14:03:07 CRITICAL \u2022 xid_critical " + bar(9, "\u2500") +
                "\u256e\n"
                "\u2502 S                                          \u2502\n"
                "\u2502 Without monitoring, could have cost $3,840 \u2502\n"
                "\u2570" +
                bar(44, "\u2500") + "\u256f\n");
  // Lower-case severity still makes the panel, with the fixed upper-case title; no costs: summary alone.
  EXPECT_EQ(show({"xid_critical", "critical", "S"}, kNoCosts, false),
            "\u256d\u2500 14:03:07 CRITICAL \u2022 xid_critical \u2500\u256e\n"
            "\u2502 S                                  \u2502\n"
            "\u2570" +
                bar(36, "\u2500") + "\u256f\n");
  // The panel's border is red without bold, unlike the bold red used for a failed status.
  EXPECT_NE(show({"xid_critical", "CRITICAL", "S"}, kCosts, true).find(painted("\x1b[31m", "\u2502")),
            std::string::npos);
  // A warning gets no panel: it is a single painted line, with the cost on a second line in a
  // style of its own.
  EXPECT_EQ(show({"thermal_warning", "WARN", "S"}, kCosts, true),
            painted(kYellow, "[14:03:07 WARN] thermal_warning - S") + "\n" +
                painted(kItalicDim, "Estimated straggler cost - ~$384/day") + "\n");
  EXPECT_EQ(show({"job_started", "INFO", "S"}, kCosts, true), painted(kCyan, "[14:03:07 INFO] job_started - S") + "\n");
}

// ---- Fleet table view --------------------------------------------------------------------

Json fleet_node(const std::string& id, const std::string& status, const Json& score) {
  // The null last_fault is shown as "None" by the fleet tables, unlike a null score, which has its
  // own rules in each mode.
  Json n = {{"node_id", id}, {"status", status}, {"last_test", "2026-12-01"}, {"last_fault", nullptr}, {"tests", 4},
            {"faults", 1},   {"jobs", 2}};
  // A discarded JSON value stands for "leave the key out". Null cannot play that part, because a
  // null score and a missing score are separate cases in the tests.
  if (!score.is_discarded()) n["score"] = score;
  return n;
}

TEST(FleetTableView, PlainGolden) {
  // Only the first node has a usable score for the plain table. The third has just a trust score,
  // added below, and its cell must still stay empty.
  std::vector<Json> nodes = {
      fleet_node("gpu-a1", "ok", 0.95),
      fleet_node("gpu-b2", "quarantine", nullptr),  // null score: an empty cell, like a missing one
      fleet_node("gpu-c3", "suspect", Json(Json::value_t::discarded)),
  };
  nodes[2]["trust_score"] = 0.8;  // not read by the plain table
  nodes[2]["extra"] = "ignored";
  EXPECT_EQ(plain([&](const Target& t) { display_fleet_table(nodes, kCosts, t); }),
            "node_id  score  status      last_test   last_fault  tests  faults  jobs\n"
            "-------  -----  ----------  ----------  ----------  -----  ------  ----\n"
            "gpu-a1   0.95   ok          2026-12-01  None        4      1       2   \n"
            "gpu-b2          quarantine  2026-12-01  None        4      1       2   \n"
            "gpu-c3          suspect     2026-12-01  None        4      1       2   \n");
  EXPECT_EQ(plain([](const Target& t) { display_fleet_table({}, kCosts, t); }), "(no rows)\n");
  // Plain mode never fails on missing keys.
  EXPECT_EQ(plain([](const Target& t) {
              // A single key is enough for a plain row; the other cells stay empty and their
              // headers alone set the column widths.
              display_fleet_table({Json{{"node_id", "x"}}}, kCosts, t);
            }),
            "node_id  score  status  last_test  last_fault  tests  faults  jobs\n"
            "-------  -----  ------  ---------  ----------  -----  ------  ----\n"
            "x                                                                 \n");
}

TEST(FleetTableView, StyledGoldenAndColours) {
  // The scores sit at the colour limits: 0.9 is still green, 0.7 still yellow and 0.69 bold red. A
  // score may also be text holding a number ("0.93") or an integer (1, shown as 1.00). The second
  // node has no score key, so its trust score is used.
  std::vector<Json> nodes = {
      fleet_node("gpu-a1", "ok", 0.9),         fleet_node("gpu-b2", "quarantine", Json(Json::value_t::discarded)),
      fleet_node("gpu-c3", "suspect", "0.93"), fleet_node("gpu-d4", "rma-pending", 0.69),
      fleet_node("gpu-e5", "Quarantine", 0.7), fleet_node("gpu-f6", "", 1),
  };
  nodes[1]["trust_score"] = nullptr;  // null trust score: 0.0
  const std::string out = styled([&](const Target& t) { display_fleet_table(nodes, kCosts, t); });
  // The count of two comes from quarantine and rma-pending; "Quarantine" with a capital is not
  // counted. Each is priced at 3,840, which gives 7,680.
  EXPECT_EQ(out, " Node    Score  Status       Last Test   Last Fault  Tests  Faults  Jobs \n" + bar(73) +
                     "\n"
                     " gpu-a1   0.90  ok           2026-12-01  None            4       1     2 \n"
                     " gpu-b2   0.00  quarantine   2026-12-01  None            4       1     2 \n"
                     " gpu-c3   0.93  suspect      2026-12-01  None            4       1     2 \n"
                     " gpu-d4   0.69  rma-pending  2026-12-01  None            4       1     2 \n"
                     " gpu-e5   0.70  Quarantine   2026-12-01  None            4       1     2 \n"
                     " gpu-f6   1.00               2026-12-01  None            4       1     2 \n"
                     "\u256d\u2500 Fleet Summary " +
                     bar(12, "\u2500") +
                     "\u256e\n"
                     "\u2502 Fleet: 6 nodes             \u2502\n"
                     "\u2502 Quarantined: 2             \u2502\n"
                     "\u2502 Quarantine savings: $7,680 \u2502\n"
                     "\u2570" +
                     bar(28, "\u2500") + "\u256f\n");
  const std::string colored = styled([&](const Target& t) { display_fleet_table(nodes, kCosts, t); }, true);
  EXPECT_EQ(strip_sgr(colored), out);
  // A row's colour is applied cell by cell and the padding stays outside it, hence the blanks
  // around several of the fragments. The score keeps its own colour even inside a coloured row.
  for (const auto& needle : {
           " " + painted(kGreen, "0.90") + " ",      // inclusive 0.9, unstyled row
           " " + painted(kBoldRed, "gpu-b2") + " ",  // quarantined row in bold red
           painted(kBoldRed, "0.00"),                // null trust score reads 0.0
           painted(kYellow, "gpu-c3") + " ",         // suspect row in yellow
           painted(kGreen, "0.93"),                  // score as text, own colour over the row's
           painted(kBoldRed, "rma-pending"), painted(kBoldRed, "0.69"),
           " " + painted(kYellow, "0.70") + " ",  // inclusive 0.7
           std::string(" gpu-e5 "),               // "Quarantine" is a plain status
       }) {
    EXPECT_NE(colored.find(needle), std::string::npos) << strip_sgr(needle) << "\n" << colored;
  }
}

TEST(FleetTableView, StyledSavingsPriceAtMostTwoNodes) {
  std::vector<Json> nodes;
  // Three quarantined nodes and the rma-pending one below count as four. At 3,840 each that would
  // be 15,360, but the savings stop at two nodes, or 7,680. The suspect node is not counted.
  for (int i = 0; i < 3; ++i) nodes.push_back(fleet_node("q" + std::to_string(i), "quarantine", 0.1));
  nodes.push_back(fleet_node("r", "rma-pending", 0.1));
  nodes.push_back(fleet_node("s", "suspect", 0.8));
  std::string out = strip_sgr(styled([&](const Target& t) { display_fleet_table(nodes, kCosts, t); }));
  EXPECT_NE(out.find("Quarantined: 4 "), std::string::npos) << out;
  EXPECT_NE(out.find("Quarantine savings: $7,680 "), std::string::npos) << out;
  // Without a GPU rate there is no cost line at all (not "$0").
  out = styled([&](const Target& t) { display_fleet_table(nodes, kNoCosts, t); });
  EXPECT_EQ(out.find("Quarantine savings"), std::string::npos) << out;
  EXPECT_NE(out.find("Quarantined: 4 "), std::string::npos) << out;
  out = styled([](const Target& t) { display_fleet_table({}, kCosts, t); });
  // An empty fleet keeps its header and summary in styled mode, where the plain mode prints only
  // "(no rows)". As a rate is set, the savings line appears with $0.
  EXPECT_EQ(out, " Node  Score  Status  Last Test  Last Fault  Tests  Faults  Jobs \n" + bar(65) +
                     "\n"
                     "\u256d\u2500 Fleet Summary " +
                     bar(8, "\u2500") +
                     "\u256e\n"
                     "\u2502 Fleet: 0 nodes         \u2502\n"
                     "\u2502 Quarantined: 0         \u2502\n"
                     "\u2502 Quarantine savings: $0 \u2502\n"
                     "\u2570" +
                     bar(24, "\u2500") + "\u256f\n");
  // Pins the singular form; zero and larger counts take "nodes".
  out = styled([](const Target& t) { display_fleet_table({fleet_node("one", "ok", 0.5)}, kCosts, t); });
  EXPECT_NE(out.find("Fleet: 1 node "), std::string::npos) << out;
}

TEST(FleetTableView, StyledErrorsPrintNothing) {
  Json no_jobs = fleet_node("a", "ok", 0.9);
  no_jobs.erase("jobs");
  Json no_status = fleet_node("a", "ok", 0.9);
  no_status.erase("status");
  // Two nodes lack a key that the styled table requires, and two have a score that cannot be read
  // as a number: a word and a list.
  const std::vector<Json> bad = {no_jobs, no_status, fleet_node("a", "ok", "high"),
                                 fleet_node("a", "ok", Json::array())};
  for (const auto& node : bad) {
    std::ostringstream out;
    // A valid node comes first, so the empty output shows that the view reads the whole fleet
    // before it writes anything. A caller that catches the error is not left with half a table.
    EXPECT_ANY_THROW(display_fleet_table({fleet_node("fine", "ok", 0.9), node}, kCosts, styled_target(out)))
        << node.dump();
    EXPECT_EQ(out.str(), "");
  }
}

// ---- Doctor results view -----------------------------------------------------------------

TEST(DoctorResultsView, PlainAndStyled) {
  // The second check has no value, which leaves an empty cell. The third has an unknown status,
  // which gets a bullet and white, and numbers for summary and value, which are printed as text.
  const std::vector<Json> checks = {
      {{"name", "python"}, {"status", "PASS"}, {"summary", "Python 3.11 found"}, {"value", "3.11.2"}},
      {{"name", "ssh"}, {"status", "WARN"}, {"summary", "No agent"}},
      {{"name", "gpu"}, {"status", "odd"}, {"summary", 42}, {"value", 1.5}},
  };
  // The symbols are part of the status cell in plain mode too, so its width counts symbol, blank
  // and word: six characters for "✓ PASS".
  EXPECT_EQ(plain([&](const Target& t) { display_doctor_results(checks, t); }),
            "name    status  summary            value \n"
            "------  ------  -----------------  ------\n"
            "python  \u2713 PASS  Python 3.11 found  3.11.2\n"
            "ssh     \u26a0 WARN  No agent                 \n"
            "gpu     \u2022 odd   42                 1.5   \n");
  const std::string out = styled([&](const Target& t) { display_doctor_results(checks, t); });
  EXPECT_EQ(out, " Check   Status  Summary            Value  \n" + bar(43) +
                     "\n"
                     " python  \u2713 PASS  Python 3.11 found  3.11.2 \n"
                     " ssh     \u26a0 WARN  No agent                  \n"
                     " gpu     \u2022 odd   42                 1.5    \n");
  const std::string colored = styled([&](const Target& t) { display_doctor_results(checks, t); }, true);
  EXPECT_EQ(strip_sgr(colored), out);
  EXPECT_NE(colored.find(painted(kGreen, "\u2713 PASS")), std::string::npos);
  EXPECT_NE(colored.find(painted(kYellow, "\u26a0 WARN")), std::string::npos);
  EXPECT_NE(colored.find(painted(kWhite, "\u2022 odd")), std::string::npos);

  EXPECT_EQ(plain([](const Target& t) { display_doctor_results({}, t); }), "(no rows)\n");
  EXPECT_EQ(styled([](const Target& t) { display_doctor_results({}, t); }),
            " Check  Status  Summary  Value \n" + bar(31) + "\n");
}

TEST(DoctorResultsView, MissingRequiredKeyPrintsNothing) {
  // Removes one required key at a time. The value is not in the list because a check may leave it
  // out.
  for (const char* key : {"name", "status", "summary"}) {
    Json broken = {{"name", "n"}, {"status", "PASS"}, {"summary", "s"}};
    broken.erase(key);
    // The complete check goes first, so any row written before the broken one is found would show
    // up in the output.
    const std::vector<Json> checks = {{{"name", "ok"}, {"status", "PASS"}, {"summary", "s"}}, broken};
    // Both modes must fail here, unlike the fleet table, whose plain form accepts missing keys.
    for (bool styled_mode : {false, true}) {
      std::ostringstream out;
      const Target t = styled_mode ? styled_target(out) : plain_target(out);
      EXPECT_THROW(display_doctor_results(checks, t), std::out_of_range) << key;
      EXPECT_EQ(out.str(), "") << key;
    }
  }
}

// ---- Data is written as literal text -------------------------------------------------------

TEST(LiteralData, EscapeSequencesInDataAreShownEscaped) {
  // An escape sequence, a bell and a carriage return; then the bidirectional controls that
  // would show the id reversed (an override, an isolate).
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"gpu-\x1b[2J\x1b]0;title\x07\r", "gpu-\\x1b[2J\\x1b]0;title\\x07\\r"},
      {"gpu-\u202e7a\u2066x\u2069", "gpu-\\u202e7a\\u2066x\\u2069"},
  };
  for (const auto& [evil_text, shown] : texts) {
    const std::string& evil = evil_text;  // a plain name, for the lambdas below
    NodeTestResult r = worked_node();
    r.node_id = evil;
    r.checks[0].summary = "fault \x1b[31m";
    // Holding the views as functions lets the same checks run on each of them in each mode. The
    // index in a failure message is the position in this list.
    const std::vector<std::function<void(const Target&)>> views = {
        [&](const Target& t) { display_test_results({r}, kCosts, true, t); },
        [&](const Target& t) { display_fleet_table({fleet_node(evil, "quarantine", 0.1)}, kCosts, t); },
        [&](const Target& t) { display_progress(1, 2, "c", {.node_id = evil, .status = "FAIL", .summary = evil}, t); },
        [&](const Target& t) {
          // CRITICAL takes the panel path, and the WARN call after it the single-line path, this
          // time with the hostile text as the finding's name too.
          display_monitoring_finding({"xid", "CRITICAL", evil}, kCosts, "00:00:00", t);
        },
        [&](const Target& t) {
          display_monitoring_finding({evil, "WARN", evil}, kCosts, "00:00:00", t);
        },
        [&](const Target& t) {
          display_doctor_results({{{"name", evil}, {"status", "FAIL"}, {"summary", evil}}}, t);
        },
    };
    for (size_t i = 0; i < views.size(); ++i) {
      // Mode 0 is plain, 1 is styled without colour and 2 is styled with colour.
      for (int mode = 0; mode < 3; ++mode) {
        const std::string out = mode == 0 ? plain(views[i]) : styled(views[i], mode == 2);
        // Only the renderer's own SGR sequences may carry ESC; no CR, BEL, OSC or bidirectional
        // control reaches the output.
        const std::string bare = strip_sgr(out);
        // ESC is looked for in the stripped text because the coloured mode writes its own
        // sequences; the other controls must be absent from the raw output.
        EXPECT_EQ(bare.find('\x1b'), std::string::npos) << i << "/" << mode << ": " << out;
        EXPECT_EQ(out.find('\x07'), std::string::npos) << i << "/" << mode;
        EXPECT_EQ(out.find('\r'), std::string::npos) << i << "/" << mode;
        EXPECT_EQ(out.find("\u202e"), std::string::npos) << i << "/" << mode;
        EXPECT_EQ(out.find("\u2066"), std::string::npos) << i << "/" << mode;
        // Finding the visible spelling in one piece shows that the text was escaped and neither
        // dropped nor split.
        EXPECT_NE(bare.find(shown), std::string::npos) << i << "/" << mode << ": " << out;
      }
    }
  }
}

}  // namespace
}  // namespace corvane::display::views_test

// ---- Views within a terminal's width ------------------------------------------------------

namespace corvane::display::views_test {
namespace {

// Colour stays off, so each character counted in a line is one that would be seen.
std::string styled_within(size_t width, const std::function<void(const Target&)>& view) {
  std::ostringstream out;
  view(styled_target(out, false, width));
  return out.str();
}

// The widest line of `text`, in characters.
size_t widest(const std::string& text) {
  // Counts characters, not bytes: a frame character takes three bytes in UTF-8, and a byte count
  // would make a framed line look far too long. Empty text gives 0.
  size_t most = 0;
  for (const auto& line : common::splitlines(text)) most = std::max(most, char_count(line));
  return most;
}

TEST(WidthLimit, WrapTextBreaksAtBlanksAndSplitsOnlyWhatMustBe) {
  struct Case {
    std::string text;
    size_t width;
    std::vector<std::string> lines;
  };
  // A 25-character word at width 10 is cut into 10, 10 and 5, because it has no blank to break at.
  // An indented line passes its two leading blanks on to the lines that continue it. The accented
  // case fits seven characters, though they take 11 bytes. Width 0 means no limit, and empty text
  // gives one empty line, not none.
  const std::vector<Case> cases = {
      {"short", 10, {"short"}},
      {"", 10, {""}},
      {"load=7.02 avail_mem=21.62GB free_disk=59.42GB", 20, {"load=7.02", "avail_mem=21.62GB", "free_disk=59.42GB"}},
      {"gpu-node-with-a-long-name", 10, {"gpu-node-w", "ith-a-long", "-name"}},
      {"  - indented advice that goes on", 16, {"  - indented", "  advice that", "  goes on"}},
      {"\u00e9t\u00e9 \u00e9t\u00e9 \u00e9t\u00e9", 7, {"\u00e9t\u00e9 \u00e9t\u00e9", "\u00e9t\u00e9"}},
      {"anything at all", 0, {"anything at all"}},
  };
  for (const auto& c : cases) EXPECT_EQ(wrap_text(c.text, c.width), c.lines) << c.text << " @" << c.width;
}

TEST(WidthLimit, ResultsFleetAndSummariesFitEightyAndSixtyColumns) {
  NodeTestResult node = worked_node();
  // Longer than the widest limit tried, so the panel has to wrap it at each width.
  node.gpu_profile_summary =
      "GPU: NVIDIA H100 80GB HBM3 (detected profile: H100 SXM) | Reference target: 480 TFLOPS | Peak FP16: 990 "
      "TFLOPS | 3350 GB/s memory | 450 GB/s NVLink | ECC: yes";
  // The long value puts pressure on the Value column; its parts are separated by blanks, where the
  // text can be broken.
  node.checks.push_back({"host_basic_health", "system", "PASS", "Host basic health collected",
                         "load=7.02 avail_mem=21.62GB free_disk=59.42GB", 55.0});
  std::vector<Json> fleet = {fleet_node("gpu-node-with-a-rather-long-name-0001", "quarantine", 0.2),
                             fleet_node("gpu-2", "ok", 1.0)};
  // A full timestamp with microseconds and zone, far wider than the dates that the other node has.
  fleet[0]["last_test"] = "2026-12-19T11:13:19.282665+00:00";
  for (const size_t width : {80, 60, 40}) {
    SCOPED_TRACE(width);
    const std::string results =
        styled_within(width, [&](const Target& t) { display_test_results({node}, kCosts, true, t); });
    EXPECT_LE(widest(results), width) << results;
    EXPECT_NE(results.find("ecc_health"), std::string::npos);
    const std::string table = styled_within(width, [&](const Target& t) { display_fleet_table(fleet, kCosts, 2, t); });
    EXPECT_LE(widest(table), width) << table;
    // Times to the minute within a width; the whole text without one (the goldens above).
    if (width == 80) {
      // The blanks on both sides show that date and time each stand whole. This is asked only at
      // 80 columns, where the table has the most room.
      EXPECT_NE(table.find(" 2026-12-19 "), std::string::npos) << table;
      EXPECT_NE(table.find(" 11:13 "), std::string::npos) << table;
    }
    EXPECT_EQ(table.find("282665"), std::string::npos) << table;
    // The signal text makes "Return code: killed by signal 9 (SIGKILL)" 41 characters long, so at
    // a width of 40 this line has to wrap inside the panel.
    const std::string launch = styled_within(width, [](const Target& t) {
      display_launch_summary({"job-1234abcd", -9, {}}, kCosts, t);
    });
    EXPECT_LE(widest(launch), width) << launch;
  }
  // Below 20 columns a panel has no frame: its title, then its lines.
  const std::string narrow = styled_within(16, [](const Target& t) {
    display_summary_panel("Launch Summary", Json{{"Job", "7"}}, t);
  });
  EXPECT_EQ(narrow, "Launch Summary\nJob: 7\n");
  // A title longer than the frame is shortened.
  const std::string titled = styled_within(24, [](const Target& t) {
    display_summary_panel("A title far longer than the panel", Json{{"k", "v"}}, t);
  });
  // The frame takes three characters on each side of the title, which leaves 24 - 6 = 18: the
  // first 17 characters and the ellipsis.
  EXPECT_NE(titled.find("\u256d\u2500 A title far longe\u2026 \u2500\u256e"), std::string::npos) << titled;
  EXPECT_LE(widest(titled), 24u) << titled;
}

// A node id is never broken across lines, whatever the width: the other columns narrow, and an
// id too long to sit beside them takes a line of its own above the rest of its row.
TEST(WidthLimit, NodeIdsStayWholeInTheFleetTable) {
  // The long id has 37 characters, 38 with the leading blank, so at width 40 no other column fits
  // beside it. The short ones differ only in their last digit, so a cut id could not be told from
  // its neighbour.
  const std::vector<std::string> ids = {"gpu-00000", "gpu-00001", "gpu-node-with-a-rather-long-name-0001"};
  std::vector<Json> fleet;
  for (const std::string& id : ids) fleet.push_back(fleet_node(id, "quarantine", 0.2));
  // One full timestamp competes for room, so the table has to narrow its other columns to keep the
  // ids whole.
  fleet[1]["last_test"] = "2026-12-19T11:13:19.282665+00:00";
  for (const size_t width : {80, 60, 40}) {
    SCOPED_TRACE(width);
    const std::string table = styled_within(width, [&](const Target& t) { display_fleet_table(fleet, kCosts, t); });
    const std::vector<std::string> lines = common::splitlines(table);
    for (const std::string& line : lines) {
      // Only an id longer than the width runs over it, on a line of its own.
      if (line != " " + ids.back()) {
        EXPECT_LE(char_count(line), width) << line << "\n" << table;
      }
    }
    for (const std::string& id : ids) {
      const bool whole = std::any_of(lines.begin(), lines.end(), [&id](const std::string& line) {
        // An id broken across two lines would give two words, neither equal to the id, so
        // comparing whole words finds such a break.
        const std::vector<std::string> words = common::split_whitespace(line);
        return std::find(words.begin(), words.end(), id) != words.end();
      });
      EXPECT_TRUE(whole) << id << "\n" << table;
    }
  }
  // At 60 columns the short ids share their row's line, and the long one is above its row.
  const std::string sixty = styled_within(60, [&](const Target& t) { display_fleet_table(fleet, kCosts, t); });
  EXPECT_NE(sixty.find("\n gpu-00000  0.20 "), std::string::npos) << sixty;
  // The 12 blanks are the leading one, nine for the width of the short ids and the gap of two. The
  // long id does not widen its column, and the score stays in line with the rows above.
  EXPECT_NE(sixty.find("\n gpu-node-with-a-rather-long-name-0001\n            0.20 "), std::string::npos) << sixty;
}

TEST(WidthLimit, AFilteredFleetSaysHowManyOfTheFleetItShows) {
  const std::vector<Json> shown = {fleet_node("gpu-1", "quarantine", 0.1)};
  struct Case {
    std::optional<size_t> fleet;
    std::string line;
  };
  // Leaving the fleet size out and giving a size equal to the rows shown lead to the same short
  // line. Only a larger fleet adds "of", with commas between groups of three digits, and the noun
  // then follows the fleet's size: "1 of 1,000 nodes".
  for (const Case& c : std::vector<Case>{{std::nullopt, "Fleet: 1 node"},
                                         {1, "Fleet: 1 node"},
                                         {1000, "Fleet: 1 of 1,000 nodes"},
                                         {1234567, "Fleet: 1 of 1,234,567 nodes"}}) {
    const std::string out = styled([&](const Target& t) { display_fleet_table(shown, kCosts, c.fleet, t); });
    // The added blank matters: without it "Fleet: 1 node" would also be found in a line that
    // wrongly reads "Fleet: 1 nodes".
    EXPECT_NE(out.find(c.line + " "), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace corvane::display::views_test
