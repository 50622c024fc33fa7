/*
 * Finds where a batch job writes its standard output by asking up to three sources in turn:
 * scontrol, the path recorded at submission, and the accounting database. The first source that
 * yields something wins and is named in the result's source. Paths from scontrol are taken as they
 * come, while the other two give patterns that pass through expand_output_pattern. Both parsers
 * put array tasks that have not started into pending_tasks and sort the remaining ones by task
 * number.
 */
#include "slurm/job_output.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>

#include "common/numbers.hpp"
#include "common/text.hpp"
#include "environment/process.hpp"
#include "slurm/job_status.hpp"
#include "slurm/submission.hpp"

namespace corvane::slurm {

namespace detail {

// A value ends only where the next "Key=" begins, so it may contain spaces: "JobName=my job
// StdOut=/tmp/a" gives JobName "my job" and StdOut "/tmp/a". If a key occurs twice, the later
// value wins.
std::map<std::string, std::string> scontrol_record_fields(std::string_view line) {
  std::map<std::string, std::string> fields;
  std::size_t i = 0;
  std::string key;
  std::size_t value_start = std::string_view::npos;
  auto key_at = [&](std::size_t at) -> std::size_t {  // length of "Key=" at `at`, 0 when none
    std::size_t j = at;
    while (j < line.size() && (std::isalnum(static_cast<unsigned char>(line[j])) || line[j] == '_' || line[j] == ':'))
      ++j;
    return j > at && j < line.size() && line[j] == '=' ? j - at + 1 : 0;
  };
  while (i < line.size()) {
    // The preceding space matters: in "TRES=cpu=4" the text "cpu=" follows "=", so it stays part
    // of the value instead of starting a field.
    const bool at_field = (i == 0 || line[i - 1] == ' ') && key_at(i) > 0;
    if (at_field) {
      if (value_start != std::string_view::npos) {
        fields[key] = common::strip(line.substr(value_start, i - value_start));
      }
      const std::size_t n = key_at(i);
      key = std::string(line.substr(i, n - 1));
      value_start = i + n;
      i += n;
      continue;
    }
    ++i;
  }
  // No later key closes the last field, so it is stored here.
  if (value_start != std::string_view::npos) fields[key] = common::strip(line.substr(value_start));
  return fields;
}

}  // namespace detail

namespace {

// An id that does not parse as a number sorts last, and the stable sort keeps such entries in
// their input order.
std::int64_t task_number(const std::string& id) { return common::parse_int(id).value_or(INT64_MAX); }

void sort_tasks(std::vector<TaskOutput>& tasks) {
  std::stable_sort(tasks.begin(), tasks.end(), [](const TaskOutput& a, const TaskOutput& b) {
    return task_number(a.task_id) < task_number(b.task_id);
  });
}

// sacct's rows of the job: "JobID|JobIDRaw|State[|StdOut]".
std::vector<std::vector<std::string>> sacct_rows(const std::string& job_id, const std::string& fields) {
  // --allocations leaves out the job's steps, and --parsable2 puts no "|" after the last field, so
  // each row splits into just the requested fields.
  const environment::CommandResult r = environment::run_command(
      {"sacct", "--noheader", "--parsable2", "--allocations", "--jobs", job_id, "--format=" + fields}, kQueryTimeout);
  std::vector<std::vector<std::string>> rows;
  if (r.returncode != 0) return rows;
  for (const std::string& line : common::splitlines(r.stdout_text)) {
    if (common::strip(line).empty()) continue;
    rows.push_back(common::split(line, "|"));
  }
  return rows;
}

// The outputs from sacct's rows and a pattern (the recorded one, or each row's StdOut).
JobOutputs from_sacct(const std::string& job_id, const std::vector<std::vector<std::string>>& rows,
                      const std::string& pattern) {
  JobOutputs out;
  for (const auto& row : rows) {
    if (row.size() < 3) continue;
    const std::string& id = row[0];
    const std::string& raw = row[1];
    const std::string row_pattern = row.size() > 3 && !common::strip(row[3]).empty() ? common::strip(row[3]) : pattern;
    if (row_pattern.empty()) continue;
    const auto underscore = id.find('_');
    TaskOutput task{.job_id = id, .state = common::strip(row[2])};
    if (underscore != std::string::npos) {
      task.task_id = id.substr(underscore + 1);
      // A range or list stands for tasks without a record of their own: "12_[3-5,8]" sets
      // pending_tasks to "3-5,8" and adds no entry to tasks.
      if (task.task_id.find_first_of("[-,") != std::string::npos) {
        out.pending_tasks = common::strip(task.task_id, "[]");
        continue;
      }
      out.array = true;
    }
    // %j takes the row's raw id and %A the requested one: for job 12, a row "12_3" with raw id 15
    // turns "%A_%a-%j" into "12_3-15".
    task.path = expand_output_pattern(row_pattern, raw.empty() ? job_id : raw, job_id, task.task_id);
    out.tasks.push_back(std::move(task));
  }
  sort_tasks(out.tasks);
  return out;
}

}  // namespace

JobOutputs parse_scontrol_jobs(std::string_view text) {
  JobOutputs out;
  for (const std::string& line : common::splitlines(text)) {
    if (common::strip(line).empty()) continue;
    const auto fields = detail::scontrol_record_fields(line);
    const auto get = [&](const char* key) {
      const auto it = fields.find(key);
      return it == fields.end() ? std::string() : it->second;
    };
    TaskOutput task{.job_id = get("JobId"), .path = get("StdOut"), .state = get("JobState")};
    const std::string array_id = get("ArrayJobId");
    const std::string task_id = get("ArrayTaskId");
    if (!array_id.empty() && !task_id.empty()) {
      out.array = true;
      if (task_id.find_first_of("-,[") != std::string::npos) {
        out.pending_tasks = task_id;  // one record for tasks that have not started
        continue;
      }
      task.task_id = task_id;
      // JobId is the task's own number, so JobId=15 with ArrayJobId=12 and ArrayTaskId=3 is
      // reported as "12_3", the form sacct uses.
      task.job_id = array_id + "_" + task_id;
    }
    out.tasks.push_back(std::move(task));
  }
  sort_tasks(out.tasks);
  // source stays empty when no record was found, which find_job_outputs reads as a cue to try the
  // next place.
  if (!out.tasks.empty() || !out.pending_tasks.empty()) out.source = "scontrol";
  return out;
}

// Makes a single pass and leaves what it cannot fill as written, so "%4j" stays "%4j". "%%"
// becomes "%" and both characters are consumed, so "%%j" yields a literal "%j".
std::string expand_output_pattern(std::string_view pattern, const OutputPatternFields& fields) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%' || i + 1 == pattern.size()) {
      out += pattern[i];
      continue;
    }
    const char next = pattern[++i];
    // A null pointer means an unhandled letter and an empty optional a field the caller did not
    // supply; both keep the placeholder.
    const std::optional<std::string_view>* value = next == 'j'   ? &fields.job_id
                                                   : next == 'A' ? &fields.array_job_id
                                                   : next == 'a' ? &fields.task_id
                                                   : next == 'x' ? &fields.job_name
                                                                 : nullptr;
    if (value != nullptr && value->has_value()) {
      out += **value;
    } else {
      out += '%';
      if (next != '%') out += next;
    }
  }
  return out;
}

