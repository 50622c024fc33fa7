#pragma once
// The doctor: is this host, and the cluster it belongs to, ready for qualification and training
// runs? One pass over the host (the Python runtime and PyTorch of the compute probes, provider,
// NVIDIA tools, GPU inventory, DCGM, topology matrix, checkpoint directory), then over what the configured
// remote-access mode needs (ssh, or the Slurm client tools, partition and settings), and optionally a GPU query on
// every remote node. Each finding is one DoctorCheck; the run's overall status is FAIL only when a finding failed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "environment/config.hpp"

namespace corvane::doctor {

// Status words of the doctor's findings.
inline constexpr std::string_view kPass = "PASS";
inline constexpr std::string_view kWarn = "WARN";
inline constexpr std::string_view kFail = "FAIL";
inline constexpr std::string_view kSkip = "SKIP";

// One finding: the check's name (lower snake case, or "gpus:<node>" for a node of the sweep), a
// status word, a fixed summary sentence and a short piece of evidence (empty when none).
struct DoctorCheck {
  std::string name;
  std::string status;
  std::string summary;
  std::string value{};

  bool operator==(const DoctorCheck&) const = default;

  // {"name", "status", "summary", "value"} in this order, each the field's text.
  common::Json to_json() const;
};

// A finding whose name, status and summary are fixed; the run adds the value.
struct CannedCheck {
  std::string_view name;
  std::string_view status;
  std::string_view summary;

  DoctorCheck with_value(std::string value) const;
};

namespace canned {
inline constexpr CannedCheck kProvider{"provider", kPass, "Provider profile active"};
inline constexpr CannedCheck kGpuInventoryFewer{"gpu_inventory", kFail, "Fewer GPUs detected than expected"};
inline constexpr CannedCheck kGpuInventoryFound{"gpu_inventory", kPass, "Detected local GPUs"};
inline constexpr CannedCheck kGpuInventoryNone{"gpu_inventory", kWarn, "No GPUs detected locally"};
inline constexpr CannedCheck kDcgmMissing{"dcgm", kSkip, "DCGM CLI access"};
inline constexpr CannedCheck kCheckpointWritable{"checkpoint_dir", kPass, "Checkpoint path is writable"};
inline constexpr CannedCheck kCheckpointNotWritable{"checkpoint_dir", kFail, "Checkpoint path is not writable"};
inline constexpr CannedCheck kCheckpointCreated{"checkpoint_dir", kPass, "Checkpoint path was created and is writable"};
// On the device of "/": the job's checkpoints would fill the root file system, and a mount point
// whose file system is not mounted looks just so.
inline constexpr CannedCheck kCheckpointOnRoot{
    "checkpoint_dir", kWarn,
    "Checkpoint path is writable but on the root file system (checkpoints would fill it; is its storage mounted?)"};
inline constexpr CannedCheck kCheckpointCreatedOnRoot{
    "checkpoint_dir", kWarn,
    "Checkpoint path was created on the root file system (checkpoints would fill it; is its storage mounted?)"};
inline constexpr CannedCheck kTorchFound{"pytorch", kPass, "PyTorch for the compute probes"};
inline constexpr CannedCheck kTorchMissing{"pytorch", kWarn, "PyTorch for the compute probes"};
inline constexpr CannedCheck kSshMissing{"ssh_client", kFail, "SSH mode configured but ssh client is missing"};
inline constexpr CannedCheck kSshFound{"ssh_client", kPass, "SSH client available"};
inline constexpr CannedCheck kLocalOnly{"cluster_nodes", kWarn,
                                        "No remote nodes in cluster.nodes; only the local host was checked"};
inline constexpr CannedCheck kNoRemoteMode{"cluster_nodes", kWarn,
                                           "--all-nodes: remote.mode is not ssh or slurm, so no remote node was "
                                           "checked; only this host"};
inline constexpr CannedCheck kSrunMissing{"slurm_client", kFail, "Slurm mode configured but srun is not available"};
inline constexpr CannedCheck kSrunFound{"slurm_client", kPass, "Slurm client available"};
inline constexpr CannedCheck kSbatchFound{"slurm_sbatch", kPass, "sbatch is available for batch submissions"};
inline constexpr CannedCheck kSbatchMissing{"slurm_sbatch", kFail, "sbatch not found on PATH"};
inline constexpr CannedCheck kScontrolFound{"slurm_scontrol", kPass, "scontrol is available"};
inline constexpr CannedCheck kScontrolMissing{"slurm_scontrol", kFail, "scontrol not found on PATH"};
inline constexpr CannedCheck kSacctFound{"slurm_sacct", kPass, "sacct is available for job exit codes"};
inline constexpr CannedCheck kSacctMissing{"slurm_sacct", kWarn,
                                           "sacct missing; sbatch flow will lack rich exit-code info"};
inline constexpr CannedCheck kDrainPermitted{"slurm_auto_drain_perms", kPass,
                                             "scontrol show config succeeded; drain calls likely permitted"};
inline constexpr CannedCheck kDrainUnconfirmed{
    "slurm_auto_drain_perms", kWarn,
    "auto_drain_on_quarantine is set but scontrol show config failed (may lack Operator privileges)"};
}  // namespace canned

// Grades a probe's return code: "PASS" for 0, "WARN" for anything else.
std::string status_for_result(std::int64_t returncode);

// ---- Per-node GPU visibility ------------------------------------------------------------------

// What one node said about its GPUs. count < 0: not reachable or the query failed (detail says
// why, at most 120 characters); 0: no GPU reported (detail "no GPUs reported"); > 0: the number
// of names reported, first_name the first of them, detail empty. `tool_missing` (with count -1):
// the node answered, but its login shell found no nvidia-smi (exit status 127 of the remote
// command; ssh's own failures, the login's, are 255).
struct GpuSummary {
  std::int64_t count = 0;
  std::string first_name{};
  std::string detail{};
  bool tool_missing = false;

