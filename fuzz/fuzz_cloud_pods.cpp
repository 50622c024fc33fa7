// fuzz-libs: corvane_providers_zelvora corvane_providers_base corvane_common
// A GPU cloud's pod records (JSON) read into instances: a record gives an instance or one of the
// providers' own errors, never another exception; the instance keeps the record it came from
// and reads the same from it again, and its SSH endpoint is the one the record's ports give.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "fuzz_check.hpp"
#include "providers/base/api.hpp"
#include "providers/zelvora/zelvora.hpp"

namespace pv = corvane::providers;

namespace {

using corvane::fuzz::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto document = corvane::common::try_parse_json(text);
  if (!document) return 0;
  // One record, or a list of them as the list answer holds.
  const corvane::common::Json list = document->is_array() ? *document : corvane::common::Json::array({*document});
  for (const auto& pod : list) {
    try {
      pv::InstanceRef instance = pv::zelvora::ZelvoraProvider::parse_pod(pod);
      check(instance.provider == "zelvora" && instance.ssh_user == "root");
      // Compared as text: a NaN in the record is equal to nothing, itself included.
      const auto text_of = [](const corvane::common::Json& v) { return corvane::common::dumps(v); };
      check(text_of(instance.raw) == text_of(pod));
      pv::InstanceRef again = pv::zelvora::ZelvoraProvider::parse_pod(instance.raw);
      check(text_of(again.raw) == text_of(instance.raw));
      again.raw = instance.raw = nullptr;
      check(again == instance);
      const auto [host, port] = pv::zelvora::extract_ssh(pod);
      check(host == instance.ssh_host && port == instance.ssh_port);
    } catch (const pv::ProviderValueError&) {
    } catch (const pv::ProviderTypeError&) {
    }
  }
  return 0;
}
