// fuzz-libs: corvane_monitoring corvane_environment corvane_common
// The shell backend's nvidia-smi CSV read into snapshots: at most one per line, each with a
// whole-number index, a lower-cased UTF-8 bus id, readings that are numbers or null; the bus-id
// forms of any text are lower-cased UTF-8 and bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "fuzz_check.hpp"
#include "monitoring/snapshot.hpp"

namespace monitoring = corvane::monitoring;

namespace {

using corvane::fuzz::check;

constexpr const char* kReadings[] = {"temperature_c",   "util_gpu",     "memory_used_mb",
                                     "memory_total_mb", "power_draw_w", "power_limit_w"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto snapshots = monitoring::parse_shell_gpu_snapshot(text);
  check(snapshots.size() <= corvane::common::splitlines(text).size());
  for (const auto& s : snapshots) {
    check(s.is_object());
    check(s.contains("index") && s["index"].is_number_integer());
    if (s.contains("pci_bus_id")) {
      check(s["pci_bus_id"].is_string());
      const std::string id = s["pci_bus_id"].get<std::string>();
      check(corvane::common::is_valid_utf8(id));
      for (char c : id) check(c < 'A' || c > 'Z');
    }
    for (const char* key : kReadings) {
      if (s.contains(key)) check(s[key].is_null() || s[key].is_number());
    }
    for (const char* key : {"ecc_corrected", "ecc_uncorrected"}) {
      if (s.contains(key)) check(s[key].is_null() || s[key].is_number_integer());
    }
  }
  // The forms of any text: valid UTF-8, lower-cased, a key never longer than the text it keys
  // beyond the domain and function it adds.
  const std::string normalised = monitoring::normalize_pci_address(text);
  check(corvane::common::is_valid_utf8(normalised));
  for (char c : normalised) check(c < 'A' || c > 'Z');
  check(monitoring::canonical_pci_key(text).size() <= normalised.size() + 7);
  (void)monitoring::shell_numeric(text);
  return 0;
}
