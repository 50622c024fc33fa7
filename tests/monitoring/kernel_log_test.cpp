/*
 * Checks how kernel log lines become findings, at two levels: the classification of a single line
 * against a table, and the watcher loop that gets its lines from an outside program. The loop runs
 * against fake `dmesg` and `sudo` programs, and it starts only after those fakes are written and
 * activated. Tests that must look at a live follower run the loop on a worker and stop it from
 * outside. The others call it directly, and those that reach periodic mode use the manual clock's
 * wait callback to grow the log and finally set the stop event, so they need no real waiting.
 */
#include "monitoring/kernel_log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "environment/child.hpp"
#include "monitor_support.hpp"
#include "monitoring/worker.hpp"
#include "support/fake_tools.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace kernel_log_test {

using namespace corvane::monitoring;
using corvane::common::Json;
using corvane::environment::GpuInfo;
using corvane::monitoring_test::ManualClock;
using corvane::monitoring_test::summaries;
using corvane::testing_support::FakeOutput;
using corvane::testing_support::FakeTools;
using corvane::testing_support::TempDir;

namespace {

// The indices have a gap so that a GPU's index differs from its place in the list: the second
// entry is GPU 3. Bus ids have an eight-digit domain and upper-case hex, unlike the kernel's
// lines, and the last entry has none, so both the conversion and the omission get exercised.
std::vector<GpuInfo> h100_inventory() {
  return {GpuInfo{.index = 0, .name = "H100", .pci_bus_id = "00000000:18:00.0"},
          GpuInfo{.index = 3, .name = "H100", .pci_bus_id = "00000000:3B:00.0"},
          GpuInfo{.index = 4, .name = "H100", .pci_bus_id = ""}};
}

// The address here is lower case and lacks the trailing function number, so matching it to GPU 3
// means bridging `0000:3b:00` and the map's key `0000:3b:00.0`.
constexpr const char* kXid79 = "[ 8123.456789] NVRM: Xid (PCI:0000:3b:00): 79, pid=4242, GPU has fallen off the bus.";
// Two addresses appear here, the reporting port's and the device's. A finding for such a line
// carries the text of the line and no GPU index.
constexpr const char* kAer = "[ 8124.000001] pcieport 0000:00:01.0: AER: Corrected error received: 0000:3b:00.0";

}  // namespace

// `00000000:3B:00.0` must become `0000:3b:00.0`: domain cut to four digits, hex in lower case. The
// whole map is compared, so an entry for GPU 4, which has no bus id, would fail the test as well.
TEST(KernelLog, PciIndexMapUsesTheCanonicalKey) {
  const PciIndexMap map = build_pci_index_map(h100_inventory());
  EXPECT_EQ(map, (PciIndexMap{{"0000:18:00.0", 0}, {"0000:3b:00.0", 3}}));
}

