#pragma once
// The trust history as the readers above the registry take it: the fleet reports read maps and
// lists of maps (ReportSource), the metrics exposition node rows, the fleet summary and a read
// connection (MetricsSource). RegistrySource is the one adapter that gives both from a
// TrustRegistry; tests and benchmarks stand in for either side with sources of their own.
#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "registry/sql.hpp"

namespace corvane::registry {

class TrustRegistry;
struct NodeRow;
struct UnreadableNode;

// What the fleet reports read of the trust history, as maps and lists of maps.
class ReportSource {
 public:
  virtual ~ReportSource() = default;
  // The node maps, in the registry's order.
  virtual common::Json list_nodes() const = 0;
  // The node maps as the fleet rows read them (every key but metadata and latest_metrics, which
  // a source may leave empty): list_nodes() unless a source can skip decoding those two.
  virtual common::Json list_node_fields() const;
  // The rows of list_node_fields handed to `visit` one at a time as the registry reads them
  // (TrustRegistry::visit_nodes, the two maps left empty); returns false without calling
  // `visit` when the source cannot (the default), and the reports read list_node_fields.
  virtual bool visit_node_fields(const std::function<void(NodeRow&)>& visit) const;
  // The fleet summary map.
  virtual common::Json fleet_summary() const = 0;
  // One node's map with its `tests` and `events` lists (newest first, at least
  // `history_limit` of each when the node has them); null when the node is unknown.
  virtual common::Json get_node(const std::string& node_id, std::size_t history_limit) const = 0;
  // The latest job's map, or null.
  virtual common::Json latest_job() const = 0;
  virtual common::Json list_recovery_events() const = 0;
  virtual common::Json list_optimizer_runs() const = 0;
};

// What the metrics exposition reads of the trust history. The registry's rows are handed over
// as JSON, the shape in which they are stored; implementations must bear calls from several
// threads.
class MetricsSource {
 public:
  virtual ~MetricsSource() = default;
  // The node rows: a list of maps (null or an empty list: no nodes).
  virtual common::Json list_nodes() const = 0;
  // The fleet summary map (null or an empty map: all counts 0).
  virtual common::Json fleet_summary() const = 0;
  // A read connection for the two aggregate statements; may throw.
  virtual Connection connect() const = 0;
  // The node rows of list_nodes handed to `visit` one at a time, their latest metrics still as
  // stored text (TrustRegistry::visit_nodes); returns false without calling `visit` when the
  // source cannot (the default), and the renderer calls list_nodes instead.
  virtual bool visit_nodes(const std::function<void(NodeRow&)>& visit) const;
  // A number that changes whenever what the source hands over may have changed, or nullopt
  // when the source cannot tell (the default: then every scrape renders anew).
  virtual std::optional<std::uint64_t> version() const;
};

// The trust registry as either source: its typed records in their map form (to_json).
class RegistrySource : public ReportSource, public MetricsSource {
 public:
  // With `skip_unreadable_nodes` the node lists leave out rows that cannot be read (see
  // TrustRegistry::unreadable_nodes) instead of failing, and get_node gives null for one.
  explicit RegistrySource(const TrustRegistry& registry, bool skip_unreadable_nodes = false);
  common::Json list_nodes() const override;
  // The registry's rows without their stored metadata and latest metrics (empty maps there).
  common::Json list_node_fields() const override;
  bool visit_node_fields(const std::function<void(NodeRow&)>& visit) const override;
  common::Json fleet_summary() const override;
  common::Json get_node(const std::string& node_id, std::size_t history_limit) const override;
  common::Json latest_job() const override;
  common::Json list_recovery_events() const override;
  common::Json list_optimizer_runs() const override;
  Connection connect() const override;
  bool visit_nodes(const std::function<void(NodeRow&)>& visit) const override;
  // The rows of visit_nodes read in parts at once, each on a thread and a read-only handle of its
  // own: part i holds the node ids from bounds[i - 1] to before bounds[i] (the first part from the
  // first row, the last to the last row), and `visit(i, row)` is called on part i's thread for
  // its rows in order. Every part reads the same commit: false, before any call of `visit`, when
  // something was committed while the parts began (the caller reads the rows otherwise). Passes
  // on the first error in row order once every part has ended.
  bool visit_nodes_in_parts(const std::vector<std::string>& bounds,
                            const std::function<void(std::size_t, NodeRow&)>& visit) const;
  // visit_nodes over the rows of the node ids named, in the order given, in one read (an id
  // without a row is passed over); the rows left out as unreadable are added to `left_out`.
  void visit_named_nodes(const std::vector<std::string>& node_ids, const std::function<void(NodeRow&)>& visit,
                         std::vector<UnreadableNode>& left_out) const;
  // What left_out() says from now on: for a reader that keeps which rows are left out between
  // its reads of some of the rows (visit_named_nodes).
  void set_left_out(std::size_t count) const { left_out_.store(count); }
  // The registry's change counter.
  std::optional<std::uint64_t> version() const override;
  // How many rows the last visit_nodes left out as unreadable (always 0 without
  // `skip_unreadable_nodes`).
  std::size_t left_out() const { return left_out_.load(); }
  // TrustRegistry::unreadable_nodes of the registry.
  std::vector<UnreadableNode> unreadable_nodes() const;

  // What a reader keeps for this source between calls, made on first use and gone with the
  // source (the metrics exposition keeps the rendering that scrapes share there). One kind of
  // thing per source: every call must name the same T.
  template <typename T>
  T& kept() const {
    std::lock_guard lock(kept_mutex_);
    if (!kept_) kept_ = std::make_shared<T>();
    return *static_cast<T*>(kept_.get());
  }

 private:
  const TrustRegistry& registry_;
  bool skip_unreadable_ = false;
  mutable std::atomic<std::size_t> left_out_{0};
  mutable std::mutex kept_mutex_;
  mutable std::shared_ptr<void> kept_;
};

}  // namespace corvane::registry
