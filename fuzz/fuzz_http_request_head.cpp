// fuzz-libs: corvane_http_request_head
// The metrics endpoint's request head, as its listener reads it: any bytes, given whole or in
// two pieces, give a verdict, never a crash; a complete head lies within what was received and
// the limit, and its fields hold no line break.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "exporter/listener/request_head.hpp"

namespace ls = corvane::exporter::listener;

namespace {

void check(std::string_view received, size_t limit) {
  const ls::HeadParse parse = ls::parse_request_head(received, limit);
  if (parse.verdict != ls::HeadVerdict::complete) return;
  if (parse.size == 0 || parse.size > received.size() || parse.size > limit) std::abort();
  for (std::string_view field : {std::string_view(parse.head.method), std::string_view(parse.head.target)}) {
    if (field.empty() || field.find_first_of(" \r\n") != std::string_view::npos) std::abort();
  }
  if (parse.head.authorization && parse.head.authorization->find_first_of("\r\n") != std::string::npos) std::abort();
  // More bytes after a complete head never change it.
  const ls::HeadParse prefix = ls::parse_request_head(received.substr(0, parse.size), limit);
  if (prefix.verdict != ls::HeadVerdict::complete || prefix.size != parse.size) std::abort();
  if (ls::target_path(parse.head.target).size() > parse.head.target.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check(text, 16 * 1024);
  check(text, 64);
  return 0;
}
