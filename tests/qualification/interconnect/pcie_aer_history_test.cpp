// The PCIe ceiling and the PCIe AER history check: judgement table on log texts, and runs over
// a fake kernel log through the real grep filter.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/numbers.hpp"
#include "qualification/interconnect/interconnect_fixture.hpp"

namespace corvane::qualification::interconnect::test::pcie_aer_history_test {
namespace {

// Each expected figure is the per-lane rate times the width: 0.985 x 16 = 15.76 for generation 3,
// 1.969 x 7 = 13.783 for generation 4. A generation outside the known ones (0, 7, -1) or a width
// that is zero or negative must give no value instead of a ceiling of 0, because the loaded
// bandwidth check divides by this figure.
TEST(PcieCeiling, PerLaneRateTimesWidthToThousandths) {
  struct Row {
    std::int64_t gen, width;
    std::optional<double> gbps;
  };
  const std::vector<Row> rows = {
      {3, 16, 15.76},        {4, 16, 31.504},       {5, 16, 63.008},        {6, 16, 121.008},     {1, 1, 0.25},
      {2, 4, 2.0},           {3, 11, 10.835},       {4, 7, 13.783},         {3, 22, 21.67},       {5, 32, 126.016},
      {0, 16, std::nullopt}, {7, 16, std::nullopt}, {-1, 16, std::nullopt}, {4, 0, std::nullopt}, {4, -4, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.gen) + " x" + std::to_string(row.width));
    const std::optional<double> got = pcie_theoretical_gbps(row.gen, row.width);
    // The assertion ends the test on a mismatch, so the dereference of row.gbps further down is
    // reached only when both sides hold a value.
    ASSERT_EQ(got.has_value(), row.gbps.has_value());
    // Exactly the double of the three-decimal text, not a neighbour of it.
    if (got) {
      // Plain equality is intended. EXPECT_DOUBLE_EQ would accept a neighbouring double and so
      // could not tell a rounded ceiling from the raw product.
      EXPECT_EQ(*got, *row.gbps);
    }
  }
  // The unrounded products lie on either side of the three-decimal value.
  EXPECT_NE(0.985 * 11, 10.835);
  // These two inequalities show that widths 11 and 22 are useful rows: the raw product differs
  // from the decimal literal there, so an implementation that skipped the rounding would fail the
  // table.
  EXPECT_NE(0.985 * 22, 21.67);
}

constexpr std::string_view kSevere = "Historical PCIe AER events found";
constexpr std::string_view kCorrectable = "Correctable PCIe AER events found";
constexpr std::string_view kClean = "No PCIe AER events found since boot";

// The judgement gets text that has already been filtered, so it need not look for port or AER
// words itself: the long severe row has neither and is still judged. No event gives PASS, any
// event gives WARN, and the summary tells severe from correctable.
TEST(PcieAerHistory, JudgesTheFilteredLog) {
  const std::string enabled = "[    2.101] pcieport 0000:00:01.1: AER: enabled with IRQ 28";
  const std::string corrected =
      "[ 1201.3] pcieport 0000:40:01.1: AER: Corrected error message received from 0000:41:00.0";
  // This line says severity=Corrected and is still expected to be severe, so the severity field
  // alone does not make an event correctable.
  const std::string receiver =
      "[ 1201.4] nvidia 0000:41:00.0: PCIe Bus Error: severity=Corrected, type=Physical Layer, (Receiver ID)"
      " Receiver Error";
  // The word Uncorrected contains "corrected", so a plain substring search for the correctable
  // word would match here too. The severe judgement has to win.
  const std::string uncorrected = "[ 88.0] pcieport 0000:00:03.1: AER: Uncorrected (Non-Fatal) error received";
  // Three blanks and 150 x's put the word FATAL beyond the 140 characters kept for the value. The
  // row therefore shows that the whole line is judged before it is cut, and that the cut text is
  // three blanks and 137 x's, with the leading blanks untrimmed.
  const std::string long_severe = "   " + std::string(150, 'x') + " FATAL error on link" + std::string(30, 'y');
  struct Row {
    std::string name, log;
    std::string_view status, summary;
    std::string value;
  };
  // The value is the line that decided the summary, not simply the first line of the log: the
  // enabled notice is passed over, and a severe line is reported even when a correctable one comes
  // before it. The upper case row pins matching without regard to case.
  const std::vector<Row> rows = {
      {"empty", "", "PASS", kClean, "0 events"},
      {"blank lines", "  \n\t\n \n", "PASS", kClean, "0 events"},
      {"only the AER-enabled notice", enabled + "\n", "PASS", kClean, "0 events"},
      {"port power notice without event word", "[ 3.2] pcieport 0000:00:1c.0: PME: Signaling with IRQ 122\n", "PASS",
       kClean, "0 events"},
      {"capability text with error", "[ 3.3] pcieport 0000:00:1c.0: DPC: error containment capabilities: Int Msg #0\n",
       "WARN", kCorrectable, "[ 3.3] pcieport 0000:00:1c.0: DPC: error containment capabilities: Int Msg #0"},
      {"correctable only", enabled + "\n" + corrected + "\n", "WARN", kCorrectable, corrected},
      {"receiver error with corrected severity", receiver + "\n", "WARN", kSevere, receiver},
      {"uncorrected is severe", uncorrected + "\n", "WARN", kSevere, uncorrected},
      {"severe line after a correctable one", corrected + "\n" + uncorrected + "\n", "WARN", kSevere, uncorrected},
      {"200-character severe line keeps leading blanks",
       "[ 3.2] pcieport 0000:00:1c.0: PME: Signaling with IRQ 122\n" + long_severe + "\n", "WARN", kSevere,
       long_severe.substr(0, 140)},
      {"upper case words", "PCIEPORT 0000:00:01.0: AER: SURPRISE DOWN DETECTED\n", "WARN", kSevere,
       "PCIEPORT 0000:00:01.0: AER: SURPRISE DOWN DETECTED"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    expect_outcome(pcie_aer_history_result(row.log), "pcie_aer_history", "system", row.status, row.summary, row.value);
    // The matched line is carried in the value alone; details stay an empty object for every
    // outcome, PASS as well as WARN.
    EXPECT_EQ(pcie_aer_history_result(row.log).details, Json::object());
  }
}

// Puts fake dmesg and sudo commands on a local node so that the check runs its real shell
// pipeline. GoogleTest builds a new fixture for each test, and within one test a later kernel_log
// call replaces the log and both tools.
class PcieAerRun : public testing::Test {
 protected:
  LocalNode node;
  Json config = node_config();
  // dmesg prints `log` and exits `rc`; sudo runs its command only when `sudo_works`.
  void kernel_log(const std::string& log, int rc = 0, bool sudo_works = false) {
    // The log goes into a file that the script prints with cat, so its brackets, quotes and
    // newlines never pass through shell quoting.
    testing_support::write_file(node.tools.root() / "dmesg.log", log);
    // The refusal is skipped in two cases: rc is 0, or the first argument is --fake-sudo. With rc
    // = 1 a direct call prints the permission error and exits 1, while the same script started by
    // the fake sudo prints the log.
    node.tools.add("dmesg", "[ \"$1\" = --fake-sudo ] || [ " + std::to_string(rc) +
                                " = 0 ] || { echo 'dmesg: read kernel buffer failed: Operation not permitted' >&2; "
                                "exit " +
                                std::to_string(rc) + "; }\ncat " +
                                common::shell_quote((node.tools.root() / "dmesg.log").string()) + "\n");
    // The working variant drops -n and starts the named command with the marker that dmesg looks
    // for. The other variant fails as sudo -n does when a password would be needed.
    node.tools.add("sudo", sudo_works ? "[ \"$1\" = -n ] && shift; exec \"$1\" --fake-sudo"
                                      : "echo 'sudo: a password is required' >&2; exit 1");
  }
};

TEST_F(PcieAerRun, FiltersTheKernelLogOnTheNode) {
  // Of the four lines only the last is an event. The AER enabled notice names a port and can pass
  // the filter, so the judgement has to discard it; the NVRM line contains "error" and has to be
  // stopped by the filter.
  kernel_log(
      "[    0.0] Linux version 6.1.0\n"
      "[    2.1] pcieport 0000:00:01.1: AER: enabled with IRQ 28\n"
      "[   12.0] NVRM: GPU 0000:41:00.0: error counter\n"  // filtered out by grep: no port or AER
      "[ 1201.3] pcieport 0000:40:01.1: AER: Corrected error message received from 0000:41:00.0\n");
  expect_outcome(check_pcie_aer_history(kLocal, config), "pcie_aer_history", "system", "WARN", kCorrectable,
                 "[ 1201.3] pcieport 0000:40:01.1: AER: Corrected error message received from 0000:41:00.0");
}

TEST_F(PcieAerRun, ReadableLogWithoutEventsIsClean) {
  // Nothing in this log matches, and grep exits with status 1 when it selects no line. That status
  // must still lead to PASS and not be taken for an unreadable log.
  kernel_log("[    0.0] Linux version 6.1.0\n");
  expect_outcome(check_pcie_aer_history(kLocal, config), "pcie_aer_history", "system", "PASS", kClean, "0 events");
  // Through password-less sudo when dmesg alone is refused.
  kernel_log("[ 88.0] pcieport 0000:00:03.1: AER: Uncorrected (Fatal) error received\n", 1, true);
  // dmesg alone exits 1 here, so the severe summary can only come from the log read through sudo.
  EXPECT_EQ(check_pcie_aer_history(kLocal, config).summary, kSevere);
}

TEST_F(PcieAerRun, UnreadableLogOrNodeIsSkippedNotClean) {
  // Both ways of reading fail, so the check has no evidence. An empty log from a successful dmesg
  // would be a PASS; the SKIP keeps the two situations apart.
  kernel_log("", 1, false);
  const CheckResult r = check_pcie_aer_history(kLocal, config);
  expect_outcome(r, "pcie_aer_history", "system", "SKIP",
                 "Kernel log could not be read (dmesg and sudo -n dmesg failed)", "unavailable");

  // A node the configuration cannot reach: the runner refuses, no history is claimed.
  const Json unreachable = Json::parse(R"({"cluster": {}, "remote": {"mode": "none"}})");
  // The value carries the runner's own reason, so a node that was never contacted can be told from
  // one whose kernel log was refused, which reports "unavailable".
  const CheckResult far = check_pcie_aer_history("gpu-far-07", unreachable);
  EXPECT_EQ(far.status, "SKIP");
  EXPECT_EQ(far.value, "Node gpu-far-07 is not local and remote.mode=none");
}

}  // namespace
}  // namespace corvane::qualification::interconnect::test::pcie_aer_history_test
