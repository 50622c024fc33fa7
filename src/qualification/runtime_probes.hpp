#pragma once
// Whether ECC and NVLink checks fit a node: from its GPU profile, and for NVLink also from what
// nvidia-smi on the node reports. The rules are those of checks::compute_runtime_caps.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "checks/base/base.hpp"
#include "environment/config.hpp"
#include "environment/records.hpp"

namespace corvane::profiles {
class GPUProfile;
}

namespace corvane::qualification {

inline constexpr std::string_view kNvlinkTopologyCommand = "nvidia-smi topo -m 2>/dev/null || true";
// The same command the nvlink_status check runs: a run asks it once and the check judges that answer.
inline constexpr std::string_view kNvlinkStatusCommand = "nvidia-smi nvlink -s";
inline constexpr std::int64_t kNvlinkProbeTimeout = 15;

// What the capability rules read of a profile, with the runtime NVLink finding.
checks::ProfileCapabilities profile_capabilities(const profiles::GPUProfile& profile, bool runtime_has_nvlink = false);

// False only when the profile says it has no ECC.
bool should_include_ecc(const profiles::GPUProfile& profile);

// False for one GPU or fewer; otherwise true when NVLink was found on the node, else unless
// the profile says it has no NVLink.
bool should_include_nvlink(const profiles::GPUProfile& profile, std::int64_t expected_count,
                           bool runtime_has_nvlink = false);

// What the node says about NVLink: whether it has links, and the node's whole answer to
// kNvlinkStatusCommand when the probe had to ask it (null otherwise), which the run hands to
// the nvlink_status check so that the node is asked once.
struct RuntimeNvlink {
  bool found = false;
  std::shared_ptr<const environment::CommandResult> status_answer{};
};

// Asks the node: "NV<digits>" as a word in the output of `nvidia-smi topo -m`, else "Link <n>:"
// (any case) in the output of `nvidia-smi nvlink -s` (what either writes on standard error does
// not count). Nothing runs for one GPU or fewer.
RuntimeNvlink probe_runtime_nvlink(const std::string& node_id, const environment::ConfigView& config,
                                   std::int64_t expected_count, std::int64_t timeout = kNvlinkProbeTimeout);
// probe_runtime_nvlink(...).found
bool detect_runtime_nvlink(const std::string& node_id, const environment::ConfigView& config,
                           std::int64_t expected_count, std::int64_t timeout = kNvlinkProbeTimeout);

}  // namespace corvane::qualification
