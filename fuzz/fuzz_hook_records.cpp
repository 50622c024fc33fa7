// fuzz-libs: corvane_monitoring corvane_environment corvane_common
// Records of the training hook file: any line (JSON or not, any numbers) is handled, never a
// crash or an exception; the records of one input are fed to one monitor in order, so ranks,
// steps and cooldowns meet each other.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.hpp"
#include "monitoring/hook_monitor.hpp"

namespace mon = corvane::monitoring;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  mon::FindingList findings;
  mon::HookMonitor monitor("/nonexistent/hook.jsonl", corvane::common::Json::object(), findings, nullptr);
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    monitor.handle_line(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return 0;
}
