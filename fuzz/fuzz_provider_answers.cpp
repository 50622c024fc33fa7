// fuzz-libs: corvane_providers_builtin corvane_providers_base corvane_net corvane_common
// The rental providers' JSON answers, served over loopback to the real client: any body (and
// status) gives records or one of the providers' own errors, never a crash, a library
// exception or a hang. The first byte picks the provider, the operation and the status.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "loopback_answer.hpp"
#include "net/http.hpp"
#include "providers/base/api.hpp"
#include "providers/base/api_http.hpp"
#include "providers/base/provider.hpp"
#include "providers/base/registry.hpp"
#include "providers/builtin/builtin.hpp"

namespace pv = corvane::providers;

namespace {

constexpr std::string_view kProviders[] = {"vast", "kestrane", "zelvora", "ferolin"};
constexpr int kStatuses[] = {200, 201, 400, 404, 500};

fuzz_support::LoopbackAnswer& server() {
  static auto* answer = [] {
    auto* a = new fuzz_support::LoopbackAnswer();
    pv::register_builtin_providers();
    for (std::string_view name : kProviders) pv::set_api_base(name, a->url());
    return a;
  }();
  return *answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t pick = data[0];
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  server().set(kStatuses[(pick >> 5) % std::size(kStatuses)], body);
  const auto provider = pv::get_provider(kProviders[pick % std::size(kProviders)]);
  if (!provider) std::abort();
  try {
    switch ((pick >> 2) % 4) {
      case 0:
        (void)provider->list_instances("key-1");
        break;
      case 1:
        (void)provider->get_instance("i-1", "key-1");
        break;
      case 2: {
        pv::ProvisionSpec spec;
        spec.gpu_type = "H100_SXM";
        spec.image = "ubuntu";
        spec.ssh_public_key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOm0cK6xv0Vt3Vt3Vt3Vt3Vt3Vt3Vt3Vt3Vt3Vt3Vt3 a@b";
        (void)provider->provision(spec, "key-1");
        break;
      }
      default:
        provider->terminate("i-1", "key-1");
        break;
    }
  } catch (const pv::ProviderApiError&) {
  } catch (const pv::ProviderValueError&) {
  } catch (const pv::ProviderTypeError&) {
  } catch (const corvane::http::HttpRequestError&) {
  }
  return 0;
}
