// PCIe Advanced Error Reporting and port-driver messages in the node's kernel log since boot.
#include <array>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "qualification/interconnect/interconnect_checks.hpp"
#include "qualification/node_exec.hpp"

namespace corvane::qualification::interconnect {

namespace {

constexpr FixedOutcome kAerNone{"pcie_aer_history", "system", "PASS", "No PCIe AER events found since boot"};
constexpr FixedOutcome kAerSevere{"pcie_aer_history", "system", "WARN", "Historical PCIe AER events found"};
constexpr FixedOutcome kAerCorrectable{"pcie_aer_history", "system", "WARN", "Correctable PCIe AER events found"};
constexpr FixedOutcome kAerLogUnreadable{"pcie_aer_history", "system", "SKIP",
                                         "Kernel log could not be read (dmesg and sudo -n dmesg failed)"};

// Lower-case substrings; a line qualifies when it holds any of them.
constexpr std::array<std::string_view, 7> kEventWords = {"aer",           "error",       "fatal",    "receiver error",
                                                         "surprise down", "uncorrected", "corrected"};
// The port driver's start-up notice that AER reporting is on.
constexpr std::string_view kEnabledNotice = "enabled with irq";
constexpr std::array<std::string_view, 4> kSevereWords = {"uncorrected", "fatal", "surprise down", "receiver error"};

template <std::size_t N>
bool holds_any(const std::string& lowered, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (lowered.find(w) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

CheckResult pcie_aer_history_result(std::string_view log_output) {
  const std::string output = common::strip(log_output);
  if (output.empty()) return kAerNone.result("0 events");

  std::vector<std::string> events;
  std::vector<std::string> severe;
  for (const std::string& line : common::splitlines(output)) {
    if (common::strip(line).empty()) continue;
    const std::string lowered = common::to_lower_ascii(line);
    if (!holds_any(lowered, kEventWords)) continue;
    if (lowered.find(kEnabledNotice) != std::string::npos) continue;
    events.push_back(line);
    if (holds_any(lowered, kSevereWords)) severe.push_back(line);
  }
  if (events.empty()) return kAerNone.result("0 events");
  if (!severe.empty()) return kAerSevere.result(common::first_chars(severe.front(), kValueLimit));
  return kAerCorrectable.result(common::first_chars(events.front(), kValueLimit));
}

CheckResult check_pcie_aer_history(const std::string& node_id, const ConfigView& config, std::int64_t timeout) {
  const CommandResult read = run_dmesg_shell(node_id, config, std::string(kPcieAerFilter), timeout);
  if (common::strip(read.stdout_text).empty()) {
    // The reader ends in "|| true", so a log that cannot be read, or a node that cannot be
    // reached, looks like a log without AER lines: ask whether dmesg can be read at all before
    // calling the history clean.
    const CommandResult probe = run_node_shell_checked(node_id, config, std::string(kKernelLogProbeCommand), timeout);
    if (probe.returncode != 0) {
      return kAerLogUnreadable.result(probe.stderr_text.empty() ? std::string("unavailable")
                                                                : common::first_chars(probe.stderr_text, kValueLimit));
    }
  }
  return pcie_aer_history_result(read.stdout_text);
}

}  // namespace corvane::qualification::interconnect
