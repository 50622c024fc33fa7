#include "slurm/batch_script.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <stdexcept>

#include "common/regex.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "environment/config.hpp"

namespace corvane::slurm {

namespace {

using common::Json;
using environment::ConfigError;
using environment::ConfigView;
using environment::Empty;

const common::Regex& time_limit_regex() {
  static const common::Regex re(kTimeLimitPattern);
  return re;
}

const common::Regex& signal_spec_regex() {
  static const common::Regex re(kSignalSpecPattern);
  return re;
}

// The patterns end in "$", which also accepts one line feed as the very last character.
bool matches_to_end(const common::Regex& re, std::string_view value) {
  if (value.empty()) return true;
  if (value.back() == '\n') value.remove_suffix(1);
  return re.match(value).has_value();
}

bool breaks_line(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// sbatch splits a directive's value at white space unless the value stands in double quotes,
// which cannot hold a double quote themselves.
bool has_blank(std::string_view value) { return value.find_first_of(" \t\v\f") != std::string_view::npos; }

bool quoted_whole(std::string_view value) {
  return value.size() >= 2 && value.front() == '"' && value.back() == '"' &&
         value.substr(1, value.size() - 2).find('"') == std::string_view::npos;
}

// A value with white space that cannot be put in double quotes.
bool unquotable(std::string_view value) {
  return has_blank(value) && !quoted_whole(value) && value.find('"') != std::string_view::npos;
}

constexpr const char* kUnquotable =
    "holds white space and a double quote: sbatch reads a directive value with white space only "
    "in double quotes, which cannot hold one";

// A value bound for a directive or comment line, which carries it unquoted.
void check_config_line_value(std::string_view value, const std::string& key_path) {
  if (breaks_line(value)) {
    throw ConfigError(key_path, "invalid configuration key " + key_path +
                                    ": a value written on a batch-script line must not hold a line "
                                    "break or NUL character");
  }
}

void check_argument_line_value(std::string_view value, const std::string& what) {
  if (breaks_line(value)) {
    throw std::invalid_argument(what + " must not hold a line break or NUL character");
  }
}

// The same for a directive's value, which must also survive sbatch's splitting.
void check_config_directive_value(std::string_view value, const std::string& key_path) {
  check_config_line_value(value, key_path);
  if (unquotable(value))
    throw ConfigError(key_path, "invalid configuration key " + key_path + ": the value " + kUnquotable);
}

void check_argument_directive_value(std::string_view value, const std::string& what) {
  check_argument_line_value(value, what);
  if (unquotable(value)) throw std::invalid_argument(what + " " + kUnquotable);
}

// Trimmed text of an optional key; empty when the value is absent or empty.
std::string trimmed_text(const ConfigView& view, std::string_view key) {
  const Json* value = environment::find_value(view, key, Empty::as_absent);
  if (value == nullptr) return "";
  return common::strip(environment::to_text(*value, view.key_path(key)));
}

// Trimmed text of a key written on a directive line.
std::string directive_text(const ConfigView& view, std::string_view key) {
  std::string text = trimmed_text(view, key);
  check_config_directive_value(text, view.key_path(key));
  return text;
}

std::optional<std::int64_t> optional_int(const ConfigView& view, std::string_view key) {
  const Json* value = environment::find_value(view, key, Empty::as_absent);
  if (value == nullptr) return std::nullopt;
  return environment::to_int(*value, view.key_path(key));
}

// The cluster section (empty when missing) and its `slurm` map (empty when missing or empty).
struct SlurmViews {
  ConfigView cluster;
  ConfigView slurm;
};

SlurmViews slurm_views(const Json& config) {
  const ConfigView top(config);
  const ConfigView cluster = environment::section(top, "cluster");
  if (const Json* raw = environment::find_value(cluster, "slurm", Empty::as_absent); raw && !raw->is_object()) {
    throw environment::invalid_value_error(cluster.key_path("slurm"), "a map", *raw);
  }
  return {cluster, environment::section_if_map(cluster, "slurm")};
}

// Slurm settings put back under cluster.slurm, so that errors name the full key.
Json as_config(const Json& slurm_cfg) {
  Json config = Json::object();
  config["cluster"]["slurm"] = slurm_cfg;
  return config;
}

// "#SBATCH --option=value", the value in double quotes when it holds white space (a path with
// a blank, say), so that sbatch takes it whole; values are checked before (no line break, and
// no double quote beside white space).
void append_directive(std::string& script, std::string_view option, std::string_view value) {
  if (value.empty()) return;
  script += "#SBATCH --";
  script += option;
  script += '=';
  const bool quote = has_blank(value) && !quoted_whole(value);
  if (quote) script += '"';
  script += value;
  if (quote) script += '"';
  script += '\n';
}

std::string default_output_path(const std::filesystem::path& checkpoint_dir, std::string_view job_name) {
  return (checkpoint_dir / "logs" / (std::string(job_name) + "-%j.out")).string();
}

bool is_shell_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    if (!(alpha || (i > 0 && c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

bool validate_time_limit(std::string_view value) { return matches_to_end(time_limit_regex(), value); }

bool validate_signal_spec(std::string_view value) { return matches_to_end(signal_spec_regex(), value); }

void check_job_name(std::string_view job_name) {
  bool ok = !job_name.empty() && job_name != "." && job_name != "..";
  for (char c : job_name) {
    const bool allowed =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    ok = ok && allowed;
  }
  if (!ok) {
    throw std::invalid_argument("invalid job name '" + common::first_chars(job_name, 80) +
                                "': use letters, digits, '.', '_' and '-' only (not '.' or '..')");
  }
}

Json slurm_settings(const Json& config) {
  const SlurmViews views = slurm_views(config);
  Json copy = Json::object();
  for (const auto& [key, value] : views.slurm.json().items()) copy[key] = value;
  return copy;
}

std::string resolve_output_pattern(const Json& slurm_cfg, const std::filesystem::path& checkpoint_dir,
                                   std::string_view job_name) {
  const Json config = as_config(slurm_cfg);
  std::string pattern = trimmed_text(slurm_views(config).slurm, "output_pattern");
  if (!pattern.empty()) return pattern;
  return default_output_path(checkpoint_dir, job_name);
}

std::string resolve_error_pattern(const Json& slurm_cfg, std::string_view output_pattern) {
  const Json config = as_config(slurm_cfg);
  std::string pattern = trimmed_text(slurm_views(config).slurm, "error_pattern");
  return pattern.empty() ? std::string(output_pattern) : pattern;
}

void ensure_log_dir(const std::filesystem::path& path) {
  const std::filesystem::path dir = path.parent_path();
  if (dir.empty() || std::filesystem::is_directory(dir)) return;
  std::filesystem::create_directories(dir);
}

void ensure_log_dirs(const Json& config, const std::filesystem::path& checkpoint_dir, std::string_view job_name) {
  const Json slurm_cfg = slurm_settings(config);
  const std::string output = resolve_output_pattern(slurm_cfg, checkpoint_dir, job_name);
  const std::string error = resolve_error_pattern(slurm_cfg, output);
  for (const std::string& pattern : {output, error}) {
    const std::filesystem::path path(pattern);
    if (path.parent_path().string().find('%') != std::string::npos) continue;
    ensure_log_dir(path);
  }
}

std::string render_sbatch_script(const Json& config, const BatchCommand& command, const ScriptOptions& options) {
  check_job_name(options.job_name);
  const SlurmViews views = slurm_views(config);
  const ConfigView& slurm = views.slurm;

  std::string script = "#!/usr/bin/env bash\n";
  append_directive(script, "job-name", options.job_name);
  append_directive(script, "partition", directive_text(slurm, "partition"));
  // The setting counts GPUs on each node: sbatch's --gpus would be the job's total, spread over
  // its nodes (8 on 4 nodes gives each node 2).
  if (auto gpus = optional_int(slurm, "gpus_per_node")) {
    append_directive(script, "gpus-per-node", std::to_string(*gpus));
  }
  append_directive(script, "account", directive_text(slurm, "account"));
  append_directive(script, "qos", directive_text(slurm, "qos"));
  append_directive(script, "constraint", directive_text(slurm, "constraint"));
  append_directive(script, "time", directive_text(slurm, "time_limit"));
  append_directive(script, "mem", directive_text(slurm, "memory"));
  if (auto nodes = optional_int(views.cluster, "expected_node_count"); nodes && *nodes != 0) {
    append_directive(script, "nodes", std::to_string(*nodes));
  }

  // Both patterns go through the same readers as the settings, so their line checks name the key.
  std::string output = directive_text(slurm, "output_pattern");
  if (output.empty()) {
    output = default_output_path(options.checkpoint_dir, options.job_name);
    check_argument_directive_value(output, "the checkpoint directory");
  }
  std::string error = directive_text(slurm, "error_pattern");
  if (error.empty()) error = output;
  append_directive(script, "output", output);
  append_directive(script, "error", error);

  if (environment::find_value(slurm, "requeue", Empty::as_absent) != nullptr) script += "#SBATCH --requeue\n";
  append_directive(script, "signal", directive_text(slurm, "signal"));
  append_directive(script, "dependency", directive_text(slurm, "dependency"));

  // A single text counts as one entry (iterating it would give one directive per character).
  const std::vector<std::string> extra_args =
      environment::get_text_list(slurm, "extra_args", {}, Empty::as_absent, environment::SingleText::as_list);
  for (std::size_t i = 0; i < extra_args.size(); ++i) {
    const std::string entry = common::strip(extra_args[i]);
    if (entry.empty()) continue;
    check_config_line_value(entry, slurm.key_path("extra_args") + "[" + std::to_string(i) + "]");
    if (entry.starts_with("#SBATCH")) {
      script += entry;
    } else if (entry.starts_with("--")) {
      script += "#SBATCH " + entry;
    } else {
      script += "#SBATCH --" + entry;
    }
    script += '\n';
  }

  script += "\nset -euo pipefail\n\n";

  if (!options.pre_check_summary.empty()) {
    script += "# corvane pre-check summary:\n";
    for (std::size_t i = 0; i < options.pre_check_summary.size(); ++i) {
      const PreCheckRow& row = options.pre_check_summary[i];
      const std::string node = row.node.value_or("?");
      const std::string status = row.status.value_or("?");
      const std::string where = "pre-check summary row " + std::to_string(i + 1);
      check_argument_line_value(node, where + ": the node");
      check_argument_line_value(status, where + ": the status");
      script += "#   " + node + ": " + status + "\n";
    }
    script += '\n';
  }

  const std::vector<std::string> modules =
      environment::get_text_list(slurm, "module_loads", {}, Empty::as_absent, environment::SingleText::as_list);
  for (const std::string& module : modules) {
    if (!module.empty()) script += "module load " + common::shell_quote(module) + "\n";
  }

  for (const auto& [name, value] : options.extra_env) {
    if (!is_shell_identifier(name)) {
      throw std::invalid_argument("invalid environment variable name '" + common::first_chars(name, 80) +
                                  "': use letters, digits and '_', not starting with a digit");
    }
    script += "export " + common::shell_quote(name) + "=" + common::shell_quote(value) + "\n";
  }

  script += '\n';
  if (const auto* words = std::get_if<std::vector<std::string>>(&command)) {
    script += common::pretty_command(*words);
  } else {
    script += std::get<std::string>(command);
  }
  script += '\n';
  return script;
}

}  // namespace corvane::slurm
