#pragma once
// Submitting a batch script: the script is written to a file of its own in a script directory
// and handed to `sbatch --parsable`; the job id is read back from what sbatch printed.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace corvane::slurm {

// sbatch's human-readable acknowledgement, searched for when the first line is no bare id.
inline constexpr std::string_view kSbatchJobIdPattern = R"(Submitted batch job\s+(\d+))";

inline constexpr std::int64_t kSubmitTimeout = 60;  // seconds allowed for sbatch

struct SubmissionResult {
  std::string job_id;                       // the job id as digits; empty when none could be read
  std::filesystem::path script_path;        // where the script file was written
  std::vector<std::string> submit_command;  // "sbatch", "--parsable", the script path
  std::string stdout_text;                  // sbatch's standard output, trimmed
  std::string stderr_text;                  // sbatch's standard error as the runner returned it
  std::int64_t returncode;                  // sbatch's exit status (1 when it could not run)

  bool operator==(const SubmissionResult&) const = default;
};

struct SubmitOptions {
  std::filesystem::path script_dir{};  // created with its parents when missing
  std::string job_name{};              // first part of the file name (see check_job_name)
  std::int64_t timeout = kSubmitTimeout;
};

// Writes `script_text` to <script_dir>/<job_name>-<local time %Y%m%dT%H%M%S>.sbatch and runs
// `sbatch --parsable <path>`. The file is created exclusively with mode 0700 (scripts may carry
// environment values, and Slurm needs only the owner's read); when a file of that name exists
// already (two submissions in the same second), "-2", "-3", ... is put before ".sbatch". Scripts
// are never removed. A missing sbatch, a time-out or a refused submission comes back in the
// result; the caller judges it from `job_id` and `returncode`.
// Throws std::invalid_argument when `config` is not a map or the job name is not allowed, and
// std::filesystem::filesystem_error / std::system_error when the file cannot be written (sbatch
// is then not run).
SubmissionResult submit_sbatch(const common::Json& config, std::string_view script_text, const SubmitOptions& options);

// Where `corvane slurm submit` records what it submitted, whatever the checkpoint directory,
// so that `corvane recover` and `corvane slurm tail` find it without flags: the private
// ~/.corvane/slurm/scripts (shared with the compute nodes on a cluster, read by nobody else).
std::filesystem::path job_record_dir();

// The recorded batch script of a job, so that a recovery can resubmit what the job really was:
// <job_record_dir>/job-<job id>.sbatch.
std::filesystem::path recorded_job_script(std::string_view job_id);

// Where a checkpoint directory held that record before (still read by a recovery):
// <checkpoint_dir>/scripts/job-<job id>.sbatch.
std::filesystem::path checkpoint_job_script(const std::filesystem::path& checkpoint_dir, std::string_view job_id);

// Records `script_path` as the batch script of `job_id` (digits only, else
// std::invalid_argument) at recorded_job_script: a hard link to it, or a copy (mode 0700) where
// no link can be made; an older record of that id is replaced. The directory is created
// owner-only. Throws std::filesystem::filesystem_error when neither can be written.
void record_job_script(std::string_view job_id, const std::filesystem::path& script_path);

// Records where the job writes its output (the path as submit printed it, Slurm's placeholders
// other than %j and %x left in) in <job_record_dir>/job-<job id>.output, for a job Slurm has
// forgotten. Same rules as record_job_script.
void record_job_output(std::string_view job_id, const std::string& output_path);

// The recorded output path of a job; nullopt without a record (or for an id that is not digits).
std::optional<std::string> recorded_job_output(std::string_view job_id);

// The job id in sbatch's output (already trimmed): the first line up to a ";" when that is all
// digits (the --parsable form "123" or "123;cluster"), else the digits after "Submitted batch
// job" anywhere in the output, else "".
std::string parse_sbatch_job_id(std::string_view output);

// The submission as a JSON map: job_id, script_path, submit_command, stdout, stderr, returncode.
common::Json to_json(const SubmissionResult& result);

}  // namespace corvane::slurm
