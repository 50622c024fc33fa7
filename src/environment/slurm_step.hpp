#pragma once
// Running a command text on a node as a Slurm job step through srun: inside the current
// allocation when the node belongs to it, otherwise in a fresh one-node allocation.
#include <cstdint>
#include <string>
#include <vector>

#include "environment/config.hpp"
#include "environment/process.hpp"
#include "environment/records.hpp"

namespace corvane::environment {

inline constexpr std::int64_t kDefaultQueueTimeout = 120;  // seconds allowed for waiting in the queue
inline constexpr std::int64_t kHostlistTimeout = 5;        // seconds for expanding the allocation's node list

// A Slurm host list ("gpu-[01-03],gpu-07") expanded by "scontrol show hostnames", one name
// each, in order; empty when it is empty or scontrol fails in any way.
std::vector<std::string> expand_host_list(const std::string& list);

// The hosts of the allocation this process runs in: SLURM_JOB_NODELIST (or SLURM_NODELIST when
// that is unset or empty) expanded; empty outside an allocation.
std::vector<std::string> current_allocation_nodes();

// Whether `node_id` is one of the hosts of the current allocation: SLURM_JOB_NODELIST (or
// SLURM_NODELIST when that is unset or empty) expanded by "scontrol show hostnames"; exact
// text comparison. No node list, or scontrol failing in any way, means false.
bool node_in_current_allocation(const std::string& node_id);

// The srun argument vector, from cluster.slurm:
//   srun --overlap --job-name=corvane-check
//        [--partition <p> [--gpus <n>] [--account <a>] [--qos <q>] [--constraint <c>]]  (outside the allocation)
//        --nodelist <node> --nodes=1 --ntasks=1 [<extra_args>...]
//        bash -lc "[module load <m>; ...; ]<command>"
// Module names are shell-quoted. Asks node_in_current_allocation once. Throws ConfigError for
// unusable configuration.
std::vector<std::string> build_srun_command(const std::string& node_id, const ConfigView& config,
                                            const std::string& command);

// Runs build_srun_command's vector with timeout + cluster.slurm.queue_timeout (default 120)
// and returns run_command's result unchanged. A node id that could be taken for an option or
// split into words is refused with returncode 1 and nothing runs (not even scontrol). Throws
// ConfigError for unusable configuration (queue_timeout that is not a whole number, a
// `cluster` or `slurm` entry that is not a map), before anything runs.
CommandResult run_slurm_shell(const std::string& node_id, const ConfigView& config, const std::string& command,
                              std::int64_t timeout = kShellTimeout);

}  // namespace corvane::environment
