/*
 * Turns a command text into an srun argument vector and runs it as a one-node job step. The
 * builder and the runner both read the cluster.slurm settings, ask whether the node is in the
 * current allocation and hand the answer to one shared assembler, so the same input gives the same
 * vector. That answer comes from the environment's node list, expanded through scontrol on each
 * call; nothing is cached here.
 */
#include "environment/slurm_step.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>

#include "common/shell.hpp"
#include "common/text.hpp"
#include "environment/node.hpp"

namespace corvane::environment {

namespace {

struct SlurmSettings {
  std::string partition;
  std::int64_t gpus_per_node;
  std::string account;
  std::string qos;
  std::string constraint;
  std::vector<std::string> extra_args;
  std::vector<std::string> module_loads;
};

ConfigView slurm_section(const ConfigView& config) { return section(section(config, "cluster"), "slurm"); }

SlurmSettings read_settings(const ConfigView& slurm) {
  return SlurmSettings{
      .partition = get_text(slurm, "partition", "gpu"),
      .gpus_per_node = get_int(slurm, "gpus_per_node", 0),
      .account = get_text(slurm, "account", ""),
      .qos = get_text(slurm, "qos", ""),
      .constraint = get_text(slurm, "constraint", ""),
      .extra_args = get_text_list(slurm, "extra_args"),
      .module_loads = get_text_list(slurm, "module_loads"),
  };
}

std::vector<std::string> assemble(const SlurmSettings& s, const std::string& node_id, bool in_allocation,
                                  const std::string& command) {
  std::vector<std::string> argv{"srun", "--overlap", "--job-name=corvane-check"};
  // These options describe a new allocation, so a step that joins the current one leaves them out.
  // Empty texts and a GPU count of 0 add no option.
  if (!in_allocation) {
    argv.insert(argv.end(), {"--partition", s.partition});
    if (s.gpus_per_node != 0) argv.insert(argv.end(), {"--gpus", std::to_string(s.gpus_per_node)});
    if (!s.account.empty()) argv.insert(argv.end(), {"--account", s.account});
    if (!s.qos.empty()) argv.insert(argv.end(), {"--qos", s.qos});
    if (!s.constraint.empty()) argv.insert(argv.end(), {"--constraint", s.constraint});
  }
  argv.insert(argv.end(), {"--nodelist", node_id, "--nodes=1", "--ntasks=1"});
  // Must come before "bash": srun takes the first non-option word as the program and passes the
  // rest to it.
  argv.insert(argv.end(), s.extra_args.begin(), s.extra_args.end());
  std::string text;
  // The "; " separator lets the command run even when a module fails to load. Only module names
  // are quoted; the command stays shell text, so its pipes and variables work.
  for (const auto& module : s.module_loads) text += "module load " + common::shell_quote(module) + "; ";
  text += command;
  argv.insert(argv.end(), {"bash", "-lc", std::move(text)});
  return argv;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  // Two addends overflow only when their signs agree, so the sign of b gives the direction: the
  // maximum plus 120 stays at the maximum.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

std::vector<std::string> expand_host_list(const std::string& list) {
  std::vector<std::string> hosts;
  if (common::strip(list).empty()) return hosts;
  const CommandResult r = run_command({"scontrol", "show", "hostnames", list}, kHostlistTimeout);
  if (r.returncode != 0) return hosts;
  for (const auto& line : common::splitlines(r.stdout_text)) {
    const std::string host = common::strip(line);
    if (!host.empty()) hosts.push_back(host);
  }
  return hosts;
}

std::vector<std::string> current_allocation_nodes() {
  const char* list = std::getenv("SLURM_JOB_NODELIST");
  if (list == nullptr || *list == '\0') list = std::getenv("SLURM_NODELIST");
  if (list == nullptr || *list == '\0') return {};
  return expand_host_list(list);
}

bool node_in_current_allocation(const std::string& node_id) {
  const std::vector<std::string> hosts = current_allocation_nodes();
  // A short name does not match a fully qualified one; such a node is treated as outside and gets
  // a fresh allocation.
  return std::find(hosts.begin(), hosts.end(), node_id) != hosts.end();
}

std::vector<std::string> build_srun_command(const std::string& node_id, const ConfigView& config,
                                            const std::string& command) {
  const SlurmSettings settings = read_settings(slurm_section(config));
  return assemble(settings, node_id, node_in_current_allocation(node_id), command);
}

CommandResult run_slurm_shell(const std::string& node_id, const ConfigView& config, const std::string& command,
                              std::int64_t timeout) {
  const ConfigView slurm = slurm_section(config);
  const std::int64_t queue_timeout = get_int(slurm, "queue_timeout", kDefaultQueueTimeout);
  const SlurmSettings settings = read_settings(slurm);
  // Checked before assemble's arguments are evaluated, because the allocation lookup among them
  // can start scontrol.
  if (auto why = unsafe_remote_name(node_id, "node id")) return refused_command(command, std::move(*why));
  // The time limit covers queueing as well as running: 60 with the default queue allowance gives
  // 180 seconds.
  return run_command(assemble(settings, node_id, node_in_current_allocation(node_id), command),
                     saturating_add(timeout, queue_timeout));
}

}  // namespace corvane::environment
