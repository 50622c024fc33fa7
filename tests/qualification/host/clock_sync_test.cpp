// The clock synchronisation check through fake chronyc, timedatectl and ntpq reports, with the
// search path narrowed to the fakes so the host's own tools stay out of the choice.
#include <optional>
#include <string>
#include <vector>

#include <cmath>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qualification/host/host_checks.hpp"
#include "qualification/host/host_fixture.hpp"

namespace corvane::qualification::host::test::clock_sync_test {
namespace {

// Feeds canned reports of clock tools to check_clock_sync and compares the grade, the texts and
// the metrics it returns. The builders make chronyc and ntpq output with chosen offsets, and the
// fakes must be in place and activated before the check is called. Single reports come first, then
// tools that give no reading, then raw probe text handed straight to clock_sync_result, and last
// several tools at once, where one that cannot answer gives way to another. In this builder an
// absent leap leaves its line out altogether, which is a different case from one that says Not
// synchronised.
std::string chrony(const std::string& offset, const std::optional<std::string>& leap = "Normal",
                   const std::string& system_time = "0.000004261 seconds fast") {
  std::string out =
      "Reference ID    : A9FEA97B (169.254.169.123)\n"
      "Stratum         : 4\n"
      "Ref time (UTC)  : Thu Dec 17 12:00:01 2026\n"
      "System time     : " +
      system_time +
      " of NTP time\n"
      "Last offset     : " +
      offset +
      " seconds\n"
      "RMS offset      : 0.000023145 seconds\n"
      "Frequency       : 12.345 ppm slow\n";
  if (leap) out += "Leap status     : " + *leap + "\n";
  return out;
}

// The row marked * is the peer ntpd follows, and the parameter is its offset in milliseconds; an
// empty string leaves that row out. Then the peers at -0.311 and 3.990 remain, and the one nearest
// to zero, -0.311, is the expected reading.
std::string ntpq_table(const std::string& selected_offset) {
  std::string out =
      "     remote           refid      st t when poll reach   delay   offset  jitter\n"
      "==============================================================================\n"
      "+ntp1.example.net 192.0.2.10       2 u   33   64  377    1.204   -0.311   0.120\n";
  if (!selected_offset.empty()) {
    out += "*ntp2.example.net .GPS.            1 u   12   64  377    0.870   " + selected_offset + "   0.051\n";
  }
  return out + "-ntp3.example.net 192.0.2.12       2 u   40   64  377    5.112    3.990   0.400\n";
}

// ntpq -p of a daemon that follows no peer (no "*" line): every reached peer says the clock is
// 93 minutes off; the pool line was never reached, the falseticker is left out.
constexpr const char* kNtpqNoSystemPeerFarOff =
    "     remote           refid      st t when poll reach   delay   offset  jitter\n"
    "==============================================================================\n"
    " 0.debian.pool.n .POOL.          16 p    -   64    0    0.000   +0.000   0.000\n"
    "+time1.example.n 192.0.2.10       2 u   17   64  377    1.204 +5580012.  0.120\n"
    "xtime3.example.n 192.0.2.13       2 u   30   64  377    2.001   +0.100   0.300\n"
    "-time2.example.n 192.0.2.11       2 u   21   64  377    0.870 +5580019.  0.051\n";

// chronyc tracking on a host whose only server is unreachable and whose chrony.conf has
// "local stratum 10": it follows its own clock and calls that "Normal".
constexpr const char* kChronyLocalReference =
    "Reference ID    : 7F7F0101 ()\n"
    "Stratum         : 10\n"
    "Ref time (UTC)  : Sat Dec 19 17:02:11 2026\n"
    "System time     : 0.000000000 seconds fast of NTP time\n"
    "Last offset     : +0.000000000 seconds\n"
    "RMS offset      : 0.000000000 seconds\n"
    "Frequency       : 0.000 ppm slow\n"
    "Residual freq   : +0.000 ppm\n"
    "Skew            : 0.000 ppm\n"
    "Root delay      : 0.000000000 seconds\n"
    "Root dispersion : 0.000000000 seconds\n"
    "Update interval : 0.0 seconds\n"
    "Leap status     : Normal\n";

// One tool's report with the result it must give. The last two fields are compared with the
// metrics, which hold numbers even where the value text leaves the matching part out.
struct Row {
  std::string name;
  std::string tool;  // fake tool name; "" for none
  std::string out;
  std::string status, summary, value;
  // Signed milliseconds: a System time of 7.81 seconds slow is -7810. It is 0 when no offset could
  // be read, although the value then has no offset= part.
  double offset_ms;
  // 1 when the report counts as synchronised; 0 covers both a clear no and a report that does not
  // say, such as one without a leap line.
  int synced;
};

TEST(ClockSync, GradesEveryToolReport) {
  // Both limits are exclusive: 1000.0 ms is still PASS and -10000.0 ms still WARN. With chronyc,
  // the larger in size of Last offset and System time counts: -0.243 s against 7.81 s slow gives
  // -7810 ms, while -2.0 s against 0.5 s fast gives -2000 ms. If one of them cannot be parsed, the
  // other stands alone. The offset is graded ahead of the synchronised state, so an unsynchronised
  // clock 2 s off gets the offset summary, and one 0.1 ms off gets the one about synchronisation.
  const std::vector<Row> rows = {
      {"chrony in sync", "chronyc", chrony("+0.000123456"), "PASS", "Clock sync via chrony",
       "src=chrony offset=0.1ms sync=yes", 0.123456, 1},
      {"offset exactly 1 s", "chronyc", chrony("+1.000000000"), "PASS", "Clock sync via chrony",
       "src=chrony offset=1000.0ms sync=yes", 1000.0, 1},
      {"offset exactly 10 s", "chronyc", chrony("-10.000000000"), "WARN",
       "Clock offset -10.000s exceeds 1s (daemon=chrony)", "src=chrony offset=-10000.0ms sync=yes", -10000.0, 1},
      {"minus 12.34 s", "chronyc", chrony("-12.340000000"), "FAIL", "Clock offset -12.3s exceeds 10s (daemon=chrony)",
       "src=chrony offset=-12340.0ms sync=yes", -12340.0, 1},
      {"plus 12.34 s", "chronyc", chrony("+12.340000000"), "FAIL", "Clock offset 12.3s exceeds 10s (daemon=chrony)",
       "src=chrony offset=12340.0ms sync=yes", 12340.0, 1},
      {"unsynchronised 2 s", "chronyc", chrony("2.0", "Not synchronised"), "WARN",
       "Clock offset 2.000s exceeds 1s (daemon=chrony)", "src=chrony offset=2000.0ms sync=no", 2000.0, 0},
      {"unsynchronised small offset", "chronyc", chrony("0.0001", "Not synchronised"), "WARN",
       "Clock not synchronized (daemon=chrony)", "src=chrony offset=0.1ms sync=no", 0.1, 0},
      {"chrony following only its local clock", "chronyc", kChronyLocalReference, "WARN",
       "Clock not synchronized (daemon=chrony): it follows only its own local clock, no outside time source",
       "src=chrony offset=0.0ms sync=no", 0.0, 0},
      {"no leap status", "chronyc", chrony("+0.000200", std::nullopt), "PASS", "Clock sync via chrony",
       "src=chrony offset=0.2ms", 0.2, 0},
      {"current error beyond 1 s with a small last offset", "chronyc",
       chrony("-0.243000000", "Normal", "7.810000000 seconds slow"), "WARN",
       "Clock offset -7.810s exceeds 1s (daemon=chrony)", "src=chrony offset=-7810.0ms sync=yes", -7810.0, 1},
      {"current error beyond 10 s, fast", "chronyc", chrony("+0.010000000", "Normal", "12.500000000 seconds fast"),
       "FAIL", "Clock offset 12.5s exceeds 10s (daemon=chrony)", "src=chrony offset=12500.0ms sync=yes", 12500.0, 1},
      {"last offset larger than the current error", "chronyc", chrony("-2.000000000", "Normal", "0.5 seconds fast"),
       "WARN", "Clock offset -2.000s exceeds 1s (daemon=chrony)", "src=chrony offset=-2000.0ms sync=yes", -2000.0, 1},
      {"current error alone", "chronyc", chrony("+1.2.3e", "Normal", "0.25 seconds slow"), "PASS",
       "Clock sync via chrony", "src=chrony offset=-250.0ms sync=yes", -250.0, 1},
      {"unparsable offsets", "chronyc", chrony("+1.2.3e", "Normal", "1.2.3e seconds fast"), "PASS",
       "Clock sync via chrony", "src=chrony sync=yes", 0.0, 1},
      {"last marker wins", "chronyc", chrony("+0.5") + "---SRC=ntp\n", "PASS", "Clock sync via chrony",
       "src=chrony offset=500.0ms sync=yes", 500.0, 1},
      {"timedatectl not synchronised", "timedatectl",
       "Timezone=Etc/UTC\nLocalRTC=no\nCanNTP=yes\nNTP=yes\nNTPSynchronized=no\nTimeUSec=Thu 2026-12-17 12:00:00 UTC\n",
       "WARN", "Clock not synchronized (daemon=timedatectl)", "src=timedatectl sync=no", 0.0, 0},
      {"timedatectl last line decides", "timedatectl", "NTPSynchronized=no\n  NTPSynchronized= YES \n", "PASS",
       "Clock sync via timedatectl", "src=timedatectl sync=yes", 0.0, 1},
      // An infinite offset is a reading (far off), not an unreadable one.
      {"chrony offset 1e999", "chronyc", chrony("1e999"), "FAIL", "Clock offset infs exceeds 10s (daemon=chrony)",
       "src=chrony offset=infms sync=yes", INFINITY, 1},
      {"ntp offset inf", "ntpq", ntpq_table("inf"), "FAIL", "Clock offset infs exceeds 10s (daemon=ntp)",
       "src=ntp offset=infms sync=yes", INFINITY, 1},
      // No system peer: not synchronised; the nearest reached peer says how far off.
      {"ntp without selected peer", "ntpq", ntpq_table(""), "WARN", "Clock not synchronized (daemon=ntp)",
       "src=ntp offset=-0.3ms sync=no", -0.311, 0},
      {"ntp without selected peer, 93 minutes off", "ntpq", kNtpqNoSystemPeerFarOff, "FAIL",
       "Clock offset 5580.0s exceeds 10s (daemon=ntp)", "src=ntp offset=5580012.0ms sync=no", 5580012.0, 0},
      {"ntp pulse-per-second peer", "ntpq",
       "     remote           refid      st t when poll reach   delay   offset  jitter\n"
       "==============================================================================\n"
       "oPPS(0)          .PPS.            0 l    5   16  377    0.000    0.004   0.002\n",
       "PASS", "Clock sync via ntp", "src=ntp offset=0.0ms sync=yes", 0.004, 1},
      {"ntp selected peer 512 ms", "ntpq", ntpq_table("512"), "PASS", "Clock sync via ntp",
       "src=ntp offset=512.0ms sync=yes", 512.0, 1},
      {"ntp selected peer 12.5 s", "ntpq", ntpq_table("-12500.0"), "FAIL",
       "Clock offset -12.5s exceeds 10s (daemon=ntp)", "src=ntp offset=-12500.0ms sync=yes", -12500.0, 1},
      {"ntp unreadable offset column", "ntpq", ntpq_table("n/a"), "PASS", "Clock sync via ntp", "src=ntp sync=yes", 0.0,
       1},
  };
  // Each row gets its own FakeTools, so a tool from an earlier row cannot be picked in place of
  // this row's.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeTools tools;
    only_fakes_on_path(tools);
    tools.add_canned(row.tool, {.out = row.out});
    auto env = tools.activate();
    const CheckResult result = check_clock_sync("localhost", kNoConfig);
    EXPECT_EQ(result.name, "clock_sync");
    EXPECT_EQ(result.stage, "system");
    EXPECT_EQ(result.status, row.status);
    // The offset in a WARN summary has three decimals and in a FAIL summary one, so -10 s reads
    // -10.000s and -12.34 s reads -12.3s.
    EXPECT_EQ(result.summary, row.summary);
    EXPECT_EQ(result.value, row.value);
    // The reads below use operator[] on a const JSON value, which requires the key to exist, so a
    // missing metrics object has to stop the test here.
    ASSERT_TRUE(result.details.contains("metrics"));
    // The difference of two equal infinities is NaN, which lies within no tolerance, so an
    // infinite offset is compared for equality instead.
    if (std::isinf(row.offset_ms)) {
      EXPECT_EQ(result.details["metrics"]["clock_offset_ms"].get<double>(), row.offset_ms);
    } else {
      EXPECT_NEAR(result.details["metrics"]["clock_offset_ms"].get<double>(), row.offset_ms, 1e-6);
    }
    EXPECT_EQ(result.details["metrics"]["clock_synchronized"], row.synced);
    // The comparison above would also accept 1.0, since the JSON library compares integers and
    // floats by value; this line holds the metric to an integer type.
    EXPECT_TRUE(result.details["metrics"]["clock_synchronized"].is_number_integer());
    // Cuts the source out of the value: in src=chrony offset=0.1ms the first space is at index 10,
    // so the six characters from index 4 give chrony.
    EXPECT_EQ(result.details["source"], result.value.substr(4, result.value.find(' ') - 4));
  }
}

// No tool: SKIP. A tool whose daemon did not answer: WARN with the tool's own words (chronyc
// prints its 506 on standard output and exits 1). timedatectl without systemd: SKIP, with why.
TEST(ClockSync, ToolWithoutAReading) {
  // out and err are kept apart because the reason may stand on either stream, as the chronyc and
  // ntpq rows show, and the summary has to quote it from there.
  struct SkipRow {
    std::string name, tool, out, err;
    int rc;
    std::string status, summary, value;
  };
  // The exit code alone does not decide: chronyc's 506 line with status 0 gets the same WARN as
  // with status 1. A reason of several lines is joined with a semicolon and a space, so the two
  // timedatectl keys come out on one line. When the tool prints nothing, its exit status takes the
  // place of its words.
  const std::vector<SkipRow> rows = {
      {"no tool at all", "", "", "", 0, "SKIP", "No clock-sync daemon detected", "no chronyc/timedatectl/ntpq"},
      {"chrony daemon down", "chronyc", "506 Cannot talk to daemon\n", "", 1, "WARN",
       "Clock sync daemon did not answer (daemon=chrony): 506 Cannot talk to daemon", "src=chrony"},
      {"chrony not authorised", "chronyc", "", "501 Not authorised\n", 1, "WARN",
       "Clock sync daemon did not answer (daemon=chrony): 501 Not authorised", "src=chrony"},
      {"chrony daemon down, exit status 0", "chronyc", "506 Cannot talk to daemon\n", "", 0, "WARN",
       "Clock sync daemon did not answer (daemon=chrony): 506 Cannot talk to daemon", "src=chrony"},
      {"timedatectl without the NTP keys", "timedatectl", "Timezone=Etc/UTC\nLocalRTC=no\n", "", 0, "SKIP",
       "Clock sync state could not be read (daemon=timedatectl): Timezone=Etc/UTC; LocalRTC=no", "src=timedatectl"},
      {"chronyc silent", "chronyc", "", "", 1, "WARN",
       "Clock sync daemon did not answer (daemon=chrony): exit status 1, no output", "src=chrony"},
      {"timedatectl without systemd", "timedatectl", "",
       "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
       "Failed to connect to bus: Host is down\n",
       1, "SKIP",
       "Clock sync state could not be read (daemon=timedatectl): System has not been booted with systemd as init "
       "system (PID 1). Can't operate.; Failed to connect to bus: Host is down",
       "src=timedatectl"},
      {"ntpq cannot reach ntpd", "ntpq", "", "ntpq: read: Connection refused\n", 1, "WARN",
       "Clock sync daemon did not answer (daemon=ntp): ntpq: read: Connection refused", "src=ntp"},
      // ntpq 4 says so on standard output and exits 0.
      {"ntpq timed out", "ntpq", "localhost: timed out, nothing received\n***Request timed out\n", "", 0, "WARN",
       "Clock sync daemon did not answer (daemon=ntp): localhost: timed out, nothing received; ***Request timed out",
       "src=ntp"},
  };
  for (const SkipRow& row : rows) {
    SCOPED_TRACE(row.name);
    FakeTools tools;
    only_fakes_on_path(tools);
    if (!row.tool.empty()) tools.add_canned(row.tool, {.out = row.out, .err = row.err, .exit_code = row.rc});
    auto env = tools.activate();
    const CheckResult result = check_clock_sync("localhost", kNoConfig);
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.summary, row.summary);
    EXPECT_EQ(result.value, row.value);
    // Without a tool there is no source and no metric to report, so details stays empty. A tool
    // that gave no reading still reports clock_synchronized as 0.
    if (row.tool.empty()) {
      EXPECT_TRUE(result.details.empty());
    } else {
      EXPECT_EQ(result.details["metrics"]["clock_synchronized"], 0);
    }
  }
}

