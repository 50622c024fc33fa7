#pragma once
// Starting the supervised training command as a Slurm job step.
#include <cstdint>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace corvane::monitoring {

// True when the command already starts with a Slurm launcher: the program name (after its
// last '/') is exactly "srun", "sbatch" or "salloc".
bool command_is_slurm_wrapped(const std::vector<std::string>& command);

// What the wrapping reads of the cluster section, read once.
struct SrunSettings {
  bool slurm = false;  // cluster.scheduler is exactly "slurm"
  std::string partition = "gpu";
  int64_t gpus_per_node = 0;
  std::string account{};
  std::string qos{};
  std::string constraint{};
  std::vector<std::string> extra_args{};
};
// Empty values take the defaults; cluster.slurm is read only for the "slurm" scheduler. A `cluster` or `slurm` entry
// that is not a map, or a value of the wrong kind, throws environment::ConfigError.
SrunSettings read_srun_settings(const common::Json& config);

// The command under `srun` when cluster.scheduler is exactly "slurm", the command is not
// wrapped already and `srun` is on PATH: "srun", "--partition", partition (default "gpu"),
// then "--gpus-per-node=N" (cluster.slurm.gpus_per_node, when not 0), "--account", "--qos",
// "--constraint" (each when not empty), cluster.slurm.extra_args, then the command. Otherwise
// the command unchanged. A `slurm` entry that is not a map throws environment::ConfigError.
std::vector<std::string> maybe_wrap_srun(const std::vector<std::string>& command, const common::Json& config);
std::vector<std::string> maybe_wrap_srun(const std::vector<std::string>& command, const SrunSettings& settings);

}  // namespace corvane::monitoring
