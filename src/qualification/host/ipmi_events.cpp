// Recent entries of a node's IPMI system event log.
#include <cstdint>
#include <optional>
#include <string>

#include "common/text.hpp"
#include "environment/node.hpp"
#include "qualification/host/host_checks.hpp"
#include "qualification/node_exec.hpp"
#include "qualification/values.hpp"

namespace corvane::qualification::host {

namespace {

constexpr FixedOutcome kIpmiMissing{"ipmi_sel", "system", "SKIP", "IPMI event log unavailable"};
constexpr FixedOutcome kIpmiUnreadable{"ipmi_sel", "system", "SKIP", "IPMI event log could not be read"};
constexpr FixedOutcome kIpmiEmpty{"ipmi_sel", "system", "PASS", "IPMI system event log is empty"};
constexpr FixedOutcome kIpmiWarnings{"ipmi_sel", "system", "WARN", kIpmiSummaryWarn};
constexpr FixedOutcome kIpmiBenign{"ipmi_sel", "system", "PASS", kIpmiSummaryPass};

constexpr std::size_t kValueChars = 120;

// The first `n` characters (code points) of UTF-8 text.
std::string first_chars(const std::string& text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) common::utf8_next(text, pos);
  return text.substr(0, pos);
}

std::string first_nonblank_line(const std::string& text) {
  for (const std::string& line : common::splitlines(text)) {
    std::string stripped = common::strip(line);
    if (!stripped.empty()) return stripped;
  }
  return {};
}

}  // namespace

CheckResult check_ipmi_sel(const std::string& node_id, const ConfigView& config, std::int64_t timeout) {
  const bool exists = environment::is_local_node(node_id)
                          ? environment::shell_command_exists("ipmitool")
                          : environment::shell_command_exists("ipmitool", node_id, config);
  if (!exists) return kIpmiMissing.result("ipmitool missing");
  return ipmi_sel_result(run_node_shell_checked(node_id, config, std::string(kIpmiSelReadCommand), timeout));
}

CheckResult ipmi_sel_result(const CommandResult& run) {
  if (run.returncode != 0) {
    // No BMC, no access to it, or a time-out: say so rather than pass for an empty log.
    std::string reason = first_nonblank_line(run.stderr_text);
    if (reason.empty()) reason = "ipmitool sel elist failed (exit " + std::to_string(run.returncode) + ")";
    return kIpmiUnreadable.result(first_chars(reason, kValueChars));
  }
  const std::string text = common::strip(run.stdout_text);
  if (text.empty()) return kIpmiEmpty.result("0 events");

  // The value names the entry that matters most: a fatal one before the log-cleared line above it.
  if (const auto entry = ipmi_most_severe_entry(text)) return kIpmiWarnings.result(first_chars(*entry, kValueChars));
  return kIpmiBenign.result(first_chars(common::strip(common::splitlines(text).at(0)), kValueChars));
}

}  // namespace corvane::qualification::host
