#pragma once
// The nodes a supervised command started under srun runs on: its findings belong to them, not
// to the login host that runs corvane.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::monitoring {

struct MonitoredRunState;

class JobAllocation {
 public:
  // None unless the command starts with srun. Inside an allocation (SLURM_JOB_ID in our
  // environment) the nodes are that allocation's, known at once; otherwise srun makes a new one,
  // named "corvane-<job id>" through SLURM_JOB_NAME in the command's environment, and its nodes
  // are asked of squeue (then sacct) by that name.
  static std::optional<JobAllocation> for_command(const std::vector<std::string>& command, const std::string& job_id);

  // Variables the command must get so that its allocation can be found (empty inside one).
  const std::map<std::string, std::string>& command_env() const { return env_; }
  const std::string& job_name() const { return job_name_; }

  // The nodes, once known (empty before). Asks Slurm at most every two seconds while the
  // command runs; with `finished` (the command has ended) asks squeue and sacct a few times
  // over some seconds, as sacct lags.
  const std::vector<std::string>& nodes(bool finished);
  bool known() const { return !nodes_.empty(); }

 private:
  std::vector<std::string> ask() const;
  std::map<std::string, std::string> env_{};
  std::string job_name_{};
  std::vector<std::string> nodes_{};
  std::optional<std::chrono::steady_clock::time_point> asked_{};
};

// Whether the run may deliver its findings now: always without an allocation, else once its
// nodes are known (they become the run's nodes: known to the registry, the first one the run's
// node id) or the command has ended (`finished`; the findings then stay with this host, and a
// notice says so).
bool settle_job_nodes(MonitoredRunState& state, std::optional<JobAllocation>& allocation, bool finished);

// The nodes the run's job ran on: the allocation's, else the run's node.
std::vector<std::string> job_nodes(const MonitoredRunState& state);

}  // namespace corvane::monitoring
