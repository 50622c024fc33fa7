// fuzz-libs: corvane_qualification_gpu corvane_qualification_core corvane_environment corvane_common
// `nvidia-smi nvlink -s` and `-e` texts: any text gives the status check's result and sums to a
// decimal text, never a crash, an exception or an overflow.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qualification/gpu/gpu_checks.hpp"

namespace gpu = corvane::qualification::gpu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::string total = gpu::sum_nvlink_error_counters(text);
  if (total.empty()) std::abort();
  for (char c : total) {
    if (c < '0' || c > '9') std::abort();
  }
  const corvane::environment::CommandResult run{{"nvidia-smi", "nvlink", "-s"}, 0, std::string(text), ""};
  (void)gpu::nvlink_status_result(run, size % 2 == 0 ? 8 : 1);
  return 0;
}
