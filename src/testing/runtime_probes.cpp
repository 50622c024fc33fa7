/*
 * Turns a GPU profile into the capability flags that the rules in the checks namespace decide on,
 * and asks a node directly whether NVLink is present. The two should_include functions only
 * translate and delegate, so the decisions themselves stay in checks. The probe runs up to two
 * commands on the node and searches their combined output and error text.
 */
#include "testing/runtime_probes.hpp"

#include "common/regex.hpp"
#include "common/text.hpp"
#include "profiles/specfolio.hpp"
#include "testing/node_exec.hpp"

namespace corvane::qualification {

namespace {

// Output and error text of a probe, as one stripped text to search.
std::string search_text(const CommandResult& result) { return common::strip(result.stdout_text + "\n" + result.stderr_text); }

}  // namespace

checks::ProfileCapabilities profile_capabilities(const profiles::GPUProfile& profile, bool runtime_has_nvlink) {
  return {.has_ecc = profile.has_ecc(), .has_nvlink = profile.has_nvlink(), .runtime_has_nvlink = runtime_has_nvlink};
}

bool should_include_ecc(const profiles::GPUProfile& profile) {
  return checks::should_include_ecc(profile_capabilities(profile));
}

bool should_include_nvlink(const profiles::GPUProfile& profile, std::int64_t expected_count, bool runtime_has_nvlink) {
  return checks::should_include_nvlink(profile_capabilities(profile, runtime_has_nvlink), expected_count);
}

bool detect_runtime_nvlink(const std::string& node_id, const environment::ConfigView& config,
                           std::int64_t expected_count, std::int64_t timeout) {
  // One GPU or none has no peer to link to, so no command is run.
  if (expected_count <= 1) return false;
  static const common::Regex nv_link_in_matrix(R"(\bNV\d+\b)");
  static const common::Regex link_in_status(R"(\bLink\s+\d+:)", {.case_insensitive = true});
  const auto topology = run_node_shell_checked(node_id, config, std::string(kNvlinkTopologyCommand), timeout);
  // A match in the matrix settles it. The status command runs only otherwise, so the worst case
  // waits for two timeouts. Exit codes are not looked at: a failed command counts as no link
  // unless its text matches.
  if (nv_link_in_matrix.contains_match(search_text(topology))) return true;
  const auto status = run_node_shell_checked(node_id, config, std::string(kNvlinkStatusCommand), timeout);
  return link_in_status.contains_match(search_text(status));
}

}  // namespace corvane::qualification
