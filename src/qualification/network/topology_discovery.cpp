// Topology discovery: the GPU matrix, the Slurm topology file, LLDP neighbours and the IPMI
// inventory of the node, handed to the topology snapshot; reports which sources answered.
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/text.hpp"
#include "qualification/network/network_checks.hpp"
#include "topology/topology.hpp"

namespace corvane::qualification::network {

namespace {

// Collects hints about how a node is wired and reports which sources had something to say.
// check_topology_discovery runs four shell commands, hands their texts to the topology snapshot
// and reads back the snapshot's "sources" list. topology_discovery_result then turns snapshot and
// expected GPU count into a verdict without running anything. A failed command does not stop the
// check; it merely contributes less text.
constexpr std::string_view kTopologyName = "topology_discovery";
constexpr std::string_view kGpuMatrixSource = "nvidia-smi topo";

constexpr FixedOutcome kNoSources{kTopologyName, kStageInterconnect, kStatusSkip,
                                  "No topology discovery sources available"};
constexpr FixedOutcome kDiscovered{kTopologyName, kStageInterconnect, kStatusPass,
                                   "Discovered topology hints from local system tools"};
constexpr FixedOutcome kNoGpuMatrix{kTopologyName, kStageInterconnect, kStatusWarn,
                                    "Topology discovery found host metadata but no GPU topology matrix"};

// Anything other than an object with a "sources" array gives an empty list, which the verdict
// treats as no source at all.
std::vector<std::string> sources_of(const common::Json& snapshot) {
  std::vector<std::string> out;
  if (!snapshot.is_object()) return out;
  const auto it = snapshot.find("sources");
  if (it == snapshot.end() || !it->is_array()) return out;
  for (const common::Json& s : *it) out.push_back(common::text_form(s));
  return out;
}

}  // namespace

std::string topology_source_text(const CommandResult& run) {
  // After a failure standard error is left out, so an error message is not handed on as topology
  // data; output printed before the failure is kept.
  if (run.returncode != 0) return common::strip(run.stdout_text);
  return common::strip(run.stdout_text + "\n" + run.stderr_text);
}

CheckResult topology_discovery_result(const common::Json& snapshot, std::int64_t expected_gpu_count) {
  const std::vector<std::string> sources = sources_of(snapshot);
  if (sources.empty()) return kNoSources.result("sources=0");
  const bool has_matrix = std::find(sources.begin(), sources.end(), kGpuMatrixSource) != sources.end();
  // A missing matrix is a warning only when more than one GPU is expected: 8 expected warns, while
  // 1 or 0 passes on the other sources.
  const FixedOutcome& outcome = !has_matrix && expected_gpu_count > 1 ? kNoGpuMatrix : kDiscovered;
  common::Json details = common::Json::object();
  details["discovered_topology"] = snapshot;
  return outcome.result("sources=" + common::join(sources, ","), std::move(details));
}

CheckResult check_topology_discovery(const std::string& node_id, const ConfigView& config, std::int64_t timeout) {
  // The commands run one after another, and each is given the full timeout, not a share of it.
  const auto text = [&](std::string_view command) {
    return topology_source_text(run_node_shell_checked(node_id, config, std::string(command), timeout));
  };
  const std::string nvidia = text(kNvidiaTopologyCommand);
  const std::string slurm = text(kSlurmTopologyCommand);
  const std::string lldp = text(kLldpCommand);
  const std::string ipmi = text(kIpmiFruCommand);
  const common::Json snapshot = topology::topology_snapshot_from_sources(
      {.node_id = node_id, .nvidia_topology = nvidia, .slurm_topology = slurm, .lldp = lldp, .ipmi = ipmi});

  const std::vector<std::string> sources = sources_of(snapshot);
  std::int64_t expected = 0;
  // The expected GPU count only matters when the GPU matrix is missing.
  if (!sources.empty() && std::find(sources.begin(), sources.end(), kGpuMatrixSource) == sources.end()) {
    const ConfigView cluster = detail::optional_section(config, "cluster");
    // An absent or empty setting gives 0, which keeps the missing matrix from becoming a warning.
    expected = environment::get_int(cluster, "expected_gpu_count", 0, environment::Empty::as_absent);
  }
  return topology_discovery_result(snapshot, expected);
}

}  // namespace corvane::qualification::network
