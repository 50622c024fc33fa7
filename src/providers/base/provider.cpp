/*
 * Supplies the fallback behaviour of a provider without an instance API: a local profile without a
 * scheduler, an empty instance list, and a ProviderApiError for the operations that need a real
 * machine.
 */
#include "providers/base/provider.hpp"

#include "providers/base/api_http.hpp"

namespace corvane::providers {
namespace {

// Being noreturn lets the non-void defaults below end in this call without a return statement;
// returning from here would be undefined behaviour.
[[noreturn]] void unsupported(const Provider& provider, const std::string& operation) {
  throw ProviderApiError(provider.name(), std::nullopt, operation + " is not supported by this provider");
}

}  // namespace

ProviderProfile Provider::default_profile() const {
  return ProviderProfile{
      .checkpoint_dir = "checkpoints", .scheduler = "none", .remote_mode = "local", .ssh_user = "", .notes = ""};
}

std::vector<InstanceRef> Provider::list_instances(const std::string& /*api_key*/) const { return {}; }

ProvisionResult Provider::provision(const ProvisionSpec& /*spec*/, const std::string& /*api_key*/) const {
  unsupported(*this, "provision");
}

InstanceRef Provider::get_instance(const std::string& /*instance_id*/, const std::string& /*api_key*/) const {
  unsupported(*this, "get_instance");
}

void Provider::terminate(const std::string& /*instance_id*/, const std::string& /*api_key*/) const {
  unsupported(*this, "terminate");
}

}  // namespace corvane::providers
