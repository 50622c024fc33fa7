// fuzz-libs: corvane_monitoring corvane_environment corvane_common
// Lines of a supervised job's output: any line gives findings or none, alone and as a stream
// through the classifier, and the clipped line stays bounded, never a crash or an exception.
// The same bytes as a stream through the output scanner give the same record, line count and
// findings whether they come in one read or cut into reads of any size.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "fuzz_check.hpp"
#include "monitoring/output.hpp"
#include "monitoring/output_stream.hpp"

namespace mon = corvane::monitoring;

namespace {

struct Scanned {
  std::string record;
  std::size_t lines = 0;
  std::vector<std::string> findings;
};

// The stream in reads of `piece` bytes.
Scanned scan(std::string_view text, std::size_t piece) {
  mon::OutputScanner scanner;
  Scanned out;
  const mon::FindingSink sink = [&out](mon::MonitorFinding&& f) {
    out.findings.push_back(f.event_type + "|" + f.severity + "|" +
                           f.details.dump(-1, ' ', false, corvane::common::Json::error_handler_t::replace));
  };
  for (std::size_t at = 0; at < text.size(); at += piece)
    out.lines += scanner.feed(text.substr(at, piece), out.record, sink);
  out.lines += scanner.finish(out.record, sink);
  return out;
}

}  // namespace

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

  if (size > 0) {
    const Scanned whole = scan(text, size);
    const Scanned cut = scan(text, 1 + data[0] % 97);
    corvane::fuzz::check(whole.record == cut.record);
    corvane::fuzz::check(whole.lines == cut.lines);
    corvane::fuzz::check(whole.findings == cut.findings);
  }
  return 0;
}
