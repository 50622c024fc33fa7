// fuzz-libs: corvane_environment corvane_common
// Reads arbitrary bytes as JSON and feeds what is accepted to the rocm-smi telemetry reader: it must
// never crash, and gives at most one record per element or member of the document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/json.hpp"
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
  auto records = env::parse_rocm_smi_telemetry(*doc);
  check(records.size() <= (doc->is_array() || doc->is_object() ? doc->size() : 0));
  for (const auto& r : records) check(r.vendor == "amd");
  return 0;
}
