/*
 * Turns the configuration and a faulty node into a recovery plan made up of data and command text.
 * It reads the file system but runs and writes nothing. build_recovery_plan checks the ids first,
 * then picks a standby node, then lets the scheduler, or failing that the provider, decide which
 * drain and restart texts are built by the helpers above it. Those texts are meant for a shell, so
 * inserted values are quoted, and values that could pass for options are refused before they are
 * used. recovery_plan_map reduces a finished plan to the JSON form used for records.
 */
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "environment/config.hpp"
#include "recovery/recovery.hpp"
#include "slurm/submission.hpp"
#include "topology/topology.hpp"

namespace corvane::recovery {

namespace {

using common::Json;
using environment::ConfigView;
using environment::Empty;

constexpr const char* kDefaultFailureScope = "isolated_node";
constexpr const char* kDefaultSshUser = "ubuntu";

// A value that would be read as an option by the program it is given to.
void refuse_option_like(std::string_view what, const std::string& value) {
  // Quoting does not help here: the shell strips the quotes, and the program still receives a word
  // that starts with a dash. An empty value passes, so callers that need a value must check for
  // that themselves.
  if (!value.empty() && value.front() == '-') {
    throw std::invalid_argument(std::string(what) + " must not begin with '-': " + common::shell_quote(value));
  }
}

// The job id names the marker file inside the checkpoint directory: one plain file name.
void check_job_id(const std::string& job_id) {
  if (job_id.empty() || job_id == "." || job_id == ".." || job_id.find('/') != std::string::npos ||
      job_id.find('\0') != std::string::npos) {
    throw std::invalid_argument("invalid job id " + common::shell_quote(job_id) +
                                ": it names the checkpoint marker, so it must be a plain file name");
  }
  refuse_option_like("job id", job_id);
}

// Returns the configured standby nodes in their listed order, without the faulty node, so that it
// can never be offered as its own replacement. A missing or null pool gives an empty list, while a
// pool or entry of the wrong type throws. The index in the error counts from zero, so a bad third
// entry is reported as [2].
std::vector<std::string> standby_candidates(const ConfigView& recovery, const std::string& node_id) {
  std::vector<std::string> candidates;
  const Json* pool = environment::find_value(recovery, "standby_pool");
  if (!pool || pool->is_null()) return candidates;
  if (!pool->is_array()) throw environment::invalid_value_error(recovery.key_path("standby_pool"), "a list", *pool);
  for (size_t i = 0; i < pool->size(); ++i) {
    const Json& entry = (*pool)[i];
    if (!entry.is_string()) {
      throw environment::invalid_value_error(recovery.key_path("standby_pool") + "[" + std::to_string(i) + "]",
                                             "a text", entry);
    }
    if (entry.get<std::string>() != node_id) candidates.push_back(entry.get<std::string>());
  }
  return candidates;
}

// The first usable form wins: cluster and task file, task file alone, cluster and command, then
// the bare command. The result is empty when there is neither a task file nor a command, even if a
// cluster name is set.
std::string orchestrator_restart(const std::string& cluster_name, const std::string& task_yaml,
                                 const std::string& command) {
  using common::shell_quote;
  if (!cluster_name.empty() && !task_yaml.empty()) {
    return "sky exec " + shell_quote(cluster_name) + " " + shell_quote(task_yaml);
  }
  if (!task_yaml.empty()) return "sky launch --retry-until-up -y " + shell_quote(task_yaml);
  // Nothing to relaunch without the training command.
  if (!cluster_name.empty() && !command.empty()) {
    // Prefix and command are quoted together as one argument, so operators such as && inside the
    // command are not acted on by the local shell.
    return "sky exec " + shell_quote(cluster_name) + " -- " + shell_quote("corvane launch " + command);
  }
  return command;
}

// Resolves against the current directory and tidies the text only, without following symbolic
// links: in /work, "./a/../reg.db" becomes "/work/reg.db". On an error the path is returned as
// given.
std::string absolute_text(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

// This program, by its absolute path, against the same registry and configuration.
std::string local_drain_command(const LocalDrainProgram& self, const std::string& node) {
  using common::shell_quote;
  std::string program = self.program;
  if (program.empty()) program = common::own_program_path().string();
  if (program.empty()) throw std::runtime_error("cannot find this program's own path for the local drain");
  std::string text = shell_quote(program);
  // Made absolute so that the drain text still points at the same files when it is run from
  // another directory.
  if (!self.registry_path.empty()) text += " --registry " + shell_quote(absolute_text(self.registry_path));
  if (self.config_path) text += " --config " + shell_quote(absolute_text(*self.config_path));
  // `node` must arrive already shell-quoted, as build_recovery_plan passes it; it is not quoted
  // again here.
  return text + " local-drain " + node;
}

// The job's recorded batch script, when one is there as a regular file: where `corvane slurm
// submit` records it, else where a checkpoint directory held it before.
std::optional<std::filesystem::path> existing_batch_script(const std::filesystem::path& checkpoint_dir,
                                                           const std::string& job_id) {
  std::vector<std::filesystem::path> places;
  try {
    places.push_back(slurm::recorded_job_script(job_id));
  } catch (const std::exception&) {
    // No home directory: only the checkpoint directory can hold one.
  }
  places.push_back(slurm::checkpoint_job_script(checkpoint_dir, job_id));
  // The first regular file wins, so the order of `places` is the order of preference. A missing
  // file, a directory or a failed check just moves on to the next place.
  for (const auto& script : places) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(script, ec)) return std::filesystem::absolute(script, ec).lexically_normal();
  }
  return std::nullopt;
}

}  // namespace

