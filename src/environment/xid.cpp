#include "environment/xid.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include "common/terminal.hpp"
#include "common/text.hpp"

namespace corvane::environment {

namespace {

// Descriptions and gravity after NVIDIA's Xid catalogue ("XID Errors", the driver
// documentation's list of codes with their causes and the action each one calls for) and the
// driver release notes that brought the codes above 121 (Hopper, Grace Hopper and Blackwell
// boards). A code is critical here where the catalogue's action for it is a GPU reset, a node
// reboot or the board's replacement; a code whose gravity is not settled stays a warning.
constexpr std::array<XidCode, 36> kXidCodes = {{
    {13, "Graphics engine exception", XidRule::warn},  // usually the application's own fault
    // An application's illegal address or a hung channel: the running job is gone, the board
    // is not known to be at fault.
    {31, "GPU memory page fault", XidRule::critical_while_live},
    {43, "GPU stopped processing", XidRule::critical_while_live},
    {45, "Preemptive cleanup after earlier errors", XidRule::warn},
    {48, "DBE ECC error", XidRule::critical},  // double-bit ECC error
    {61, "Internal micro-controller breakpoint", XidRule::warn},
    {62, "Internal micro-controller halt", XidRule::warn},
    // 63: a page retirement or row remapping was recorded (the repair worked; the running
    // job's data on that page was lost). 64: it could not be recorded, the page stays in use.
    {63, "Page retirement or row remapping event", XidRule::critical_while_live},
    {64, "Page retirement or row remapping failure", XidRule::critical},
    {74, "NVLink error", XidRule::critical},  // NVLink errors up to Ampere
    {79, "GPU fell off the bus", XidRule::critical},
    {92, "High single-bit ECC error rate", XidRule::warn},
    {94, "Contained ECC error", XidRule::critical},    // the application must restart, the GPU reset
    {95, "Uncontained ECC error", XidRule::critical},  // every application on the GPU is hit
    {109, "Context switch timeout", XidRule::warn},
    // The GPU System Processor stopped answering or failed: only a GPU reset brings it back.
    {119, "GSP RPC timeout", XidRule::critical},
    {120, "GSP error", XidRule::critical},
    {121, "C2C link corrected error", XidRule::warn},
    // The firmware's own storage (the SPI flash behind the PMU, the InfoROM file system) could
    // not be read or written: worth a look at the next maintenance, the GPU keeps working.
    {122, "SPI PMU RPC read failure", XidRule::warn},
    {123, "SPI PMU RPC write failure", XidRule::warn},
    {124, "SPI PMU RPC erase failure", XidRule::warn},
    {125, "InfoROM file system failure", XidRule::warn},
    // "An uncorrectable ECC error detected (possible firmware handling failure)": memory the
    // driver could not contain or repair, as Xid 95; the GPU needs a reset, and the board a
    // look when it comes back.
    {140, "Unrecovered ECC error", XidRule::critical},
    // The GPU did not come up when the driver started it: no work runs on it until a reset
    // (or the board's replacement) brings it back.
    {143, "GPU initialization failure", XidRule::critical},
    // Hopper and Blackwell report NVLink faults by the unit that saw them (they no longer print
    // 74); the message says whether the error is fatal (or uncorrectable) or not.
    {144, "NVLink SAW error", XidRule::critical_if_fatal},
    {145, "NVLink RLW error", XidRule::critical_if_fatal},
    {146, "NVLink TLW error", XidRule::critical_if_fatal},
    {147, "NVLink TREX error", XidRule::critical_if_fatal},
    {148, "NVLink NVLPW control error", XidRule::critical_if_fatal},
    {149, "NVLink NETIR error", XidRule::critical_if_fatal},
    {150, "NVLink MSE error", XidRule::critical_if_fatal},
    // Confidential computing: the keys of an encrypted channel could not be rotated; the
    // application's channel is torn down, the GPU is not known to be at fault.
    {151, "Key rotation error", XidRule::warn},
    // The driver's recommended recovery action changed; anything but None needs the operator.
    {154, "GPU recovery action changed", XidRule::critical_if_action},
    {155, "NVLink software-defined error", XidRule::critical_if_fatal},
    // Blackwell's memory repair, as 63 and 64 on earlier boards: a resource retired (the
    // running job's data there was lost), or one that could not be retired and stays in use.
    {156, "Resource retirement event", XidRule::critical_while_live},
    {157, "Resource retirement failure", XidRule::critical},
}};

static_assert(std::is_sorted(kXidCodes.begin(), kXidCodes.end(),
                             [](const XidCode& a, const XidCode& b) { return a.code < b.code; }));

// Xid 154's recovery actions by number (the driver's names for them, in plain words).
constexpr std::array<std::string_view, 8> kRecoveryActions = {
    "None",                  // 0
    "Reset Required",        // 1: GPU reset
    "Reboot Required",       // 2: node reboot
    "Drain P2P",             // 3: drain peer-to-peer traffic
    "Drain and Reset",       // 4
    "IMEX Domain Recovery",  // 5: recover the IMEX domain (newer drivers)
    "PCIe Bus Reset",        // 6
    "System Reboot",         // 7
};

constexpr std::size_t kActionWordsLimit = 60;

const XidCode* find_code(std::int64_t code) {
  const auto it = std::lower_bound(kXidCodes.begin(), kXidCodes.end(), code,
                                   [](const XidCode& entry, std::int64_t c) { return entry.code < c; });
  return it != kXidCodes.end() && it->code == code ? &*it : nullptr;
}

// Whether the report calls the error fatal or uncorrectable ("Nonfatal" and "Non-fatal" do not).
bool says_fatal(std::string_view line) {
  const std::string lowered = common::to_lower_ascii(line);
  if (common::contains(lowered, "uncorrectable")) return true;
  for (std::size_t at = lowered.find("fatal"); at != std::string::npos; at = lowered.find("fatal", at + 5)) {
    std::string_view before = std::string_view(lowered).substr(0, at);
    if (!before.empty() && (before.back() == '-' || before.back() == ' ' || before.back() == '_')) {
      before.remove_suffix(1);
    }
    if (before.size() >= 3 && before.substr(before.size() - 3) == "non") continue;
    return true;
  }
  return false;
}

// One "to <number> (<words>)" at `at` (just past "to"): the action it names, if any.
std::optional<XidRecoveryAction> action_at(std::string_view line, std::size_t at) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t pos = at;
  if (pos >= line.size() || !is_space(line[pos])) return std::nullopt;
  while (pos < line.size() && is_space(line[pos])) ++pos;
  const bool hex = line.size() - pos > 2 && line[pos] == '0' && (line[pos + 1] == 'x' || line[pos + 1] == 'X');
  const std::size_t digits_at = hex ? pos + 2 : pos;
  std::size_t end = digits_at;
  while (end < line.size() &&
         (hex ? std::isxdigit(static_cast<unsigned char>(line[end])) != 0 : line[end] >= '0' && line[end] <= '9')) {
    ++end;
  }
  if (end == digits_at) return std::nullopt;
  XidRecoveryAction action;
  const std::string digits(line.substr(digits_at, end - digits_at));
  if (digits.size() <= 8) action.value = std::stoll(digits, nullptr, hex ? 16 : 10);
  pos = end;
  while (pos < line.size() && is_space(line[pos])) ++pos;
  if (pos < line.size() && line[pos] == '(') {
    const std::size_t close = line.find(')', pos);
    if (close != std::string_view::npos) {
      action.words = common::terminal_line(common::strip(line.substr(pos + 1, close - pos - 1)), kActionWordsLimit);
    }
  }
  return action;
}

}  // namespace

