// The Xid history check through a fake kernel log, and every check on this host, which has no
// GPU and no nvidia-smi.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "qualification/gpu/gpu_fixture.hpp"
#include "support/process.hpp"

namespace corvane::qualification::gpu::test::xid_and_host_test {
namespace {

using common::Json;

// Runs the GPU node checks against a kernel log supplied by fake dmesg and sudo tools, and then
// against the real state of the host. Log text built here goes into the fakes, check_xid_events
// reads it, and expect_outcome compares the name, stage, status, summary and value that come back.
// The code scanner is also called directly on plain text, with no tool in between. Each line made
// by this helper ends in a newline, so log lines can be joined by plain concatenation.
std::string xid_line(const std::string& stamp, const std::string& bus, const std::string& code,
                     const std::string& message) {
  return "[" + stamp + "] NVRM: Xid (PCI:0000:" + bus + "): " + code + ", " + message + "\n";
}

// Kernel log lines around the Xid reports, as on a real H100 node.
const std::string kBootNoise =
    "[    0.000000] Linux version 5.15.0-105-generic (buildd@lcy02-amd64-007) (gcc (Ubuntu 11.4.0-1ubuntu1~22.04) "
    "11.4.0) #115-Ubuntu SMP\n"
    "[    4.120533] nvidia: loading out-of-tree module taints kernel.\n"
    "[    4.318211] nvidia-nvlink: Nvlink Core is being initialized, major device number 508\n"
    "[    4.402871] NVRM: loading NVIDIA UNIX x86_64 Kernel Module  550.54.15  Tue Mar  5 22:23:56 UTC 2024\n"
    "[    6.911002] nvidia-fabricmanager: NVSwitch 0 (PCI:0000:05:00.0) initialized\n";

// A critical code gives FAIL and lists the critical codes alone; other codes give WARN; a readable
// log without reports gives PASS. For example 13, 79, 13, 48 yields 79,48: both 13s drop out and
// the log's order stays.
TEST(XidCheck, OutcomesFromTheKernelLog) {
  FakeTools tools;
  auto env = tools.activate();
  std::string eight_79, ten_benign;
  // The stamps run from 8812.100 to 8812.107, so these are eight separate reports of one code. The
  // expected value holds 79 six times: repeats are not merged, and the list stops after six
  // entries.
  for (int i = 0; i < 8; ++i)
    eight_79 += xid_line("8812.10" + std::to_string(i), "3b:00", "79", "pid=1234, GPU has fallen off the bus.");
  // The first six codes, 13 to 62, fill the value, so 63, 68 and the two repeats do not show. One
  // critical code among the ten would turn the row's WARN into a FAIL.
  const char* benign[] = {"13", "31", "43", "45", "61", "62", "63", "68", "13", "31"};  // 64 is critical
  for (const char* code : benign) ten_benign += xid_line("9001.5", "18:00", code, "pid=77, name=python3, Ch 00000008");

  struct Row {
    std::string name;
    std::string dmesg_out;
    int dmesg_rc;
    std::string sudo_out;
    int sudo_rc;
    std::string status, summary, value;
  };
  const std::string none = "No XID events found since boot";
  const std::string critical = "Critical XID events found in dmesg";
  const std::string historical = "Historical XID events found in dmesg";
  // Where dmesg exits 0, sudo is set to fail without output, so the expected result can come only
  // from the direct read. No output with exit code 0 is a PASS, but no output with both codes at 1
  // is a SKIP: the exit code tells an empty log from an unreadable one.
  const std::vector<Row> rows = {
      {"fallen off the bus",
       kBootNoise + xid_line("8812.4", "3b:00", "79", "pid=1234, name=python3, GPU has fallen off the bus."), 0, "", 1,
       "FAIL", critical, "79"},
      {"benign codes",
       kBootNoise + xid_line("77.1", "18:00", "13", "Graphics SM Warp Exception") +
           xid_line("77.2", "2a:00", "31", "Ch 00000010, intr 10000000. MMU Fault"),
       0, "", 1, "WARN", historical, "13,31"},
      {"only critical codes listed",
       xid_line("1.0", "18:00", "13", "x") + xid_line("2.0", "18:00", "79", "x") + xid_line("3.0", "18:00", "13", "x") +
           xid_line("4.0", "18:00", "48", "DBE"),
       0, "", 1, "FAIL", critical, "79,48"},
      {"six of eight duplicates", eight_79, 0, "", 1, "FAIL", critical, "79,79,79,79,79,79"},
      {"six of ten benign", ten_benign, 0, "", 1, "WARN", historical, "13,31,43,45,61,62"},
      {"a100 row remapping",
       xid_line("51.3", "07:00", "63",
                "pid=' ', name=' ', Row Remapper: New row marked for remapping, reset gpu to activate."),
       0, "", 1, "WARN", historical, "63"},
      {"lower-case xid", "[ 5.5] NVRM: xid (PCI:0000:18:00): 94, pid=9, Contained ECC error\n", 0, "", 1, "FAIL",
       critical, "94"},
      {"code 95", xid_line("5.5", "18:00", "95", "Uncontained ECC error"), 0, "", 1, "FAIL", critical, "95"},
      {"code 74", xid_line("5.5", "18:00", "74", "NVLink error"), 0, "", 1, "FAIL", critical, "74"},
      // An older driver's line (no "PCI:"): code 16, not the 0 of the address.
      {"older driver, code 16", "[  221.7] NVRM: Xid (0000:01:00): 16, Head 00000000 Count 0000a3f8\n", 0, "", 1,
       "WARN", historical, "16"},
      {"code 92", xid_line("5.5", "18:00", "92", "High single-bit ECC error rate"), 0, "", 1, "WARN", historical, "92"},
      {"xid line without a code", "[ 5.5] NVRM: Xid (PCI:0000:18:00): unknown event\n", 0, "", 1, "SKIP",
       "XID history unavailable", "[ 5.5] NVRM: Xid (PCI:0000:18:00): unknown event"},
      {"log without xid lines", kBootNoise, 0, "", 1, "PASS", none, "0 events"},
      {"empty log", "", 0, "", 1, "PASS", none, "0 events"},
      {"white space only", "   \n\t\n", 0, "", 1, "PASS", none, "0 events"},
      {"read through sudo", "", 1, kBootNoise + xid_line("8.8", "9a:00", "48", "DBE (double bit error)"), 0, "FAIL",
       critical, "48"},
      {"readable through sudo, no xid", "", 1, kBootNoise, 0, "PASS", none, "0 events"},
      {"unreadable log", "", 1, "", 1, "SKIP", "Kernel log could not be read (dmesg and sudo -n dmesg failed)",
       "unavailable"},
  };
  const Json config = base_config();
  // The rows share one FakeTools, so both fakes are set anew in each pass; otherwise a row would
  // be judged on the log of the row before it.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    tools.add_canned("dmesg", {.out = row.dmesg_out, .err = "", .exit_code = row.dmesg_rc});
    // The fake exits 64 unless its arguments are exactly -n dmesg, so a sudo call that could stop
    // to ask for a password does not count as a log read. sudo_out lands inside single quotes in
    // the script and so must hold no single quote itself.
    tools.add("sudo", "[ \"$*\" = '-n dmesg' ] || exit 64\nprintf '%s' '" + row.sudo_out + "'\nexit " +
                          std::to_string(row.sudo_rc));
    const CheckResult r = check_xid_events("localhost", config);
    expect_outcome(r, "xid_history", "gpu", row.status, row.summary, row.value);
    // The codes are reported through the value alone; details stays an empty object even on FAIL.
    EXPECT_EQ(r.details, Json::object());
  }
}

// No fakes are needed: the node is not local and the mode is local, so the read is refused and the
// refusal text becomes the value.
TEST(XidCheck, UnreachableNodeGivesItsErrorLine) {
  const Json config = Json{{"remote", {{"mode", "local"}}}};
  expect_outcome(check_xid_events("gpu-node-7", config), "xid_history", "gpu", "SKIP", "XID history unavailable",
                 "Node gpu-node-7 is not local and remote.mode=local");
}

// Codes come back as text in log order, with leading zeros dropped, so 0031 gives 31. An address
// in brackets is passed over, and a code behind one wins over a bare earlier code on the same
// line: Xid 149 followed by Xid (PCI:0000:c1:00): 45 gives 45.
TEST(XidCheck, ScanSkipsTheDeviceAddress) {
  struct Row {
    std::string text;
    std::vector<std::string> codes;
  };
  const std::vector<Row> rows = {
      {"NVRM: Xid (PCI:0000:3b:00): 79, pid=1234", {"79"}},
      {"NVRM: Xid (pci:0000:18:00): 48, DBE", {"48"}},
      {"NVRM: XID 13 then xid: 0031", {"13"}},  // one code per line
      {"NVRM: xid: 0031", {"31"}},
      {"NVRM: Xid (PCI:0000:07:00): pending\nnext line 45", {}},  // never across a line
      {"NVRM: Xid (PCI:0000:c1:00): 45, pid=2203, name=python, Ch 00000008, caused by previous Xid 149", {"45"}},
      {"NVRM: earlier Xid 149 led to Xid (PCI:0000:c1:00): 45, pid=2203", {"45"}},  // the PCI form wins
      {"[  12.5] NVRM: Xid (PCI:0000:3b:00): 79, pid=1\n[  13.0] NVRM: Xid 13, pid=2\r\nplain\n[ 14] xid 43",
       {"79", "13", "43"}},
      {"no report here", {}},
      {"trailing Xid (PCI:0000:07:00):", {}},
      // Older drivers print the address without "PCI:".
      {"[  221.7] NVRM: Xid (0000:01:00): 16, Head 00000000 Count 0000a3f8", {"16"}},
      {"NVRM: Xid (0000:82:00): 79, GPU has fallen off the bus.", {"79"}},
      {"NVRM: previous Xid 149 then Xid (0000:82:00): 13, Graphics Exception", {"13"}},
      {"NVRM: Xid (see above) 31", {"31"}},
  };
  for (const Row& row : rows) EXPECT_EQ(scan_xid_codes(row.text), row.codes) << row.text;
}

// On this machine there is no GPU and no nvidia-smi: every check ends in its fixed answer.
TEST(ChecksOnThisHost, NoGpuNoNvidiaSmi) {
  FakeTools tools;  // no fakes: only a clean login profile
  auto env = tools.activate();
  // Looked up after activate, in the environment the checks will run in. Where the tool exists the
  // fixed answers below need not hold, so the test is skipped.
  const auto smi = testing_support::run_bash("command -v nvidia-smi");
  if (smi.exit_code == 0) GTEST_SKIP() << "nvidia-smi is installed here";
  const Json config = base_config(8);

  expect_outcome(check_gpu_visibility("localhost", config, 8), "gpu_visibility", "gpu", "FAIL",
                 "GPU inventory below expected count", "0/8");
  // The config is the same as in the call before. With the third argument at 0, finding no GPU
  // meets the target, so that argument decides between FAIL and PASS here.
  expect_outcome(check_gpu_visibility("localhost", config, 0), "gpu_visibility", "gpu", "PASS",
                 "No GPUs expected on this host", "0/0");
  // A missing source gives SKIP with an empty value, which keeps absent telemetry apart from a bad
  // reading.
  expect_outcome(check_driver_version("localhost", config), "driver_version", "gpu", "SKIP",
                 "nvidia-smi unavailable or no GPUs detected", "");
  expect_outcome(check_idle_temperature("localhost", config), "idle_temperature", "gpu", "SKIP",
                 "No GPU temperature source available", "");
  expect_outcome(check_nvlink_status("localhost", config), "nvlink_status", "interconnect", "SKIP",
                 "NVLink status unavailable", "");
  expect_outcome(check_nvlink_errors("localhost", config), "nvlink_errors", "interconnect", "SKIP",
                 "NVLink error counters unavailable", "");

  // For this check and the two ECC checks after it the value carries an error text, so the test
  // asks only that it mentions nvidia-smi and leaves the rest of the wording open.
  const CheckResult power = check_power_clock_health("localhost", config);
  EXPECT_EQ(power.status, "SKIP");
  EXPECT_EQ(power.summary, "Power and clock telemetry unavailable");
  EXPECT_NE(power.value.find("nvidia-smi"), std::string::npos) << power.value;
  const CheckResult ecc = check_ecc_health("localhost", config);
  EXPECT_EQ(ecc.status, "SKIP");
  EXPECT_EQ(ecc.summary, "ECC telemetry unavailable");
  EXPECT_NE(ecc.value.find("nvidia-smi"), std::string::npos) << ecc.value;
  const CheckResult counters = check_gpu_ecc_counters("localhost", config);
  EXPECT_EQ(counters.status, "SKIP");
  EXPECT_EQ(counters.summary, "GPU ECC telemetry unavailable");
  EXPECT_NE(counters.value.find("nvidia-smi"), std::string::npos) << counters.value;
  // The error text is bounded: the value may hold at most 140 characters.
  EXPECT_LE(counters.value.size(), 140u);

  // The kernel log here has no Xid lines; whether it can be read depends on the machine.
  const auto readable = testing_support::run_bash(std::string(kKernelLogProbeCommand));
  const CheckResult xid = check_xid_events("localhost", config);
  // The probe's own exit code picks the expected result, so the test holds both where dmesg is
  // open to the user and where it is restricted.
  if (readable.exit_code == 0) {
    expect_outcome(xid, "xid_history", "gpu", "PASS", "No XID events found since boot", "0 events");
  } else {
    expect_outcome(xid, "xid_history", "gpu", "SKIP", "Kernel log could not be read (dmesg and sudo -n dmesg failed)",
                   "unavailable");
  }
}

}  // namespace
}  // namespace corvane::qualification::gpu::test::xid_and_host_test
