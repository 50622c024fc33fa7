// The remote-access phase of the doctor and the per-node GPU query it sends.
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "doctor/doctor.hpp"
#include "doctor/text.hpp"
#include "environment/node.hpp"
#include "environment/process.hpp"

namespace corvane::doctor {

using detail::error_line;
using detail::first_line;

namespace {

using environment::ConfigView;
using environment::Empty;

// With noheader, each line of output is the name of one GPU, so remote_gpu_summary can count GPUs
// by counting non-blank lines. The tool's stderr is thrown away on the node, so the reason for a
// failure has to come from stdout or from the stderr of the transport, such as ssh.
constexpr std::string_view kGpuQuery = "nvidia-smi --query-gpu=name --format=csv,noheader 2>/dev/null";
constexpr std::size_t kDetailLimit = 120;  // characters of an error text kept as a node's evidence
constexpr std::int64_t kSlurmCommandTimeout = 10;
constexpr std::int64_t kSshNodeTimeout = 15;
constexpr std::int64_t kSlurmNodeTimeout = 45;
constexpr std::string_view kDefaultPartition = "gpu";
// The exit status of a shell whose command was not found: the node answered (ssh's own failures
// are 255, srun's its own codes) and lacks the tool.
constexpr int kCommandNotFound = 127;

// Queries every remote node of cluster.nodes in its configured order (duplicates included), or
// notes that there is none.
void sweep_nodes(const ConfigView& config, const NodeGpuCheckOptions& options, std::vector<DoctorCheck>& findings,
                 const NodeProgress& progress) {
  const ConfigView cluster = environment::require_section(config, "cluster");
  std::vector<std::string> remote;
  for (auto& node : environment::get_text_list(cluster, "nodes", {}, Empty::as_absent)) {
    if (!environment::is_local_node(node)) remote.push_back(std::move(node));
  }
  // A list that is empty and one that names only the local node both end here, with a single row
  // in place of the sweep.
  if (remote.empty()) {
    findings.push_back(canned::kLocalOnly.with_value("local only"));
    return;
  }
  // Nodes are asked one after another, so their timeouts add up: ten silent nodes over ssh can
  // take 10 x 15 = 150. Progress may be an empty function; when set, it is called before the query
  // with a position that starts at 1.
  for (std::size_t i = 0; i < remote.size(); ++i) {
    if (progress) progress(remote[i], i + 1, remote.size());
    findings.push_back(node_gpu_check(remote[i], config, options));
  }
}

// Without all_nodes this only looks for the ssh command and connects to nothing. A missing ssh
// ends the phase, since no node could be asked.
void check_ssh(const ConfigView& config, bool all_nodes, std::vector<DoctorCheck>& findings,
               const NodeProgress& progress) {
  if (!environment::command_exists("ssh")) {
    findings.push_back(canned::kSshMissing.with_value("ssh"));
    return;
  }
  findings.push_back(canned::kSshFound.with_value("ssh"));
  if (all_nodes) sweep_nodes(config, {.via = "ssh", .timeout = kSshNodeTimeout}, findings, progress);
}

// `stderr` when it says something, else "unavailable".
std::string error_or_unavailable(const environment::CommandResult& result) {
  // Also used when a command exits 0 but prints nothing, a case in which stderr may well be empty
  // too.
  return result.stderr_text.empty() ? std::string("unavailable") : result.stderr_text;
}

// Only a missing srun ends this phase early. Later failures each add a row and the checks go on,
// so a partition that cannot be read does not stop the node sweep.
void check_slurm(const ConfigView& config, bool all_nodes, std::vector<DoctorCheck>& findings,
                 const NodeProgress& progress) {
  if (!environment::command_exists("srun")) {
    findings.push_back(canned::kSrunMissing.with_value("srun"));
    return;
  }
  findings.push_back(canned::kSrunFound.with_value("srun"));

  const ConfigView slurm = environment::section(environment::section(config, "cluster"), "slurm");
  const std::string partition = environment::get_text(slurm, "partition", kDefaultPartition);

  const auto visible =
      environment::run_command({"sinfo", "-p", partition, "--noheader", "-o", "%P %a %D"}, kSlurmCommandTimeout);
  // The exit status alone does not settle it: with --noheader, a query that matches no partition
  // has nothing to print, so empty output counts as not found.
  if (visible.returncode == 0 && !visible.stdout_text.empty()) {
    findings.push_back({.name = "slurm_partition",
                        .status = std::string(kPass),
                        .summary = "Partition '" + partition + "' is visible",
                        .value = first_line(visible.stdout_text)});
  } else {
    findings.push_back({.name = "slurm_partition",
                        .status = std::string(kWarn),
                        .summary = "Partition '" + partition + "' not found or sinfo failed",
                        .value = error_or_unavailable(visible)});
  }

  const bool has_sbatch = environment::command_exists("sbatch");
  findings.push_back((has_sbatch ? canned::kSbatchFound : canned::kSbatchMissing).with_value("sbatch"));
  const bool has_scontrol = environment::command_exists("scontrol");
  findings.push_back((has_scontrol ? canned::kScontrolFound : canned::kScontrolMissing).with_value("scontrol"));
  const bool has_sacct = environment::command_exists("sacct");
  findings.push_back((has_sacct ? canned::kSacctFound : canned::kSacctMissing).with_value("sacct"));

  // Stays empty when time_limit is absent or only white space, and then no slurm_partition_time
  // row is added.
  std::string requested;
  if (const auto* limit = environment::find_value(slurm, "time_limit", Empty::as_absent)) {
    requested = common::strip(environment::to_text(*limit, slurm.key_path("time_limit")));
  }
  if (!requested.empty()) {
    // The two limits are shown side by side and not compared: requested=48:00:00
    // partition_max=24:00:00 is still a PASS row, because PASS here means only that the
    // partition's limit could be read.
    const auto limit = environment::run_command({"sinfo", "-p", partition, "-h", "-o", "%l"}, kSlurmCommandTimeout);
    if (limit.returncode == 0 && !limit.stdout_text.empty()) {
      const auto lines = common::splitlines(limit.stdout_text);
      findings.push_back({.name = "slurm_partition_time",
                          .status = std::string(kPass),
                          .summary = "Partition '" + partition + "' max time visible",
                          .value = "requested=" + requested + " partition_max=" + lines.front()});
    } else {
      findings.push_back({.name = "slurm_partition_time",
                          .status = std::string(kWarn),
                          .summary = "Could not read partition '" + partition + "' max time",
                          .value = error_or_unavailable(limit)});
    }
  }

  // Nothing is drained here. The row rests on whether the read-only "scontrol show config" exits 0
  // and prints something.
  if (environment::get_bool(slurm, "auto_drain_on_quarantine", false)) {
    const auto shown = environment::run_command({"scontrol", "show", "config"}, kSlurmCommandTimeout);
    if (shown.returncode == 0 && !shown.stdout_text.empty()) {
      findings.push_back(canned::kDrainPermitted.with_value("scontrol show config"));
    } else {
      findings.push_back(canned::kDrainUnconfirmed.with_value(error_or_unavailable(shown)));
    }
  }

  if (all_nodes) {
    // 0 means that no count is expected; node_gpu_check then skips its comparison.
    std::int64_t per_node = 0;
    if (const auto* gpus = environment::find_value(slurm, "gpus_per_node", Empty::as_absent)) {
      per_node = environment::to_int(*gpus, slurm.key_path("gpus_per_node"));
    }
    sweep_nodes(config, {.via = "srun", .timeout = kSlurmNodeTimeout, .expected_per_node = per_node}, findings,
                progress);
  }
}

}  // namespace

// The outcome is carried by count: -1 when the query failed, 0 when the node answered without
// naming a GPU, otherwise the number of GPUs. A missing tool also has count -1, so callers must
// look at tool_missing first.
GpuSummary remote_gpu_summary(const std::string& node_id, const ConfigView& config, std::int64_t timeout) {
  const auto result = environment::run_node_shell(node_id, config, std::string(kGpuQuery), timeout);
  // Has to come before the general test for a non-zero status, which would turn a node that
  // answered into one reported as not reachable.
  if (result.returncode == kCommandNotFound) {
    return {.count = -1,
            .first_name = "",
            .detail = "nvidia-smi not found on the node's login PATH (exit status 127)",
            .tool_missing = true};
  }
  if (result.returncode != 0) {
    // The last alternative is a temporary, so the whole conditional yields a new string, and
    // binding it to a const reference keeps that string alive to the end of the block.
    const std::string& reason = !result.stderr_text.empty()   ? result.stderr_text
                                : !result.stdout_text.empty() ? result.stdout_text
                                                              : std::string("unreachable");
    // The line that says what went wrong (ssh puts its warnings first), whole up to the limit.
    return {.count = -1, .first_name = "", .detail = common::first_chars(error_line(reason), kDetailLimit)};
  }
  // Blank lines are dropped so that they do not count as GPUs: "A\nA\n\n" gives count 2 and
  // first_name "A".
  std::vector<std::string> names;
  for (const auto& line : common::splitlines(result.stdout_text)) {
    std::string name = common::strip(line);
    if (!name.empty()) names.push_back(std::move(name));
  }
  if (names.empty()) return {.count = 0, .first_name = "", .detail = "no GPUs reported"};
  return {.count = static_cast<std::int64_t>(names.size()), .first_name = names.front(), .detail = ""};
}

// Turns one node's summary into one row. Only a missing nvidia-smi is FAIL, which makes run_doctor
// fail the whole report; an unreachable node, no GPUs or too few are WARN and leave the report's
// status alone.
DoctorCheck node_gpu_check(const std::string& node_id, const ConfigView& config, const NodeGpuCheckOptions& options) {
  const GpuSummary gpus = remote_gpu_summary(node_id, config, options.timeout);
  const std::string name = std::string(kNodeGpuCheckPrefix) + node_id;
  const std::string& via = options.via;
  if (gpus.tool_missing) {
    return {.name = name,
            .status = std::string(kFail),
            .summary = "Reachable via " + via + " but nvidia-smi is missing",
            .value = gpus.detail};
  }
  if (gpus.count < 0) {
    return {
        .name = name, .status = std::string(kWarn), .summary = "Node not reachable via " + via, .value = gpus.detail};
  }
  if (gpus.count == 0) {
    return {.name = name,
            .status = std::string(kWarn),
            .summary = "Reachable via " + via + " but reported no GPUs",
            .value = "0 GPUs"};
  }
  // With 8 expected and 6 found the value reads "6/8 x " and the first GPU's name, which stands
  // for all of them even on a mixed node. More GPUs than expected pass.
  if (options.expected_per_node != 0 && gpus.count < options.expected_per_node) {
    return {.name = name,
            .status = std::string(kWarn),
            .summary = "Fewer GPUs than expected via " + via,
            .value =
                std::to_string(gpus.count) + "/" + std::to_string(options.expected_per_node) + " x " + gpus.first_name};
  }
  return {.name = name,
          .status = std::string(kPass),
          .summary = "GPUs visible via " + via,
          .value = std::to_string(gpus.count) + " x " + gpus.first_name};
}

// The mode is compared exactly, so it must arrive in lower case, as run_doctor passes it. Any
// other mode adds no row unless all_nodes is set.
void check_remote_access(const std::string& mode, const ConfigView& config, bool all_nodes,
                         std::vector<DoctorCheck>& findings, const NodeProgress& progress) {
  if (mode == "ssh") {
    check_ssh(config, all_nodes, findings, progress);
  } else if (mode == "slurm") {
    check_slurm(config, all_nodes, findings, progress);
  } else if (all_nodes) {
    // Asked for every node, but this mode reaches none: say so rather than print nothing.
    findings.push_back(canned::kNoRemoteMode.with_value("remote.mode: " + (mode.empty() ? std::string("\"\"") : mode)));
  }
}

}  // namespace corvane::doctor
