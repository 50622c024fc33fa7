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
// over them, each node's stored latest metrics decoded once and dropped again, so a render
// holds about the text it writes, not the fleet's decoded history. render_scrape() is what the
// server answers a scrape with: the text of the last rendering of the same source and
// configuration while the source reports no change since (for a registry: nothing committed to
// its file by anyone), otherwise a new rendering, which scrapes arriving meanwhile with the same
// state wait for and share. Every scrape thus gets what a rendering started at its arrival
// would give.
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
#include "registry/sql.hpp"

namespace corvane::registry {
class TrustRegistry;
struct NodeRow;
}  // namespace corvane::registry

namespace corvane::exporter {

// A render that cannot go on: a value of the wrong kind, or a configuration that is not a map.
struct RenderError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the renderer reads of the trust history. The registry's rows are handed over as JSON,
// the shape in which they are stored; implementations must bear calls from several threads.
class MetricsSource {
 public:
  virtual ~MetricsSource() = default;
  // The node rows: a list of maps (null or an empty list: no nodes).
  virtual common::Json list_nodes() const = 0;
  // The fleet summary map (null or an empty map: all counts 0).
  virtual common::Json fleet_summary() const = 0;
  // A read connection for the two aggregate statements; may throw.
  virtual registry::Connection connect() const = 0;
  // The node rows of list_nodes handed to `visit` one at a time, their latest metrics still as
  // stored text (registry::TrustRegistry::visit_nodes); returns false without calling `visit`
  // when the source cannot (the default), and the renderer calls list_nodes instead.
  virtual bool visit_nodes(const std::function<void(registry::NodeRow&)>& visit) const;
  // A number that changes whenever what the source hands over may have changed, or nullopt
  // when the source cannot tell (the default: then every scrape renders anew).
  virtual std::optional<std::uint64_t> version() const;
};

namespace detail {
struct SharedRendering;
}

// The trust registry as a metrics source (its typed records in their map form).
class RegistrySource : public MetricsSource {
 public:
  explicit RegistrySource(const registry::TrustRegistry& registry);
  ~RegistrySource() override;
  common::Json list_nodes() const override;
  common::Json fleet_summary() const override;
  registry::Connection connect() const override;
  bool visit_nodes(const std::function<void(registry::NodeRow&)>& visit) const override;
  // The registry's change counter.
  std::optional<std::uint64_t> version() const override;
  // Where render_scrape keeps the rendering that scrapes of this source share.
  detail::SharedRendering& shared_rendering() const { return *shared_; }

 private:
  const registry::TrustRegistry& registry_;
  std::shared_ptr<detail::SharedRendering> shared_;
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

using FindingKey = std::tuple<std::string, std::string, std::string>;  // node id, event type, severity

// Entries in the order in which each key first occurs among the rows.
struct FindingsCounts {
  std::vector<std::pair<FindingKey, int64_t>> entries{};
};

struct RecoverySummary {
  std::vector<std::pair<std::string, int64_t>> counts{};  // per status, first-seen order
  double total_downtime = 0.0;
  int64_t total_count = 0;
};

// Monitoring events counted per (node, event type, severity). Empty when the connection or
// the statement fails; an unreadable row value throws RenderError.
FindingsCounts findings_aggregates(const MetricsSource& source);
// Recovery events counted per status, with the downtime sum and the event total. Empty (no
// counts, 0.0, 0) when the connection or the statement fails.
RecoverySummary recovery_aggregates(const MetricsSource& source);

}  // namespace detail

}  // namespace corvane::exporter