RecoveryPlan build_recovery_plan(const common::Json& config, const std::string& job_id, const std::string& node_id,
                                 const std::string& command, const std::filesystem::path& checkpoint_dir,
                                 const LocalDrainProgram& drain_program, const std::optional<std::string>& batch_job) {
  using common::shell_quote;
  // Checked before anything else, so that nothing is ever drained for a node without a name.
  if (node_id.empty()) throw std::invalid_argument("the node id must not be empty: name the faulty node");
  check_job_id(job_id);
  const ConfigView root(config);
  const ConfigView cluster = environment::require_section(root, "cluster");
  const ConfigView recovery = environment::require_section(root, "recovery");

  RecoveryPlan plan;
  plan.job_id = job_id;
  plan.node_id = node_id;
  plan.scheduler = environment::require_text(cluster, "scheduler");

  const std::vector<std::string> candidates = standby_candidates(recovery, node_id);
  const Json* scope_value = environment::find_value(recovery, "failure_scope", Empty::as_absent);
  const std::string scope =
      scope_value ? environment::to_text(*scope_value, recovery.key_path("failure_scope")) : kDefaultFailureScope;
  // Without a candidate the plan is still built: the replacement fields stay unset and no line is
  // logged.
  if (const auto candidate = topology::choose_replacement(config, node_id, candidates, {.failure_scope = scope})) {
    plan.replacement_node = candidate->node_id();
    plan.replacement_score = candidate->score();
    plan.replacement_reasons = candidate->reasons();
    plan.action_log.push_back("topology-aware replacement candidate: " + candidate->node_id() + " scope=" + scope +
                              " score=" + std::to_string(candidate->score()) + " (" +
                              common::join(candidate->reasons(), "; ") + ")");
  }

  // With directory "runs/./ckpt" and job "42" this gives "runs/ckpt/42-latest.json". A relative
  // directory stays relative.
  plan.checkpoint_path = (checkpoint_dir / (job_id + "-latest.json")).lexically_normal().string();

  const std::string provider = environment::get_text(cluster, "provider", "generic", Empty::as_absent);
  const ConfigView skypilot = environment::section(root, "skypilot");
  const std::string cluster_name = environment::get_text(skypilot, "cluster_name", "", Empty::as_absent);
  const std::string task_yaml = environment::get_text(skypilot, "task_yaml", "", Empty::as_absent);

  // Done before the branches because each of them puts the node into its drain text.
  refuse_option_like("node id", node_id);
  const std::string node = shell_quote(node_id);
  // The scheduler is compared first and by exact text, so the provider matters only when the
  // scheduler is neither "slurm" nor "kubernetes".
  if (plan.scheduler == "slurm") {
    plan.drain_command = "scontrol update NodeName=" + node + " State=drain Reason=\"corvane fault quarantine\"";
    // The job whose recorded batch script is resubmitted: a supervised run's batch job, else the job itself.
    const std::string& script_job = batch_job ? *batch_job : job_id;
    // An empty batch job id skips the lookup, so the restart falls through to wrapping the
    // command. With batch_job "812" and job_id "run-a", only a script recorded for 812 is
    // considered.
    const auto script = script_job.empty() ? std::nullopt : existing_batch_script(checkpoint_dir, script_job);
    if (script) {
      // The script path is absolute, so sbatch cannot take it for an option.
      plan.restart_command = "sbatch --exclude=" + node + " " + shell_quote(script->string());
    } else if (!command.empty()) {
      plan.restart_command = "sbatch --exclude=" + node + " --wrap=" + shell_quote(command);
      if (batch_job) {
        plan.restart_note = (batch_job->empty() ? std::string("the run is in no Slurm batch job")
                                                : "no batch script is recorded for Slurm job " + *batch_job +
                                                      " (jobs submitted with `corvane slurm submit` have one)") +
                            ", so the command alone is submitted: `" + plan.restart_command + "`";
      }
    }
  } else if (plan.scheduler == "kubernetes") {
    plan.drain_command = "kubectl taint nodes " + node + " corvane/fault=true:NoSchedule";
    // Only the job id is used here; the training command has no part in a Kubernetes restart.
    plan.restart_command = "kubectl rollout restart job/" + shell_quote(job_id);
  } else if (provider == "skypilot") {
    const std::string user =
        environment::get_text(environment::section(root, "remote"), "ssh_user", kDefaultSshUser, Empty::as_absent);
    // Checked only in this branch, since these three values enter no other command text. An empty
    // cluster name or task file passes and merely steers the choice of restart form.
    refuse_option_like("remote.ssh_user", user);
    refuse_option_like("skypilot.cluster_name", cluster_name);
    refuse_option_like("skypilot.task_yaml", task_yaml);
    // The remote part is in single quotes, so the redirection happens on the drained node and not
    // on the host running ssh.
    plan.drain_command = "ssh " + shell_quote(user) + "@" + node + " 'echo corvane-drain > /tmp/corvane-drained'";
    plan.restart_command = orchestrator_restart(cluster_name, task_yaml, command);
  } else {
    plan.drain_command = local_drain_command(drain_program, node);
    plan.restart_command = command;
  }

  // A missing mode or step count throws even though the commands are already built, so a caller
  // never receives a partly filled plan.
  plan.mode = environment::require_text(recovery, "mode");
  plan.verification_steps = environment::to_int(environment::require_value(recovery, "post_recovery_verify_steps"),
                                                recovery.key_path("post_recovery_verify_steps"));
  return plan;
}

// The action log, the replacement's score and reasons, and the restart note are left out; they
// exist only in the plan itself.
common::Json recovery_plan_map(const RecoveryPlan& plan, bool with_verification_steps) {
  Json map = Json::object();
  map["checkpoint_path"] = plan.checkpoint_path;
  map["drain_command"] = plan.drain_command;
  map["restart_command"] = plan.restart_command;
  map["replacement_node"] = plan.replacement_node ? Json(*plan.replacement_node) : Json(nullptr);
  if (with_verification_steps) map["verification_steps"] = plan.verification_steps;
  return map;
}

}  // namespace corvane::recovery
