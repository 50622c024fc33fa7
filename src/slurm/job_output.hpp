#pragma once
// Where a batch job writes its output: one file, or one per task of a job array. Asked of
// scontrol while Slurm knows the job, then of the path `corvane slurm submit` recorded (the
// tasks of an array from sacct), then of sacct's own StdOut where this Slurm keeps one.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::slurm {

struct TaskOutput {
  std::string task_id{};  // the array task id; "" for a job that is no array
  std::string job_id{};   // the id to ask Slurm about it: "6_2" for a task, else the job's
  std::string path{};     // "" while unknown (a task not started yet)
  std::string state{};    // Slurm's state word(s); "" when not known
  bool operator==(const TaskOutput&) const = default;
};

struct JobOutputs {
  std::vector<TaskOutput> tasks{};  // in task order
  bool array = false;
  std::string pending_tasks{};  // tasks Slurm still holds as one pending record ("4-10"), or ""
  std::string source{};         // "scontrol", "the submission record" or "sacct"; "" when nothing was found
};

// The records of `scontrol show job -o` (one line each): each task's id, state and StdOut. A
// pending array's collapsed record ("ArrayTaskId=4-10") gives `pending_tasks` instead.
JobOutputs parse_scontrol_jobs(std::string_view text);

// The values Slurm puts in for an output pattern's placeholders; a placeholder without a value
// stays as it is.
struct OutputPatternFields {
  std::optional<std::string_view> job_id{};        // %j, the (task's own) job id
  std::optional<std::string_view> array_job_id{};  // %A
  std::optional<std::string_view> task_id{};       // %a
  std::optional<std::string_view> job_name{};      // %x
};
// The pattern with those values put in, and "%%" as a "%".
std::string expand_output_pattern(std::string_view pattern, const OutputPatternFields& fields);
// The same for a job or array task: %A is the array's job id (the job's own when empty), %a the
// task id (kept as "%a" when empty).
std::string expand_output_pattern(std::string_view pattern, std::string_view job_id, std::string_view array_job_id,
                                  std::string_view task_id);

// The outputs of the job (check_job_id form), from the first source that knows them.
JobOutputs find_job_outputs(const std::string& job_id);

// Internal to src/slurm (and its tests): the records of `scontrol show job -o`.
namespace detail {

// The "Key=value" fields of one record (one line); a value runs to the next " Key=".
std::map<std::string, std::string> scontrol_record_fields(std::string_view line);

}  // namespace detail

}  // namespace corvane::slurm
