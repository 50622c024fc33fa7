// fuzz-libs: corvane_hosted corvane_providers_base corvane_net corvane_common
// The hosted service's JSON answers, served over loopback to the real client: any body (and
// status) gives an answer map, nothing, or the client's own errors, never a crash, a library
// exception or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.hpp"
#include "hosted/client.hpp"
#include "loopback_answer.hpp"

namespace hosted = corvane::hosted;

namespace {

constexpr int kStatuses[] = {200, 201, 204, 401, 500};

fuzz_support::LoopbackAnswer& server() {
  static auto* answer = new fuzz_support::LoopbackAnswer();
  return *answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  server().set(kStatuses[(pick >> 3) % std::size(kStatuses)],
               std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  const hosted::Credentials creds{.api_url = server().url(), .token = "crvn_fuzz"};
  try {
    switch (pick % 4) {
      case 0:
        (void)hosted::connect_cluster({.source = "ssh", .name = "n", .gpu_count = 1}, creds);
        break;
      case 1:
        (void)hosted::post_event("c-1", {.event_type = "x"}, creds);
        break;
      case 2:
        (void)hosted::post_telemetry("c-1", corvane::common::Json::array(), creds);
        break;
      default:
        (void)hosted::disconnect_cluster("c-1", creds);
        break;
    }
  } catch (const hosted::CorvaneApiError&) {
  } catch (const hosted::TransportError&) {
  } catch (const hosted::AnswerError&) {
  }
  return 0;
}
