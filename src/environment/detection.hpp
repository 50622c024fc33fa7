#pragma once
// Where the system runs: the scheduler, the provider that claims the host, the cluster's
// node list, and a summary of all of it.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "environment/cluster_record.hpp"

namespace corvane::environment {

// "slurm", "kubernetes" or "none", from the first sign that holds, in this order:
// SLURM_JOB_ID set, SLURM_CLUSTER_NAME set, scontrol on PATH together with
// /etc/slurm/slurm.conf, KUBERNETES_SERVICE_HOST set, the directory
// /var/run/secrets/kubernetes.io/serviceaccount. A variable set to "" counts as unset.
// Starts no process.
std::string detect_scheduler();
// The same with `root` standing for "/" for the two paths (tests point it at a fixture tree).
std::string detect_scheduler(const std::filesystem::path& root);

// The name of the first registered provider whose detect() is true, "generic" when none is.
// Errors of the registry or of a provider's detect() reach the caller unchanged.
std::string detect_provider();

// The cluster's node names, never empty, from the first source that gives any:
//  1. scheduler "slurm" (exactly) and sinfo on PATH: `sinfo -h -N [-p <partition>] -o %N`,
//     lines trimmed, blanks dropped, de-duplicated, sorted by byte order;
//  2. scheduler "slurm" and scontrol on PATH: `scontrol show hostnames` (the allocation),
//     lines trimmed, blanks dropped, in printed order;
//  3. SKYPILOT_NODE_IPS split at white space;
//  4. the short host name alone.
// A tool that is missing, fails, times out (15 s) or prints nothing moves on to the next source.
std::vector<std::string> detect_nodes(const std::string& scheduler,
                                      const std::optional<std::string>& partition = std::nullopt);

// Runs the probes above, the GPU inventory and a dcgmi lookup on this host and gathers them.
// The cluster name is `cluster_name` when given and not empty, else "<short host>-cluster".
// metadata holds "platform" (system, kernel release, machine), "python" (version of python3,
// "unknown" without one) and "timestamp" (seconds since the epoch, with fractions).
// Errors of detect_provider() reach the caller.
ClusterDetection detect_cluster(const std::optional<std::string>& cluster_name = std::nullopt);

}  // namespace corvane::environment
