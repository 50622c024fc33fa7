// fuzz-libs: corvane_slurm corvane_environment corvane_common
// `scontrol show job -o` records and sacct's ExitCode field ("RC:SIGNAL"). The records give one
// line's fields each, an array's tasks with their own "<job>_<task>" ids, the same tasks when read
// again, and "scontrol" as the source exactly when something was found. The exit field reads back what was written: any
// two numbers written as "RC:SIG" give RC and SIG again (no signal for 0).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "slurm/job_output.hpp"
#include "slurm/job_status.hpp"

namespace slurm = corvane::slurm;

namespace {

using corvane::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const slurm::JobOutputs outputs = slurm::parse_scontrol_jobs(text);
  check(outputs.source == (outputs.tasks.empty() && outputs.pending_tasks.empty() ? "" : "scontrol"));
  if (!outputs.pending_tasks.empty()) check(outputs.array);
  for (const slurm::TaskOutput& task : outputs.tasks) {
    if (!outputs.array) check(task.task_id.empty());
    if (!task.task_id.empty()) {
      const std::string suffix = "_" + task.task_id;
      check(task.job_id.size() > suffix.size() &&
            task.job_id.compare(task.job_id.size() - suffix.size(), suffix.size(), suffix) == 0);
    }
    for (const std::string* field : {&task.job_id, &task.path, &task.state}) {
      check(field->find_first_of("\r\n") == std::string::npos);
    }
  }
  check(slurm::parse_scontrol_jobs(text).tasks == outputs.tasks);

  const auto code = slurm::parse_sacct_exit(text);
  const auto signal = slurm::parse_sacct_signal(text);
  if (signal) check(*signal > 0 && *signal <= slurm::kHighestSignal);
  if (code) (void)slurm::phase_for_state(text);

  // Round trip of two numbers taken from the input's first 16 bytes.
  if (size >= 16) {
    std::int64_t rc;
    std::int64_t sig;
    std::memcpy(&rc, data, sizeof rc);
    std::memcpy(&sig, data + 8, sizeof sig);
    const std::string field = std::to_string(rc) + ":" + std::to_string(sig);
    check(slurm::parse_sacct_exit(field) == rc);
    const auto read_signal = slurm::parse_sacct_signal(field);
    // Only a signal number is a signal: 0, a negative number and Slurm's own codes above the
    // highest signal (OUT_OF_MEMORY's 125) are none.
    if (sig <= 0 || sig > slurm::kHighestSignal) {
      check(!read_signal);
    } else {
      check(read_signal == sig);
    }
  }
  return 0;
}
