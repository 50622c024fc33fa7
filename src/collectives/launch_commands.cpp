/*
 * Finds a benchmark program on disk and builds the argument lists that start it, on one host or
 * through srun or mpirun. Both kinds of command end in the same sweep arguments except for the GPU
 * count: a single-host process drives all its GPUs, while a multi-node launch starts one rank per
 * GPU. The launcher mode is picked from the environment and decides the form of the multi-node
 * command.
 */
#include "collectives/launch_commands.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "common/shell.hpp"
#include "environment/process.hpp"

namespace corvane::collectives {

namespace {

// The places a benchmark image or a manual build usually puts the programs, after binary_root.
constexpr const char* kWellKnownRoots[] = {"/opt/nccl-tests/build/", "/workspace/nccl-tests/build/", "/usr/local/bin/"};

bool executable_file(const std::string& path) {
  // The regular-file test matters because a directory with search permission also passes access
  // with X_OK.
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// os.path.join(root, name) for two parts.
std::string join_path(std::string_view root, std::string_view name) {
  // An absolute name replaces the root altogether, and an empty root leaves the name relative to
  // the current directory.
  if (!name.empty() && name.front() == '/') return std::string(name);
  if (root.empty()) return std::string(name);
  std::string out(root);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

std::vector<std::string> bench_args(const LauncherConfig& cfg, const std::string& gpus) {
  return {"-b", std::to_string(cfg.begin_bytes), "-e", std::to_string(cfg.end_bytes),
          "-f", std::to_string(cfg.step_factor), "-g", gpus,
          "-n", std::to_string(cfg.iterations),  "-w", std::to_string(cfg.warmup_iters)};
}

}  // namespace

std::optional<std::string> resolve_binary(std::string_view name, std::string_view binary_root) {
  // The system calls stop reading at the first NUL, so they would test a shorter path than the one
  // returned.
  if (name.find('\0') != std::string_view::npos || binary_root.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  // The first match wins: binary_root, then the well-known roots in their order, then the general
  // search for an executable. A program in binary_root therefore hides an installed one.
  std::vector<std::string> candidates{join_path(binary_root, name)};
  for (const char* root : kWellKnownRoots) candidates.push_back(std::string(root) + std::string(name));
  for (const auto& candidate : candidates) {
    if (executable_file(candidate)) return candidate;
  }
  return environment::find_executable(name);
}

std::vector<std::string> build_binary_command(const std::string& binary, std::int64_t gpu_count,
                                              const LauncherConfig& cfg) {
  std::vector<std::string> cmd{binary};
  for (auto& arg : bench_args(cfg, std::to_string(gpu_count))) cmd.push_back(std::move(arg));
  return cmd;
}

std::string select_launcher_mode() {
  // Slurm is asked first, so a job that has both variables set is started with srun.
  if (env_set("SLURM_JOB_ID")) return kLauncherSrun;
  if (env_set("SKYPILOT_NUM_NODES")) return kLauncherMpirun;
  return kLauncherSsh;
}

// Host entries are joined into one mpirun argument of the form "host:slots,host:slots", where a
// comma or colon inside an entry would change its meaning. This also rules out IPv6 addresses. A
// leading dash could be read as an option.
void validate_host_entries(const std::vector<std::string>& node_ips) {
  for (const auto& host : node_ips) {
    const char* problem = nullptr;
    if (host.empty()) {
      problem = "is empty";
    } else if (host.front() == '-') {
      problem = "starts with \"-\"";
    } else {
      // Taken as unsigned char so that bytes from 0x80 up don't turn negative and fall under the
      // control-character test.
      for (unsigned char c : host) {
        if (c == ',' || c == ':') {
          problem = "holds \",\" or \":\"";
          break;
        }
        if (c <= 0x20 || c == 0x7f) {
          problem = "holds white space or a control character";
          break;
        }
      }
    }
    if (problem) {
      throw std::invalid_argument("host entry " + common::shell_quote(host) + " " + problem +
                                  ": give one host name or address per node");
    }
  }
}

std::vector<std::string> build_multi_node_command(const MultiNodeCommand& request) {
  // Each rank drives one GPU, so the count is 1 here and the ranks per node make up the rest.
  const std::vector<std::string> args = bench_args(request.cfg, "1");
  std::vector<std::string> cmd;
  // srun takes its hosts from the Slurm allocation, so node_ips is neither used nor validated in
  // this branch.
  if (request.mode == kLauncherSrun) {
    cmd = {"srun", "--mpi=pmix", "--ntasks=" + std::to_string(request.total_ranks),
           "--ntasks-per-node=" + std::to_string(request.gpus_per_node), request.binary};
  } else {
    validate_host_entries(request.node_ips);
    std::string hosts;
    for (const auto& ip : request.node_ips) {
      if (!hosts.empty()) hosts += ',';
      // Two hosts a and b with 8 GPUs each give "a:8,b:8". The rank total is taken from the
      // request and not worked out from this list.
      hosts += ip + ":" + std::to_string(request.gpus_per_node);
    }
    cmd = {"mpirun"};
    if (request.mode != kLauncherMpirun) cmd.insert(cmd.end(), {"--mca", "plm_rsh_agent", "ssh"});
    cmd.insert(cmd.end(), {"-H", hosts, "-np", std::to_string(request.total_ranks), "--allow-run-as-root", "--bind-to",
                           "none", "-x", "NCCL_DEBUG=WARN", request.binary});
  }
  // The sweep arguments must follow the program's name, or the launcher would read them as its own
  // options.
  cmd.insert(cmd.end(), args.begin(), args.end());
  return cmd;
}

}  // namespace corvane::collectives
