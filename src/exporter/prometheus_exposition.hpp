#pragma once
// The fleet metrics exposition: the trust history as Prometheus text (format 0.0.4), and the
// HTTP server that answers scrapes of it.
//
// render_prometheus() reads the registry anew on every call (node rows, fleet summary, and two
// grouped SQL aggregates over the events and recovery events) and writes eighteen metric
// families, each "corvane_"-prefixed. Missing data takes fixed fallbacks, so an empty registry
// renders; a value of the wrong kind (a node row that is not a map, a null gpu_type, a number
// that does not read) fails the whole render with RenderError naming the key. Database trouble
// inside the aggregates only leaves their families out.
//
// A source that hands its node rows over one at a time (RegistrySource) is rendered in one walk
// over them, each node's stored latest metrics read once (only the members the check families
// show are decoded, the rest checked as JSON and passed over), so a render holds about the text
// it writes, not the fleet's decoded history. render_scrape() is what the
// server answers a scrape with: the text of the last rendering of the same source and
// configuration while the source reports no change since (for a registry: nothing committed to
// its file by anyone), otherwise a rendering of what changed, which scrapes arriving meanwhile
// wait for and share. Every scrape thus gets what a rendering started at its arrival would give.
// Such a rendering keeps each node's samples with what they were made from and makes only those
// of nodes whose rows changed afresh (many at once on a few threads), and counts the monitoring
// events added since; its text is render_prometheus's, byte for byte.
//
// This header is the exposition's entry: with it come RenderError and the sources
// (render_error.hpp) and the served registry (served_registry.hpp). The parts, one concern a
// file, each with its header (in namespace detail), from the ground up: exposition_text (the
// text primitives, sample lines, reading stored values), families (names and help texts),
// aggregate_rows and aggregates (the grouped aggregates over the trust history), node_families
// (the node collector, families 1 to 7), fleet_collector, recovery_collector and
// monitoring_events_collector (families 8 to 18, collectors.hpp), rendering (one whole
// rendering), fingerprint and node_parts (what a rendering keeps of each node), part_makers (the
// threads that make parts), shared_rendering (the rendering scrapes share) and served_registry.
#include <nlohmann/json_fwd.hpp>

#include <memory>
#include <string>

#include "common/json.hpp"
#include "exporter/render_error.hpp"
#include "exporter/served_registry.hpp"

namespace corvane::registry {
class TrustRegistry;
}  // namespace corvane::registry

namespace corvane::exporter {

// The whole exposition text, ending in one line feed. `config` is the project configuration
// map or null (only cluster.scheduler and cluster.name are read, as label values); anything
// else is refused with RenderError before the source is asked for anything. Throws RenderError
// for values of the wrong kind and passes on the source's own errors from list_nodes and
// fleet_summary; no partial text is ever returned.
std::string render_prometheus(const MetricsSource& source, const common::Json& config);
std::string render_prometheus(const registry::TrustRegistry& registry, const common::Json& config);

// The exposition for one scrape: render_prometheus's text, shared with other scrapes of a
// RegistrySource while its version stays the same (see the top of this file). A rendering whose
// aggregates met database trouble is never shared. Throws what render_prometheus throws.
std::string render_scrape(const MetricsSource& source, const common::Json& config);
// The same text, shared rather than copied (what the server sends).
std::shared_ptr<const std::string> shared_scrape(const MetricsSource& source, const common::Json& config);

}  // namespace corvane::exporter
