#pragma once
// The kestrane provider: a GPU marketplace reselling the capacity of many underlying clouds
// behind one REST API, authenticated by an "X-API-KEY" header. Provisioning resolves the
// marketplace instance type through the rent catalogue, picks the cheapest admitted cloud
// and region, registers the caller's SSH key once per process and account, and creates a
// Docker-launched instance.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "providers/base/provider.hpp"

namespace corvane::providers::kestrane {

// Default REST base; `providers.kestrane.api_base` in the configuration replaces it.
inline constexpr std::string_view kKestraneApiBase = "https://api.kestrane.com/v1";

// SHA-256 (64 lower-case hex digits) of the key material of a key line: its second
// white-space separated field, or the whole trimmed line when it has fewer than two.
std::string ssh_key_fingerprint(std::string_view public_key);
// "corvane-" + the first 12 digits of the fingerprint.
std::string ssh_key_name(std::string_view fingerprint);
// The first non-blank line of a key text, trimmed; nullopt when there is none.
std::optional<std::string> ssh_key_line(std::string_view public_key);

// The marketplace instance type for a spec: the catalogue's kestrane id of the first entry
// whose key is the launch request's gpu_type, with "x<count>" appended unless the count is 1; the
// gpu_type unchanged when the catalogue has no id for it. Throws
// catalog::RentCatalogUnavailable when no catalogue is bound (nothing is sent).
std::string resolve_kestrane_instance_type(const ProvisionSpec& spec);

// Forgets every cached SSH key id (for tests; the provider itself never drops an entry).
void clear_ssh_key_cache();

class KestraneProvider : public Provider {
 public:
  std::string name() const override { return "kestrane"; }
  bool requires_credentials() const override { return true; }

  ProviderProfile default_profile() const override;
  bool has_api() const override { return true; }
  bool supports_provisioning() const override { return true; }

  std::vector<InstanceRef> list_instances(const std::string& api_key) const override;
  ProvisionResult provision(const ProvisionSpec& spec, const std::string& api_key) const override;
  InstanceRef get_instance(const std::string& instance_id, const std::string& api_key) const override;
  void terminate(const std::string& instance_id, const std::string& api_key) const override;

  // The cheapest (cloud, region) offering the type now whose region the country policy
  // admits for `request_geography`, or nullopt.
  std::optional<std::pair<std::string, std::string>> find_cheapest_cloud_region(
      const std::string& api_key, const std::string& kestrane_instance_type,
      const std::optional<std::string>& request_geography = std::nullopt) const;

  // The marketplace id of the first key line of `public_key`, registering it when this
  // process has no id for it under this account. The ids are cached per (account, key).
  std::string ensure_ssh_key_uploaded(const std::string& api_key, const std::string& public_key) const;
  // The id of the first registered key named `name`, or nullopt (also when listing fails).
  std::optional<std::string> find_existing_ssh_key_id(const std::string& api_key, const std::string& name) const;

  static InstanceRef parse_instance(const common::Json& item);

  std::string api_base() const;
};

}  // namespace corvane::providers::kestrane
