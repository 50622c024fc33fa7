#pragma once
// The zelvora provider: a cloud of GPU pods (containers reachable over SSH) behind a REST API
// with a bearer token. It creates pods (on-demand or interruptible), lists, looks up and
// deletes them, and reads each pod's public SSH endpoint.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "providers/base/provider.hpp"

namespace corvane::providers::zelvora {

// Default REST base; `providers.zelvora.api_base` in the configuration replaces it.
inline constexpr std::string_view kZelvoraRestBase = "https://rest.zelvora.io/v1";

// Canonical GPU SKU -> the cloud's GPU type id (used when the rent catalogue has none).
const std::vector<std::pair<std::string, std::string>>& zelvora_gpu_type_map();

// The GPU type id of a SKU: the rent catalogue's (any catalogue error counts as none), else the
// built-in map's, else the SKU unchanged.
std::string resolve_gpu_type_id(const std::string& gpu_type);

// The pod's public SSH endpoint (host, port): a map-form portMappings["22"], else the first
// port entry with private port 22 (runtime.ports, else a list-form portMappings), else the
// pod's public address with port 22; ("", 0) when the pod has no known address.
std::pair<std::string, std::int64_t> extract_ssh(const common::Json& pod);

class ZelvoraProvider : public Provider {
 public:
  std::string name() const override { return "zelvora"; }
  bool requires_credentials() const override { return true; }
  bool supports_spot() const override { return true; }

  ProviderProfile default_profile() const override;
  // True inside a pod: ZELVORA_POD_ID or ZELVORA_TCP_PORT_22 non-empty.
  bool detect() const override;
  bool has_api() const override { return true; }
  bool supports_provisioning() const override { return true; }

  std::vector<InstanceRef> list_instances(const std::string& api_key) const override;
  ProvisionResult provision(const ProvisionSpec& spec, const std::string& api_key) const override;
  InstanceRef get_instance(const std::string& instance_id, const std::string& api_key) const override;
  void terminate(const std::string& instance_id, const std::string& api_key) const override;

  static InstanceRef parse_pod(const common::Json& pod);

  std::string api_base() const;
};

}  // namespace corvane::providers::zelvora
