// fuzz-libs: corvane_qualification_host corvane_qualification_core corvane_environment corvane_common
// `ipmitool sel elist` output read as the check reads it: a known status, a warning exactly when
// an entry names a hardware fault (the entry a line of the log, its keyword one of the list),
// and a value of at most 120 characters taken from the log or the tool's reason.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "qualification/host/host_checks.hpp"
#include "qualification/values.hpp"

namespace q = corvane::qualification;
namespace common = corvane::common;

namespace {

using corvane::fuzz::check;

std::size_t code_points(const std::string& text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) common::utf8_next(text, pos);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string log = common::strip(text);

  if (const auto keyword = q::ipmi_hardware_keyword(text)) {
    check(std::find(q::kIpmiHardwareKeywords.begin(), q::kIpmiHardwareKeywords.end(), *keyword) !=
          q::kIpmiHardwareKeywords.end());
  }
  const auto entry = q::ipmi_most_severe_entry(log);
  if (entry) check(!entry->empty() && log.find(*entry) != std::string::npos);

  const auto read = q::host::ipmi_sel_result({.command = {"sh"}, .returncode = 0, .stdout_text = text});
  check(read.name == "ipmi_sel" && read.stage == "system");
  check(code_points(read.value) <= 120);
  if (log.empty()) {
    check(read.status == "PASS" && read.value == "0 events");
  } else {
    check(read.status == (entry ? "WARN" : "PASS"));
    if (entry) check(entry->compare(0, read.value.size(), read.value) == 0);
  }

  // A failed read: the first line of its standard error as the reason, never a pass.
  const auto failed = q::host::ipmi_sel_result({.command = {"sh"}, .returncode = 1, .stderr_text = text});
  check(failed.status == "SKIP" && code_points(failed.value) <= 120 && !failed.value.empty());
  return 0;
}
