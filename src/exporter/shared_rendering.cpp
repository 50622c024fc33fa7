#include "exporter/shared_rendering.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <thread>

#include "common/heap.hpp"
#include "exporter/part_makers.hpp"
#include "exporter/rendering.hpp"
#include "registry/registry.hpp"

namespace corvane::exporter::detail {

namespace {

// A registry source rendered from the parts kept in `shared`: only nodes whose rows changed
// since are made afresh, the fleet and history families are read as always, and the text is
// render()'s. Called by the one rendering in progress; an error leaves no parts kept.
Rendering render_changed(const MetricsSource& source, const Json& config, SharedRendering& shared,
                         std::string buffer = {}) {
  std::optional<ConfigLabels> labels;
  try {
    labels = config_labels(config);
  } catch (const RenderError&) {
    shared.parts_valid = false;
    return render(source, config);  // which reports the configuration's error in its turn
  }
  // The recovery and monitoring events are aggregates over tables of their own: read on a
  // thread of their own meanwhile, their errors counted after those of the rows and the fleet
  // summary (as in render()).
  struct History {
    std::string text;
    bool complete = true;
    std::exception_ptr error;
  } history;
  std::thread history_reader([&] {
    try {
      history.text = history_families(source, history.complete, &shared.findings);
    } catch (...) {
      history.error = std::current_exception();
    }
  });
  struct Joined {
    std::thread& thread;
    ~Joined() {
      if (thread.joinable()) thread.join();
    }
  } joined{history_reader};

  std::deque<NodePart> old;
  if (shared.parts_valid && shared.parts_config == config) old = std::move(shared.parts);
  shared.parts.clear();
  shared.parts_valid = false;

  std::deque<NodePart> parts;  // a deque: a part being made elsewhere stays where it is
  Json summary;
  {
    PartMakers makers(*labels);
    size_t cursor = 0;
    const bool visited = source.visit_nodes([&](registry::NodeRow& row) {
      // The rows come in node id order, as the kept parts do.
      while (cursor < old.size() && old[cursor].id < row.node.node_id) ++cursor;
      NodePart& part = parts.emplace_back();
      if (cursor < old.size() && made_from(old[cursor], row)) {
        part = std::move(old[cursor++]);
        return;
      }
      makers.add(part, parts.size() - 1, row.node, row.latest_metrics_json);
    });
    makers.finish();
    if (!visited) return render(source, config);
    old.clear();
    summary = checked_summary(source);
    makers.rethrow();
  }

  std::array<size_t, kNodeFamilyCount> sizes{};
  for (const NodePart& part : parts) {
    uint32_t begin = 0;
    for (size_t f = 0; f < kNodeFamilyCount; ++f) {
      sizes[f] += part.ends[f] - begin;
      begin = part.ends[f];
    }
  }
  const std::string fleet = fleet_families(summary);
  history_reader.join();
  if (history.error) std::rethrow_exception(history.error);
  Rendering out;
  out.complete = history.complete;
  out.text = std::move(buffer);  // the room of an earlier text, when there is one to spare
  out.text.clear();
  size_t total = 4096 + fleet.size() + history.text.size();
  for (size_t size : sizes) total += size;
  const size_t room = out.text.capacity();
  out.text.reserve(total);
  // Fresh room for a large text costs a page fault a page as it is filled: what the text will
  // fill of it mapped in one go (room that grew may have doubled; the rest stays unmapped).
  if (out.text.capacity() != room) common::map_ahead(out.text.data(), total, common::HeapReserve::Pages::base);
  for (size_t f = 0; f < kNodeFamilyCount; ++f) {
    if (sizes[f] == 0) continue;
    const NodeFamilyType& family = kNodeFamilyTypes[f];
    out.text += "# HELP ";
    out.text += family.family->name;
    out.text += ' ';
    out.text += family.family->help;
    out.text += "\n# TYPE ";
    out.text += family.family->name;
    out.text += ' ';
    out.text += family.type;
    out.text += '\n';
    for (const NodePart& part : parts) {
      const uint32_t begin = f == 0 ? 0 : part.ends[f - 1];
      out.text.append(part.text, begin, part.ends[f] - begin);
    }
  }
  out.text += fleet;
  out.text += history.text;
  shared.parts = std::move(parts);
  shared.parts_config = config;
  shared.parts_valid = true;
  return out;
}

}  // namespace

std::shared_ptr<const std::string> scrape_registry(const MetricsSource& source, const Json& config,
                                                   SharedRendering& shared, std::uint64_t generation,
                                                   std::uint64_t version) {
  std::unique_lock lock(shared.mutex);
  for (;;) {
    if (shared.text && shared.version && shared.version->first == generation && shared.version->second >= version &&
        shared.config == config) {
      return shared.text;
    }
    if (!shared.rendering) break;
    shared.finished.wait(lock);
  }
  shared.rendering = true;
  if (shared.generation != generation) {
    shared.generation = generation;  // another file: its findings are counted whole
    shared.findings = {};
  }
  std::string buffer;
  {
    std::lock_guard spare_lock(shared.spare->mutex);
    buffer = std::move(shared.spare->room);
  }
  lock.unlock();
  struct Done {
    std::unique_lock<std::mutex>& lock;
    SharedRendering& shared;
    ~Done() {
      if (!lock.owns_lock()) lock.lock();
      shared.rendering = false;
      shared.finished.notify_all();
    }
  } done{lock, shared};
  // The version as the rendering starts: what it reads is at least that new.
  std::uint64_t rendered_version = version;
  try {
    rendered_version = std::max(version, source.version().value_or(version));
  } catch (const std::exception&) {
  }
  Rendering rendering = render_changed(source, config, shared, std::move(buffer));
  auto text = std::shared_ptr<const std::string>(
      new std::string(std::move(rendering.text)),
      [spare = std::weak_ptr<SharedRendering::Spare>(shared.spare)](const std::string* done) {
        std::unique_ptr<std::string> owned(const_cast<std::string*>(done));
        if (const auto room = spare.lock()) {
          std::lock_guard spare_lock(room->mutex);
          if (room->room.capacity() < owned->capacity()) room->room = std::move(*owned);
        }
      });
  lock.lock();
  if (rendering.complete) {
    shared.version = std::pair(generation, rendered_version);
    shared.config = config;
    shared.text = text;
  }
  return text;
}

}  // namespace corvane::exporter::detail
