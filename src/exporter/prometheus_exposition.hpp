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
// The parts, one concern a file (their headers beside this one, in namespace detail):
// exposition_text (sample lines, reading stored values), families (names and help texts),
// node_families (the node collector, families 1 to 7), fleet_collector, recovery_collector and
// monitoring_events_collector (families 8 to 18, over aggregate_rows), rendering (one whole
// rendering), node_parts and fingerprint (what a rendering keeps of each node), part_makers (the
// threads that make parts), shared_rendering (the rendering scrapes share) and served_registry.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "registry/sources.hpp"
#include "registry/sql.hpp"

namespace corvane::registry {
class TrustRegistry;
struct NodeRow;
struct UnreadableNode;
}  // namespace corvane::registry

namespace corvane::exporter {

// A render that cannot go on: a value of the wrong kind, or a configuration that is not a map.
struct RenderError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the renderer reads of the trust history, and the registry as such a source (the one
// adapter, shared with the fleet reports).
using registry::MetricsSource;
using registry::RegistrySource;

// The registry file that the metrics endpoint serves, followed by its path: when the path comes
// to name another file than the one open (a restore moved a file over it), or the file's size or
// times changed (another file's bytes copied over it), that file is opened in its place (by `open`, as the endpoint
// opened the first) and its fleet is served; when the path names no file, scrapes fail with RenderError until one is
// there again. Scrapes of it (shared_scrape) share renderings as a RegistrySource's do, across such a change too.
//
// A node row the registry cannot read is left out of the exposition (as every reader of node
// rows leaves it out) and named to `unreadable`, when given, after the first rendering that
// left it out; the list is told again whenever it changes (empty once every row reads again).
class ServedRegistry : public MetricsSource {
 public:
  using Opener = std::function<std::unique_ptr<registry::TrustRegistry>()>;
  using UnreadableReport = std::function<void(const std::vector<registry::UnreadableNode>&)>;
  // Opens the registry at once; passes on what `open` throws.
  explicit ServedRegistry(Opener open, UnreadableReport unreadable = {});
  ~ServedRegistry() override;

  // The registry open now, as a source: first opened anew when its path names another file.
  // Throws RenderError when the path names no file, and passes on what the opener throws.
  std::shared_ptr<const RegistrySource> current() const;

  // MetricsSource: each call reads the registry that current() gives.
  common::Json list_nodes() const override;
  common::Json fleet_summary() const override;
  registry::Connection connect() const override;
  bool visit_nodes(const std::function<void(registry::NodeRow&)>& visit) const override;
  std::optional<std::uint64_t> version() const override;

  struct State;  // the open registry, what identifies its file, and the kept renderings
  State& state() const { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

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

namespace detail {

// ---- Exposition text primitives --------------------------------------------------------

using LabelSet = std::vector<std::pair<std::string, std::string>>;

struct Sample {
  LabelSet labels{};
  double value = 0.0;
};

// Backslash, double quote and line feed as their two-character escapes; nothing else changes.
std::string escape_label(std::string_view value);
// `{a="x",b="y"}` in the given order; pairs with an empty name are left out; "" when none is
// left.
std::string labels(const LabelSet& pairs);
// "NaN", "+Inf", "-Inf"; integral values as their exact digits (-0 as "0"); otherwise C's %.6g.
std::string format_number(double value);
// Appends HELP, TYPE and one line per sample; nothing at all when there are no samples.
void emit(std::vector<std::string>& lines, std::string_view name, std::string_view help_text,
          std::string_view metric_type, const std::vector<Sample>& samples);

// ---- Trust-history aggregates -----------------------------------------------------------

inline constexpr const char* kFindingsStatement =
    "SELECT node_id, event_type, severity, COUNT(*) AS n FROM events GROUP BY node_id, event_type, severity";
inline constexpr const char* kRecoveryStatement =
    "SELECT status, COUNT(*) AS n, COALESCE(SUM(downtime_seconds), 0.0) AS dt FROM recovery_events GROUP BY status";
// The same with simulated recoveries told apart (simulated 1, registry::kSimulatedRecoverySql). A
// table without details (an older or foreign layout) is read with kRecoveryStatement, every event
// then counted as live.
const std::string& recovery_kind_statement();

using FindingKey = std::tuple<std::string, std::string, std::string>;  // node id, event type, severity

// Entries in the order in which each key first occurs among the rows.
struct FindingsCounts {
  std::vector<std::pair<FindingKey, int64_t>> entries{};
};

// Live recoveries (counts, their downtime and their number) and simulated ones (counted apart:
// nothing was drained or restarted, so their downtime is no one's).
struct RecoverySummary {
  std::vector<std::pair<std::string, int64_t>> counts{};  // per status, first-seen order
  double total_downtime = 0.0;
  int64_t total_count = 0;
  std::vector<std::pair<std::string, int64_t>> simulated_counts{};  // per status, first-seen order
};

// Monitoring events counted per (node, event type, severity). Empty when the connection or
// the statement fails; an unreadable row value throws RenderError.
FindingsCounts findings_aggregates(const MetricsSource& source);
// Recovery events counted per status, with the downtime sum and the event total, live and
// simulated apart. Empty (no counts, 0.0, 0) when the connection or the statement fails.
RecoverySummary recovery_aggregates(const MetricsSource& source);

}  // namespace detail

}  // namespace corvane::exporter
