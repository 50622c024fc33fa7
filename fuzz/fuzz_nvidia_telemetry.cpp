// fuzz-libs: corvane_environment corvane_common
// Feeds arbitrary bytes to the nvidia-smi telemetry reader: it must never crash, and every record
// comes from one line of the input. (A memory reading of 0 MiB gives no value, but one below a
// byte, such as "1e-300", gives 0 bytes as the reading truncates: no record-level rule to check.)
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.hpp"
#include "environment/gpu_telemetry.hpp"
#include "fuzz_check.hpp"

namespace env = corvane::environment;

namespace {
using corvane::fuzz::check;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto records = env::parse_nvidia_telemetry(text);
  check(records.size() <= corvane::common::splitlines(text).size());
  for (const auto& r : records) {
    check(r.vendor == "nvidia" && !r.throttle_reasons);
  }
  return 0;
}
