/*
 * Opens the trust registry file that the command line names and turns the rows it cannot read into
 * warnings. Both ways of opening share one check that the file exists and differ only in the
 * access they ask for; the caller owns the registry it gets. warn_if_unreadable probes a single
 * node and prints through warn_unreadable, which commands over many nodes call themselves.
 */
#include "fleet/cli/registry_access.hpp"

#include <filesystem>
#include <ostream>
#include <system_error>

#include "cli/frontend.hpp"
#include "common/failure.hpp"
#include "common/terminal.hpp"
#include "registry/registry.hpp"

namespace corvane::fleet {

NoRegistryError::NoRegistryError(const std::string& path)
    : std::runtime_error("no trust registry at " + path + " (nothing recorded yet; --registry names another file)") {}

namespace {

std::unique_ptr<registry::TrustRegistry> open_existing(const cli::Context& ctx, registry::RegistryAccess access) {
  const std::string& path = ctx.registry_path();
  std::error_code ec;
  // With an error code passed, exists does not throw: a path that cannot be examined counts as
  // missing too.
  if (!std::filesystem::exists(path, ec)) throw NoRegistryError(path);
  return std::make_unique<registry::TrustRegistry>(path, access);
}

}  // namespace

std::unique_ptr<registry::TrustRegistry> open_existing_registry(const cli::Context& ctx) {
  return open_existing(ctx, registry::RegistryAccess::read_only);
}

std::unique_ptr<registry::TrustRegistry> open_existing_registry_for_writing(const cli::Context& ctx) {
  return open_existing(ctx, registry::RegistryAccess::read_write);
}

void warn_unreadable(const cli::Context& ctx, const std::vector<registry::UnreadableNode>& nodes,
                     const std::string& outcome) {
  for (const registry::UnreadableNode& node : nodes) {
    // The id and the reason are escaped before printing; outcome is printed as it stands.
    common::report_warning(ctx.err(), "node " + common::OutsideText(node.node_id).escaped(false) +
                                          " cannot be read from the trust registry (" +
                                          common::OutsideText(node.reason).escaped(false) + "); " + outcome);
  }
}

bool warn_if_unreadable(const cli::Context& ctx, const registry::TrustRegistry& trust, const std::string& node_id,
                        const std::string& outcome) {
  try {
    (void)trust.get_node(node_id, 0);
    return false;
  } catch (const registry::RegistryError&) {
    // Whether the row itself is unreadable or the registry failed in another way: only the
    // first is said here, the other goes on to the caller's next read.
  }
  // Reached only when the probe threw. Without a match the list stays empty, so nothing is printed
  // and the result is false.
  std::vector<registry::UnreadableNode> named;
  for (registry::UnreadableNode& node : trust.unreadable_nodes()) {
    if (node.node_id == node_id) named.push_back(std::move(node));
  }
  warn_unreadable(ctx, named, outcome);
  return !named.empty();
}

}  // namespace corvane::fleet
