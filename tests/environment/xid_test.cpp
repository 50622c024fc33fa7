// The one Xid table: the gravity of each report, read from its kernel line where the code alone
// does not say.
#include "environment/xid.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xid_test {

using corvane::environment::judge_xid;
using corvane::environment::xid_codes;
using corvane::environment::xid_description;
using corvane::environment::xid_recovery_action;
using corvane::environment::XidSetting;

// Each row is judged twice, as an entry of a past log and as a live report, because one code can
// weigh differently in the two settings: code 31 is expected to be critical live but not in
// history. Rows that share a code and differ in wording, such as the two for 155, show that the
// text decides there. The checks are non-fatal, so one wrong row does not hide the rows after it.
TEST(XidTable, JudgesEachReportFromItsLine) {
  struct Row {
    // The code is handed to judge_xid separately from the line, so a new row must carry the same
    // number in both places; nothing here compares them.
    std::int64_t code;
    std::string line;
    // The rows are filled by position, so history comes first and live second. Swapping the two
    // would still compile and would reverse the meaning of rows such as 31 and 156.
    bool critical_history, critical_live;
    std::string action;  // "" for none
  };
  // Several lines are near misses for a plain word search: "Nonfatal" and "Non-fatal" both contain
  // "fatal" yet must not be critical, while "uncorrectable" contains "correctable" and must be.
  // For code 154 the action after "to" counts, not the one before it: a change from 0x1 (Reset
  // Required) to 0x0 (None) gives "None" and is not critical. Without words in parentheses the
  // number supplies them, as 0x4 gives "Drain and Reset", while an unlisted number such as 0x9
  // keeps the words of the line.
  const std::vector<Row> rows = {
      {79, "NVRM: Xid (PCI:0000:3b:00): 79, pid=1234, GPU has fallen off the bus.", true, true, ""},
      {48, "NVRM: Xid (PCI:0000:3b:00): 48, An uncorrectable double bit error (DBE) has been detected", true, true, ""},
      {74, "NVRM: Xid (PCI:0000:3b:00): 74, NVLink: fatal error detected on link 2", true, true, ""},
      {94, "NVRM: Xid (PCI:0000:3b:00): 94, Contained: SM (0x1). RST: No, D-RST: No", true, true, ""},
      {95, "NVRM: Xid (PCI:0000:3b:00): 95, Uncontained: LTC TAG (0x2,0x0). RST: Yes, D-RST: No", true, true, ""},
      {64, "NVRM: Xid (PCI:0000:3b:00): 64, Dynamic Page Retirement: failed to retire page", true, true, ""},
      {119, "NVRM: Xid (PCI:0000:3b:00): 119, Timeout after 6s of waiting for RPC response from GPU0 GSP!", true, true,
       ""},
      {120, "NVRM: Xid (PCI:0000:3b:00): 120, GSP task exception", true, true, ""},
      // A running job's own fault: critical while it runs, a warning in a past log.
      {31, "NVRM: Xid (PCI:0000:3b:00): 31, pid=77, Ch 00000008, intr 00000000. MMU Fault", false, true, ""},
      {43, "NVRM: Xid (PCI:0000:3b:00): 43, pid=77, Ch 00000008", false, true, ""},
      {13, "NVRM: Xid (PCI:0000:3b:00): 13, Graphics SM Warp Exception", false, false, ""},
      {92, "NVRM: Xid (PCI:0000:3b:00): 92, High single-bit ECC error rate", false, false, ""},
      {999, "NVRM: Xid (PCI:0000:3b:00): 999, something new", false, false, ""},
      // Codes of the current catalogue: memory the driver could not handle and a GPU that did not
      // come up need a reset; firmware storage and key rotation failures are worth a look.
      {140,
       "NVRM: Xid (PCI:0000:cc:00): 140, pid='<unknown>', name=<unknown>, An uncorrectable ECC error detected "
       "(possible firmware handling failure) DRAM:-1840691462, LTC:0, MMU:0, RM:0",
       true, true, ""},
      {143, "NVRM: Xid (PCI:0000:3b:00): 143, GPU initialization failure", true, true, ""},
      {157, "NVRM: Xid (PCI:0000:3b:00): 157, Resource retirement failure", true, true, ""},
      {156, "NVRM: Xid (PCI:0000:3b:00): 156, Resource retirement event", false, true, ""},
      {122, "NVRM: Xid (PCI:0000:3b:00): 122, SPI PMU RPC read failure", false, false, ""},
      {125, "NVRM: Xid (PCI:0000:3b:00): 125, Inforom FS failure", false, false, ""},
      {151, "NVRM: Xid (PCI:0000:3b:00): 151, Key rotation error", false, false, ""},
      {155, "NVRM: Xid (PCI:0000:3b:00): 155, NVLink SW defined fatal error", true, true, ""},
      {155, "NVRM: Xid (PCI:0000:3b:00): 155, NVLink SW defined non-fatal error", false, false, ""},
      // NVLink errors of Hopper and Blackwell: critical when fatal or uncorrectable.
      {149, "NVRM: Xid (PCI:0019:01:00): 149, NETIR Fatal error detected on link 3 (0x00000004)", true, true, ""},
      {144, "NVRM: Xid (PCI:0019:01:00): 144, SAW uncorrectable error", true, true, ""},
      {149, "NVRM: Xid (PCI:0019:01:00): 149, NETIR Nonfatal error on link 3", false, false, ""},
      {146, "NVRM: Xid (PCI:0019:01:00): 146, TLW Non-fatal error on link 1", false, false, ""},
      {150, "NVRM: Xid (PCI:0019:01:00): 150, MSE correctable error", false, false, ""},
      // Xid 154 by the action it names; unreadable: taken at its gravest.
      {154, "NVRM: Xid (PCI:0000:3b:00): 154, GPU recovery action changed from 0x0 (None) to 0x1 (Reset Required)",
       true, true, "Reset Required"},
      {154,
       "NVRM: Xid (PCI:0000:3b:00): 154, GPU recovery action changed from 0x0 (None) to 0x2 (Node Reboot Required)",
       true, true, "Node Reboot Required"},
      {154, "NVRM: Xid (PCI:0000:3b:00): 154, GPU recovery action changed from 0x1 (Reset Required) to 0x0 (None)",
       false, false, "None"},
      {154, "NVRM: Xid (PCI:0000:3b:00): 154, GPU recovery action changed from 0x0 to 0x4", true, true,
       "Drain and Reset"},
      {154, "NVRM: Xid (PCI:0000:3b:00): 154, GPU recovery action changed from 0x0 to 0x7", true, true,
       "System Reboot"},
      {154, "NVRM: Xid (PCI:0000:3b:00): 154, GPU recovery action changed from 0x0 to 0x9 (Some New Action)", true,
       true, "Some New Action"},
      {154, "NVRM: Xid (PCI:0000:3b:00): 154, GPU recovery action changed", true, true, ""},
  };
  for (const Row& row : rows) {
    // The trace carries the whole line because the code would not identify a row: 154, 155 and 149
    // each appear more than once.
    SCOPED_TRACE(row.line);
    const auto history = judge_xid(row.code, row.line, XidSetting::history);
    const auto live = judge_xid(row.code, row.line, XidSetting::live);
    EXPECT_EQ(history.critical, row.critical_history);
    EXPECT_EQ(live.critical, row.critical_live);
    // A missing action is turned into "", which is how the table writes none, so a 154 line that
    // names no action compares equal to its row.
    EXPECT_EQ(live.recovery_action.value_or(""), row.action);
    // The description depends on the code alone, so the fatal and the non-fatal line of 155 share
    // one.
    EXPECT_EQ(history.description, xid_description(row.code));
  }
}