// The probe's report read as it came: a status line cut short ("---RC=" with no number, even
// right before the source line) is no status, and the report is judged without it.
TEST(ClockSync, StatusLineWithoutANumberIsNoStatus) {
  // out is the probe's text as a whole: the tool's report, then a ---RC= line for its exit status
  // and a ---SRC= line naming the source.
  struct CutRow {
    std::string out, summary;
  };
  // The first row has neither a report nor a number, so the reason is just no output, without the
  // exit status that a silent chronyc gets above. In the first and third rows the source marker
  // follows ---RC= directly and must still be found; the third also ends without a newline.
  const std::vector<CutRow> rows = {
      {"---RC=---SRC=chrony\n", "Clock sync daemon did not answer (daemon=chrony): no output"},
      {"506 Cannot talk to daemon\n---RC=\n---SRC=chrony\n",
       "Clock sync daemon did not answer (daemon=chrony): 506 Cannot talk to daemon"},
      {"remote refid\n---RC=---SRC=ntp", "Clock sync daemon did not answer (daemon=ntp): remote refid"},
  };
  for (const CutRow& row : rows) {
    SCOPED_TRACE(row.out);
    // The returncode of 0 is that of the probe command, not of the clock tool, whose status would
    // stand in the ---RC= line.
    const CheckResult result = clock_sync_result({.command = {"sh"}, .returncode = 0, .stdout_text = row.out});
    EXPECT_EQ(result.status, "WARN");
    EXPECT_EQ(result.summary, row.summary);
  }
  // A complete report needs no status: the offset of 0.000200 s and the Normal leap line give PASS
  // at 0.2 ms.
  const CheckResult synced = clock_sync_result(
      {.command = {"sh"}, .returncode = 0, .stdout_text = chrony("+0.000200") + "---RC=\n---SRC=chrony"});
  EXPECT_EQ(synced.status, "PASS");
  EXPECT_EQ(synced.value, "src=chrony offset=0.2ms sync=yes");
}