TEST(KernelLog, ClassifiesKernelLines) {
  const PciIndexMap map = build_pci_index_map(h100_inventory());
  // An empty `event_type` alone decides that no finding is expected; the other texts of such a
  // case are not looked at.
  struct Case {
    std::string line;
    std::string event_type;  // "" for no finding
    std::string severity;
    std::string summary;
    std::string details;
  };
  // The event type names the kind of report and not its weight: code 13 is `xid_critical` with
  // severity WARN. Some neighbouring cases differ in one respect only. "Fatal" and "Nonfatal" must
  // be told apart although one word contains the other, and the two lines with code 154 swap their
  // actions, so the severity has to follow the action after "to". The 27-digit code loses its
  // leading zeros and, being too large for a 64-bit integer, is kept as text in the details.
  const Case cases[] = {
      {kXid79, "xid_critical", "CRITICAL", "Kernel reported XID 79 (GPU fell off the bus) on GPU 3 (PCI 0000:3b:00)",
       R"({"pci_bus_id": "0000:3b:00", "gpu_index": 3, "xid": 79})"},
      {"NVRM: Xid (PCI:0000:18:00): 13, Graphics Exception", "xid_critical", "WARN",
       "Kernel reported XID 13 (Graphics engine exception) on GPU 0 (PCI 0000:18:00)",
       R"({"pci_bus_id": "0000:18:00", "gpu_index": 0, "xid": 13})"},
      {"nvrm: xid (pci:0000:3b:00): 48, ch 1", "xid_critical", "CRITICAL",
       "Kernel reported XID 48 (DBE ECC error) on GPU 3 (PCI 0000:3b:00)",
       R"({"pci_bus_id": "0000:3b:00", "gpu_index": 3, "xid": 48})"},
      {"NVRM: Xid (PCI:0000:af:00): 64, pid=1", "xid_critical", "CRITICAL",
       "Kernel reported XID 64 (Page retirement or row remapping failure) on the GPU at PCI 0000:af:00",
       R"({"pci_bus_id": "0000:af:00", "gpu_index": null, "xid": 64})"},
      {"NVRM: Xid (PCI:0000:3b:00): 48", "", "", "", ""},  // no comma after the code
      // Both patterns: the Xid report wins.
      {"pcieport 0000:00:01.0: AER: error; NVRM: Xid (PCI:0000:3b:00): 79, x", "xid_critical", "CRITICAL",
       "Kernel reported XID 79 (GPU fell off the bus) on GPU 3 (PCI 0000:3b:00)",
       R"({"pci_bus_id": "0000:3b:00", "gpu_index": 3, "xid": 79})"},
      {"  pcieport 0000:00:01.0: AER: some error\n", "pcie_aer", "WARN", "Kernel reported PCIe/AER bus issues",
       R"({"line": "pcieport 0000:00:01.0: AER: some error"})"},
      // A fatal or uncorrected error is a finding of its own, apart from corrected ones.
      {"[ 12.0] AER: Multiple Uncorrected (Fatal) error severity=Uncorrected", "pcie_aer", "WARN",
       "Kernel reported a fatal PCIe/AER error",
       R"({"line": "[ 12.0] AER: Multiple Uncorrected (Fatal) error severity=Uncorrected"})"},
      {"nvidia 0000:3b:00.0: AER: PCIe Bus Error: severity=Uncorrected (Non-Fatal), type=Transaction Layer", "pcie_aer",
       "WARN", "Kernel reported an uncorrected PCIe/AER error",
       R"({"line": "nvidia 0000:3b:00.0: AER: PCIe Bus Error: severity=Uncorrected (Non-Fatal), type=Transaction Layer"})"},
      {"pcieport 0000:3a:00.0: AER: Corrected error received: 0000:3b:00.0", "pcie_aer", "WARN",
       "Kernel reported PCIe/AER bus issues",
       R"({"line": "pcieport 0000:3a:00.0: AER: Corrected error received: 0000:3b:00.0"})"},
      // Older drivers: no "PCI:" before the address.
      {"NVRM: Xid (0000:3b:00): 16, Head 00000000 Count 0000a3f8", "xid_critical", "WARN",
       "Kernel reported XID 16 (GPU fault) on GPU 3 (PCI 0000:3b:00)",
       R"({"pci_bus_id": "0000:3b:00", "gpu_index": 3, "xid": 16})"},
      {"NVRM: Xid (0000:3b:00): 79, GPU has fallen off the bus.", "xid_critical", "CRITICAL",
       "Kernel reported XID 79 (GPU fell off the bus) on GPU 3 (PCI 0000:3b:00)",
       R"({"pci_bus_id": "0000:3b:00", "gpu_index": 3, "xid": 79})"},
      {"NVRM: Xid (PCI:0000:3b:00): 000123456789012345678901234, x", "xid_critical", "WARN",
       "Kernel reported XID 123456789012345678901234 (GPU fault) on GPU 3 (PCI 0000:3b:00)",
       R"({"pci_bus_id": "0000:3b:00", "gpu_index": 3, "xid": "123456789012345678901234"})"},
      {"usb 1-1: new high-speed USB device", "", "", "", ""},
      // An H100's ECC error the driver could not handle.
      {"[ 7002.5] NVRM: Xid (PCI:0000:3b:00): 140, pid='<unknown>', name=<unknown>, An uncorrectable ECC error "
       "detected (possible firmware handling failure) DRAM:-1840691462, LTC:0, MMU:0, RM:0",
       "xid_critical", "CRITICAL", "Kernel reported XID 140 (Unrecovered ECC error) on GPU 3 (PCI 0000:3b:00)",
       R"({"pci_bus_id": "0000:3b:00", "gpu_index": 3, "xid": 140})"},
      // The address is shown without control characters, and cut.
      {"NVRM: Xid (PCI:0000:3b:00\x1b[2J" + std::string(60, 'f') + "): 79, x", "xid_critical", "CRITICAL",
       "Kernel reported XID 79 (GPU fell off the bus) on the GPU at PCI 0000:3b:00?[2Jffffffffff...",
       R"({"pci_bus_id": "0000:3b:00\u001b[2J)" + std::string(60, 'f') + R"(", "gpu_index": null, "xid": 79})"},
      // Hopper and Blackwell: NVLink faults by unit, fatal ones critical; Xid 154 by its action.
      {"[ 91.2] NVRM: Xid (PCI:0019:01:00): 149, NETIR Fatal error detected on link 3 (0x00000004)", "xid_critical",
       "CRITICAL", "Kernel reported XID 149 (NVLink NETIR error) on the GPU at PCI 0019:01:00",
       R"({"pci_bus_id": "0019:01:00", "gpu_index": null, "xid": 149})"},
      {"NVRM: Xid (PCI:0000:18:00): 149, NETIR Nonfatal error detected on link 3", "xid_critical", "WARN",
       "Kernel reported XID 149 (NVLink NETIR error) on GPU 0 (PCI 0000:18:00)",
       R"({"pci_bus_id": "0000:18:00", "gpu_index": 0, "xid": 149})"},
      {"NVRM: Xid (PCI:0000:18:00): 145, RLW Uncorrectable error on link 7", "xid_critical", "CRITICAL",
       "Kernel reported XID 145 (NVLink RLW error) on GPU 0 (PCI 0000:18:00)",
       R"({"pci_bus_id": "0000:18:00", "gpu_index": 0, "xid": 145})"},
      {"NVRM: Xid (PCI:0000:18:00): 154, GPU recovery action changed from 0x0 (None) to 0x1 (Reset Required)",
       "xid_critical", "CRITICAL",
       "Kernel reported XID 154 (GPU recovery action changed: Reset Required) on GPU 0 (PCI 0000:18:00)",
       R"({"pci_bus_id": "0000:18:00", "gpu_index": 0, "xid": 154, "recovery_action": "Reset Required"})"},
      {"NVRM: Xid (PCI:0000:18:00): 154, GPU recovery action changed from 0x1 (Reset Required) to 0x0 (None)",
       "xid_critical", "WARN", "Kernel reported XID 154 (GPU recovery action changed: None) on GPU 0 (PCI 0000:18:00)",
       R"({"pci_bus_id": "0000:18:00", "gpu_index": 0, "xid": 154, "recovery_action": "None"})"},
      {"NVRM: Xid (PCI:0000:18:00): 119, Timeout after 6s of waiting for RPC response from GPU0 GSP!", "xid_critical",
       "CRITICAL", "Kernel reported XID 119 (GSP RPC timeout) on GPU 0 (PCI 0000:18:00)",
       R"({"pci_bus_id": "0000:18:00", "gpu_index": 0, "xid": 119})"},
  };
  for (const auto& c : cases) {
    // The result is empty when the line matches no pattern, so it must be tested before it is
    // dereferenced.
    auto f = classify_kernel_line(c.line, map);
    if (c.event_type.empty()) {
      EXPECT_FALSE(f) << c.line;
      continue;
    }
    // This has to be an ASSERT, since the checks below dereference `f`. A missing finding
    // therefore ends the test, and the later cases are not run.
    ASSERT_TRUE(f) << c.line;
    EXPECT_EQ(f->event_type, c.event_type) << c.line;
    EXPECT_EQ(f->severity, c.severity) << c.line;
    EXPECT_EQ(f->summary, c.summary) << c.line;
    // Comparing the serialized text also pins the order of the keys and whether a code is a number
    // or a string.
    EXPECT_EQ(corvane::common::dumps(f->details), c.details) << c.line;
  }
  // The map only adds the index: with an empty one the Xid is still reported, its `gpu_index`
  // null.
  EXPECT_TRUE(classify_kernel_line(kXid79, PciIndexMap{})->details["gpu_index"].is_null());
}

// Fakes of the two kernel-log programs.
class KernelLogWatcher : public testing::Test {
 protected:
  void SetUp() override {
    // The log holds an Xid before any watcher runs, which lets the periodic tests show that lines
    // present at the start raise nothing.
    log_ = dir_.write("kernel.log", std::string(kXid79) + "\n");
    pid_file_ = dir_.path() / "follower.pid";
    options_.inventory = h100_inventory;
    options_.clock = &clock_;
  }
  // `follow` is the body run for `dmesg -W`; plain `dmesg` prints the log file.
  void fake_dmesg(const std::string& follow) {
    // The script falls through to `cat` unless `follow` leaves it, so each body passed here ends
    // in `exec` or `exit`. Without that, follow mode would print the whole log file too.
    tools_.add_recorder("dmesg", {}, "if [ \"$1\" = -W ]; then " + follow + "; fi; cat '" + log_.string() + "'", false);
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // watcher's next read.
  void append_log(const std::string& text) { std::ofstream(log_, std::ios::app) << text; }
  std::vector<MonitorFinding> run_synchronously() {
    // Kept in a local so that it lives until the loop has returned.
    auto env = tools_.activate();
    dmesg_watcher_loop(findings_, stop_, options_);
    return findings_.copy();
  }

  TempDir dir_;
  FakeTools tools_;
  std::filesystem::path log_, pid_file_;
  ManualClock clock_;
  // Holds the address of `clock_`, and is declared after it so that it is destroyed first.
  KernelLogOptions options_;
  FindingList findings_;
  StopEvent stop_;
};

TEST_F(KernelLogWatcher, FollowsNewMessagesAndStopsWithinOneWait) {
  // The pid is written before the first message, so it can be read once findings have arrived.
  // `exec` keeps that pid for the sleeping process, which stays alive until something ends it.
  fake_dmesg("echo $$ > '" + pid_file_.string() + "'; printf '%s\\n%s\\n%s\\n' '" + std::string(kXid79) + "' '" + kAer +
             "' '" + kXid79 + "'; exec sleep 60");
  auto env = tools_.activate();
  Worker watcher("kernel log watcher", [&] { dmesg_watcher_loop(findings_, stop_, options_); });
  ASSERT_TRUE(corvane::testing_support::wait_until([&] { return findings_.size() >= 3; }, std::chrono::seconds(10)));
  // Follow mode does not de-duplicate: the repeated line gives a second finding.
  EXPECT_EQ(summaries(findings_.copy()),
            (std::vector<std::string>{"Kernel reported XID 79 (GPU fell off the bus) on GPU 3 (PCI 0000:3b:00)",
                                      "Kernel reported PCIe/AER bus issues",
                                      "Kernel reported XID 79 (GPU fell off the bus) on GPU 3 (PCI 0000:3b:00)"}));
  const auto start = std::chrono::steady_clock::now();
  stop_.set();
  ASSERT_TRUE(watcher.wait_for(10));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));  // one 1 s wait, and a busy machine
  // The follower would sleep for 60 s by itself, so finding it gone shows that the watcher ended
  // it.
  const int follower = std::stoi(dir_.read("follower.pid"));
  EXPECT_FALSE(corvane::testing_support::process_alive(follower));
  // A single call, with `-W`, also shows that the log was not read a second time through plain
  // `dmesg`.
  EXPECT_EQ(tools_.calls("dmesg").size(), 1u);
  EXPECT_EQ(tools_.calls("dmesg")[0].args, (std::vector<std::string>{"-W"}));
}

