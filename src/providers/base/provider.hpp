#pragma once
// The base of every provisioning provider and the records providers exchange with callers.
// The records hold JSON values, so this header pulls in the full JSON library.
//
// A provider overrides name() and usually default_profile(); every other operation has a
// default here, so a provider that defines only those two works with every caller: it never
// claims a host, needs no credentials, has no instance API and cannot provision.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"

namespace corvane::providers {

// The cluster settings a provider suggests for the project configuration.
struct ProviderProfile {
  std::string checkpoint_dir{};
  std::string scheduler{};
  std::string remote_mode{};
  std::string ssh_user{};
  std::string notes{};

  bool operator==(const ProviderProfile&) const = default;
};

// Extra settings for the node bootstrap script.
struct BootstrapOverrides {
  std::vector<std::string> venv_args{};                          // extra arguments for the venv command
  std::vector<std::pair<std::string, std::string>> extra_env{};  // (name, value) pairs to export

  bool operator==(const BootstrapOverrides&) const = default;
};

// One instance as a provider's API describes it. `raw` is the provider's JSON object as received.
struct InstanceRef {
  std::string provider{};
  std::string instance_id{};
  std::string name{};
  std::string gpu_type{};
  std::int64_t gpu_count = 0;
  std::string status{};
  std::string ssh_host{};
  std::int64_t ssh_port = 22;
  std::string ssh_user{};
  std::string region{};
  common::Json raw{};

  bool operator==(const InstanceRef&) const = default;
};

// A provisioning request.
struct ProvisionSpec {
  std::string name{};      // may be empty
  std::string gpu_type{};  // canonical SKU key, e.g. "H100_SXM"
  std::int64_t gpu_count = 1;
  std::string image{};
  std::vector<std::string> docker_args{};
  std::vector<std::pair<std::string, std::string>> env{};              // (name, value)
  std::string ssh_public_key{};                                        // may be empty or hold several lines
  std::optional<std::string> region{};                                 // geography name
  std::vector<std::pair<std::string, common::Json>> provider_hints{};  // (target provider, hint map)
  std::int64_t container_disk_gb = 100;
  bool is_spot = false;
};

// The answer to a provisioning request.
struct ProvisionResult {
  std::string provider{};
  std::string instance_id{};
  std::string status{};
  common::Json raw{};

  bool operator==(const ProvisionResult&) const = default;
};

class Provider {
 public:
  virtual ~Provider() = default;

  // The provider's slug ("skypilot", "ferolin", ...): its registry key, the `provider` of its
  // records and the provider named in its API errors.
  virtual std::string name() const = 0;
  // Whether the provider needs an API key. Default: false.
  virtual bool requires_credentials() const { return false; }
  // Whether the provider can rent spot capacity. Default: false.
  virtual bool supports_spot() const { return false; }

  // Default: a plain cluster reached without a scheduler, run on this host.
  virtual ProviderProfile default_profile() const;
  // Whether the current host belongs to this provider. Default: false (never claims a host).
  virtual bool detect() const { return false; }
  // Default: no extra venv arguments, no extra environment.
  virtual BootstrapOverrides bootstrap_overrides() const { return {}; }
  // Whether the instance operations below talk to an API. Default: false.
  virtual bool has_api() const { return false; }
  // Whether provision() can rent machines. Default: false.
  virtual bool supports_provisioning() const { return false; }

  // Instance operations. The defaults list nothing and refuse the rest with ProviderApiError
  // (no HTTP status) naming the provider and the operation.
  virtual std::vector<InstanceRef> list_instances(const std::string& api_key) const;
  virtual ProvisionResult provision(const ProvisionSpec& spec, const std::string& api_key) const;
  virtual InstanceRef get_instance(const std::string& instance_id, const std::string& api_key) const;
  virtual void terminate(const std::string& instance_id, const std::string& api_key) const;
};

}  // namespace corvane::providers
