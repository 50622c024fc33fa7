#pragma once
// What the fleet commands share: opening the trust registry for reading without creating it,
// and the warnings about rows it cannot read.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane::cli {
class Context;
}
namespace corvane::registry {
class TrustRegistry;
struct UnreadableNode;
}  // namespace corvane::registry

namespace corvane::fleet {

// The registry file of the command line does not exist (a reading command never creates it).
struct NoRegistryError : std::runtime_error {
  explicit NoRegistryError(const std::string& path);
};

// Opens the registry of --registry for reading only (it may be another user's, in a directory
// or on a mount this user cannot write); throws NoRegistryError when the file does not exist.
std::unique_ptr<registry::TrustRegistry> open_existing_registry(const cli::Context& ctx);
// The same, for a command that records something.
std::unique_ptr<registry::TrustRegistry> open_existing_registry_for_writing(const cli::Context& ctx);

// Says on standard error, one line per node, that its row cannot be read from the registry and
// what the command did with it (`outcome`, "left out", say).
void warn_unreadable(const cli::Context& ctx, const std::vector<registry::UnreadableNode>& nodes,
                     const std::string& outcome);

// When the row of `node_id` is one the registry cannot read: says so as warn_unreadable does and
// returns true; false when the node's row reads (or there is none).
bool warn_if_unreadable(const cli::Context& ctx, const registry::TrustRegistry& trust, const std::string& node_id,
                        const std::string& outcome);

}  // namespace corvane::fleet