// A first follower started held (its guard there before the watcher runs) is the one the
// watcher follows, started only then; none is started anew.
TEST_F(KernelLogWatcher, AHeldFirstFollowerIsTheOneFollowed) {
  fake_dmesg("echo $$ > '" + pid_file_.string() + "'; echo '" + std::string(kAer) + "'; exec sleep 60");
  auto env = tools_.activate();
  // Taken after the fakes are activated and before the watcher exists. A pid of -1 means that the
  // program has not been started yet.
  options_.held_follower = hold_first_follower(options_);
  ASSERT_TRUE(options_.held_follower);
  EXPECT_EQ(options_.held_follower->pid(), -1);
  Worker watcher("kernel log watcher", [&] { dmesg_watcher_loop(findings_, stop_, options_); });
  ASSERT_TRUE(corvane::testing_support::wait_until([&] { return findings_.size() >= 1; }, std::chrono::seconds(10)));
  EXPECT_EQ(summaries(findings_.copy()), (std::vector<std::string>{"Kernel reported PCIe/AER bus issues"}));
  stop_.set();
  ASSERT_TRUE(watcher.wait_for(10));
  // The pid the script wrote about itself equals the held follower's, so the program ran in that
  // very process and not in a new one.
  EXPECT_EQ(std::stoi(dir_.read("follower.pid")), options_.held_follower->pid());
  EXPECT_FALSE(corvane::testing_support::process_alive(options_.held_follower->pid()));
  EXPECT_EQ(tools_.calls("dmesg").size(), 1u);
}

