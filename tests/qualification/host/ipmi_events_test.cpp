// The IPMI event log check through a fake ipmitool (the host's tail cuts the list), and the
// real ipmitool of this host, which has no management controller.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/text.hpp"
#include "environment/node.hpp"
#include "qualification/host/host_checks.hpp"
#include "qualification/host/host_fixture.hpp"
#include "support/env.hpp"

namespace corvane::qualification::host::test::ipmi_events_test {
namespace {

// Imitates one line of the event list, with leading blanks and a line end that the check has to
// strip. The minute uses the last digit of n to stay two digits wide, so entries 3 and 13 both
// read 10:03:00 and differ by number.
std::string sel_entry(int n, const std::string& text) {
  return "   " + std::to_string(n) + " | 12/17/2026 | 10:0" + std::to_string(n % 10) + ":00 | " + text + "\n";
}

TEST(IpmiSel, JudgesTheRecentEntries) {
  // Entries 1 to 5 report lost power and 6 to 25 are harmless. Keeping the last 20 leaves exactly
  // 6 to 25, so reading a single entry more would bring in number 5, a power supply loss.
  std::string twenty_five;
  for (int i = 1; i <= 25; ++i) {
    twenty_five += sel_entry(i, i <= 5 ? "Power Supply #0x51 | Power Supply AC lost | Asserted"
                                       : "System Event #0x83 | Timestamp Clock Sync");
  }
  // The 150 filler characters push the entry past the 120 that the value may hold. The expected
  // text is stripped first and cut afterwards, so the leading blanks do not use up any of that
  // length.
  const std::string long_entry = sel_entry(1, "OEM record e0 | 000000 | " + std::string(150, 'x'));
  // An OpenPOWER boot: twelve progress entries.
  std::string boot;
  // Raised before each use, so the boot entries are numbered 1 to 12 and a row below can add its
  // own entry as 13.
  int n = 0;
  for (const char* step : {"Memory initialization", "Hard-disk initialization", "Secondary CPU Initialization",
                           "User authentication", "User-initiated system setup", "USB resource configuration",
                           "PCI resource configuration", "Option ROM initialization", "Video initialization",
                           "Cache initialization", "Motherboard initialization", "Starting OS boot process"}) {
    boot += sel_entry(++n, std::string("System Firmware Progress #0x02 | ") + step + " | Asserted");
  }
  const std::string warn = "Recent IPMI events include hardware warnings";
  const std::string benign = "Recent IPMI events look benign";
  struct Row {
    std::string name, out, status, summary, value;
  };
  // A benign log is represented by the first of its recent entries, a suspicious one by an entry
  // that caused the warning. That need not be the first candidate: in the IERR row the value is
  // entry 3, not the critical voltage entry 2 before it. Neither "Asserted" nor "Critical" decides
  // alone, since boot progress is asserted and benign, and a critical threshold marked Deasserted
  // is benign too. Keywords match in any letter case, as THERMAL shows.
  const std::vector<Row> rows = {
      {"blank lines only", "\n\n   \n", "PASS", "IPMI system event log is empty", "0 events"},
      {"power supply failure", sel_entry(1, "Power Supply #0x51 | Failure detected | Asserted"), "WARN", warn,
       "1 | 12/17/2026 | 10:01:00 | Power Supply #0x51 | Failure detected | Asserted"},
      {"benign entries",
       sel_entry(1, "System Event #0x83 | Timestamp Clock Sync") +
           sel_entry(2, "Event Logging Disabled #0x07 | Log area reset/cleared"),
       "PASS", benign, "1 | 12/17/2026 | 10:01:00 | System Event #0x83 | Timestamp Clock Sync"},
      {"mixed case keyword", sel_entry(3, "Temperature CPU1 | THERMAL trip"), "WARN", warn,
       "3 | 12/17/2026 | 10:03:00 | Temperature CPU1 | THERMAL trip"},
      {"critical in any case", sel_entry(4, "Voltage 12V | Lower Critical going low"), "WARN", warn,
       "4 | 12/17/2026 | 10:04:00 | Voltage 12V | Lower Critical going low"},
      {"deassertions of a fan and power listing are benign",
       sel_entry(1, "Fan #0x30 | Fully Redundant | Deasserted") +
           sel_entry(2, "Power Unit #0x01 | Power off/down | Deasserted") +
           sel_entry(3, "Fan #0x31 | Transition to Running | Deasserted"),
       "PASS", benign, "1 | 12/17/2026 | 10:01:00 | Fan #0x30 | Fully Redundant | Deasserted"},
      {"an asserted event among deassertions warns",
       sel_entry(1, "Fan #0x30 | Fully Redundant | Deasserted") +
           sel_entry(2, "Fan #0x31 | Lower Non-critical going low | Asserted"),
       "WARN", warn, "2 | 12/17/2026 | 10:02:00 | Fan #0x31 | Lower Non-critical going low | Asserted"},
      {"non-critical thresholds going back to normal",
       sel_entry(1, "Temperature #0x30 | Upper Non-critical going high | Deasserted") +
           sel_entry(2, "Temperature #0x30 | Upper Critical going high | Deasserted") +
           sel_entry(3, "Voltage #0x61 | Lower Non-critical going low | Deasserted"),
       "PASS", benign, "1 | 12/17/2026 | 10:01:00 | Temperature #0x30 | Upper Non-critical going high | Deasserted"},
      {"boot progress is informational", boot, "PASS", benign,
       "1 | 12/17/2026 | 10:01:00 | System Firmware Progress #0x02 | Memory initialization | Asserted"},
      {"a firmware error among boot progress warns",
       boot + sel_entry(13, "System Firmware Progress #0x02 | Unrecoverable video controller failure | Asserted"),
       "WARN", warn,
       "13 | 12/17/2026 | 10:03:00 | System Firmware Progress #0x02 | Unrecoverable video controller failure | "
       "Asserted"},
      // A Dell log: cleared, then a fatal bus error; the value names the fatal one.
      {"fatal entry after a cleared log",
       sel_entry(1, "Event Logging Disabled #0x72 | Log area reset/cleared | Asserted") +
           sel_entry(2, "Temperature #0x30 | Upper Non-critical going high | Asserted") +
           sel_entry(3, "Critical Interrupt #0x19 | Bus Fatal Error | Asserted"),
       "WARN", warn, "3 | 12/17/2026 | 10:03:00 | Critical Interrupt #0x19 | Bus Fatal Error | Asserted"},
      {"processor IERR after boot progress",
       sel_entry(1, "System Firmware Progress #0x02 | Motherboard initialization | Asserted") +
           sel_entry(2, "Voltage #0x31 | Lower Critical going low | Asserted") +
           sel_entry(3, "Processor #0x60 | IERR | Asserted"),
       "WARN", warn, "3 | 12/17/2026 | 10:03:00 | Processor #0x60 | IERR | Asserted"},
      {"only the last 20 of 25", twenty_five, "PASS", benign,
       "6 | 12/17/2026 | 10:06:00 | System Event #0x83 | Timestamp Clock Sync"},
      {"long entry cut to 120", long_entry, "PASS", benign, common::strip(long_entry).substr(0, 120)},
  };
  // Each row gets its own set of fake tools, so no canned output carries over to the next one.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakeTools tools;
    tools.add_canned("ipmitool", {.out = row.out});
    // Keeps the fake tools on the search path for this row, so it has to stay alive until the
    // check has run. The host's own tools remain reachable behind them, which the check needs for
    // tail.
    auto env = tools.activate();
    const CheckResult result = check_ipmi_sel("localhost", kNoConfig);
    EXPECT_EQ(result.name, "ipmi_sel");
    EXPECT_EQ(result.stage, "system");
    EXPECT_EQ(result.status, row.status);
    EXPECT_EQ(result.summary, row.summary);
    EXPECT_EQ(result.value, row.value);
    EXPECT_TRUE(result.details.empty());
  }
}

// Separates two kinds of SKIP by their summary: the tool ran but could not read the log, or there
// was no tool to run.
TEST(IpmiSel, UnreadableLogOrMissingToolIsSkipped) {
  {
    SCOPED_TRACE("no BMC");
    FakeTools tools;
    // The message is 95 characters long, below the limit of 120, so it is expected back whole.
    tools.add_canned(
        "ipmitool",
        {.out = "",
         .err = "Could not open device at /dev/ipmi0 or /dev/ipmi/0 or /dev/ipmidev/0: No such file or directory",
         .exit_code = 1});
    auto env = tools.activate();
    const CheckResult result = check_ipmi_sel("localhost", kNoConfig);
    EXPECT_EQ(result.status, "SKIP");
    EXPECT_EQ(result.summary, "IPMI event log could not be read");
    EXPECT_EQ(result.value,
              "Could not open device at /dev/ipmi0 or /dev/ipmi/0 or /dev/ipmidev/0: No such file or directory");
  }
  {
    SCOPED_TRACE("silent failure");
    FakeTools tools;
    tools.add_canned("ipmitool", {.out = "", .exit_code = 1});
    auto env = tools.activate();
    const CheckResult result = check_ipmi_sel("localhost", kNoConfig);
    EXPECT_EQ(result.status, "SKIP");
    EXPECT_EQ(result.summary, "IPMI event log could not be read");
    // With nothing on stderr the check writes its own message, so the exit code is the one clue
    // left to the reader.
    EXPECT_EQ(result.value, "ipmitool sel elist failed (exit 1)");
  }
  {
    SCOPED_TRACE("no ipmitool on this host's search path");
    FakeTools tools;
    auto env = tools.activate();
    // A second guard on top of the first. Activation alone leaves the host's directories on the
    // path, where a real ipmitool could be found, so PATH is narrowed to the fake directory, which
    // holds no ipmitool in this block. Being declared last, this guard is undone first, and the
    // path returns to its activated state before the original one.
    testing_support::ScopedEnv path;
    path.set("PATH", tools.bin().string());
    const CheckResult result = check_ipmi_sel("localhost", kNoConfig);
    EXPECT_EQ(result.status, "SKIP");
    EXPECT_EQ(result.summary, "IPMI event log unavailable");
    EXPECT_EQ(result.value, "ipmitool missing");
  }
}

TEST(IpmiSel, RealIpmitoolWithoutManagementController) {
  // Asks the same kind of question as the check itself, whether a shell can find the command, and
  // leaves the test out where it cannot.
  if (!environment::shell_command_exists("ipmitool")) GTEST_SKIP() << "ipmitool is not installed on this host";
  // No fake ipmitool is added, so the lookup falls through to the installed one.
  FakeTools tools;
  auto env = tools.activate();
  const CheckResult result = check_ipmi_sel("localhost", kNoConfig);
  EXPECT_EQ(result.status, "SKIP");
  EXPECT_EQ(result.summary, "IPMI event log could not be read");
  // The wording comes from the installed tool and may differ between hosts, so the test asks for
  // some text within the 120 character limit and no exact message.
  EXPECT_FALSE(result.value.empty());
  EXPECT_LE(result.value.size(), 120u);
}

}  // namespace
}  // namespace corvane::qualification::host::test::ipmi_events_test