std::span<const XidCode> xid_codes() { return kXidCodes; }

std::string xid_description(std::int64_t code) {
  const XidCode* entry = find_code(code);
  return entry ? std::string(entry->description) : std::string("GPU fault");
}

std::optional<XidRecoveryAction> xid_recovery_action(std::string_view line) {
  // "... changed from 0x0 (None) to 0x1 (Reset Required)": the last "to" that names one.
  std::optional<XidRecoveryAction> found;
  const std::string lowered = common::to_lower_ascii(line);
  for (std::size_t at = lowered.find("to"); at != std::string::npos; at = lowered.find("to", at + 2)) {
    const bool starts_word = at == 0 || !std::isalnum(static_cast<unsigned char>(lowered[at - 1]));
    if (!starts_word) continue;
    if (auto action = action_at(line, at + 2)) found = std::move(action);
  }
  if (!found) return std::nullopt;
  XidRecoveryAction action = std::move(*found);
  if (action.words.empty() && action.value && *action.value >= 0 &&
      *action.value < static_cast<std::int64_t>(kRecoveryActions.size())) {
    action.words = std::string(kRecoveryActions[static_cast<std::size_t>(*action.value)]);
  }
  if (action.words.empty() && action.value) action.words = "action " + std::to_string(*action.value);
  return action;
}

XidJudgement judge_xid(std::int64_t code, std::string_view line, XidSetting setting) {
  XidJudgement out;
  const XidCode* entry = find_code(code);
  out.description = entry ? std::string(entry->description) : std::string("GPU fault");
  if (!entry) return out;
  switch (entry->rule) {
    case XidRule::warn:
      break;
    case XidRule::critical:
      out.critical = true;
      break;
    case XidRule::critical_while_live:
      out.critical = setting == XidSetting::live;
      break;
    case XidRule::critical_if_fatal:
      out.critical = says_fatal(line);
      break;
    case XidRule::critical_if_action: {
      const auto action = xid_recovery_action(line);
      if (!action) {
        // A report whose action cannot be read is taken at its gravest: the GPU may need a reset.
        out.critical = true;
        break;
      }
      out.recovery_action = action->words;
      out.critical = action->value ? *action->value != 0 : common::to_lower_ascii(action->words) != "none";
      break;
    }
  }
  return out;
}

}  // namespace corvane::environment
