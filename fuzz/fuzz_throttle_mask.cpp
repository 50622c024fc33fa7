// fuzz-libs: corvane_qualification_core corvane_environment corvane_common
// The GPU tools' clock-event reasons: a "0x" mask reads back as written (in either case, with
// white space around it), and a mask is thermal or harmful exactly when it holds one of those
// bits; any text is judged without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "qualification/values.hpp"

namespace q = corvane::qualification;

namespace {

using corvane::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto mask = q::parse_throttle_mask(text);
  const bool thermal = q::is_thermal_throttle(text);
  const bool harmful = q::is_harmful_throttle(text);
  if (mask) {
    check(thermal == ((*mask & q::kThermalThrottleMask) != 0));
    check(harmful == ((*mask & q::kHarmfulThrottleMask) != 0));
  }
  (void)q::parse_reading(text);
  (void)q::parse_reading_int(text);

  if (size >= 8) {
    std::uint64_t value;
    std::memcpy(&value, data, sizeof value);
    char hex[32];
    std::snprintf(hex, sizeof hex, (data[0] & 1) ? " 0x%016llX\n" : "0x%llx", static_cast<unsigned long long>(value));
    check(q::parse_throttle_mask(hex) == value);
    check(q::is_harmful_throttle(std::string_view(hex)) == ((value & q::kHarmfulThrottleMask) != 0));
  }
  return 0;
}
