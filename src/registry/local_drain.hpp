#pragma once
// Nodes drained by hand on a cluster without a scheduler (`corvane local-drain`): the node is
// put in "quarantine" with a status-change reason that starts with kLocalDrainReason. Node
// selections such as `corvane test --all` leave such nodes out until their status changes again.
#include <string>
#include <string_view>

#include "registry/registry.hpp"

namespace corvane::registry {

inline constexpr std::string_view kLocalDrainReason = "local-drain";

// Whether the node is in quarantine through a local drain (its latest status change).
inline bool is_locally_drained(const TrustRegistry& registry, const std::string& node_id) {
  const auto changes = registry.list_status_changes(node_id, {.limit = 1});
  return !changes.empty() && changes.front().new_status == kNodeQuarantine &&
         std::string_view(changes.front().reason).substr(0, kLocalDrainReason.size()) == kLocalDrainReason;
}

}  // namespace corvane::registry