  bool operator==(const GpuSummary&) const = default;
};

// Runs "nvidia-smi --query-gpu=name --format=csv,noheader 2>/dev/null" on the node through
// run_node_shell (this host, ssh or srun, as remote.mode says) and condenses the answer.
GpuSummary remote_gpu_summary(const std::string& node_id, const environment::ConfigView& config,
                              std::int64_t timeout = 30);

// The name of a node's finding is this prefix and the node id.
inline constexpr std::string_view kNodeGpuCheckPrefix = "gpus:";

struct NodeGpuCheckOptions {
  std::string via;                     // names the execution path in the summary ("ssh", "srun")
  std::int64_t timeout = 30;           // seconds for the query
  std::int64_t expected_per_node = 0;  // 0: no count expected
};

// The finding "gpus:<node>" from remote_gpu_summary: WARN when unreachable, without GPUs or with
// fewer than expected; FAIL when the node is reachable but has no nvidia-smi on its login PATH
// (none of its GPUs can be qualified); PASS otherwise.
DoctorCheck node_gpu_check(const std::string& node_id, const environment::ConfigView& config,
                           const NodeGpuCheckOptions& options);

// ---- Remote access ----------------------------------------------------------------------------

// Called before each node of the sweep is queried: the node id, its 1-based position and the
// number of nodes to visit.
using NodeProgress = std::function<void(const std::string& node_id, std::size_t index, std::size_t total)>;

// The remote-access phase for the lower-cased remote.mode text: "ssh" checks the ssh client,
// "slurm" the Slurm client tools, the partition, its time limit and the drain permission; with
// `all_nodes` each remote node of cluster.nodes is then queried for its GPUs, one after another.
// Any other mode appends nothing. Program lookups are made on this host. Throws ConfigError for
// unusable configuration (a gpus_per_node that is not a whole number, say).
void check_remote_access(const std::string& mode, const environment::ConfigView& config, bool all_nodes,
                         std::vector<DoctorCheck>& findings, const NodeProgress& progress = {});

// ---- The run ----------------------------------------------------------------------------------

struct DoctorOptions {
  bool all_nodes = false;   // also query the GPUs of every remote node
  NodeProgress progress{};  // told about each node of that sweep
};

struct DoctorReport {
  std::string provider;
  std::vector<DoctorCheck> checks;
  std::string status;  // "FAIL" when a finding failed, else "PASS"

  // {"provider", "checks": [finding maps], "status"} in this order.
  common::Json to_json() const;
};

// The name of the probe file written into the checkpoint directory.
inline constexpr std::string_view kWriteCheckFile = ".doctor-write-check";

// Runs every check in order and returns the findings. `config` must be a map with a `cluster`
// section. The checkpoint directory is created (with its parents; the finding then says it was
// created); one that cannot be created, or something else standing at its path, FAILs. Writing
// the probe file (opened without following a symbolic link, refused when something other than a
// regular file stands there) and removing it decide the checkpoint_dir finding, which WARNs for
// a directory on the root file system's device. The Python findings read the interpreter the
// compute probes end up in (qualification::current_python_installation: the python3 on PATH,
// else its base interpreter for PyTorch). Throws ConfigError for unusable configuration.
DoctorReport run_doctor(const common::Json& config, const std::filesystem::path& checkpoint_dir,
                        const DoctorOptions& options = {});

// What to do about the findings that need the operator, one plain sentence each, in the order
// of the findings: a missing nvidia-smi, no GPU found, no expected GPU count, no DCGM, no
// topology matrix, a remote node without nvidia-smi on its login PATH, an old or missing Python,
// no PyTorch for the compute probes, a checkpoint directory on the root file system. Empty when
// nothing needs doing.
std::vector<std::string> doctor_advice(const DoctorReport& report);

}  // namespace corvane::doctor
