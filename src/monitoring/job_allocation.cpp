#include "monitoring/job_allocation.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <thread>

#include "common/text.hpp"
#include "environment/process.hpp"
#include "environment/slurm_step.hpp"
#include "monitoring/run_state.hpp"
#include "monitoring/slurm_wrap.hpp"

namespace corvane::monitoring {

namespace {

constexpr auto kAskInterval = std::chrono::seconds(2);
constexpr int kFinishedTries = 5;  // sacct lags the job's end by a second or so
constexpr auto kFinishedPause = std::chrono::seconds(1);

bool is_srun(const std::vector<std::string>& command) {
  if (!command_is_slurm_wrapped(command)) return false;
  const std::string& first = command.front();
  return first.substr(first.rfind('/') == std::string::npos ? 0 : first.rfind('/') + 1) == "srun";
}

bool in_allocation() {
  const char* id = std::getenv("SLURM_JOB_ID");
  return id != nullptr && *id != '\0';
}

// The node list of the first row that has one ("%N" of squeue, NodeList of sacct).
std::string first_node_list(const environment::CommandResult& r) {
  if (r.returncode != 0) return "";
  for (const std::string& line : common::splitlines(r.stdout_text)) {
    std::string list = common::strip(line);
    if (!list.empty() && list != "None assigned" && list != "(null)") return list;
  }
  return "";
}

// This host's name among `nodes`: its host name, its short host name, or the name slurmd gave
// this node (SLURMD_NODENAME, inside a job); nullopt when it is none of them.
std::optional<std::string> this_host_among(const std::vector<std::string>& nodes, const std::string& host) {
  std::vector<std::string> names = {host, host.substr(0, host.find('.'))};
  if (const char* slurmd = std::getenv("SLURMD_NODENAME"); slurmd && *slurmd) names.emplace_back(slurmd);
  for (const std::string& name : names) {
    if (std::find(nodes.begin(), nodes.end(), name) != nodes.end()) return name;
  }
  return std::nullopt;
}

}  // namespace

std::optional<JobAllocation> JobAllocation::for_command(const std::vector<std::string>& command,
                                                        const std::string& job_id) {
  if (!is_srun(command)) return std::nullopt;
  JobAllocation allocation;
  if (in_allocation()) {
    allocation.nodes_ = environment::current_allocation_nodes();
    if (!allocation.nodes_.empty()) return allocation;
  }
  allocation.job_name_ = "corvane-" + job_id;
  allocation.env_["SLURM_JOB_NAME"] = allocation.job_name_;
  return allocation;
}

std::vector<std::string> JobAllocation::ask() const {
  std::string list = first_node_list(environment::run_command(
      {"squeue", "--noheader", "--states=all", "--name=" + job_name_, "--format=%N"}, environment::kCommandTimeout));
  if (list.empty()) {
    list = first_node_list(environment::run_command(
        {"sacct", "--noheader", "--parsable2", "--allocations", "--name=" + job_name_, "--format=NodeList"},
        environment::kCommandTimeout));
  }
  return list.empty() ? std::vector<std::string>{} : environment::expand_host_list(list);
}

const std::vector<std::string>& JobAllocation::nodes(bool finished) {
  if (!nodes_.empty() || job_name_.empty()) return nodes_;
  if (finished) {
    for (int i = 0; i < kFinishedTries && nodes_.empty(); ++i) {
      if (i > 0) std::this_thread::sleep_for(kFinishedPause);
      nodes_ = ask();
    }
    return nodes_;
  }
  const auto now = std::chrono::steady_clock::now();
  if (asked_ && now - *asked_ < kAskInterval) return nodes_;
  asked_ = now;
  nodes_ = ask();
  return nodes_;
}

bool settle_job_nodes(MonitoredRunState& state, std::optional<JobAllocation>& allocation, bool finished) {
  if (!allocation || !state.job_nodes.empty()) return true;
  const std::vector<std::string>& nodes = allocation->nodes(finished);
  if (nodes.empty()) {
    if (!finished) return false;
    std::lock_guard lock(*state.out_mutex);
    if (state.finding_target.out) {
      *state.finding_target.out << "[corvane] could not learn the nodes of Slurm job " << allocation->job_name()
                                << "; its findings are recorded against " << state.node_id
                                << ", and none of them starts a recovery" << std::endl;
    }
    state.job_nodes = {state.node_id};
    state.job_nodes_unknown = true;
    state.host_outside_job = true;
    return true;
  }
  for (const std::string& node : nodes) state.registry->ensure_node(node, state.gpu_type);
  state.job_nodes = nodes;
  state.node_id = nodes.front();
  const std::optional<std::string> host = this_host_among(nodes, state.host_id);
  if (host) state.host_id = *host;
  state.host_outside_job = !host;
  std::lock_guard lock(*state.out_mutex);
  if (state.finding_target.out) {
    *state.finding_target.out << "[corvane] the command runs on " << common::join(nodes, ",")
                              << " (its Slurm allocation); findings are recorded against "
                              << (nodes.size() == 1 ? "it" : "them");
    // The GPUs, kernel log and volume watched are this host's alone.
    if (nodes.size() > 1 || state.host_outside_job) {
      *state.finding_target.out << ", but those of the GPUs, the kernel log and the disk watched here against "
                                << state.host_id << " (this host)";
    }
    *state.finding_target.out << std::endl;
  }
  return true;
}

std::vector<std::string> job_nodes(const MonitoredRunState& state) {
  return state.job_nodes.empty() ? std::vector<std::string>{state.node_id} : state.job_nodes;
}

}  // namespace corvane::monitoring
