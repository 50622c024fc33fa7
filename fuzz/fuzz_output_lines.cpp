// fuzz-libs: corvane_monitoring corvane_environment corvane_common
// Lines of a supervised job's output: any line gives findings or none, alone and as a stream
// through the classifier, and the clipped line stays bounded, never a crash or an exception.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "monitoring/output.hpp"

namespace mon = corvane::monitoring;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  mon::OutputClassifier classifier;
  const mon::FindingSink sink = [](mon::MonitorFinding&&) {};
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = text.find('\n', start);
    const std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    (void)mon::parse_output_line(line);
    classifier.classify(line, sink);
    (void)mon::clip_line(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  classifier.finish(sink);
  return 0;
}
