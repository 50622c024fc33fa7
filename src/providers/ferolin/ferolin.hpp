#pragma once
// The ferolin GPU cloud: its node profile, detection on its instances, the bootstrap overrides
// its images need, and the listing of an account's instances (HTTP Basic with the API key as
// user name). Listing only: provisioning, lookup and termination keep the base's refusal.
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"
#include "providers/base/provider.hpp"

namespace corvane::providers::ferolin {

// Default REST base; `providers.ferolin.api_base` in the configuration replaces it.
inline constexpr std::string_view kFerolinApiBase = "https://cloud.ferolin.com/api/v1";

class FerolinProvider : public Provider {
 public:
  std::string name() const override { return "ferolin"; }
  bool requires_credentials() const override { return true; }

  ProviderProfile default_profile() const override;
  // True on the cloud's instances: FEROLIN_CLOUD or FEROLIN_CLUSTER_ID non-empty.
  bool detect() const override;
  // --system-site-packages for the venv, FEROLIN_CLOUD=true exported.
  BootstrapOverrides bootstrap_overrides() const override;
  bool has_api() const override { return true; }

  std::vector<InstanceRef> list_instances(const std::string& api_key) const override;

  static InstanceRef parse_instance(const common::Json& inst);

  std::string api_base() const;
};

}  // namespace corvane::providers::ferolin
