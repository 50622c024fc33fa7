#pragma once
// Clusters run by the SkyPilot orchestrator. From inside one of its tasks: the cluster as the
// orchestrator's environment variables describe it, and a configuration overlay that makes
// the rest of corvane treat it as SSH-reached nodes without a scheduler. From an operator's
// host: the orchestrator's clusters and a cluster's node addresses (through its Python SDK)
// and the command text that drains a node, restarts, relaunches or tears down a cluster.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "providers/base/provider.hpp"

namespace corvane::providers::skypilot {

// One orchestrator cluster as seen from one of its nodes.
struct SkyPilotClusterInfo {
  std::string cluster_name;
  std::int64_t num_nodes = 0;
  std::int64_t gpus_per_node = 0;
  std::int64_t node_rank = 0;
  std::vector<std::string> node_ips;
  std::string task_id;
  common::Json metadata = common::Json::object();
};

// An orchestrator variable whose value does not parse (the message names the variable).
class InvalidValueError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// True when SKYPILOT_CLUSTER_NAME is set and not empty.
bool is_skypilot_env();
// SKYPILOT_CLUSTER_NAME, "" when unset; never trimmed.
std::string cluster_name_from_env();
// SKYPILOT_NODE_IPS split at runs of white space; empty when unset or blank.
std::vector<std::string> node_ips_from_env();
// The whole description, or nullopt outside an orchestrator cluster. Without addresses the
// list holds this host's name; SKYPILOT_NUM_NODES defaults to the number of addresses,
// SKYPILOT_NUM_GPUS_PER_NODE ("0") is a decimal number truncated toward zero,
// SKYPILOT_NODE_RANK ("0") an integer, SKYPILOT_TASK_ID ("0") text. Throws InvalidValueError.
std::optional<SkyPilotClusterInfo> get_cluster_info();

// The `cluster`, `remote` and `skypilot` sections (eleven keys, fixed order, types kept).
common::Json build_corvane_config_overlay(const SkyPilotClusterInfo& info, const std::string& task_yaml = "",
                                          const std::string& ssh_user = "ubuntu");

class SkyPilotProvider : public Provider {
 public:
  std::string name() const override { return "skypilot"; }
  ProviderProfile default_profile() const override;
  bool detect() const override { return is_skypilot_env(); }
};

// ---- Listing through the orchestrator's SDK ---------------------------------------------------

// The python3 that has the orchestrator's SDK ("python3" on PATH unless a test says otherwise)
// and how long a status query may take.
struct SdkOptions {
  std::string python = "python3";
  std::int64_t timeout = 300;
};

// The SDK could not be asked: python3 missing, the helper failed (another import error, a
// status record that cannot be read), or it answered nonsense.
class SdkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The SDK was asked and its status query failed (the API server unreachable, say); what()
// holds the SDK's reason.
class StatusQueryError : public SdkError {
 public:
  using SdkError::SdkError;
};

// One summary per status record: {"name", "status", "num_nodes", "resources", "launched_at"}.
// Client SDKs that answer with a request id are resolved through sky.get(). SDK not installed:
// empty, nothing written. A failing status query throws StatusQueryError ("the SkyPilot status
// query failed: REASON"); other trouble SdkError.
std::vector<common::Json> list_clusters(std::ostream& err, const SdkOptions& options = {});
// Head address first, then the internal addresses not yet listed. Same failure rules.
std::vector<std::string> cluster_nodes(const std::string& cluster_name, std::ostream& err,
                                       const SdkOptions& options = {});

// ---- Command text ----------------------------------------------------------------------------
// Every value is shell-quoted. A node address, user, cluster name or task path beginning
// with "-" would be read as an option by ssh or sky: refused with std::invalid_argument.

// ssh USER@NODE 'echo corvane-drain > /tmp/corvane-drained' (the cluster name is not used).
std::string drain_command(const std::string& cluster_name, const std::string& node_ip,
                          const std::string& ssh_user = "ubuntu");
// sky exec on the existing cluster, or sky launch --retry-until-up, by which values are given.
std::string restart_command(const std::string& cluster_name, const std::string& task_yaml);
// sky launch -y --cluster NAME TASK, or --retry-until-up TASK without a name.
std::string relaunch_command(const std::string& task_yaml,
                             const std::optional<std::string>& cluster_name = std::nullopt);
// sky down --yes NAME.
std::string down_command(const std::string& cluster_name);

}  // namespace corvane::providers::skypilot
