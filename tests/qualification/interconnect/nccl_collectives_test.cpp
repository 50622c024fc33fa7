// The collective operations check: verdicts per collective on canned benchmark output, the
// report's carrier, and runs of fake benchmark programs found on the node's search path.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collectives/thresholds.hpp"
#include "common/shell.hpp"
#include "qualification/interconnect/interconnect_fixture.hpp"

namespace corvane::qualification::interconnect::test::nccl_collectives_test {
namespace {

// The canned figures are placed around these limits: 361.27 and 400 lie above the warn figure of
// 312, 250 lies between warn and fail, and 100.5 lies below the fail figure of 192. Changing a
// limit here moves the verdicts expected below.
const profiles::GPUProfile kH100 =
    make_test_profile({.name = "H100 SXM", .nccl_expected = 480.0, .nccl_warn = 312.0, .nccl_fail = 192.0});

// `at` throws on an index past the table instead of reading beyond it. The tests rely on the
// table's order: 0 is all-reduce, 1 all-gather, 2 reduce-scatter and 3 broadcast.
const NcclCollective& collective(std::size_t i) { return kNcclCollectives.at(i); }

// nccl-tests output for one collective: banner, device lines, the table with `busbw` at the
// largest size (and `wrong` there), `small_wrong` at the smallest size, and the footer.
std::string table_output(const std::string& program, double busbw, int wrong = 0, int small_wrong = 0) {
  const std::string redop = program == "all_reduce_perf" || program == "reduce_scatter_perf" ? "sum" : "none";
  // One data row, with the same figures in the out-of-place and the in-place half. A wrong count
  // of 2 therefore stands in the row twice while the verdict table expects wrong=2, so the two
  // halves must not be added up. The algbw column differs from busbw (400 gives 228.57), so
  // reading the wrong column shows in the value.
  auto row = [&](const std::string& size, const std::string& count, double bw, int w) {
    char line[200];
    std::snprintf(line, sizeof line,
                  "%12s  %12s     float  %6s      -1    649.3  %6.2f  %6.2f  %5d    648.8  %6.2f  %6.2f  %5d\n",
                  size.c_str(), count.c_str(), redop.c_str(), bw / 1.75, bw, w, bw / 1.75, bw, w);
    return std::string(line);
  };
  std::string out =
      "# nThread 1 nGpus 8 minBytes 8192 maxBytes 134217728 step: 16(factor) warmup iters: 5 iters: 20 agg iters: 1 "
      "validation: 1 graph: 0\n#\n# Using devices\n"
      "#  Rank  0 Group  0 Pid  41877 on   gpu-a01 device  0 [0x18] NVIDIA H100 80GB HBM3\n"
      "#\n"
      "#                                                              out-of-place                       in-place\n"
      "#       size         count      type   redop    root     time   algbw   busbw #wrong     time   algbw   busbw "
      "#wrong\n"
      "#        (B)    (elements)                               (us)  (GB/s)  (GB/s)            (us)  (GB/s)  (GB/s)\n";
  // Sizes rise, so the row with the caller's `busbw` comes last; each element count is the size
  // divided by the 4 bytes of a float. The smallest row has its own wrong count, which puts errors
  // in a row the headline bandwidth is not taken from.
  out += row("8192", "2048", 0.41, small_wrong);
  out += row("2097152", "524288", 59.09, 0);
  out += row("134217728", "33554432", busbw, wrong);
  // The footer is fixed: it reports 0 out-of-bounds values even when `wrong` or `small_wrong` is
  // not zero, and its average ignores `busbw`. A test with a wrong count thus depends on the
  // #wrong column, unless it replaces the summary text itself.
  out += "# Out of bounds values : 0 OK\n# Avg bus bandwidth    : 131.67\n#\n";
  return out;
}

// The same from an older release: an `error` column of deviations in exponent form, no root
// column, and `summary` as its "Out of bounds values" line.
std::string old_table_output(double busbw, const std::string& summary) {
  // Only the largest row depends on `busbw`, so only it is formatted. The error entries 1e-07 and
  // 2e-06 are above zero in a healthy run; the expected wrong=0 shows that they must not be taken
  // for counts.
  char big[200];
  std::snprintf(
      big, sizeof big,
      "   134217728      33554432   float     sum  21407.6  %6.2f  %6.2f  1e-07  21400.1  %6.2f  %6.2f  1e-07\n",
      busbw / 1.5, busbw, busbw / 1.5, busbw);
  return "# nThread 1 nGpus 4 minBytes 8192 maxBytes 134217728 step: 16(factor) warmup iters: 5 iters: 20 validation: "
         "1\n"
         "#\n"
         "#       size         count    type   redop     time   algbw   busbw  error     time   algbw   busbw  error\n"
         "#        (B)    (elements)                     (us)  (GB/s)  (GB/s)            (us)  (GB/s)  (GB/s)\n"
         "        8192          2048   float     sum    38.12    0.21    0.32  0e+00    37.90    0.22    0.32  0e+00\n"
         "     2097152        524288   float     sum    401.6    5.22    7.83  2e-06    400.9    5.23    7.85  "
         "2e-06\n" +
         std::string(big) + "# " + summary + "\n# Avg bus bandwidth    : 4.77\n#\n";
}

// `strip` removes whitespace only at the two ends of each stream, so a blank at the start of a
// later line stays. That is why one row below expects the value " .. gpu-a01 pid 41877: Test
// failure" with its leading blank.
CommandResult finished(const std::string& out, const std::string& err = "", int rc = 0) {
  return CommandResult{
      .command = {}, .returncode = rc, .stdout_text = common::strip(out), .stderr_text = common::strip(err)};
}

TEST(NcclCollectives, VerdictOfOneCollective) {
  struct Row {
    std::string name;
    CommandResult run;
    std::string_view status;
    std::string summary, value;
  };
  // The rows fix which finding wins. Wrong results outrank bandwidth: 400 is above the warn figure
  // and still fails. The fail limit is strict, so 192.00 only warns. The wrong count may come from
  // the table or the summary line; with 54 in one and 108 in the other, 108 is reported. A
  // non-zero exit alone does not discard wrong values: exit 7 with them fails, while exit 1
  // without them warns and shows the last stderr line. Unparsed text is shown by its last line,
  // cut to 140 characters.
  const std::vector<Row> rows = {
      {"healthy", finished(table_output("all_reduce_perf", 361.27)), "PASS", "NCCL collective benchmark completed",
       "busbw=361.27GB/s wrong=0 expected=480GB/s"},
      {"below warn", finished(table_output("all_reduce_perf", 250.0)), "WARN",
       "NCCL collective bandwidth is below the H100 SXM healthy range", "busbw=250.00GB/s wrong=0 expected=480GB/s"},
      {"equal to the fail floor is only WARN", finished(table_output("all_reduce_perf", 192.0)), "WARN",
       "NCCL collective bandwidth is below the H100 SXM healthy range", "busbw=192.00GB/s wrong=0 expected=480GB/s"},
      {"below fail", finished(table_output("all_reduce_perf", 100.5)), "FAIL",
       "NCCL collective bandwidth is far below the H100 SXM baseline", "busbw=100.50GB/s wrong=0 expected=480GB/s"},
      {"wrong results at the largest size", finished(table_output("all_reduce_perf", 400.0, 2)), "FAIL",
       "NCCL collective reported incorrect results", "busbw=400.00GB/s wrong=2 expected=480GB/s"},
      {"wrong results only at a smaller size", finished(table_output("all_reduce_perf", 400.0, 0, 3)), "FAIL",
       "NCCL collective reported incorrect results", "busbw=400.00GB/s wrong=3 expected=480GB/s"},
      // The programs exit non-zero after counting wrong values: the table printed before is read.
      {"wrong values, summary line and exit 7",
       finished(common::replace_all(table_output("all_reduce_perf", 400.0, 54, 0), "Out of bounds values : 0 OK",
                                    "Out of bounds values : 108 FAILED"),
                "gpu-a01: Test failure common.cu:1175", 7),
       "FAIL", "NCCL collective reported incorrect results", "busbw=400.00GB/s wrong=108 expected=480GB/s"},
      {"an older release counts them only in its summary line",
       finished(old_table_output(400.0, "Out of bounds values : 12 FAILED"), "", 1), "FAIL",
       "NCCL collective reported incorrect results", "busbw=400.00GB/s wrong=12 expected=480GB/s"},
      {"an older release's healthy error column", finished(old_table_output(400.0, "Out of bounds values : 0 OK")),
       "PASS", "NCCL collective benchmark completed", "busbw=400.00GB/s wrong=0 expected=480GB/s"},
      {"rc 0 and no output", finished(""), "WARN", "NCCL collective benchmark did not complete", "failed"},
      {"rc 1: the last stderr line even after table rows",
       finished(table_output("all_reduce_perf", 400.0),
                "gpu-a01: Test NCCL failure common.cu:1005 'unhandled cuda error'\n .. gpu-a01 pid 41877: Test failure",
                1),
       "WARN", "NCCL collective benchmark did not complete", " .. gpu-a01 pid 41877: Test failure"},
      {"banner only", finished("# nThread 1 nGpus 2 minBytes 8192\n# Using devices\n#  Rank  0 device 0"), "WARN",
       "Could not parse NCCL benchmark output", "#  Rank  0 device 0"},
      {"300-character last line", finished("# banner\n" + std::string(300, 'z')), "WARN",
       "Could not parse NCCL benchmark output", std::string(140, 'z')},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<collectives::NcclResult> all;
    const CheckResult r = nccl_collective_result(collective(0), row.run, kH100, all);
    expect_outcome(r, "nccl_all_reduce", "interconnect", row.status, row.summary, row.value);
    // A result without details must not have left rows behind either. The checks after this branch
    // look up the metric and the sweep, which such a result does not have.
    if (r.details.empty()) {
      EXPECT_TRUE(all.empty());
      continue;
    }
    EXPECT_EQ(r.details["metrics"].size(), 1u);
    EXPECT_TRUE(r.details["metrics"].contains("nccl_all_reduce_busbw_gbps"));
    ASSERT_EQ(r.details["sweep"].size(), 3u);
    // The largest size comes last in the sweep and in `all` alike. `all` collects the rows in the
    // form that `attach_nccl_report` takes them.
    EXPECT_EQ(r.details["sweep"][2], all.back().to_json());
    EXPECT_EQ(all.size(), 3u);
  }
}

// Two rows share the largest size, and the halves of a row differ, so the choice shows in the
// verdict: 150.00 fails against 192, while the second row's 400.00 or the in-place 315.36 would
// pass against 312.
TEST(NcclCollectives, HeadlineIsTheFirstOfTheLargestRows) {
  const std::string out =
      "      8192      2048     float     sum      -1    36.5    0.22    0.39      0    35.8    0.23    0.40      0\n"
      " 134217728  33554432     float     sum      -1   745.2  180.11  150.00      0   744.8  180.21  315.36      0\n"
      " 134217728  33554432     float     sum      -1   745.2  180.11  400.00      0   744.8  180.21  315.36      0\n";
  std::vector<collectives::NcclResult> all;
  const CheckResult r = nccl_collective_result(collective(1), finished(out), kH100, all);
  EXPECT_EQ(r.name, "nccl_all_gather");
  EXPECT_EQ(r.status, "FAIL");
  EXPECT_EQ(r.value, "busbw=150.00GB/s wrong=0 expected=480GB/s");
  // The metric's key is the result name followed by `_busbw_gbps`, and its value is the headline
  // figure rather than an average over the rows.
  EXPECT_EQ(r.details["metrics"], (Json{{"nccl_all_gather_busbw_gbps", 150.0}}));
  // A profile without figures cannot judge bandwidth.
  const CheckResult bare = nccl_collective_result(collective(1), finished(out), make_test_profile({.name = "x"}), all);
  EXPECT_EQ(bare.status, "PASS");
  EXPECT_EQ(bare.value, "busbw=150.00GB/s wrong=0 expected=0GB/s");
}

// `attach_nccl_report` puts one report for the whole sweep on one of the results. In the cases
// below that is the first result that was not skipped, whatever its verdict.
TEST(NcclCollectives, ReportCarrier) {
  auto results_with = [](const std::vector<std::pair<std::string, std::string>>& statuses) {
    std::vector<CheckResult> results;
    for (const auto& [name, status] : statuses) {
      results.push_back(CheckResult{.name = name, .stage = "interconnect", .status = status, .summary = "s"});
    }
    return results;
  };
  std::vector<collectives::NcclResult> rows;
  // Called only to fill `rows`; the returned result is dropped. The three wrong values stand in
  // the 8192-byte row, so the report has to look at more than the headline row to find them.
  nccl_collective_result(collective(0), finished(table_output("all_reduce_perf", 400.0, 0, 3)), kH100, rows);

  // The all-reduce result carries it, even when it only warned.
  auto results = results_with({{"nccl_all_reduce", "WARN"},
                               {"nccl_all_gather", "PASS"},
                               {"nccl_reduce_scatter", "PASS"},
                               {"nccl_broadcast", "PASS"}});
  results[0].details = Json::object();
  attach_nccl_report(results, rows, "H100_SXM", 8);
  ASSERT_TRUE(results[0].details.contains("nccl_report"));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_FALSE(results[i].details.contains("nccl_report"));
  // Refers into `results[0]`, so it is valid only until `results` is assigned again for the next
  // case.
  const Json& report = results[0].details["nccl_report"];
  EXPECT_EQ(report["gpu_type"], "H100_SXM");
  EXPECT_EQ(report["scope"], "intra");
  EXPECT_EQ(report["num_nodes"], 1);
  EXPECT_EQ(report["gpus_per_node"], 8);
  EXPECT_EQ(report["results"].size(), 3u);
  // A smaller row counted wrong results: the report fails while the check result does not.
  EXPECT_EQ(report["status"], "fail");

  // All-reduce skipped, all-gather failed: the all-gather result carries it.
  results = results_with({{"nccl_all_reduce", "SKIP"},
                          {"nccl_all_gather", "FAIL"},
                          {"nccl_reduce_scatter", "PASS"},
                          {"nccl_broadcast", "SKIP"}});
  results[1].details = Json{{"metrics", {{"nccl_all_gather_busbw_gbps", 1.0}}}};
  attach_nccl_report(results, rows, "", 8);
  EXPECT_EQ(results[1].details.begin().key(), "metrics");  // earlier entries kept first
  EXPECT_TRUE(results[1].details.contains("nccl_report"));
  EXPECT_FALSE(results[0].details.contains("nccl_report"));

  // All skipped, or no rows: nobody carries it.
  results = results_with({{"nccl_all_reduce", "SKIP"}, {"nccl_all_gather", "SKIP"}});
  // Here rows exist but no result can take the report; the last case is the reverse, a passed
  // result with no rows.
  attach_nccl_report(results, rows, "", 8);
  for (const CheckResult& r : results) EXPECT_FALSE(r.details.contains("nccl_report"));
  results = results_with({{"nccl_all_reduce", "PASS"}});
  attach_nccl_report(results, {}, "", 8);
  EXPECT_FALSE(results[0].details.contains("nccl_report"));
}

TEST(NcclCollectives, ProgramLocationsAndCommand) {
  // The bare name comes first, so a program on the search path wins over the three fixed
  // directories.
  EXPECT_EQ(
      nccl_program_candidates("all_reduce_perf"),
      (std::vector<std::string>{"all_reduce_perf", "/opt/nccl-tests/build/all_reduce_perf",
                                "/workspace/nccl-tests/build/all_reduce_perf", "/usr/local/bin/all_reduce_perf"}));
  // The path stays unquoted when a shell reads it as one word and gets single quotes when it holds
  // a blank. `-b` and `-e` bound the message sizes, `-f` is the factor between steps and `-g` the
  // GPU count.
  EXPECT_EQ(nccl_collective_command("/opt/nccl-tests/build/all_reduce_perf", 8),
            "/opt/nccl-tests/build/all_reduce_perf -b 8192 -e 134217728 -f 16 -g 8");
  EXPECT_EQ(nccl_collective_command("/usr/local/bin/broadcast_perf", 2),
            "/usr/local/bin/broadcast_perf -b 8192 -e 134217728 -f 16 -g 2");
  EXPECT_EQ(nccl_collective_command("/srv/nccl tests/all_gather_perf", 4),
            "'/srv/nccl tests/all_gather_perf' -b 8192 -e 134217728 -f 16 -g 4");
  // The search script tries the four places in this order.
  const std::string script = discovery_script(nccl_program_candidates("broadcast_perf"));
  std::size_t last = 0;
  for (const std::string& c : nccl_program_candidates("broadcast_perf")) {
    // Searching on from the previous hit proves the order, the bare name included. If the script
    // began with the /opt path, the bare name would first match inside that path, and the search
    // for the full /opt path would then start too late to find it.
    const std::size_t at = script.find(c, last);
    ASSERT_NE(at, std::string::npos) << c;
    last = at;
  }
}

// Runs the whole check on the local node against fake bash programs that answer from files and log
// their arguments. `SetUp` narrows the search path first; a test then installs programs with
// `program`, runs the check and reads `calls`.
class NcclRun : public testing::Test {
 protected:
  LocalNode node;
  std::filesystem::path spaced = node.tools.root() / "nccl tests" / "bin";