TEST_F(KernelLogWatcher, RestrictedLogFallsBackToPeriodicReadsOfNewLines) {
  // dmesg -W ends at once (the log may not be read that way), and so does sudo -n.
  fake_dmesg("exit 1");
  tools_.add_recorder("sudo", FakeOutput{.err = "sudo: a password is required", .exit_code = 1}, "", false);
  // The recording fakes take their time on a busy machine; their end still counts as at once.
  options_.failed_start_window = 10.0;
  // The callback gets the number of the wait, counted from 1. Wait 1 adds two equal AER lines and
  // an unrelated one, giving one finding; wait 2 adds an Xid with code 31, giving the second; wait
  // 3 sets the stop event, so three waits of 10 s are recorded.
  clock_.on_wait = [&](int n) {
    if (n == 1) append_log(std::string(kAer) + "\n" + kAer + "\nsomething else\n");
    if (n == 2) append_log(std::string("NVRM: Xid (PCI:0000:18:00): 31, pid=9, x\n"));
    if (n == 3) stop_.set();
  };
  auto found = run_synchronously();
  // The Xid already in the log at the start is old news; a line repeated within one read
  // counts once.
  EXPECT_EQ(summaries(found),
            (std::vector<std::string>{"Kernel reported PCIe/AER bus issues",
                                      "Kernel reported XID 31 (GPU memory page fault) on GPU 0 (PCI 0000:18:00)"}));
  ASSERT_EQ(tools_.calls("sudo").size(), 1u);
  // `-n` keeps sudo from asking for a password, which nobody could answer here.
  EXPECT_EQ(tools_.calls("sudo")[0].args, (std::vector<std::string>{"-n", "dmesg", "-W"}));
  EXPECT_EQ(clock_.waited, (std::vector<double>{10.0, 10.0, 10.0}));
}