std::string expand_output_pattern(std::string_view pattern, std::string_view job_id, std::string_view array_job_id,
                                  std::string_view task_id) {
  // Without an array id, %A falls back to the job id. An empty task id is passed as unset, so "%a"
  // stays visible in the path rather than vanishing.
  return expand_output_pattern(pattern, {.job_id = job_id,
                                         .array_job_id = array_job_id.empty() ? job_id : array_job_id,
                                         .task_id = task_id.empty() ? std::nullopt : std::optional(task_id)});
}

JobOutputs find_job_outputs(const std::string& job_id) {
  const environment::CommandResult shown =
      environment::run_command({"scontrol", "show", "job", "-o", job_id}, kQueryTimeout);
  if (shown.returncode == 0) {
    JobOutputs out = parse_scontrol_jobs(shown.stdout_text);
    // scontrol can exit with 0 and still list no job, so the exit status alone does not end the
    // search.
    if (!out.source.empty()) return out;
  }
  if (const auto recorded = recorded_job_output(job_id)) {
    JobOutputs out = from_sacct(job_id, sacct_rows(job_id, "JobID,JobIDRaw,State"), *recorded);
    if (out.tasks.empty()) {
      // sacct does not know the job (yet, or any more): the recorded path of a plain job.
      out.tasks.push_back({.job_id = job_id, .path = expand_output_pattern(*recorded, job_id, job_id, "")});
      out.array = false;
    }
    out.source = "the submission record";
    return out;
  }
  // Slurm 23.02 and later keep each job's StdOut in the accounting database.
  JobOutputs out = from_sacct(job_id, sacct_rows(job_id, "JobID,JobIDRaw,State,StdOut"), "");
  // With source and tasks both empty, the caller learns that no place knew an output path.
  if (!out.tasks.empty()) out.source = "sacct";
  return out;
}

}  // namespace corvane::slurm
