// fuzz-libs: corvane_qualification_gpu corvane_qualification_core corvane_environment corvane_common
// The GPU inventory rows another node's nvidia-smi query answers over ssh, and the inventory
// checks that judge them. Any text gives at most one row a line, each with the five keys (an
// integer index, a string name, a number or null temperature, a string or null driver and bus
// id) that dumps writes and reads back as they are, and the checks' results; never a crash or an
// exception.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "fuzz_check.hpp"
#include "qualification/gpu/gpu_checks.hpp"
#include "qualification/node_exec.hpp"

namespace q = corvane::qualification;
using corvane::common::Json;
using corvane::fuzz::check;

namespace {

std::size_t line_count(std::string_view text) {
  std::size_t lines = 1;
  for (const char c : text) lines += c == '\n' || c == '\r' ? 1 : 0;
  return lines;
}

bool null_or_string(const Json& value) { return value.is_null() || value.is_string(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  q::NodeInventory inventory;
  inventory.gpus = q::parse_inventory_rows(text);
  check(inventory.gpus.size() <= line_count(text));
  for (const Json& row : inventory.gpus) {
    check(row.is_object() && row.size() == 5);
    check(row.at("index").is_number_integer());
    check(row.at("name").is_string());
    check(row.at("temperature_c").is_null() || row.at("temperature_c").is_number());
    check(null_or_string(row.at("driver_version")) && null_or_string(row.at("pci_bus_id")));
  }
  const Json rows(inventory.gpus);
  const Json again = corvane::common::parse_json(corvane::common::dumps(rows));
  check(again.is_array() && again.size() == rows.size());

  static const Json config = {{"test", {{"quick", {{"idle_temp_warn", 80}, {"idle_temp_fail", 90}}}}}};
  (void)q::gpu::gpu_visibility_result(inventory, 8);
  (void)q::gpu::driver_version_result(inventory);
  (void)q::gpu::idle_temperature_result(inventory, config);
  return 0;
}
