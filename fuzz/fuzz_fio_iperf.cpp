// fuzz-libs: corvane_qualification_host corvane_qualification_network corvane_qualification_core corvane_environment
// corvane_common fio's and iperf3's JSON reports: any text gives a report, a record or a result, never a crash or an
// exception.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "qualification/host/host_checks.hpp"
#include "qualification/network/network_checks.hpp"

namespace host = corvane::qualification::host;
namespace net = corvane::qualification::network;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An empty input has no selector byte, and size - 1 below would wrap around.
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The first byte steers the run and the rest is the report text: 0x12 (18) gives exit code 1
  // and, as 18 % 3 is 0, the fio branch.
  const int rc = (data[0] & 0x10) != 0 ? 1 : 0;
  switch (data[0] % 3) {
    case 0: {
      if (const auto report = host::fio_report(text); report && report->is_object()) {
        if (const auto jobs = report->find("jobs"); jobs != report->end() && jobs->is_array()) {
          for (const auto& job : *jobs) {
            // Caught per job, so one rejected job doesn't stop the ones after it; any other
            // exception type escapes and ends the run as a crash.
            try {
              (void)host::fio_direction(job, "read");
              (void)host::fio_direction(job, "write");
            } catch (const std::invalid_argument&) {
            }
          }
        }
      }
      const corvane::environment::CommandResult run{{"fio"}, rc, text, ""};
      (void)host::storage_io_fio_result(run);
      break;
    }
    // The two counts stay within 1 to 8 and 1 to 4, never zero: byte 22 lands here and passes 7
    // and 3.
    case 1:
      (void)host::storage_concurrent_result(corvane::environment::CommandResult{{"fio"}, rc, text, ""}, 1 + data[0] % 8,
                                            1 + data[0] % 4);
      break;
    default:
      (void)net::iperf_client_record("10.0.0.2", corvane::environment::CommandResult{{"iperf3"}, rc, text, ""});
      break;
  }
  return 0;
}
