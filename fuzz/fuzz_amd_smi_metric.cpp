// fuzz-libs: corvane_environment corvane_common
// Reads arbitrary bytes as JSON and feeds what is accepted to the amd-smi metric reader: it must
// never crash, may only fail with its two count errors, and reads amd-smi 25's wrapped list as
// the list itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/json.hpp"
#include "common/text.hpp"
#include "environment/gpu_telemetry.hpp"
#include "fuzz_check.hpp"

namespace env = corvane::environment;

namespace {
using corvane::fuzz::check;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = corvane::common::try_parse_json(text);
  if (!doc) return 0;
  try {
    const auto records = env::parse_amd_smi_metric(*doc);
    for (const auto& r : records) {
      check(r.vendor == "amd" && !r.pcie_link_gen && !r.throttle_reasons);
      check(r.memory_used_bytes != 0 && r.memory_total_bytes != 0);  // a count of 0 gives no value
    }
    // amd-smi 25 and later wrap the list ({"gpu_data": [...]}): read as the list itself.
    if (doc->is_object()) {
      auto wrapped = doc->find("gpu_data");
      if (wrapped != doc->end() && wrapped->is_array()) {
        const auto listed = env::parse_amd_smi_metric(*wrapped);
        check(listed.size() == records.size());
        for (std::size_t i = 0; i < listed.size() && i < records.size(); ++i) {
          check(listed[i].index == records[i].index);
          check(listed[i].temperature_c.has_value() == records[i].temperature_c.has_value());
        }
      }
    }
  } catch (const env::AmdSmiMalformedValue&) {
  } catch (const env::AmdSmiWrongKind&) {
  }
  return 0;
}