TEST(XidTable, DescriptionsAndOrder) {
  EXPECT_EQ(xid_description(79), "GPU fell off the bus");
  EXPECT_EQ(xid_description(48), "DBE ECC error");
  EXPECT_EQ(xid_description(149), "NVLink NETIR error");
  EXPECT_EQ(xid_description(140), "Unrecovered ECC error");
  // A code outside the table gets a general description instead of an empty text.
  EXPECT_EQ(xid_description(12345), "GPU fault");
  // Starting below zero lets the first entry pass the same comparison as the others, even if its
  // code were 0.
  std::int64_t previous = -1;
  for (const auto& entry : xid_codes()) {
    // Strictly greater rules out duplicate codes as well as a wrong order.
    EXPECT_GT(entry.code, previous);
    EXPECT_FALSE(entry.description.empty());
    previous = entry.code;
  }
}

TEST(XidTable, RecoveryActionWordsAreCleanAndShort) {
  // The words in parentheses are 211 characters long and hold a terminal escape byte, so this one
  // input exercises both the cleaning and the length limit.
  const auto action = xid_recovery_action("changed from 0x0 to 0x1 (Reset\x1b[31m " + std::string(200, 'x') + ")");
  // A fatal check, because the lines below dereference the optional.
  ASSERT_TRUE(action);
  // The value is the second number, 0x1, read as hexadecimal; taking the first would give 0.
  EXPECT_EQ(action->value, 1);
  EXPECT_EQ(action->words.find('\x1b'), std::string::npos);
  // The limit is an upper bound in bytes, so the cleaned words may come out shorter than 64.
  EXPECT_LE(action->words.size(), 64u);
  EXPECT_FALSE(xid_recovery_action("no action here"));
  // "to" inside a word is not the action's.
  EXPECT_FALSE(xid_recovery_action("auto 0x3"));
}

}  // namespace xid_test
