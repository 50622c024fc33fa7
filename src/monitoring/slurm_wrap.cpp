/*
 * Puts srun in front of a training command when the configuration asks for Slurm. The config is
 * first reduced to an SrunSettings, and the wrapping then works from that alone, so a caller
 * holding the settings can wrap without reading the config again. Where wrapping does not apply,
 * the command comes back as it was.
 */
#include "monitoring/slurm_wrap.hpp"

#include <nlohmann/json.hpp>

#include "environment/config.hpp"
#include "environment/process.hpp"

namespace corvane::monitoring {

bool command_is_slurm_wrapped(const std::vector<std::string>& command) {
  if (command.empty()) return false;
  const std::string& first = command.front();
  const auto slash = first.rfind('/');
  // The part after the last slash is compared whole, so "/usr/bin/srun" matches while
  // "srun-wrapper" does not.
  const std::string name = slash == std::string::npos ? first : first.substr(slash + 1);
  return name == "srun" || name == "sbatch" || name == "salloc";
}

SrunSettings read_srun_settings(const common::Json& config) {
  using environment::ConfigView;
  using environment::Empty;
  const ConfigView cluster = environment::section(ConfigView(config), "cluster");
  SrunSettings s;
  s.slurm = environment::get_text(cluster, "scheduler", "none") == "slurm";
  if (!s.slurm) return s;  // the slurm part is read only when it is used
  const ConfigView slurm = environment::section(cluster, "slurm");
  s.partition = environment::get_text(slurm, "partition", "gpu");
  s.gpus_per_node = environment::get_int(slurm, "gpus_per_node", 0, Empty::as_absent);
  s.account = environment::get_text(slurm, "account", "", Empty::as_absent);
  s.qos = environment::get_text(slurm, "qos", "", Empty::as_absent);
  s.constraint = environment::get_text(slurm, "constraint", "", Empty::as_absent);
  s.extra_args = environment::get_text_list(slurm, "extra_args", {}, Empty::as_absent);
  return s;
}

std::vector<std::string> maybe_wrap_srun(const std::vector<std::string>& command, const common::Json& config) {
  return maybe_wrap_srun(command, read_srun_settings(config));
}

std::vector<std::string> maybe_wrap_srun(const std::vector<std::string>& command, const SrunSettings& settings) {
  if (!settings.slurm) return command;
  if (command_is_slurm_wrapped(command)) return command;
  if (!environment::command_exists("srun")) return command;
  // Flag and value are separate arguments, so the partition name is passed on as it stands,
  // without quoting.
  std::vector<std::string> wrapped = {"srun", "--partition", settings.partition};
  // Per node, as the batch script asks: a total (--gpus) would be shared out among the nodes that
  // extra_args asks for.
  if (settings.gpus_per_node != 0) wrapped.push_back("--gpus-per-node=" + std::to_string(settings.gpus_per_node));
  for (const auto& [flag, value] : {std::pair<const char*, const std::string&>{"--account", settings.account},
                                    {"--qos", settings.qos},
                                    {"--constraint", settings.constraint}}) {
    if (!value.empty()) wrapped.insert(wrapped.end(), {flag, value});
  }
  // srun takes its first non-option argument as the program to run, so extra_args must come before
  // the command; placed after it, they would be handed to the training program.
  wrapped.insert(wrapped.end(), settings.extra_args.begin(), settings.extra_args.end());
  wrapped.insert(wrapped.end(), command.begin(), command.end());
  return wrapped;
}

}  // namespace corvane::monitoring
