// fuzz-libs: corvane_recovery corvane_common
// The marker line an ssh restart prints on the node before its command: any line and any token
// give the group of exactly the run's own marker line (an id above 1) or nothing, never a crash.
// The input is the token, a line feed, then the line; the line is also tried with a fixed token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "recovery/restart_steps.hpp"

namespace steps = corvane::recovery::steps;

namespace {

void check(std::string_view line, std::string_view token) {
  const auto group = steps::parse_group_marker(line, token);
  if (!group) return;
  if (*group <= 1 || token.empty()) std::abort();
  if (line != std::string(steps::kGroupMarker) + std::string(token) + " " + std::to_string(*group)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\n');
  if (split != std::string_view::npos) check(input.substr(split + 1), input.substr(0, split));
  check(input, "0123456789abcdef0123456789abcdef");
  return 0;
}
