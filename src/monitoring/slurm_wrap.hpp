#pragma once
// Starting the supervised training command as a Slurm job step.
#include <string>
#include <vector>

#include "common/json.hpp"

namespace corvane::monitoring {

// True when the command already starts with a Slurm launcher: the program name (after its
// last '/') is exactly "srun", "sbatch" or "salloc".
bool command_is_slurm_wrapped(const std::vector<std::string>& command);

// The command under `srun` when cluster.scheduler is exactly "slurm", the command is not
// wrapped already and `srun` is on PATH: "srun", "--partition", partition (default "gpu"),
// then "--gpus" N (cluster.slurm.gpus_per_node, when not 0), "--account", "--qos",
// "--constraint" (each when not empty), cluster.slurm.extra_args, then the command. Otherwise
// the command unchanged. A `slurm` entry that is not a map throws environment::ConfigError.
std::vector<std::string> maybe_wrap_srun(const std::vector<std::string>& command, const common::Json& config);

}  // namespace corvane::monitoring
