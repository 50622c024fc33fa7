/*
 * Decides whether the ECC and NVLink checks apply to a node, joining what its GPU profile claims
 * with what the node itself answers. The two rule functions pack the profile into plain capability
 * flags and leave the decision to the checks namespace, running nothing on the node. The probe
 * does run commands there, and its found flag fits the runtime_has_nvlink argument of the NVLink
 * rule.
 */
#include "qualification/runtime_probes.hpp"

#include "common/regex.hpp"
#include "common/text.hpp"
#include "profiles/gpu_profiles.hpp"
#include "qualification/node_exec.hpp"

namespace corvane::qualification {

checks::ProfileCapabilities profile_capabilities(const profiles::GPUProfile& profile, bool runtime_has_nvlink) {
  return {.has_ecc = profile.has_ecc(), .has_nvlink = profile.has_nvlink(), .runtime_has_nvlink = runtime_has_nvlink};
}

bool should_include_ecc(const profiles::GPUProfile& profile) {
  return checks::should_include_ecc(profile_capabilities(profile));
}

bool should_include_nvlink(const profiles::GPUProfile& profile, std::int64_t expected_count, bool runtime_has_nvlink) {
  return checks::should_include_nvlink(profile_capabilities(profile, runtime_has_nvlink), expected_count);
}

RuntimeNvlink probe_runtime_nvlink(const std::string& node_id, const environment::ConfigView& config,
                                   std::int64_t expected_count, std::int64_t timeout) {
  // A count of zero or below also ends here, with found false and a null status answer.
  if (expected_count <= 1) return {};
  static const common::Regex nv_link_in_matrix(R"(\bNV\d+\b)");
  static const common::Regex link_in_status(R"(\bLink\s+\d+:)", {.case_insensitive = true});
  const auto topology = run_node_shell_checked(node_id, config, std::string(kNvlinkTopologyCommand), timeout);
  if (nv_link_in_matrix.contains_match(topology.stdout_text)) return {.found = true};
  // Reached only when the topology matrix holds no word such as NV4, so a match there saves the
  // second command and leaves status_answer null.
  auto status = std::make_shared<const CommandResult>(
      run_node_shell_checked(node_id, config, std::string(kNvlinkStatusCommand), timeout));
  const bool found = link_in_status.contains_match(status->stdout_text);
  return {.found = found, .status_answer = std::move(status)};
}

bool detect_runtime_nvlink(const std::string& node_id, const environment::ConfigView& config,
                           std::int64_t expected_count, std::int64_t timeout) {
  return probe_runtime_nvlink(node_id, config, expected_count, timeout).found;
}

}  // namespace corvane::qualification
