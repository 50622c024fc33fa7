// Zombie and uninterruptible-sleep processes on a node.
#include <cstdint>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "qualification/host/host_checks.hpp"
#include "qualification/node_exec.hpp"

namespace corvane::qualification::host {

namespace {

// Counts the processes of a node that are zombies or in uninterruptible sleep, from one shell
// command's listing. A failed command is a SKIP, a count above zero a WARN, and two zero counts a
// PASS.
constexpr FixedOutcome kProcessUnavailable{"process_health", "system", "SKIP", "Process-state inspection unavailable"};
constexpr FixedOutcome kProcessBlocked{"process_health", "system", "WARN",
                                       "Found blocked or zombie processes on the host"};
constexpr FixedOutcome kProcessClean{"process_health", "system", "PASS", "No zombie or D-state processes detected"};

}  // namespace

CheckResult check_process_health(const std::string& node_id, const ConfigView& config, std::int64_t timeout) {
  const CommandResult run = run_node_shell_checked(node_id, config, std::string(kProcessStateCommand), timeout);
  // The detail comes from stderr first, then stdout, then a fixed word, so that the SKIP always
  // carries some text.
  if (run.returncode != 0) {
    if (!run.stderr_text.empty()) return kProcessUnavailable.result(run.stderr_text);
    if (!run.stdout_text.empty()) return kProcessUnavailable.result(run.stdout_text);
    return kProcessUnavailable.result("unavailable");
  }
  std::int64_t zombies = 0;
  std::int64_t blocked = 0;
  for (const std::string& line : common::splitlines(run.stdout_text)) {
    const std::vector<std::string> fields = common::split_whitespace(line, 2);
    // Blank lines and lines with a single field hold no process entry.
    if (fields.size() < 2) continue;
    const std::string& state = fields[0];
    // The letter is searched for anywhere in the field because ps appends flags to the state: "Zs"
    // and "D+" count as well as "Z" and "D".
    if (state.find('Z') != std::string::npos) ++zombies;
    if (state.find('D') != std::string::npos) ++blocked;
  }
  if (zombies > 0 || blocked > 0) {
    std::vector<std::string> parts;
    // A count of zero is left out: two zombies and no blocked process give "zombies=2", with no
    // "dstate=0" after it.
    if (zombies > 0) parts.push_back("zombies=" + std::to_string(zombies));
    if (blocked > 0) parts.push_back("dstate=" + std::to_string(blocked));
    return kProcessBlocked.result(common::join(parts, " "));
  }
  return kProcessClean.result("clean");
}

}  // namespace corvane::qualification::host
