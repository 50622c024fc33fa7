// fuzz-libs: corvane_slurm corvane_environment corvane_common
// sacct's whole output for one job, read as a job, a job array or a heterogeneous job: the first
// line of the input is the job id asked for, the rest sacct's rows. Any text gives a status in one
// of the five phases from sacct, an aggregate of at least one task or component, or no state with
// its reason; never a crash or an exception.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "fuzz_check.hpp"
#include "slurm/job_status.hpp"

namespace slurm = corvane::slurm;
using corvane::fuzz::check;

namespace {

constexpr std::array<std::string_view, 5> kPhases = {slurm::kPhaseQueued, slurm::kPhaseRunning, slurm::kPhaseDone,
                                                     slurm::kPhaseFailed, slurm::kPhaseUnknown};

bool known_phase(const std::string& phase) { return std::find(kPhases.begin(), kPhases.end(), phase) != kPhases.end(); }

void check_status(const slurm::JobStatus& status) {
  check(known_phase(status.phase));
  check(status.source == slurm::kSourceSacct);
  check(!status.array_tasks || *status.array_tasks >= 1);
  check(!status.het_components || *status.het_components >= 1);
  check(!(status.array_tasks && status.het_components));
  check(!status.signal || (*status.signal > 0 && *status.signal <= slurm::kHighestSignal));
  if (status.raw_state.empty()) check(status.phase == slurm::kPhaseUnknown);
  (void)slurm::to_json(status);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t end = input.find('\n');
  const std::string_view job_id = input.substr(0, std::min<std::size_t>(end, 40));
  const std::string output(end == std::string_view::npos ? std::string_view() : input.substr(end + 1));

  const slurm::JobStatus status = slurm::detail::from_sacct_output(job_id, output);
  check_status(status);
  if (status.raw_state.empty()) check(status.reason == "no sacct record");
  for (const char separator : {'_', '+'}) {
    if (const std::optional<slurm::JobStatus> aggregate =
            slurm::detail::array_from_sacct_output(job_id, output, separator)) {
      check_status(*aggregate);
      check(separator == '_' ? aggregate->array_tasks.has_value() : aggregate->het_components.has_value());
    }
  }
  return 0;
}
