#include "monitoring/slurm_wrap.hpp"

#include <nlohmann/json.hpp>

#include "environment/config.hpp"
#include "environment/process.hpp"

namespace corvane::monitoring {

bool command_is_slurm_wrapped(const std::vector<std::string>& command) {
  if (command.empty()) return false;
  const std::string& first = command.front();
  const auto slash = first.rfind('/');
  const std::string name = slash == std::string::npos ? first : first.substr(slash + 1);
  return name == "srun" || name == "sbatch" || name == "salloc";
}

std::vector<std::string> maybe_wrap_srun(const std::vector<std::string>& command, const common::Json& config) {
  using environment::ConfigView;
  const ConfigView cluster = environment::section(ConfigView(config), "cluster");
  if (environment::get_text(cluster, "scheduler", "none") != "slurm") return command;
  if (command_is_slurm_wrapped(command)) return command;
  if (!environment::command_exists("srun")) return command;
  const ConfigView slurm = environment::section(cluster, "slurm");
  std::vector<std::string> wrapped = {"srun", "--partition", environment::get_text(slurm, "partition", "gpu")};
  if (const auto gpus = environment::get_int(slurm, "gpus_per_node", 0, environment::Empty::as_absent); gpus != 0) {
    wrapped.insert(wrapped.end(), {"--gpus", std::to_string(gpus)});
  }
  for (const char* key : {"account", "qos", "constraint"}) {
    const std::string value = environment::get_text(slurm, key, "", environment::Empty::as_absent);
    if (!value.empty()) wrapped.insert(wrapped.end(), {std::string("--") + key, value});
  }
  for (auto& arg : environment::get_text_list(slurm, "extra_args", {}, environment::Empty::as_absent)) wrapped.push_back(std::move(arg));
  wrapped.insert(wrapped.end(), command.begin(), command.end());
  return wrapped;
}

}  // namespace corvane::monitoring
