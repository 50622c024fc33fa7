#pragma once
// Node readers beside TrustRegistry::visit_nodes: checking every row up front, and reading
// chosen nodes in a chosen order.
#include <functional>
#include <string>
#include <vector>

namespace corvane::registry {

class TrustRegistry;
struct NodeColumns;
struct NodeRow;

// TrustRegistry::visit_nodes for the nodes named, in the order given: an id the registry does
// not know is passed over. Reads in one read transaction on a read-only handle of its own, and
// throws as visit_nodes does.
void visit_named_nodes(const TrustRegistry& registry, const std::vector<std::string>& node_ids,
                       const NodeColumns& columns, const std::function<void(NodeRow&)>& visit);

// Throws the RegistryError visit_nodes would throw for a row whose values cannot be read (a
// number column holding text, say), before anything is handed over. Reads only what the rows'
// headers say of their types, and reads a row's values only where those types leave it open:
// the stored maps are never walked.
void check_node_rows(const TrustRegistry& registry);

}  // namespace corvane::registry
