// fuzz-libs: corvane_qualification_gpu corvane_qualification_core corvane_environment corvane_common
// Reads arbitrary bytes as a diagnostic document and walks it: the walk must never crash or
// run away, and every test name must turn into a non-empty identifier of a-z, 0-9 and "_"
// without "_" at either end. The raw bytes are also taken as a test name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "qualification/gpu/gpu_checks.hpp"

namespace {

void check_identifier(const std::string& id) {
  if (id.empty() || id.front() == '_' || id.back() == '_') std::abort();
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_identifier(corvane::qualification::gpu::sanitize_dcgm_name(text));
  const auto document = corvane::common::try_parse_json(text);
  if (!document) return 0;
  for (const auto& entry : corvane::qualification::gpu::walk_dcgm_statuses(*document)) {
    check_identifier(corvane::qualification::gpu::sanitize_dcgm_name(entry.test_name));
    if (entry.gpu_id && entry.gpu_id->empty()) std::abort();  // "" never sets a GPU id
  }
  return 0;
}
