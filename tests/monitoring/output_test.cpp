#include "monitoring/output.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace output_test {

using namespace corvane::monitoring;

namespace {

std::vector<std::string> kinds(const std::vector<MonitorFinding>& fs) {
  std::vector<std::string> out;
  for (const auto& f : fs) out.push_back(f.event_type + "/" + f.severity);
  return out;
}

}  // namespace

TEST(OutputClassification, Lines) {
  using V = std::vector<std::string>;
  const std::pair<std::string, V> cases[] = {
      {"step 10 loss=2.31 lr=3e-4", {}},
      {"loss=nan", {"training_divergence/WARN"}},
      {"grad norm Infinity", {"training_divergence/WARN"}},
      {"value [INF] seen", {"training_divergence/WARN"}},
      {"INFO step 5", {}},
      {"information about nanoseconds", {}},
      {"XID error 48", {"xid_critical/CRITICAL"}},
      {"xid 13", {"xid_critical/WARN"}},
      {"Xid 0079", {"xid_critical/CRITICAL"}},
      // The kernel's report printed into the job's output.
      {"NVRM: Xid (PCI:0000:3b:00): 79, pid=1", {"xid_critical/CRITICAL"}},
      {"[Rank 3] NVRM: Xid (PCI:0019:01:00): 149, NETIR Fatal error on link 3", {"xid_critical/CRITICAL"}},
      {"NVRM: Xid (PCI:0019:01:00): 149, NETIR Nonfatal error on link 3", {"xid_critical/WARN"}},
      {"Xid: 79", {}},
      // A counter that reads zero, or a line saying there is none, is a healthy run's report.
      {"ECC uncorrectable errors: 0", {}},
      {"ECC uncorrectable errors: 2", {"ecc_dbe/CRITICAL"}},
      // PyTorch's and CUDA's own words.
      {"RuntimeError: CUDA error: uncorrectable ECC error encountered", {"ecc_dbe/CRITICAL"}},
      {"NCCL WARN Cuda failure 'uncorrectable ECC error encountered'", {"ecc_dbe/CRITICAL"}},
      {"uncorrectable PCIe error, ecc on", {}},
      {"uncorrectableECC", {}},
      // Python's white space and word boundaries: \v, no-break spaces, letters of any script.
      {"xid\v79", {"xid_critical/CRITICAL"}},
      {"Xid\u00a079", {"xid_critical/CRITICAL"}},
      {"xid error\u202f48", {"xid_critical/CRITICAL"}},
      {"loss\u00a0nan", {"training_divergence/WARN"}},
      {"ECC\u2003dbe", {"ecc_dbe/CRITICAL"}},
      {"\u00e9xid 79", {}},  // "éxid" is one word
      {"\u03bbnan", {}},     // so is "λnan"
      {"nan\u00e9", {}},
      {"\u2014nan\u2014", {"training_divergence/WARN"}},  // dashes are no letters
      {"\xffxid 79", {"xid_critical/CRITICAL"}},          // a stray byte is no letter either
      {"nan\u0301", {"training_divergence/WARN"}},        // a combining mark is not a word character
      {"eccentric double-bit", {}},
      {"step 9 loss=nan Xid 79 ECC dbe", {"training_divergence/WARN", "xid_critical/CRITICAL", "ecc_dbe/CRITICAL"}},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(kinds(parse_output_line(line)), expected) << line;
}

// Lines as training jobs print them: counters of faults that did not happen are no finding, a
// fault that did (a value that is NaN, a count above zero, CUDA's error) is one.
TEST(OutputClassification, CountersAndStatementsOfRealJobs) {
  using V = std::vector<std::string>;
  const V divergence{"training_divergence/WARN"};
  const V ecc{"ecc_dbe/CRITICAL"};
  const std::pair<std::string, V> cases[] = {
      // Megatron-LM's iteration line (Megatron-Bridge prints the same counters).
      {" [2026-12-19 10:15:02] iteration      100/  500000 | consumed samples:        51200 | elapsed time per "
       "iteration (ms): 1234.5 | throughput per GPU (TFLOP/s/GPU): 402.1 | learning rate: 1.500000E-04 | global "
       "batch size:   512 | lm loss: 7.654321E+00 | loss scale: 1.0 | grad norm: 1.234 | number of skipped "
       "iterations:   0 | number of nan iterations:   0 |",
       {}},
      {" [2026-12-19 10:15:02] iteration      200/  500000 | lm loss: 7.1E+00 | loss scale: 1.0 | grad norm: 0.9 | "
       "number of skipped iterations:   2 | number of nan iterations:   2 |",
       divergence},
      {" iteration      300/  500000 | lm loss: nan | loss scale: 1.0 | grad norm: nan | number of skipped "
       "iterations:   1 | number of nan iterations:   0 |",
       divergence},
      {"step 12 | grad norm: nan", divergence},
      {"skipped (nan/inf) iterations: 0", {}},
      {"no NaN values found in gradients", {}},
      {"0 inf values in the last window", {}},
      {"nan at step: 0", divergence},  // where the NaN was seen, not a count of them
      {"Rank 0: found NaN in local grad norm in backward pass", divergence},
      // ECC: three healthy reports beside CUDA's and PyTorch's real error.
      {"GPU check: no uncorrectable ECC errors found", {}},
      {"step 100: 0 uncorrectable ECC errors", {}},
      {"Uncorrectable ECC errors: 0", {}},
      {"Uncorrectable ECC errors: 000", {}},
      {"Uncorrectable ECC errors: 0.0", {}},
      {"Checked 8 GPUs. Uncorrectable ECC errors: 0.", {}},
      {"Uncorrectable ECC errors: 0.0.1", ecc},
      {"Uncorrectable ECC errors: 3", ecc},
      {"Uncorrectable ECC errors: 0x1", ecc},
      {"step 100: 4 uncorrectable ECC errors", ecc},
      {"torch.AcceleratorError: CUDA error: uncorrectable ECC error encountered", ecc},
      {"GPU 0 uncorrectable ECC error encountered", ecc},  // "GPU 0" names the board, it counts nothing
      {"uncorrectable ECC error on GPU: 0", ecc},
      {"no uncorrectable ECC errors on GPU 3", {}},
      {"No ECC errors corrected; DBE detected", ecc},
      {"GPU 0: 0 uncorrectable ECC errors; GPU 1: 2 uncorrectable ECC errors", ecc},
      {"ECC DBE count = 0", {}},
      {"zero double-bit ECC errors", {}},
  };
  for (const auto& [line, expected] : cases) EXPECT_EQ(kinds(parse_output_line(line)), expected) << line;
}

TEST(OutputClassification, XidFindingDetails) {
  auto fs = parse_output_line("Xid 0079 then xid 13");
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].summary, "Detected XID 79 in job output");
  EXPECT_EQ(corvane::common::dumps(fs[0].details), R"({"line": "Xid 0079 then xid 13", "xid": 79})");
  auto big = parse_output_line("xid 000099999999999999999999999");
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].severity, "WARN");
  EXPECT_EQ(big[0].summary, "Detected XID 99999999999999999999999 in job output");
  EXPECT_EQ(parse_output_line("loss=nan")[0].summary, "Detected NaN/Inf in training output");
  EXPECT_EQ(parse_output_line("ECC dbe")[0].summary, "Detected ECC uncorrectable signal in job output");
  for (const char* text : {"XID 79", "Xid 79", "xid 79", "xid error 79", "XID ERROR 79"}) {
    auto f = parse_output_line(text);
    ASSERT_EQ(f.size(), 1u) << text;
    EXPECT_EQ(f[0].details["xid"], 79) << text;
  }
  // A kernel-style report names its GPU, and Xid 154 its recovery action.
  auto kernel = parse_output_line("NVRM: Xid (PCI:0000:3b:00): 79, pid=1, GPU has fallen off the bus.");
  ASSERT_EQ(kernel.size(), 1u);
  EXPECT_EQ(kernel[0].summary, "Detected XID 79 in job output");
  EXPECT_EQ(kernel[0].details["pci_bus_id"], "0000:3b:00");
  auto action = parse_output_line(
      "NVRM: Xid (PCI:0000:3b:00): 154, GPU recovery action changed from 0x0 (None) to 0x2 (Node "
      "Reboot Required)");
  ASSERT_EQ(action.size(), 1u);
  EXPECT_EQ(action[0].severity, "CRITICAL");
  EXPECT_EQ(action[0].summary, "Detected XID 154 (Node Reboot Required) in job output");
  EXPECT_EQ(action[0].details["recovery_action"], "Node Reboot Required");
}

TEST(OutputClassification, StoredLinesAreClipped) {
  const std::string huge = "loss=nan " + std::string(10000, 'x');
  auto fs = parse_output_line(huge);
  ASSERT_EQ(fs.size(), 1u);
  EXPECT_EQ(fs[0].details["line"].get<std::string>().size(), kMaxStoredLineBytes);
  // Never inside a UTF-8 character: a 3-byte character straddling the limit is left out whole.
  const std::string text = std::string(4095, 'a') + "\xe2\x82\xac" + "tail";
  EXPECT_EQ(clip_line(text), std::string(4095, 'a'));
  EXPECT_EQ(clip_line("short"), "short");
}

}  // namespace output_test
