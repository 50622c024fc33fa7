// fuzz-libs: corvane_qualification_host corvane_qualification_core corvane_environment corvane_common
// The clock probe's whole output (the chronyc / timedatectl / ntpq report, its "---RC=" and
// "---SRC=" lines) read as the check reads it, with the probe ending well and failing: always a
// clock_sync record of a known status, one line of summary and value, and never a pass for a
// clock it did not see (a pass names the offset it read or the synchronised state).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "qualification/host/host_checks.hpp"

namespace host = corvane::qualification::host;

namespace {

using corvane::fuzz::check;

bool one_line(const std::string& text) { return text.find_first_of("\r\n") == std::string::npos; }

void check_result(const corvane::qualification::CheckResult& r) {
  check(r.name == "clock_sync" && r.stage == "system");
  check(r.status == "PASS" || r.status == "WARN" || r.status == "FAIL" || r.status == "SKIP");
  check(one_line(r.summary));
  // A probe that never reached its marker (no shell, no node) keeps the runner's text as it came.
  if (r.summary != "Clock sync state could not be read (probe command failed)") check(one_line(r.value));
  if (r.status == "PASS") {
    check(r.value.find("offset=") != std::string::npos || r.value.find("sync=yes") != std::string::npos);
  }
  if (const auto* metrics = r.details.is_object() && r.details.contains("metrics") ? &r.details["metrics"] : nullptr) {
    check(metrics->at("clock_offset_ms").is_number());
    const auto& synced = metrics->at("clock_synchronized");
    check(synced == 0 || synced == 1);
    if (r.status == "PASS" && r.value.find("sync=yes") != std::string::npos) check(synced == 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const std::int64_t rc : {0, 1}) {
    check_result(host::clock_sync_result({.command = {"sh"}, .returncode = rc, .stdout_text = text}));
  }
  return 0;
}
