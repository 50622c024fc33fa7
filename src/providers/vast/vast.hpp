#pragma once
// The vast provider: a peer-to-peer GPU marketplace of datacenter and consumer hosts,
// reached through its REST API with a bearer token. It searches offers (cheapest first,
// above a reliability and bandwidth floor, within the region policy), claims one, and lists,
// looks up and terminates instances.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "providers/base/provider.hpp"

namespace corvane::providers::vast {

// Default REST base; `providers.vast.api_base` in the configuration replaces it.
inline constexpr std::string_view kVastApiBase = "https://console.vast.ai/api/v0";

// Canonical GPU type -> the marketplace's GPU name, in table order.
const std::vector<std::pair<std::string, std::string>>& vast_gpu_name_map();

// The quality floor of every offer search.
inline constexpr double kDefaultMinReliability = 0.95;
inline constexpr std::int64_t kDefaultMinInetDownMbps = 100;
inline constexpr std::int64_t kBundleSearchLimit = 5;

// The launch `env` map: the launch request's pairs (a later name replaces the value at its first
// position), then PUBLIC_KEY = the SSH key when the key is non-empty and the launch request sets no
// PUBLIC_KEY of its own.
common::Json spec_env_to_vast_dict(const std::vector<std::pair<std::string, std::string>>& env,
                                   std::optional<std::string_view> ssh_public_key);

// The on-start command that appends the key (POSIX-shell quoted) to root's authorized_keys;
// nullopt for an absent or empty key.
std::optional<std::string> build_onstart(std::optional<std::string_view> ssh_public_key);

class VastProvider : public Provider {
 public:
  std::string name() const override { return "vast"; }
  bool requires_credentials() const override { return true; }

  ProviderProfile default_profile() const override;
  // True inside a rented container: VAST_CONTAINERLABEL or VAST_TCP_PORT_22 non-empty.
  bool detect() const override;
  bool has_api() const override { return true; }
  bool supports_provisioning() const override { return true; }

  std::vector<InstanceRef> list_instances(const std::string& api_key) const override;
  // Searches the cheapest acceptable offer and claims it; the result's status is "pending".
  ProvisionResult provision(const ProvisionSpec& spec, const std::string& api_key) const override;
  // The id of the first usable offer of a cheapest-first search, or nullopt.
  std::optional<std::int64_t> find_cheapest_offer(const ProvisionSpec& spec, const std::string& api_key) const;
  ProvisionResult launch_offer(std::int64_t offer_id, const ProvisionSpec& spec, const std::string& api_key) const;
  InstanceRef get_instance(const std::string& instance_id, const std::string& api_key) const override;
  void terminate(const std::string& instance_id, const std::string& api_key) const override;

  static InstanceRef parse_instance(const common::Json& item);

  // The REST base in use (configured or default).
  std::string api_base() const;
};

}  // namespace corvane::providers::vast
