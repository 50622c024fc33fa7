// fuzz-libs: corvane_environment corvane_common
// Reads arbitrary bytes as JSON and feeds what is accepted to the amd-smi metric reader: it must
// never crash, and may only fail with its two count errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/json.hpp"
#include "common/text.hpp"
#include "environment/gpu_telemetry.hpp"

namespace env = corvane::environment;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = corvane::common::try_parse_json(text);
  if (!doc) return 0;
  try {
    for (const auto& r : env::parse_amd_smi_metric(*doc)) {
      check(r.vendor == "amd" && !r.pcie_link_gen && !r.throttle_reasons);
      check(r.memory_used_bytes != 0 && r.memory_total_bytes != 0);  // a count of 0 gives no value
    }
  } catch (const env::AmdSmiMalformedValue&) {
  } catch (const env::AmdSmiWrongKind&) {
  }
  return 0;
}
