#pragma once
// One node's qualification run: GPU identity, the access decision, the check context, the
// selection and execution of the checks with progress reports, and the folding of the
// outcomes into one NodeTestResult. The run prints nothing and records nothing.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checks/base/base.hpp"
#include "checks/results/results.hpp"
#include "common/json.hpp"
#include "environment/config.hpp"
#include "environment/process.hpp"

namespace corvane::profiles {
class GPUProfile;
}  // namespace corvane::profiles

namespace corvane::qualification {

struct NodeInventory;
class InventoryOnce;

// Summary of the one result a node gets when it cannot be reached.
inline constexpr std::string_view kRemoteDisabledSummary =
    "Remote execution is disabled. Set remote.mode to ssh or slurm to qualify non-local nodes.";
// The result a node gets instead of its checks when it cannot be reached (or its name or the
// login user is refused): named kNodeAccessCheck, SKIP, the reason as its value.
inline constexpr std::string_view kNodeAccessCheck = "node_access";
inline constexpr std::string_view kUnreachableSummary = "Node could not be reached; no check ran";
// The result's gpu_profile_summary (the line the results view shows) of a node where no GPU was
// seen, and of one that could not be reached; the stored metrics keep the profile's line.
inline constexpr std::string_view kNoGpuSummary = "GPU: none detected (no reference figures)";
inline constexpr std::string_view kNotReachedGpuSummary = "GPU: not seen (node not reached)";
// Seconds the reachability probe of a remote node ("true" run there) may take under Slurm; over
// ssh the probe has remote.ssh_login_timeout (environment::kLoginTimeout when not set).
inline constexpr std::int64_t kReachProbeTimeout = 30;
// Whether a node run stopped at the node's door (see kNodeAccessCheck).
bool node_unreachable(const NodeTestResult& result);
// Suffix of the summary of a check whose runner threw on what the node answered.
inline constexpr std::string_view kCouldNotEvaluateSuffix = " could not evaluate the node's answer";

// The node's GPU inventory; the run asks it once per call, on every node, and hands the answer
// to the GPU identity and to every check that reads the inventory.
using InventoryFunction = std::function<NodeInventory(const std::string& node_id, const environment::ConfigView&)>;

// Everything but the four positional inputs of a node run.
// The reachability probes of a run's nodes, asked side by side before any check runs: a node
// that hangs costs the probe's time once per run, not once per batch of parallel node runs. A
// node's entry holds no answer when it is this host or nothing is asked of it (remote.mode is
// neither "ssh" nor "slurm").
using ReachabilityProbes = std::map<std::string, std::optional<environment::CommandResult>>;
inline constexpr std::size_t kProbesAtOnce = 128;
// Throws environment::ConfigError for an unusable remote section before anything runs.
ReachabilityProbes probe_nodes(const std::vector<std::string>& nodes, const common::Json& config,
                               std::size_t at_once = kProbesAtOnce);

struct NodeTestOptions {
  ProgressCallback progress_callback{};
  std::optional<std::set<std::string>> include{};
  std::optional<std::set<std::string>> exclude{};
  // Where the checks come from (required).
  const checks::CheckRegistry& registry;
  // Empty: inventory_for_node.
  InventoryFunction inventory{};
  // The run's probes (probe_nodes); a node without an entry is probed by its run.
  const ReachabilityProbes* probes = nullptr;
};

// Qualifies one node. `mode` "quick" (exactly) selects the quick run level, anything else the
// full one; the result carries `mode` unchanged. A node that is not this host while
// remote.mode is neither "ssh" nor "slurm" gets the single "node_access" SKIP and the
// callback is never called. Configuration errors (environment::ConfigError) and errors of the
// progress callback reach the caller; a check runner that throws anything else is turned into
// that check's SKIP (see execute_specs).
NodeTestResult run_node_test(const std::string& mode, const std::string& node_id, const common::Json& config,
                             const std::filesystem::path& checkpoint_dir, const NodeTestOptions& options);

// (raw GPU name, profile). The inventory's first GPU name wins over cluster.gpu_type; every
// error of the inventory query is swallowed. The raw name is never empty: with neither name
// it is the detected profile's name ("generic").
std::pair<std::string, profiles::GPUProfile> resolve_gpu_identity(const std::string& node_id,
                                                                  const common::Json& config,
                                                                  const InventoryFunction& inventory = {});

// The check context: requires the `cluster` section; cluster.expected_gpu_count (default 0)
// read as an integer (8.7 -> 8, "8" -> 8, "8.0" is an error); capabilities from the profile
// and, for more than one expected GPU, the NVLink probe on the node.
checks::CheckContext build_context(const std::string& node_id, const common::Json& config,
                                   const std::filesystem::path& checkpoint_dir, const std::string& raw_gpu_name,
                                   const profiles::GPUProfile& gpu_profile);

struct RegistryCheckOptions {
  const checks::CheckRegistry& registry;
  std::string runlevel{};  // "quick" or "full"
  std::string raw_gpu_name{};
  const profiles::GPUProfile* gpu_profile = nullptr;  // required
  std::optional<std::set<std::string>> include{};
  std::optional<std::set<std::string>> exclude{};
  ProgressCallback progress_callback{};
  // The node's inventory for the checks that read it; empty: one of the call's own
  // (inventory_for_node, asked at most once).
  std::shared_ptr<InventoryOnce> inventory{};
};

// Builds the context, selects the specs of the run level and runs them in selection order;
// the run level is the mode every progress report carries.
std::vector<CheckResult> run_registry_checks(const std::string& node_id, const common::Json& config,
                                             const std::filesystem::path& checkpoint_dir,
                                             const RegistryCheckOptions& options);

// Runs the specs one at a time in order. With a callback: (node, mode, i, total, name,
// "START", "") before each runner and (node, mode, i, total, name, batch status, batch
// summary) after it. Batch status: "FAIL" if any failed, else "WARN" if any warned, else
// "SKIP" if all skipped, else "PASS" (also for an empty batch); batch summary: the summary of
// the first record with the batch status (empty for none), with " (N sub-checks)" for two or
// more records.
// A runner that throws environment::ConfigError ends the call with that error (no closing
// call). Any other exception becomes one SKIP record for the check (name and stage of its registration,
// summary "<name> could not evaluate the node's answer", value the error text), which gets its
// closing call like any batch, and the run goes on. Errors of the callback reach the caller.
std::vector<CheckResult> execute_specs(const checks::CheckContext& ctx, const std::string& mode,
                                       const std::vector<checks::CheckSpec>& specs,
                                       const ProgressCallback& progress_callback = {});

// "FAIL" if any check failed, else "WARN" if any warned, else "PASS" (exact words).
std::string status_from_checks(const std::vector<CheckResult>& checks);

// {"min_percentile", "avg_percentile", "checks"}: minimum and unrounded mean of the present
// percentiles (50.0 each when none), and the map form of every check in order.
common::Json metrics_from_checks(const std::vector<CheckResult>& checks);
// The same with the map forms at hand: `maps` is the array of to_json(check) for every check,
// in order (the fleet pass keeps them up to date instead of copying every check again).
common::Json metrics_from_checks(const std::vector<CheckResult>& checks, common::Json maps);

}  // namespace corvane::qualification
