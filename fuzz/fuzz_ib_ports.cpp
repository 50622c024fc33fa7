// fuzz-libs: corvane_qualification_network corvane_qualification_core corvane_environment corvane_common
// `ibstat` text and the InfiniBand port payload's answer (sysfs port text read on the node):
// any text or JSON gives the checks' results, never a crash or an exception.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json.hpp"
#include "qualification/network/network_checks.hpp"

namespace net = corvane::qualification::network;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)net::nic_ibstat_result(corvane::environment::CommandResult{{"ibstat"}, 0, text, ""});
      break;
    case 1: {
      const corvane::qualification::JsonAnswer answer{corvane::common::try_parse_json(text), text};
      (void)net::infiniband_result(answer, 0.0);
      (void)net::infiniband_result(answer, 200.0);
      break;
    }
    default: {
      const corvane::qualification::JsonAnswer answer{corvane::common::try_parse_json(text), text};
      (void)net::nic_inventory_result(answer);
      break;
    }
  }
  return 0;
}
