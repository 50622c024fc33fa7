/*
 * Describes the surroundings of this host from environment variables, paths on disk and the output
 * of command-line tools. detect_cluster ties the rest together: it finds the scheduler first,
 * because detect_nodes needs that answer to choose between Slurm's tools and the fallbacks, then
 * gathers GPUs, provider and metadata into one record. A source that gives nothing is passed over
 * for the next, down to a fixed word or the local host name. Exceptions are not caught here, so
 * one thrown by a probe ends the whole detection.
 */
#include "environment/detection.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "common/files.hpp"
#include "common/text.hpp"
#include "environment/gpu_inventory.hpp"
#include "environment/node.hpp"
#include "environment/process.hpp"
#include "providers/base/registry.hpp"

namespace corvane::environment {
namespace {

// The variable's value; unset and empty are the same.
std::string env_value(const char* name) {
  const char* value = std::getenv(name);
  // getenv gives null for an unset name, and a std::string must not be built from null.
  return value == nullptr ? std::string() : std::string(value);
}

std::vector<std::string> nonblank_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (const std::string& line : common::splitlines(text)) {
    std::string trimmed = common::strip(line);
    if (!trimmed.empty()) lines.push_back(std::move(trimmed));
  }
  return lines;
}

std::string platform_text() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  // The first operand has to be a std::string, since "+" cannot join two C character arrays.
  return std::string(u.sysname) + "-" + u.release + "-" + u.machine;
}

std::string python_version() {
  const CommandResult r = run_command({"python3", "-c", "import platform; print(platform.python_version())"});
  std::string version = common::strip(r.stdout_text);
  // Only a single line from a successful run counts as a version; several lines would put
  // unrelated output into the metadata.
  if (r.returncode != 0 || version.empty() || version.find('\n') != std::string::npos) return "unknown";
  return version;
}

double unix_time_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(now).count();
}

}  // namespace

std::string detect_scheduler() { return detect_scheduler("/"); }

// Slurm's signs are tested before those of Kubernetes, so a host that shows both is "slurm". The
// paths joined to root have no leading slash, because an absolute right-hand path would replace
// root.
std::string detect_scheduler(const std::filesystem::path& root) {
  if (!env_value("SLURM_JOB_ID").empty()) return "slurm";
  if (!env_value("SLURM_CLUSTER_NAME").empty()) return "slurm";
  if (command_exists("scontrol") && common::path_exists(root / "etc/slurm/slurm.conf")) return "slurm";
  if (!env_value("KUBERNETES_SERVICE_HOST").empty()) return "kubernetes";
  if (common::path_exists(root / "var/run/secrets/kubernetes.io/serviceaccount")) return "kubernetes";
  return "none";
}

std::string detect_provider() {
  // Registry order decides when several providers would claim the host, and those after the first
  // match are not asked.
  for (const auto& provider : providers::all_providers()) {
    if (provider->detect()) return provider->name();
  }
  return "generic";
}

std::vector<std::string> detect_nodes(const std::string& scheduler, const std::optional<std::string>& partition) {
  if (scheduler == "slurm" && command_exists("sinfo")) {
    std::vector<std::string> argv = {"sinfo", "-h", "-N"};
    if (partition && !partition->empty()) {
      argv.push_back("-p");
      argv.push_back(*partition);
    }
    argv.push_back("-o");
    argv.push_back("%N");
    const CommandResult r = run_command(argv);
    if (r.returncode == 0 && !common::strip(r.stdout_text).empty()) {
      const std::vector<std::string> lines = nonblank_lines(r.stdout_text);
      // sinfo -N prints a node once for each partition it belongs to, so the set drops repeats:
      // "n2, n1, n2" becomes "n1, n2".
      const std::set<std::string> unique(lines.begin(), lines.end());
      if (!unique.empty()) return {unique.begin(), unique.end()};
    }
  }
  if (scheduler == "slurm" && command_exists("scontrol")) {
    const CommandResult r = run_command({"scontrol", "show", "hostnames"});
    if (r.returncode == 0 && !common::strip(r.stdout_text).empty()) {
      std::vector<std::string> lines = nonblank_lines(r.stdout_text);
      if (!lines.empty()) return lines;
    }
  }
  // This source is read whatever the scheduler is, also after both Slurm tools gave nothing, and
  // its entries keep their order and any repeats.
  std::vector<std::string> addresses = common::split_whitespace(env_value("SKYPILOT_NODE_IPS"));
  if (!addresses.empty()) return addresses;
  return {local_hostname()};
}

ClusterDetection detect_cluster(const std::optional<std::string>& cluster_name) {
  const std::string scheduler = detect_scheduler();
  const std::string hostname = local_hostname();
  const std::vector<GpuInfo> gpus = detect_gpu_inventory();
  // The first record names the type for the whole host; the inventory puts NVIDIA records first,
  // so on a mixed host the name is NVIDIA's while gpu_count covers both vendors.
  const std::string gpu_type = gpus.empty() ? std::string("UNKNOWN") : gpus.front().name;
  const std::string name = cluster_name && !cluster_name->empty() ? *cluster_name : hostname + "-cluster";
  const std::string provider = detect_provider();
  common::Json metadata = common::Json::object();
  metadata["platform"] = platform_text();
  metadata["python"] = python_version();
  metadata["timestamp"] = unix_time_now();
  // No partition is passed, so sinfo is asked about nodes without a partition filter.
  std::vector<std::string> nodes = detect_nodes(scheduler);
  const auto gpu_count = static_cast<std::int64_t>(gpus.size());
  const bool dcgm_available = command_exists("dcgmi");
  return ClusterDetection{.cluster_name = name,
                          .scheduler = scheduler,
                          .nodes = std::move(nodes),
                          .hostname = hostname,
                          .gpu_count = gpu_count,
                          .gpu_type = gpu_type,
                          .dcgm_available = dcgm_available,
                          .provider = provider,
                          .metadata = std::move(metadata)};
}

}  // namespace corvane::environment
