#pragma once
// DCGM checks of one node (access and the diagnostic) and the GPU memory bandwidth probe,
// with the pure pieces of the diagnostic's result walk.
//
// Tool or node trouble never throws: a missing dcgmi, a failed, silent or unreadable run and a
// payload that cannot run give the check's fixed SKIP or WARN. A configuration without the
// cluster section (where a check reads it) throws environment::ConfigError.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/json.hpp"
#include "environment/config.hpp"
#include "profiles/specfolio.hpp"
#include "testing/results.hpp"

namespace corvane::qualification::gpu {

using environment::ConfigView;

inline constexpr std::int64_t kDcgmAccessTimeout = 25;
inline constexpr std::int64_t kDcgmDiagTimeout = 900;
inline constexpr std::int64_t kMemoryBandwidthTimeout = 180;

// Diagnostic run levels, tried in this order.
inline constexpr std::int64_t kDcgmDiagLevels[] = {3, 2, 1};

// Objects and lists nested deeper than this below the node handed to walk_dcgm_statuses are
// not visited (a diagnostic document is a handful of levels deep).
inline constexpr std::size_t kDcgmWalkMaxDepth = 512;

// The skip summary of the bandwidth payload that earns a run under the base interpreter.
inline constexpr std::string_view kTorchCudaUnavailable = "torch.cuda unavailable";

// One object of a diagnostic document that carries a text "status".
struct DcgmStatusEntry {
  std::string test_name{};
  std::string status{};  // the "status" text unchanged
  std::optional<std::string> gpu_id{};

  bool operator==(const DcgmStatusEntry&) const = default;
};

// Depth-first pre-order of the status-carrying objects under `payload`. `path` is the node's
// position ("results[1]", "tests.gpu"); `gpu_id` the GPU id inherited from enclosing objects.
// A map's GPU id is the first of "gpuId", "gpu_id", "gpu", "gpuIndex", "entityId" that is
// neither null nor ""; its test name the first truthy "name", "testName", "test", "subtest",
// else the path after its last ".", else "dcgm". Never throws for any JSON value.
std::vector<DcgmStatusEntry> walk_dcgm_statuses(const common::Json& payload, std::string_view path = {},
                                                const std::optional<std::string>& gpu_id = std::nullopt);

// Lower-case identifier of a test name: runs of anything but a-z / 0-9 (after Unicode
// lower-casing) become one "_", "_" trimmed at both ends; "dcgm_test" when nothing is left.
std::string sanitize_dcgm_name(std::string_view raw);

// The shell text of one diagnostic level: the host-engine discovery script with its last
// listing silenced, then "dcgmi diag -r L -j -t T[ --gpuList 0,1,...]" (count <= 0: no list).
std::string dcgm_diag_command(std::int64_t level, std::int64_t timeout, std::int64_t expected_gpu_count);

// "dcgm_access": SKIP without dcgmi, WARN when discovery (host engine ensured) fails or
// prints nothing, PASS with the first discovery line.
CheckResult check_dcgm_access(const std::string& node_id, const ConfigView& config,
                              std::int64_t timeout = kDcgmAccessTimeout);

// The diagnostic at levels 3, 2, 1: one result per status entry of the first level whose
// document has any ("dcgm_<test>[_gpuN]", metric dcgm_level), else one "dcgm_diag" result.
std::vector<CheckResult> check_dcgm_diag(const std::string& node_id, const ConfigView& config,
                                         std::int64_t timeout = kDcgmDiagTimeout);

// "gpu_memory_bandwidth": the slowest GPU's copy bandwidth against the profile's expected
// figure (FAIL below half, WARN below three quarters); metrics and per_gpu in details. No
// profile (it is not detected here): PASS on any reading.
CheckResult check_gpu_memory_bandwidth(const std::string& node_id, const ConfigView& config,
                                       std::int64_t timeout = kMemoryBandwidthTimeout,
                                       const std::optional<profiles::GPUProfile>& gpu_profile = std::nullopt);

// The bandwidth payload sent to the node's python3.
std::string_view memory_bandwidth_payload();

}  // namespace corvane::qualification::gpu
