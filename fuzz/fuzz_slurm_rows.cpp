// fuzz-libs: corvane_slurm corvane_environment corvane_common
// squeue and sacct rows and sbatch's answer: any text gives a row, a code, a job id or nothing,
// never a crash or an exception.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "slurm/job_status.hpp"
#include "slurm/submission.hpp"

namespace slurm = corvane::slurm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const auto row = slurm::parse_squeue_row(text); row && row->state.empty()) std::abort();
  (void)slurm::parse_sacct_exit(text);
  (void)slurm::phase_for_state(text);
  const std::string id = slurm::parse_sbatch_job_id(text);
  for (char c : id) {
    if (c < '0' || c > '9') std::abort();
  }
  return 0;
}