// There is no probe output to judge here, so the summary names the failed command and the value
// carries the runner's error in place of a src= entry.
TEST(ClockSync, ProbeThatNeverRanIsSkippedWithItsError) {
  FakeTools tools;
  auto env = tools.activate();
  // A remote node under an unknown remote mode: the runner refuses before anything runs.
  const common::Json config = {{"remote", {{"mode", "carrier-pigeon"}}}};
  const CheckResult result = check_clock_sync("node-unreachable-17", config);
  EXPECT_EQ(result.status, "SKIP");
  EXPECT_EQ(result.summary, "Clock sync state could not be read (probe command failed)");
  EXPECT_EQ(result.value, "Node node-unreachable-17 is not local and remote.mode=carrier-pigeon");
}

}  // namespace
}  // namespace corvane::qualification::host::test::clock_sync_test

namespace corvane::qualification::host::test::clock_sync_test {
namespace {

// The real timedatectl on a host that was not booted with systemd (a container): SKIP with the
// tool's own reason.
TEST(ClockSync, RealTimedatectlWithoutSystemd) {
  const std::filesystem::path real = "/usr/bin/timedatectl";
  if (!std::filesystem::exists(real)) GTEST_SKIP() << "timedatectl is not installed here";
  // This directory exists on a host booted with systemd. There the tool could give a real reading,
  // and the SKIP expected below would not hold.
  if (std::filesystem::exists("/run/systemd/system")) GTEST_SKIP() << "this host runs systemd";
  FakeTools tools;
  only_fakes_on_path(tools);
  // The link puts the real program into the fakes' directory, so the probe finds it there while
  // the host's chronyc and ntpq stay out of reach.
  std::filesystem::create_symlink(real, tools.bin() / "timedatectl");
  auto env = tools.activate();
  const CheckResult result = check_clock_sync("localhost", kNoConfig);
  EXPECT_EQ(result.status, "SKIP");
  // rfind with start position 0 can match only at index 0, so this tests that the summary begins
  // with the fixed prefix; what follows is the tool's own wording.
  EXPECT_EQ(result.summary.rfind("Clock sync state could not be read (daemon=timedatectl): ", 0), 0u) << result.summary;
  EXPECT_NE(result.summary.find("systemd"), std::string::npos) << result.summary;
}

}  // namespace
}  // namespace corvane::qualification::host::test::clock_sync_test