TEST_F(KernelLogWatcher, MissingProgramsGoStraightToPeriodicMode) {
  // Neither program exists, so no follower can start at all. The fake `dmesg` is still needed,
  // because periodic mode reads the log through its plain form.
  options_.follow_commands = {{"corvane-test-no-such-dmesg", "-W"}, {"corvane-test-no-such-sudo", "-n"}};
  fake_dmesg("exit 1");
  clock_.on_wait = [&](int n) {
    if (n == 1) append_log(std::string(kAer) + "\n");
    if (n == 2) stop_.set();
  };
  EXPECT_EQ(summaries(run_synchronously()), (std::vector<std::string>{"Kernel reported PCIe/AER bus issues"}));
}

TEST_F(KernelLogWatcher, AFollowerThatEndsLaterEndsTheWatcher) {
  fake_dmesg("echo '" + std::string(kAer) + "'; exit 0");
  // Present only to record a call if the watcher tried the next follow command; the check below
  // expects none. Nothing in this test sets the stop event, so the loop has to return because its
  // follower ended.
  tools_.add_recorder("sudo", {}, "", false);
  auto found = run_synchronously();
  EXPECT_EQ(found.size(), 1u);
  EXPECT_TRUE(tools_.calls("sudo").empty());
  EXPECT_TRUE(clock_.waited.empty());  // no periodic mode
}

TEST_F(KernelLogWatcher, StopAlreadySetStartsAndStopsTheFollower) {
  fake_dmesg("echo $$ > '" + pid_file_.string() + "'; exec sleep 60");
  // Set before the loop is entered, on the same thread: the loop must notice it without help and
  // end a follower that would otherwise sleep for 60 s.
  stop_.set();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run_synchronously().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The follower may not have got as far as writing its pid; either way nothing is left.
  if (std::filesystem::exists(pid_file_)) {
    EXPECT_FALSE(corvane::testing_support::process_alive(std::stoi(dir_.read("follower.pid"))));
  }
}

}  // namespace kernel_log_test
