// fuzz-libs: corvane_qualification_network corvane_qualification_core corvane_environment corvane_common
// The inter-node reachability payload's answer (its last line of output, read on the node) and the
// grading of it: the first byte of the input is the number of peers asked for (0 to 7) and the
// payload's exit status (bit 3: 1), the rest its standard output. Any text gives either the
// check's SKIP or an answer with exactly that many probe objects, which grades to PASS, WARN or
// FAIL; never a crash or an exception.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "fuzz_check.hpp"
#include "qualification/network/network_checks.hpp"

namespace net = corvane::qualification::network;
using corvane::common::Json;
using corvane::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::size_t peers = data[0] & 7u;
  const int returncode = (data[0] & 8u) != 0 ? 1 : 0;
  const std::string output(reinterpret_cast<const char*>(data + 1), size - 1);
  const corvane::environment::CommandResult run{{"python3", "-"}, returncode, output, ""};

  const auto read = net::read_reachability_answer(run, peers);
  if (const auto* skip = std::get_if<corvane::qualification::CheckResult>(&read)) {
    check(skip->status == "SKIP");
    return 0;
  }
  const net::ReachabilityAnswer& answer = std::get<net::ReachabilityAnswer>(read);
  check(returncode == 0 && answer.probes.is_array() && answer.probes.size() == peers);
  // The answer's own entries stand in as throughput records too: a host merged into itself.
  const std::vector<Json> records(answer.probes.begin(), answer.probes.end());
  for (const double expected : {0.0, 100.0}) {
    const auto graded = net::inter_node_network_result(
        answer, records, {.expected_gbps = expected, .warn_ratio = 0.8, .fail_ratio = 0.5});
    check(graded.status == "PASS" || graded.status == "WARN" || graded.status == "FAIL");
  }
  return 0;
}