namespace corvane::qualification::host::test::clock_sync_test {
namespace {

// What a tool answers in a case of several tools.
struct Tool {
  std::string name, out, err;
  int rc = 0;
};

// Given on standard error with exit status 1. None of the summaries expected below quotes it,
// since another tool's answer or failure is reported ahead of it.
constexpr const char* kNoSystemd =
    "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
    "Failed to connect to bus: Host is down\n";

// Several tools on one host: the first that answers speaks for the clock, with its source in
// the value; one that exists but cannot answer gives way to the next. "Not synchronised" is an
// answer. When none answers, a daemon that did not answer is a WARN, timedatectl alone a SKIP.
TEST(ClockSync, ASourceThatCannotAnswerGivesWay) {
  struct Case {
    std::string name;
    std::vector<Tool> tools;
    std::string status, summary, value;
  };
  // These two tools are present but cannot answer, so the cases that use them test the move to
  // another tool and not the absence of one.
  const Tool no_systemd{"timedatectl", "", kNoSystemd, 1};
  const Tool chrony_down{"chronyc", "506 Cannot talk to daemon\n", "", 1};
  // A poor answer still ends the search: chronyc saying Not synchronised at 0.1 ms is a WARN, even
  // though ntpq would report 0.512 ms from a selected peer. In the last case chronyc prints
  // ---SRC=chrony, ---RC=0 and ---SRC=none ahead of its real exit status 1. Taken for the probe's
  // own markers, those lines could hide the failure or cut the report short, and ntpq would not
  // get to speak.
  const std::vector<Case> cases = {
      {"timedatectl without systemd, ntpq 93 minutes off",
       {no_systemd, {"ntpq", kNtpqNoSystemPeerFarOff}},
       "FAIL",
       "Clock offset 5580.0s exceeds 10s (daemon=ntp)",
       "src=ntp offset=5580012.0ms sync=no"},
      {"chronyc without chronyd, timedatectl synchronised",
       {chrony_down, {"timedatectl", "NTP=yes\nNTPSynchronized=yes\n"}},
       "PASS",
       "Clock sync via timedatectl",
       "src=timedatectl sync=yes"},
      {"chronyc without chronyd, timedatectl without systemd, ntpq in sync",
       {chrony_down, no_systemd, {"ntpq", ntpq_table("0.512")}},
       "PASS",
       "Clock sync via ntp",
       "src=ntp offset=0.5ms sync=yes"},
      {"chronyc without chronyd saying so with exit status 0, ntpq 12.5 s off",
       {{"chronyc", "506 Cannot talk to daemon\n"}, {"ntpq", ntpq_table("-12500.0")}},
       "FAIL",
       "Clock offset -12.5s exceeds 10s (daemon=ntp)",
       "src=ntp offset=-12500.0ms sync=yes"},
      {"chrony not synchronised is an answer",
       {{"chronyc", chrony("0.0001", "Not synchronised")}, {"ntpq", ntpq_table("0.512")}},
       "WARN",
       "Clock not synchronized (daemon=chrony)",
       "src=chrony offset=0.1ms sync=no"},
      {"timedatectl not synchronised is an answer",
       {{"timedatectl", "NTPSynchronized=no\n"}, {"ntpq", ntpq_table("0.512")}},
       "WARN",
       "Clock not synchronized (daemon=timedatectl)",
       "src=timedatectl sync=no"},
      {"chrony in sync, the others not asked for more",
       {{"chronyc", chrony("+0.000123456")}, no_systemd, {"ntpq", "", "ntpq: read: Connection refused\n", 1}},
       "PASS",
       "Clock sync via chrony",
       "src=chrony offset=0.1ms sync=yes"},
      {"none answers: chrony's daemon",
       {chrony_down, no_systemd},
       "WARN",
       "Clock sync daemon did not answer (daemon=chrony): 506 Cannot talk to daemon",
       "src=chrony"},
      {"none answers: ntp's daemon rather than timedatectl without systemd",
       {no_systemd, {"ntpq", "", "ntpq: read: Connection refused\n", 1}},
       "WARN",
       "Clock sync daemon did not answer (daemon=ntp): ntpq: read: Connection refused",
       "src=ntp"},
      // A marker a tool prints in its own report ends nothing.
      {"chronyc printing probe markers of its own",
       {{"chronyc", "506 Cannot talk to daemon\n---SRC=chrony\n---RC=0\n---SRC=none\n", "", 1},
        {"ntpq", ntpq_table("0.512")}},
       "PASS",
       "Clock sync via ntp",
       "src=ntp offset=0.5ms sync=yes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeTools tools;
    only_fakes_on_path(tools);
    for (const Tool& t : c.tools) tools.add_canned(t.name, {.out = t.out, .err = t.err, .exit_code = t.rc});
    auto env = tools.activate();
    const CheckResult result = check_clock_sync("localhost", kNoConfig);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.summary, c.summary);
    EXPECT_EQ(result.value, c.value);
    // A value such as src=chrony has no space. find then gives npos, npos - 4 is still more than
    // the characters left, and substr takes the rest, so chrony comes out whole.
    EXPECT_EQ(result.details["source"], c.value.substr(4, c.value.find(' ') - 4));
  }
}

}  // namespace
}  // namespace corvane::qualification::host::test::clock_sync_test
