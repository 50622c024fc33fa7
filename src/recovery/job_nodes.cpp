// Whether the node a recovery is asked to take out is one the job runs on.
#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/terminal.hpp"
#include "common/text.hpp"
#include "environment/slurm_step.hpp"
#include "recovery/recovery.hpp"
#include "registry/registry.hpp"
#include "slurm/identifiers.hpp"
#include "slurm/job_status.hpp"

namespace corvane::recovery {

namespace {

// The nodes Slurm gives for a Slurm job id (running: squeue's, ended: sacct's); empty when the
// id is no Slurm job id or Slurm names none (a job still waiting, or unknown).
std::vector<std::string> slurm_nodes(const std::string& job_id) {
  try {
    slurm::check_job_id(job_id);
  } catch (const std::invalid_argument&) {
    return {};
  }
  const slurm::JobStatus status = slurm::poll_job_status(job_id);
  const std::string list = common::strip(status.node_list);
  if (list.empty() || list == "None assigned" || list == "(null)") return {};
  return environment::expand_host_list(list);
}

// The nodes the registry records for the job: those of its run, once ended, and those a
// restart added. A running job's nodes are recorded only at its end (under srun they are the
// allocation's, not the supervisor's host), so a running job without any names none.
std::vector<std::string> recorded_nodes(const std::string& job_id, const registry::TrustRegistry& registry) {
  std::vector<std::string> out;
  const auto job = registry.find_job(job_id);
  if (!job || !job->node_ids.is_array()) return out;
  for (const auto& node : job->node_ids) {
    if (node.is_string() && !node.get<std::string>().empty()) out.push_back(node.get<std::string>());
  }
  return out;
}

}  // namespace

std::optional<std::string> not_the_jobs_node(const std::string& job_id, const std::string& node_id,
                                             const std::string& scheduler, const registry::TrustRegistry& registry) {
  std::vector<std::string> nodes = scheduler == "slurm" ? slurm_nodes(job_id) : std::vector<std::string>{};
  for (std::string& node : recorded_nodes(job_id, registry)) {
    if (std::find(nodes.begin(), nodes.end(), node) == nodes.end()) nodes.push_back(std::move(node));
  }
  if (nodes.empty() || std::find(nodes.begin(), nodes.end(), node_id) != nodes.end()) return std::nullopt;
  std::vector<std::string> shown;
  shown.reserve(nodes.size());
  for (const std::string& node : nodes) shown.push_back(common::terminal_line(node, 200));
  return "job " + job_id + " runs on " + common::join(shown, ", ") + ", not " + node_id;
}

}  // namespace corvane::recovery
