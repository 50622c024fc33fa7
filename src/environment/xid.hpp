#pragma once
// The NVIDIA driver's Xid codes: one table of what each code means and how grave it is, read by
// the Xid history check, the kernel-log watcher and the job-output classifier alike.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace corvane::environment {

// How grave a report of a code is.
enum class XidRule {
  warn,                 // worth a look, not a fault of the node by itself
  critical,             // the GPU needs a reset, a drain or a replacement
  critical_while_live,  // critical while a job runs (its work was hit); a warning in a past log
  critical_if_fatal,    // critical when the report says fatal or uncorrectable (NVLink errors)
  critical_if_action,   // critical unless the recovery action it reports is "None" (Xid 154)
};

struct XidCode {
  std::int64_t code;
  std::string_view description;
  XidRule rule;
};

// Every code with a description or a rule of its own, in code order.
std::span<const XidCode> xid_codes();

// Where a report is judged: a kernel log read afterwards (qualification), or a fault that
// appears while a job runs (the run's monitors).
enum class XidSetting { history, live };

struct XidJudgement {
  bool critical = false;
  std::string description;  // "GPU fault" for a code outside the table
  // Xid 154: the recovery action the report names, in its own words ("Reset Required"), else
  // the words for its number; nullopt for other codes or when the line names none.
  std::optional<std::string> recovery_action{};
};

// The judgement of one report of `code`, read from its kernel line `line` (the message after
// the code decides for the NVLink errors and for Xid 154).
XidJudgement judge_xid(std::int64_t code, std::string_view line, XidSetting setting);

// The description alone ("GPU fault" for a code outside the table).
std::string xid_description(std::int64_t code);

// Xid 154's recovery action named in `line` ("... changed from 0x0 (None) to 0x1 (Reset
// Required)" gives 1 and "Reset Required"); nullopt when the line names none.
struct XidRecoveryAction {
  std::optional<std::int64_t> value{};
  std::string words{};
};
std::optional<XidRecoveryAction> xid_recovery_action(std::string_view line);

}  // namespace corvane::environment
