/*
 * Turns the registry's typed records into JSON maps, or hands its rows on one at a time, for the
 * reports and the metrics. The default visitors return false, which tells the caller to read a
 * list instead. The full metrics visits leave their count of unreadable rows in left_out_, an
 * atomic shared between threads. The read in parts runs one thread for each id range and holds
 * each at its first row until the change counter shows that they share a snapshot.
 */
#include "registry/sources.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <exception>
#include <system_error>
#include <thread>

#include "registry/node_reading.hpp"
#include "registry/registry.hpp"

namespace corvane::registry {

using common::Json;

Json ReportSource::list_node_fields() const { return list_nodes(); }

bool ReportSource::visit_node_fields(const std::function<void(NodeRow&)>&) const { return false; }

bool MetricsSource::visit_nodes(const std::function<void(NodeRow&)>&) const { return false; }

std::optional<std::uint64_t> MetricsSource::version() const { return std::nullopt; }

// Keeps a reference, so the registry must outlive this source.
RegistrySource::RegistrySource(const TrustRegistry& registry, bool skip_unreadable_nodes)
    : registry_(registry), skip_unreadable_(skip_unreadable_nodes) {}

Json RegistrySource::list_nodes() const {
  Json out = Json::array();
  // The options ask for both maps by name, since a read that leaves them unset, as in
  // list_node_fields, gets them empty.
  const std::vector<NodeRecord> nodes =
      skip_unreadable_ ? registry_.list_nodes({.metadata = true, .latest_metrics = true, .skip_unreadable = true})
                       : registry_.list_nodes();
  for (const auto& node : nodes) out.push_back(node.to_json());
  return out;
}

Json RegistrySource::list_node_fields() const {
  Json out = Json::array();
  registry_.visit_nodes({.skip_unreadable = skip_unreadable_},
                        [&](NodeRow& row) { out.push_back(row.node.to_json()); });
  return out;
}

bool RegistrySource::visit_node_fields(const std::function<void(NodeRow&)>& visit) const {
  registry_.visit_nodes({.skip_unreadable = skip_unreadable_}, visit);
  return true;
}

Json RegistrySource::fleet_summary() const { return registry_.fleet_summary().to_json(); }

Json RegistrySource::get_node(const std::string& node_id, std::size_t history_limit) const {
  std::optional<NodeDetail> node;
  try {
    node = registry_.get_node(node_id, history_limit);
  } catch (const RegistryError&) {
    // The error becomes null only in skipping mode and when the registry lists this very id as
    // unreadable; other failures still reach the caller.
    if (!skip_unreadable_) throw;
    const std::vector<UnreadableNode> unreadable = registry_.unreadable_nodes();
    const bool listed = std::any_of(unreadable.begin(), unreadable.end(),
                                    [&](const UnreadableNode& n) { return n.node_id == node_id; });
    if (!listed) throw;
  }
  return node ? node->to_json() : Json(nullptr);
}

Json RegistrySource::latest_job() const {
  auto job = registry_.latest_job();
  return job ? job->to_json() : Json(nullptr);
}

Json RegistrySource::list_recovery_events() const {
  Json out = Json::array();
  for (const auto& entry : registry_.list_recovery_events()) out.push_back(entry.to_json());
  return out;
}

Json RegistrySource::list_optimizer_runs() const {
  Json out = Json::array();
  for (const auto& entry : registry_.list_optimizer_runs()) out.push_back(entry.to_json());
  return out;
}

Connection RegistrySource::connect() const { return registry_.connect(); }

bool RegistrySource::visit_nodes(const std::function<void(NodeRow&)>& visit) const {
  std::vector<UnreadableNode> left_out;
  registry_.visit_nodes({.latest_metrics = true, .skip_unreadable = skip_unreadable_, .left_out = &left_out}, visit);
  // Stored after the read, so a visit that throws leaves the previous count standing.
  left_out_.store(left_out.size());
  return true;
}

bool RegistrySource::visit_nodes_in_parts(const std::vector<std::string>& bounds,
                                          const std::function<void(std::size_t, NodeRow&)>& visit) const {
  // Bounds g and p give three parts: ids before g, g to before p, and p onwards. No bounds give
  // one part over all rows.
  const std::size_t count = bounds.size() + 1;
  // Each part's snapshot is taken at its first step. When the change counter reads the same
  // before the first of them and after the last, no commit landed in between: one snapshot.
  const std::uint64_t before = registry_.change_counter();
  // The parts count themselves in here, and the calling thread sets the verdict once begun equals
  // count; both sides wait on the one condition variable.
  struct Start {
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t begun = 0;
    std::optional<bool> same;  // the verdict, once every part has begun
  } start;
  // Thrown from the row callback to end a part's read on a false verdict, and caught apart so that
  // it isn't kept as an error.
  struct Abandoned {};
  // Each part writes its own slot, and the slots are read after the threads are joined, so they
  // need no lock.
  std::vector<std::exception_ptr> errors(count);
  std::vector<std::vector<UnreadableNode>> left_out(count);
  const auto read_part = [&](std::size_t i) {
    bool begun = false;
    const auto begin = [&](bool wait) {
      begun = true;
      std::unique_lock lock(start.mutex);
      ++start.begun;
      start.changed.notify_all();
      if (wait) start.changed.wait(lock, [&] { return start.same.has_value(); });
      return start.same.value_or(false);
    };
    try {
      const NodeColumns columns{.latest_metrics = true, .skip_unreadable = skip_unreadable_, .left_out = &left_out[i]};
      NodeIdRange range;
      if (i > 0) range.from = bounds[i - 1];
      if (i + 1 < count) range.to = bounds[i];
      registry_.visit_nodes(columns, range, [&](NodeRow& row) {
        if (!begun && !begin(true)) throw Abandoned{};
        visit(i, row);
      });
    } catch (const Abandoned&) {
    } catch (...) {
      // An exception that left the thread's function would end the process.
      errors[i] = std::current_exception();
    }
    // Every part must be counted, or the calling thread would wait for good.
    if (!begun) begin(false);  // no rows, or failed before the first
  };
  const auto decide = [&](bool same) {
    {
      std::lock_guard lock(start.mutex);
      start.same = same;
    }
    start.changed.notify_all();
  };
  {
    // Leaving this block joins the threads, so a verdict must come first, or parts waiting at
    // their first row would hang the join.
    std::vector<std::jthread> threads;
    try {
      for (std::size_t i = 0; i < count; ++i) threads.emplace_back(read_part, i);
    } catch (const std::system_error&) {
      decide(false);  // no thread to be had for every part: the caller reads otherwise
      return false;
    }
    {
      std::unique_lock lock(start.mutex);
      start.changed.wait(lock, [&] { return start.begun == count; });
    }
    // A counter that can't be read counts as changed.
    bool same = false;
    try {
      same = registry_.change_counter() == before;
    } catch (const std::exception&) {
    }
    decide(same);
    if (!same) return false;
  }
  std::size_t skipped = 0;
  for (const auto& rows : left_out) skipped += rows.size();
  // Stored before errors are passed on, so a failed read updates the count too, unlike in
  // visit_nodes.
  left_out_.store(skipped);
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  return true;
}

void RegistrySource::visit_named_nodes(const std::vector<std::string>& node_ids,
                                       const std::function<void(NodeRow&)>& visit,
                                       std::vector<UnreadableNode>& left_out) const {
  // The qualifier is needed because this member hides the free function of the same name.
  // left_out_ stays as it was; set_left_out changes it.
  registry::visit_named_nodes(
      registry_, node_ids,
      {.latest_metrics = true, .skip_unreadable = skip_unreadable_, .left_out = skip_unreadable_ ? &left_out : nullptr},
      visit);
}

std::vector<UnreadableNode> RegistrySource::unreadable_nodes() const { return registry_.unreadable_nodes(); }

std::optional<std::uint64_t> RegistrySource::version() const { return registry_.change_counter(); }

}  // namespace corvane::registry