  void SetUp() override {
    for (const NcclCollective& c : kNcclCollectives) {
      for (const std::string& place : nccl_program_candidates(c.program)) {
        // Only paths with a slash are tested, since the bare name would be looked up in the
        // current directory. A real program at a fixed place would be found despite the narrowed
        // search path, so `GTEST_SKIP` leaves `SetUp` and the test body does not run.
        if (place.find('/') != std::string::npos && std::filesystem::exists(place)) {
          GTEST_SKIP() << "this host has a benchmark program at " << place << ", which the check would find";
        }
      }
    }
    // The node's search path: the fakes, then a directory whose name holds a blank, then only
    // the system directories (no benchmark program of the host's own).
    std::filesystem::create_directories(spaced);
    const std::string path = node.tools.bin().string() + ":" + spaced.string() + ":/usr/bin:/bin";
    // A shell parses the profile line, so the value needs quotes there: without them the blank in
    // "nccl tests" would end the assignment. The environment gets the plain string.
    node.tools.add_profile_line("export PATH=" + common::shell_quote(path));
    node.env.set("PATH", path);
  }
  // A benchmark program printing `out`/`err` and exiting `rc`, logging its arguments.
  void program(const std::filesystem::path& dir, std::string_view name, const std::string& out,
               const std::string& err = "", int rc = 0) {
    // Answers are kept by program name alone, so one name installed in two directories would share
    // its output and its log.
    const std::filesystem::path d = node.tools.root() / "answers" / std::string(name);
    testing_support::write_file(d / "out", out);
    testing_support::write_file(d / "err", err);
    const std::string q = common::shell_quote(d.string());
    // `"$*"` joins the arguments with blanks into one line per run, and `>>` keeps the lines of
    // earlier runs. The log is written before any output. The quoted directory and the `/calls`
    // behind it join into one shell word.
    testing_support::write_file(dir / std::string(name),
                                "#!/bin/bash\nprintf '%s\\n' \"$*\" >> " + q + "/calls\ncat " + q + "/out\ncat " + q +
                                    "/err >&2\nexit " + std::to_string(rc) + "\n",
                                true);
  }
  std::string calls(std::string_view name) {
    const auto f = node.tools.root() / "answers" / std::string(name) / "calls";
    return std::filesystem::exists(f) ? testing_support::read_file(f) : std::string();
  }
};

// All-reduce is installed with a healthy answer, so its skip and its empty log come from the GPU
// count and not from a missing program.
TEST_F(NcclRun, TooFewGpusSkipsAllFourWithoutRunning) {
  program(node.tools.bin(), "all_reduce_perf", table_output("all_reduce_perf", 400.0));
  for (const Json& count : {Json(nullptr), Json(0), Json(1)}) {
    const auto results = check_nccl_collectives(kLocal, kept_config(count), 240, kH100);
    ASSERT_EQ(results.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
      expect_outcome(results[i], kNcclCollectives[i].result_name, "interconnect", "SKIP",
                     "NCCL collectives require at least 2 GPUs", "");
      EXPECT_EQ(results[i].details, Json::object());
    }
  }
  EXPECT_EQ(calls("all_reduce_perf"), "");
  // A missing GPU count is a skip, but a configuration without the section that holds it is an
  // error thrown to the caller.
  EXPECT_THROW(check_nccl_collectives(kLocal, kNoCluster, 240, kH100), environment::ConfigError);
}

TEST_F(NcclRun, MissingProgramsCostOnlyTheirCollective) {
  // Only broadcast is installed, in a directory whose path holds a blank.
  program(spaced, "broadcast_perf", table_output("broadcast_perf", 350.0));
  Json config = node_config(2);
  config["cluster"]["gpu_type"] = "H100_SXM";
  const auto results = check_nccl_collectives(kLocal, config, 240, kH100);
  ASSERT_EQ(results.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    expect_outcome(results[i], kNcclCollectives[i].result_name, "interconnect", "SKIP", "nccl-tests binary unavailable",
                   "");
  }
  EXPECT_EQ(results[3].name, "nccl_broadcast");
  EXPECT_EQ(results[3].status, "PASS");
  ASSERT_TRUE(results[3].details.contains("nccl_report"));
  EXPECT_EQ(results[3].details["nccl_report"]["gpu_type"], "H100_SXM");
  // The figure follows the configuration and not the benchmark's banner, which says nGpus 8 in the
  // canned output.
  EXPECT_EQ(results[3].details["nccl_report"]["gpus_per_node"], 2);
  // Found through the search path (blank and all) and given the sweep over both GPUs.
  EXPECT_EQ(calls("broadcast_perf"), "-b 8192 -e 134217728 -f 16 -g 2\n");
}

// Four different endings in one call: a full table, silence with exit 0, an error on stderr with
// exit 1, and a banner without rows. Each gets its own result, so a failing program does not stop
// the ones after it.
TEST_F(NcclRun, FullSweepOnTheNode) {
  program(node.tools.bin(), "all_reduce_perf", table_output("all_reduce_perf", 361.27));
  program(node.tools.bin(), "all_gather_perf", "", "", 0);
  program(node.tools.bin(), "reduce_scatter_perf", "", "NCCL WARN Cuda failure 'out of memory'", 1);
  program(node.tools.bin(), "broadcast_perf", "# nThread 1 nGpus 8\n# Using devices\n");
  const auto results = check_nccl_collectives(kLocal, kept_config(8), 240, kH100);
  ASSERT_EQ(results.size(), 4u);
  expect_outcome(results[0], "nccl_all_reduce", "interconnect", "PASS", "NCCL collective benchmark completed",
                 "busbw=361.27GB/s wrong=0 expected=480GB/s");
  expect_outcome(results[1], "nccl_all_gather", "interconnect", "WARN", "NCCL collective benchmark did not complete",
                 "failed");
  expect_outcome(results[2], "nccl_reduce_scatter", "interconnect", "WARN",
                 "NCCL collective benchmark did not complete", "NCCL WARN Cuda failure 'out of memory'");
  expect_outcome(results[3], "nccl_broadcast", "interconnect", "WARN", "Could not parse NCCL benchmark output",
                 "# Using devices");
  EXPECT_TRUE(results[0].details.contains("nccl_report"));
  EXPECT_EQ(results[0].details["nccl_report"]["results"].size(), 3u);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(results[i].details, Json::object());
  EXPECT_EQ(calls("all_reduce_perf"), "-b 8192 -e 134217728 -f 16 -g 8\n");
}

TEST_F(NcclRun, BadOverrideLeavesTheVerdictsStanding) {
  // A malformed override once turned every verdict, FAIL included, into one SKIP of the check.
  testing_support::ScopedEnv env;
  // The key joins this run's GPU type and scope. `pass_min_gbps` is text where a number is needed,
  // and the well-formed `warn_min_gbps` beside it does not rescue the entry: the report ends up
  // with no threshold at all.
  env.set(collectives::kThresholdOverridesVariable,
          R"({"H100_SXM:intra": {"pass_min_gbps": "fast", "warn_min_gbps": 300}})");
  program(node.tools.bin(), "all_reduce_perf", table_output("all_reduce_perf", 100.5));
  program(node.tools.bin(), "all_gather_perf", table_output("all_gather_perf", 400.0, 0, 3));
  program(node.tools.bin(), "reduce_scatter_perf", table_output("reduce_scatter_perf", 400.0));
  program(node.tools.bin(), "broadcast_perf", table_output("broadcast_perf", 400.0));
  Json config = kept_config(8);
  config["cluster"]["gpu_type"] = "H100_SXM";
  const auto results = check_nccl_collectives(kLocal, config, 240, kH100);
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].status, "FAIL");
  EXPECT_EQ(results[0].summary, "NCCL collective bandwidth is far below the H100 SXM baseline");
  EXPECT_EQ(results[1].status, "FAIL");
  EXPECT_EQ(results[1].summary, "NCCL collective reported incorrect results");
  EXPECT_EQ(results[2].status, "PASS");
  EXPECT_EQ(results[3].status, "PASS");
  // The reason beside them, on the report's carrier; the report fails on the wrong values.
  const Json& details = results[0].details;
  ASSERT_TRUE(details.contains("threshold_error"));
  EXPECT_TRUE(common::contains(details["threshold_error"].get<std::string>(), "CORVANE_NCCL_THRESHOLD_OVERRIDES"));
  EXPECT_EQ(details["nccl_report"]["status"], "fail");
  EXPECT_EQ(details["nccl_report"]["error"], details["threshold_error"]);
  EXPECT_FALSE(details["nccl_report"].contains("threshold"));
}

}  // namespace
}  // namespace corvane::qualification::interconnect::test::nccl_collectives_test
