// fuzz-libs: corvane_environment corvane_common
// Feeds arbitrary bytes to the nvidia-smi inventory reader: it must never crash, and every record
// comes from one line of the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/text.hpp"
#include "environment/gpu_inventory.hpp"
#include "fuzz_check.hpp"

namespace env = corvane::environment;

namespace {
using corvane::fuzz::check;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto records = env::parse_nvidia_inventory(text);
  check(records.size() <= corvane::common::splitlines(text).size());
  for (const auto& r : records) check(r.vendor == "nvidia");
  return 0;
}
