// fuzz-libs: corvane_qualification_interconnect corvane_qualification_core corvane_environment corvane_common
// The `nvidia-smi topo -m` matrix: any text, as the pair reader and as the snapshot check's
// finished run, gives a result, never a crash or an exception.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qualification/interconnect/interconnect_checks.hpp"

namespace ic = corvane::qualification::interconnect;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  (void)ic::parse_topology_pairs(text);
  const corvane::environment::CommandResult run{{"nvidia-smi", "topo", "-m"}, data[0] % 3 == 0 ? 1 : 0, text, ""};
  (void)ic::topology_snapshot_result(run);
  return 0;
}
