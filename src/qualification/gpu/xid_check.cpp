// Xid reports of the NVIDIA kernel driver in the node's kernel log since boot.
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/ascii.hpp"
#include "common/numbers.hpp"
#include "common/text.hpp"
#include "environment/xid.hpp"
#include "qualification/gpu/gpu_checks.hpp"
#include "qualification/node_exec.hpp"
#include "qualification/values.hpp"

namespace corvane::qualification::gpu {

namespace {

constexpr FixedOutcome kXidNone{"xid_history", "gpu", "PASS", "No XID events found since boot"};
constexpr FixedOutcome kXidLogUnreadable{"xid_history", "gpu", "SKIP",
                                         "Kernel log could not be read (dmesg and sudo -n dmesg failed)"};
constexpr FixedOutcome kXidUnavailable{"xid_history", "gpu", "SKIP", "XID history unavailable"};
constexpr FixedOutcome kXidCritical{"xid_history", "gpu", "FAIL", "Critical XID events found in dmesg"};
constexpr FixedOutcome kXidHistorical{"xid_history", "gpu", "WARN", "Historical XID events found in dmesg"};

constexpr std::size_t kListedCodes = 6;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::size_t find_nocase(std::string_view text, std::size_t from, std::string_view word) {
  for (std::size_t pos = from; pos + word.size() <= text.size(); ++pos) {
    if (common::starts_with_ignoring_ascii_case(text.substr(pos), word)) return pos;
  }
  return std::string_view::npos;
}

// The report judged from its line, as a kernel log read after the fact is judged.
environment::XidJudgement judge(const XidReport& report) {
  const auto code = report.code.size() <= 18 ? common::parse_int(report.code) : std::nullopt;
  if (!code) return environment::XidJudgement{.description = "GPU fault"};
  return environment::judge_xid(*code, report.line, environment::XidSetting::history);
}

// "149,154 (Reset Required)": the first six codes, each Xid 154 with the action it reports.
std::string first_codes(const std::vector<std::pair<const XidReport*, environment::XidJudgement>>& reports) {
  std::string out;
  for (std::size_t i = 0; i < reports.size() && i < kListedCodes; ++i) {
    if (i != 0) out += ",";
    out += reports[i].first->code;
    if (reports[i].second.recovery_action) out += " (" + *reports[i].second.recovery_action + ")";
  }
  return out;
}

}  // namespace

namespace {

// Whether `text` at `pos` holds a device address in parentheses: "(PCI:0000:3b:00)", or
// "(0000:01:00)" as older drivers print it (hex digits and colons).
bool is_address_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size() || text[pos] != '(') return false;
  if (common::starts_with_ignoring_ascii_case(text.substr(pos), "(pci:")) return true;
  const std::size_t close = text.find(')', pos);
  if (close == std::string_view::npos || close == pos + 1) return false;
  bool colon = false;
  for (std::size_t i = pos + 1; i < close; ++i) {
    const char c = text[i];
    if (c == ':') {
      colon = true;
    } else if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '.') {
      return false;
    }
  }
  return colon;
}

std::size_t past_space(std::string_view line, std::size_t pos) {
  while (pos < line.size() && common::is_py_space(static_cast<unsigned char>(line[pos]))) ++pos;
  return pos;
}

// The code after the "xid" at `at` in `line`: past a device address when one follows, then past
// anything but digits; nullopt when the line has no digit there.
std::optional<std::string> code_after(std::string_view line, std::size_t at) {
  std::size_t pos = at + 3;
  if (const std::size_t after = past_space(line, pos); is_address_at(line, after)) pos = line.find(')', after) + 1;
  while (pos < line.size() && !is_digit(line[pos])) ++pos;
  if (pos >= line.size()) return std::nullopt;
  const std::size_t start = pos;
  while (pos < line.size() && is_digit(line[pos])) ++pos;
  const std::string_view digits = line.substr(start, pos - start);
  const std::size_t first = digits.find_first_not_of('0');
  return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
}

// Whether the "xid" at `at` is followed by a device address.
bool has_pci_part(std::string_view line, std::size_t at) { return is_address_at(line, past_space(line, at + 3)); }

}  // namespace

// One code per kernel line: a driver message may mention an earlier event ("… caused by
// previous Xid 149"), which is not a new one. The code is the number after "Xid (PCI:…):" (or
// "Xid (0000:01:00):" of older drivers) when the line has one, else after the line's first "Xid".
std::vector<XidReport> scan_xid_reports(std::string_view text) {
  std::vector<XidReport> reports;
  std::size_t line_start = 0;
  while (line_start <= text.size()) {
    std::size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    const std::string_view line = text.substr(line_start, line_end - line_start);
    std::optional<std::size_t> chosen;
    for (std::size_t at = find_nocase(line, 0, "xid"); at != std::string_view::npos;
         at = find_nocase(line, at + 3, "xid")) {
      if (!chosen) chosen = at;
      if (has_pci_part(line, at)) {
        chosen = at;
        break;
      }
    }
    if (chosen) {
      if (std::optional<std::string> code = code_after(line, *chosen)) {
        reports.push_back({std::move(*code), std::string(line)});
      }
    }
    if (line_end == text.size()) break;
    line_start = line_end + 1;
  }
  return reports;
}

std::vector<std::string> scan_xid_codes(std::string_view text) {
  std::vector<std::string> codes;
  for (auto& report : scan_xid_reports(text)) codes.push_back(std::move(report.code));
  return codes;
}

const std::string& xid_log_text(const CommandResult& log) {
  return !log.stdout_text.empty() ? log.stdout_text : log.stderr_text;
}

CheckResult check_xid_events(const std::string& node_id, const ConfigView& config, std::int64_t timeout) {
  const CommandResult log = run_dmesg_shell(node_id, config, std::string(kXidFilter), timeout);
  std::optional<CommandResult> probe;
  // The reader ends in "|| true", so an unreadable log looks like a log without Xid lines:
  // ask once more whether dmesg can be read at all before calling the node clean.
  if (common::strip(xid_log_text(log)).empty()) {
    probe = run_node_shell_checked(node_id, config, std::string(kKernelLogProbeCommand), timeout);
  }
  return xid_result(log, probe);
}

CheckResult xid_result(const CommandResult& log, const std::optional<CommandResult>& probe) {
  const std::string& text = xid_log_text(log);
  if (common::strip(text).empty()) {
    if (probe && probe->returncode != 0) {
      return kXidLogUnreadable.result(probe->stderr_text.empty() ? std::string("unavailable")
                                                                 : common::first_chars(probe->stderr_text, 140));
    }
    return kXidNone.result("0 events");
  }

  const std::vector<XidReport> reports = scan_xid_reports(text);
  if (reports.empty()) {
    const std::vector<std::string> lines = common::splitlines(text);
    return kXidUnavailable.result(lines.empty() ? std::string() : common::strip(lines.front()));
  }
  std::vector<std::pair<const XidReport*, environment::XidJudgement>> all, critical;
  for (const XidReport& report : reports) {
    all.emplace_back(&report, judge(report));
    if (all.back().second.critical) critical.push_back(all.back());
  }
  if (!critical.empty()) return kXidCritical.result(first_codes(critical));
  return kXidHistorical.result(first_codes(all));
}

}  // namespace corvane::qualification::gpu
