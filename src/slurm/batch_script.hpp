#pragma once
// Slurm batch scripts: the text of a script rendered from the `cluster.slurm` settings and one
// command, the checks applied to a time limit and a --signal value, and the job log
// directories that must exist before the job starts.
//
// Settings read (all optional; an empty value counts as absent):
//   cluster.expected_node_count                        -> #SBATCH --nodes=N (when not 0)
//   cluster.slurm.partition, account, qos, constraint,
//                 time_limit, memory, signal,
//                 dependency                           -> one directive each (trimmed text)
//   cluster.slurm.gpus_per_node                        -> #SBATCH --gpus-per-node=N (integer)
//   cluster.slurm.output_pattern / error_pattern       -> --output / --error (default: the
//                 checkpoint directory's logs/<job name>-%j.out; the error pattern defaults to
//                 the output pattern)
//   cluster.slurm.requeue                              -> #SBATCH --requeue (any non-empty value)
//   cluster.slurm.extra_args                           -> one directive per entry
//   cluster.slurm.module_loads                         -> one `module load` line per entry
//
// Directive and comment lines carry their values unquoted, so a value holding a line break or
// a NUL character is refused (ConfigError naming the key, or std::invalid_argument for an
// argument) rather than written: it would end the line and smuggle in shell code. sbatch splits
// a directive's value at white space, so such a value (a checkpoint directory "/a b", say) is
// written in double quotes, and one that also holds a double quote is refused the same way. Values of
// `module load` and `export` lines and the words of a command list are shell-quoted. A command
// given as one text is written verbatim: running it is the job.
#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"

namespace corvane::slurm {

// Slurm's time-limit forms: [days-]hours:minutes[:seconds], hours of one or two digits.
inline constexpr std::string_view kTimeLimitPattern = R"(^(?:\d+-)?\d{1,2}:\d{2}(?::\d{2})?$)";
// Signal specifications: optional "B:" or "R:", a signal name or number, optional "@seconds".
inline constexpr std::string_view kSignalSpecPattern = R"(^(?:[BR]:)?[A-Z0-9]+(?:@\d+)?$)";

// The job's command: a list of words (each shell-quoted) or one shell line (written verbatim).
using BatchCommand = std::variant<std::vector<std::string>, std::string>;

// One row of the pre-check summary written as a comment block; absent entries print as "?".
struct PreCheckRow {
  std::optional<std::string> node = std::nullopt;
  std::optional<std::string> status = std::nullopt;
};

struct ScriptOptions {
  // Written into the job-name directive and the default output file name; letters, digits,
  // ".", "_" and "-" only (not "." or "..").
  std::string job_name{};
  // Serves only the default output path <checkpoint_dir>/logs/<job_name>-%j.out.
  std::filesystem::path checkpoint_dir{};
  // Optional comment block of node pre-check results; empty gives none.
  std::vector<PreCheckRow> pre_check_summary{};
  // Exported before the command, in this order; names must be shell identifiers.
  std::vector<std::pair<std::string, std::string>> extra_env{};
};

// The complete script text, ending in a line feed. Pure: writes nothing, creates no directory.
// Throws environment::ConfigError for a setting that cannot be read (a `cluster` or
// `cluster.slurm` that is not a map, an integer key that does not convert, a value holding a
// line break) and std::invalid_argument for a bad job name, summary row or variable name.
std::string render_sbatch_script(const common::Json& config, const BatchCommand& command, const ScriptOptions& options);

// True for the empty text and for a text the pattern accepts from its first character; the
// value is not trimmed, but one final line feed is accepted after the match.
bool validate_time_limit(std::string_view value);
bool validate_signal_spec(std::string_view value);

// Throws std::invalid_argument unless `job_name` is made only of letters, digits, ".", "_" and
// "-" and is neither "." nor "..".
void check_job_name(std::string_view job_name);

// A copy of the `cluster.slurm` settings (an empty map when there are none). Throws
// environment::ConfigError when `cluster` or `cluster.slurm` is present but not a map.
common::Json slurm_settings(const common::Json& config);

// The job's standard-output pattern: `output_pattern` (trimmed) when set, otherwise
// <checkpoint_dir>/logs/<job_name>-%j.out. Slurm placeholders are left for Slurm.
std::string resolve_output_pattern(const common::Json& slurm_cfg, const std::filesystem::path& checkpoint_dir,
                                   std::string_view job_name);
// The job's standard-error pattern: `error_pattern` (trimmed) when set, otherwise `output_pattern`.
std::string resolve_error_pattern(const common::Json& slurm_cfg, std::string_view output_pattern);

// Creates the directory holding the file `path` (with its parents) when it does not exist.
// Throws std::filesystem::filesystem_error when it cannot be created.
void ensure_log_dir(const std::filesystem::path& path);

// Creates the directories of the output and error patterns of a script rendered with the same
// configuration, checkpoint directory and job name, so that Slurm can open the job's log files
// when the job starts (it does not create directories itself, and the job would fail without
// any output). A directory part holding a "%" placeholder is left alone. Relative patterns are
// taken from the current directory, which is the job's working directory when it is submitted
// from here. Call it before submitting the script.
void ensure_log_dirs(const common::Json& config, const std::filesystem::path& checkpoint_dir,
                     std::string_view job_name);

}  // namespace corvane::slurm
