// fuzz-libs: corvane_environment corvane_common
// Reads arbitrary bytes as JSON and feeds what is accepted to the amd-smi static reader: it must
// never crash, gives at most one record per entry of the GPU list (or one for an entry object),
// and reads amd-smi 25's wrapped list as the list itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/json.hpp"
#include "environment/gpu_inventory.hpp"
#include "fuzz_check.hpp"

namespace env = corvane::environment;

namespace {
using corvane::fuzz::check;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = corvane::common::try_parse_json(text);
  if (!doc) return 0;
  auto records = env::parse_amd_smi_static(*doc);
  // amd-smi 25 and later wrap the list ({"gpu_data": [...]}): the GPUs are the list's entries.
  const corvane::common::Json* list = doc->is_array() ? &*doc : nullptr;
  if (doc->is_object()) {
    auto wrapped = doc->find("gpu_data");
    if (wrapped != doc->end() && wrapped->is_array()) list = &*wrapped;
  }
  check(records.size() <= (list != nullptr ? list->size() : doc->is_object() ? 1 : 0));
  if (list != nullptr && list != &*doc) check(env::parse_amd_smi_static(*list) == records);
  for (const auto& r : records) check(r.vendor == "amd");
  return 0;
}
