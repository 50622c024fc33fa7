#pragma once
// Finding the benchmark programs and building the argument vectors that run them: on this
// host, or across hosts through srun or mpirun. Nothing here starts a process.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectives/records.hpp"

namespace corvane::collectives {

inline constexpr const char* kLauncherSrun = "srun";
inline constexpr const char* kLauncherMpirun = "mpirun";
inline constexpr const char* kLauncherSsh = "ssh";

// The program to run: the first of <binary_root>/<name>, /opt/nccl-tests/build/<name>,
// /workspace/nccl-tests/build/<name> and /usr/local/bin/<name> that is a regular file we may
// execute, else the program found on PATH, else nullopt.
std::optional<std::string> resolve_binary(std::string_view name, std::string_view binary_root);

// {binary, -b, begin, -e, end, -f, step, -g, gpu_count, -n, iterations, -w, warmup}.
std::vector<std::string> build_binary_command(const std::string& binary, std::int64_t gpu_count,
                                              const LauncherConfig& cfg);

// "srun" inside a Slurm job (SLURM_JOB_ID non-empty), else "mpirun" under the SkyPilot
// orchestrator (SKYPILOT_NUM_NODES non-empty), else "ssh" (mpirun reaching the hosts over ssh).
std::string select_launcher_mode();

// Refuses (std::invalid_argument, naming the entry) a host entry that mpirun's "-H host:slots"
// list cannot carry as one host: empty, holding white space, a control character, "," or ":",
// or starting with "-" (which the remote shell agent would read as an option).
void validate_host_entries(const std::vector<std::string>& node_ips);

struct MultiNodeCommand {
  std::string mode;                   // "srun", "mpirun"; any other word gives the ssh form
  std::string binary;                 // path found on the launching host, used on every node
  std::vector<std::string> node_ips;  // one address per node, in rank order
  std::int64_t gpus_per_node;
  std::int64_t total_ranks;  // one process per GPU
  LauncherConfig cfg{};
};

// The launcher's argument vector for one collective, one benchmark process per GPU ("-g 1"):
//   srun --mpi=pmix --ntasks=<total> --ntasks-per-node=<per node> <binary> <bench args>
//   mpirun -H a:<n>,b:<n> -np <total> --allow-run-as-root --bind-to none -x NCCL_DEBUG=WARN
//          <binary> <bench args>
//   mpirun --mca plm_rsh_agent ssh -H ... (the ssh form: the mpirun form with the agent named)
// The mpirun forms check the host entries first (validate_host_entries).
std::vector<std::string> build_multi_node_command(const MultiNodeCommand& request);

}  // namespace corvane::collectives
