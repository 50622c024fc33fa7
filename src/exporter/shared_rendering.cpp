#include "exporter/shared_rendering.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

#include "common/cores.hpp"
#include "common/heap.hpp"
#include "exporter/aggregate_rows.hpp"
#include "exporter/part_makers.hpp"
#include "exporter/rendering.hpp"
#include "registry/node_changes.hpp"
#include "registry/registry.hpp"

namespace corvane::exporter::detail {

namespace {

// With this many kept parts, and cores to spare, the rows of a registry are read in parts at once
// (and a rendering's node families copied into its text by as many threads).
constexpr size_t kRowsToSplit = 2048;
constexpr size_t kMostRowParts = 4;
// A rendering's text taking fresh room takes a sixteenth more than it needs, for the texts after it.
constexpr size_t kRoomToGrow = 16;
// Scratch this large is let go of on a thread of its own (SharedRendering::releasing).
constexpr size_t kScratchToRelease = size_t{32} << 20;

// What follows the node families in a rendering's text: families 8 to 18, the monitoring events'
// samples among them either in `text` or, kept apart, in `kept` (KeptFindings::text) after it.
struct Rest {
  std::string text;
  const std::string* kept = nullptr;
  size_t size() const { return text.size() + (kept != nullptr ? kept->size() : 0); }
  void append_to(std::string& out) const {
    out += text;
    if (kept != nullptr) out += *kept;
  }
};

// Families 8 to 18, read on a thread of their own while the rows are visited: the fleet summary,
// then the rest from it. Each error waits for its turn (the summary's after the rows', the
// rest's after the check pass's), as the step order has it.
class Aggregates {
 public:
  // `summary` reads the fleet summary.
  Aggregates(const MetricsSource& source, KeptFindings& findings, std::function<Json()> summary) {
    const auto read = [this, &source, &findings, summary = std::move(summary)] {
      try {
        summary_ = summary();
      } catch (...) {
        summary_error_ = std::current_exception();
        return;
      }
      try {
        rest_.text = fleet_and_history_families(source, summary_, complete_, &findings, &rest_.kept);
      } catch (...) {
        text_error_ = std::current_exception();
      }
    };
    try {
      thread_ = std::thread(read);
    } catch (const std::system_error&) {
      read();  // no thread to be had: read here, before the rows
    }
  }
  Aggregates(const Aggregates&) = delete;
  Aggregates& operator=(const Aggregates&) = delete;
  ~Aggregates() { wait(); }

  void wait() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the summary; its error is thrown here.
  void summary() {
    wait();
    if (summary_error_) std::rethrow_exception(summary_error_);
  }
  // Families 8 to 18, and whether they were read without trouble; their error is thrown here.
  // What the kept findings' text points to stays until the next rendering.
  Rest text(bool& complete) {
    summary();
    if (text_error_) std::rethrow_exception(text_error_);
    complete = complete_;
    return std::move(rest_);
  }

 private:
  Json summary_;
  Rest rest_;
  bool complete_ = true;
  std::exception_ptr summary_error_, text_error_;
  std::thread thread_;
};

// With this many node ids changed, the copy the fleet summary is counted from is made afresh.
constexpr size_t kMostCopied = 256;

// The registry's fleet summary counted from the copy kept in `shared`, brought up to date with
// the rows changed since it was made (made afresh when they cannot be told); nullopt when the
// copy cannot stand for the file (the caller reads the summary from the file).
std::optional<Json> copied_summary(const RegistrySource& reader, SharedRendering& shared, std::uint64_t history) {
  const auto mark = std::exchange(shared.summary_mark, std::nullopt);
  try {
    const registry::Connection connection = reader.connect();
    if (!shared.summary_copy) shared.summary_copy = std::make_unique<registry::NodeSummaryCopy>();
    std::optional<registry::ChangeMark> now;
    if (mark) {
      const auto changes = registry::node_changes_since(connection, mark->second, kMostCopied, mark->first != history);
      if (changes && shared.summary_copy->copy_changed(connection, changes->node_ids)) now = changes->mark;
    }
    if (!now) {
      // The mark is taken first: a row changed while the rows are copied is copied again next time.
      const auto at = registry::node_ids_all_text(connection) ? registry::node_change_mark(connection) : std::nullopt;
      if (!at || !shared.summary_copy->copy_all(connection)) return std::nullopt;
      now = at;
    }
    const auto summary = shared.summary_copy->summary(connection);
    if (!summary) return std::nullopt;
    shared.summary_mark = std::pair(history, *now);
    return summary->to_json();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Where the parts of a split read begin: the node ids (from the kept parts, which come in id
// order as the rows do) and the indexes of the kept parts with those ids, followed by the end;
// nothing when the kept parts are too few to split or their ids do not ascend. With no kept parts
// (a first rendering), the ids are read from the registry's id index, the indexes all 0: every
// row is made afresh, each range's on its own thread.
std::pair<std::vector<std::string>, std::vector<size_t>> split_points(const MetricsSource& source,
                                                                      const std::deque<NodePart>& old) {
  const size_t count = std::min(kMostRowParts, common::usable_cores());
  if (count < 2) return {};
  std::vector<std::string> bounds;
  std::vector<size_t> starts{0};
  if (old.empty()) {
    try {
      const registry::Connection connection = source.connect();
      const auto rows = connection.execute("SELECT COUNT(*) AS n FROM nodes").fetchall();
      const int64_t total = rows.empty() ? 0 : id_or_zero(rows[0], "n");
      if (total < static_cast<int64_t>(kRowsToSplit)) return {};
      for (size_t p = 1; p < count; ++p) {
        const auto at = connection
                            .execute("SELECT node_id FROM nodes ORDER BY node_id LIMIT 1 OFFSET ?",
                                     {SqlValue(static_cast<int64_t>(p) * total / static_cast<int64_t>(count))})
                            .fetchall();
        const std::string* id = at.empty() ? nullptr : group_text(at[0], "node_id");
        if (id == nullptr || (!bounds.empty() && !(bounds.back() < *id))) return {};
        bounds.push_back(*id);
        starts.push_back(0);
      }
    } catch (const std::exception&) {
      return {};  // read in one walk, which meets the trouble in its turn
    }
    starts.push_back(0);
    return {std::move(bounds), std::move(starts)};
  }
  if (old.size() < kRowsToSplit) return {};
  for (size_t p = 1; p < count; ++p) {
    const size_t at = p * old.size() / count;
    if (!(old[starts.back()].id < old[at].id)) return {};
    bounds.push_back(old[at].id);
    starts.push_back(at);
  }
  starts.push_back(old.size());
  return {std::move(bounds), std::move(starts)};
}

// The parts of the rows of `reader` read in ranges at once (RegistrySource::visit_nodes_in_parts),
// each range's rows matched against the kept parts of its ids; false when the rows could not be
// read so (the caller walks them in one go, `old` as it was). `check_error`: the first row's.
bool visit_in_parts(const RegistrySource& reader, std::deque<NodePart>& old, const ConfigLabels& labels,
                    std::deque<NodePart>& parts, std::deque<PartScratch>& scratches,
                    std::optional<RenderError>& check_error) {
  auto [bounds, starts] = split_points(reader, old);
  if (bounds.empty()) return false;
  struct Range {
    size_t cursor = 0, end = 0;  // its kept parts
    std::deque<NodePart> parts;
    PartScratch* scratch = nullptr;  // where its new parts' samples go
    std::optional<RenderError> error;
  };
  std::vector<Range> ranges(bounds.size() + 1);
  for (Range& range : ranges) range.scratch = &scratches.emplace_back();
  for (size_t i = 0; i < ranges.size(); ++i) {
    ranges[i].cursor = starts[i];
    ranges[i].end = starts[i + 1];
  }
  const bool read = reader.visit_nodes_in_parts(bounds, [&](size_t i, registry::NodeRow& row) {
    Range& range = ranges[i];
    while (range.cursor < range.end && old[range.cursor].id < row.node.node_id) ++range.cursor;
    NodePart& part = range.parts.emplace_back();
    if (range.cursor < range.end && made_from(old[range.cursor], row)) {
      part = std::move(old[range.cursor++]);
      return;
    }
    if (range.error) return;  // the rendering fails with it: the rest need not be made
    try {
      make_part(part, *range.scratch, row.node, row.latest_metrics_json, labels);
    } catch (const RenderError& e) {
      range.error = e;
    }
  });
  if (!read) return false;
  for (Range& range : ranges) {
    if (range.error && !check_error) check_error = std::move(range.error);
    for (NodePart& part : range.parts) parts.push_back(std::move(part));
  }
  return true;
}

// The kept parts brought up to date with the rows of the node ids `changed` (in id order, each
// once): the part of each such row made afresh, the parts of ids without a row (removed, or left
// out as unreadable) dropped, every other kept as it was; in id order, as the rows come.
// `left_out_ids` is brought up to date with the changed rows left out. `check_error`: the first
// changed row's (the kept parts were all made without one).
void update_changed(const RegistrySource& reader, const std::vector<std::string>& changed, std::deque<NodePart>& old,
                    const ConfigLabels& labels, std::deque<NodePart>& parts, std::deque<PartScratch>& scratches,
                    std::set<std::string>& left_out_ids, std::optional<RenderError>& check_error) {
  std::deque<NodePart> fresh;
  PartScratch& scratch = scratches.emplace_back();
  std::vector<registry::UnreadableNode> unreadable;
  reader.visit_named_nodes(
      changed,
      [&](registry::NodeRow& row) {
        NodePart& part = fresh.emplace_back();
        if (check_error) return;  // the rendering fails with it: the rest need not be made
        try {
          make_part(part, scratch, row.node, row.latest_metrics_json, labels);
        } catch (const RenderError& e) {
          check_error = e;
        }
      },
      unreadable);
  if (check_error) return;
  for (const std::string& id : changed) left_out_ids.erase(id);
  for (registry::UnreadableNode& node : unreadable) left_out_ids.insert(std::move(node.node_id));
  reader.set_left_out(left_out_ids.size());
  size_t k = 0;
  for (NodePart& part : old) {
    if (std::binary_search(changed.begin(), changed.end(), part.id)) continue;
    while (k < fresh.size() && fresh[k].id < part.id) parts.push_back(std::move(fresh[k++]));
    parts.push_back(std::move(part));
  }
  while (k < fresh.size()) parts.push_back(std::move(fresh[k++]));
}

// work(g) for each g below `count`, at once: work(0) on this thread, each other on a thread of its
// own while threads are to be had (this one doing the rest).
template <typename Work>
void run_on_threads(size_t count, const Work& work) {
  std::vector<std::jthread> helpers;
  size_t g = 1;
  try {
    for (; g < count; ++g) helpers.emplace_back(work, g);
  } catch (const std::system_error&) {
    // No thread to be had: this one does the rest.
  }
  for (; g < count; ++g) work(g);
  work(0);
}

// The pages of the scratch chunks whose samples are all in the text, moved to where the text is
// written next: a first rendering's text takes the scratch's pages rather than as many fresh
// ones (each a fault, the bulk of writing the text), and the rendering's peak memory is about
// the scratch's. Where none are to be had yet, the text's room is mapped ahead a stretch at a
// time as before.
class PageRecycler {
 public:
  // The text is written from `begin` on, up to `end`; only its whole pages there are supplied
  // (the others are left to the writing).
  PageRecycler(std::deque<PartScratch>& scratches, const char* begin, const char* end) {
    const size_t page = common::page_size();
    for (PartScratch& scratch : scratches) {
      for (auto& chunks : scratch.chunks()) {
        for (PartScratch::Chunk& chunk : chunks) {
          if (chunk.used > 0) spans_.push_back({&chunk, chunk.used});
        }
      }
    }
    std::sort(spans_.begin(), spans_.end(), [](const Span& a, const Span& b) { return a.chunk->base < b.chunk->base; });
    const auto at = reinterpret_cast<std::uintptr_t>(begin);
    supplied_ = reinterpret_cast<char*>((at + page - 1) / page * page);
    end_ = reinterpret_cast<char*>(reinterpret_cast<std::uintptr_t>(end) / page * page);
  }

  // The bytes [from, from + bytes) are in the text now: a chunk all of whose samples are gives
  // its pages (those of `from` that lie in no chunk, the text of an earlier rendering, are left).
  void copied(const char* from, size_t bytes) {
    while (bytes > 0) {
      Span* span = find(from);
      if (span == nullptr) return;
      const PartScratch::Chunk& chunk = *span->chunk;
      const size_t take = std::min(bytes, static_cast<size_t>(chunk.base + chunk.used - from));
      span->left -= take;
      if (span->left == 0) {
        const size_t page = common::page_size();
        spent_.push_back({span->chunk, (chunk.used + page - 1) / page * page});
      }
      from += take;
      bytes -= take;
    }
  }

  // The text's whole pages up to `upto` supplied (that holding it too), before they are
  // written: pages are only ever moved to where nothing was written yet.
  void supply(const char* upto) {
    while (supplied_ < end_ && supplied_ < upto) {
      const size_t want = static_cast<size_t>(end_ - supplied_);
      if (!spent_.empty()) {
        auto& [chunk, size] = spent_.back();
        const size_t n = std::min(size, want);
        if (common::move_pages(chunk->base + chunk->moved, n, supplied_)) {
          supplied_ += n;
          chunk->moved += n;  // the text's now
          size -= n;
        } else {
          size = 0;  // left where it is
        }
        if (size == 0) spent_.pop_back();
        continue;
      }
      const size_t n = std::min(kFreshStretch, want);
      common::map_ahead(supplied_, n, common::HeapReserve::Pages::base);
      supplied_ += n;
    }
  }

 private:
  static constexpr size_t kFreshStretch = size_t{1} << 20;
  struct Span {
    PartScratch::Chunk* chunk;
    size_t left;  // bytes of its samples not yet copied
    bool holds(const char* p) const { return p >= chunk->base && p < chunk->base + chunk->used; }
  };

  Span* find(const char* p) {
    if (last_ != nullptr && last_->holds(p)) return last_;
    auto it = std::upper_bound(spans_.begin(), spans_.end(), p,
                               [](const char* q, const Span& span) { return q < span.chunk->base; });
    if (it == spans_.begin()) return nullptr;
    --it;
    if (!it->holds(p)) return nullptr;
    last_ = &*it;
    return last_;
  }

  std::vector<Span> spans_;  // by address
  Span* last_ = nullptr;
  std::vector<std::pair<PartScratch::Chunk*, size_t>> spent_;  // chunks with whole pages left to move
  char* supplied_;
  char* end_;
};

// The samples of family `f` of parts[begin, end) laid out from `at` on: each part's place there
// noted, and each run of samples that lie one after the other where they are kept now (in `kept`,
// the text of the rendering before, or in a part's scratch) given to copy(to, from, size) at once.
// Returns where the next family's samples go.
template <typename Copy>
size_t copy_runs(std::deque<NodePart>& parts, size_t begin, size_t end, size_t f, const std::string* kept, size_t at,
                 const Copy& copy) {
  const char* run = nullptr;
  size_t run_size = 0, run_at = at;
  for (size_t i = begin; i < end; ++i) {
    NodePart& part = parts[i];
    const size_t size = part.size[f];
    if (size > 0) {
      const char* from = part.fresh ? part.made(f) : kept->data() + part.at[f];
      if (run != nullptr && from == run + run_size) {
        run_size += size;
      } else {
        if (run != nullptr) copy(run_at, run, run_size);
        run = from;
        run_size = size;
        run_at = at;
      }
    }
    part.at[f] = at;
    at += size;
  }
  if (run != nullptr) copy(run_at, run, run_size);
  return at;
}

// write_node_families' text written in one pass, in order, its fresh pages mostly the scratch's
// (PageRecycler): `text` is empty, its room fresh and as large as it needs.
void write_recycling(std::string& text, std::deque<NodePart>& parts, const std::string* kept,
                     const std::array<std::string, kNodeFamilyCount>& heads, size_t total,
                     std::deque<PartScratch>& scratches) {
  PageRecycler pages(scratches, text.data(), text.data() + total);
  const auto append = [&](const char* from, size_t size) {
    pages.supply(text.data() + text.size() + size);
    text.append(from, size);
    pages.copied(from, size);
  };
  for (size_t f = 0; f < kNodeFamilyCount; ++f) {
    append(heads[f].data(), heads[f].size());
    // (Runs come in order, each where the text ends.)
    copy_runs(parts, 0, parts.size(), f, kept, text.size(),
              [&](size_t, const char* from, size_t size) { append(from, size); });
  }
  for (NodePart& part : parts) part.fresh = false;
}

// The node families' text written into `text` (its room reused, its bytes overwritten): each
// family's HELP and TYPE lines, then its samples from every part in order, then `rest`. A part's
// samples come from `kept` (the text of the rendering before) or, made afresh, from its scratch;
// the samples of parts that lie one after the other there are copied at once. Parts made afresh
// for the most part, into room that has to grow, are written in one pass that gives the text the
// scratch's pages (write_recycling); otherwise, when the parts are many, a few threads copy the
// samples of as many runs of parts at once. Afterwards every part's samples are kept in `text`.
void write_node_families(std::string& text, std::deque<NodePart>& parts, const std::string* kept, const Rest& rest,
                         std::deque<PartScratch>& scratches) {
  const size_t groups = parts.size() >= kRowsToSplit ? std::min(kMostRowParts, common::usable_cores()) : 1;
  const auto group_begin = [&](size_t g) { return g * parts.size() / groups; };
  // How many bytes of each family's samples each run of parts holds, and where they go.
  std::vector<std::array<size_t, kNodeFamilyCount>> sizes(groups), starts(groups);
  for (size_t g = 0; g < groups; ++g) {
    sizes[g].fill(0);
    for (size_t i = group_begin(g); i < group_begin(g + 1); ++i) {
      for (size_t f = 0; f < kNodeFamilyCount; ++f) sizes[g][f] += parts[i].size[f];
    }
  }
  std::array<std::string, kNodeFamilyCount> heads;
  std::array<size_t, kNodeFamilyCount> head_at{};
  size_t total = 0;
  for (size_t f = 0; f < kNodeFamilyCount; ++f) {
    size_t samples = 0;
    for (size_t g = 0; g < groups; ++g) samples += sizes[g][f];
    if (samples > 0) {
      const NodeFamilyType& family = kNodeFamilyTypes[f];
      heads[f] = std::string("# HELP ") + family.family->name + ' ' + family.family->help + "\n# TYPE " +
                 family.family->name + ' ' + family.type + '\n';
    }
    head_at[f] = total;
    total += heads[f].size();
    for (size_t g = 0; g < groups; ++g) {
      starts[g][f] = total;
      total += sizes[g][f];
    }
  }
  // Mostly parts made afresh into room that is fresh too: written in one pass whose fresh pages
  // are mostly the scratch's.
  size_t made = 0;
  for (const NodePart& part : parts) {
    if (!part.fresh) continue;
    for (size_t f = 0; f < kNodeFamilyCount; ++f) made += part.size[f];
  }
  if (2 * made >= total && text.capacity() < total + rest.size()) {
    // A sixteenth more room than this text, as below, for the slightly larger texts after it.
    std::string fresh;
    fresh.reserve(total + rest.size() + (total + rest.size()) / kRoomToGrow);
    text = std::move(fresh);
    write_recycling(text, parts, kept, heads, total, scratches);
    rest.append_to(text);
    return;
  }
  const size_t room = text.capacity();
  if (room < total + rest.size()) {
    // Fresh room, a little larger than this text: the texts after it grow a few samples at a
    // time, and each writes into the room of one before it (SharedRendering::spare). Room of
    // exactly this size would be too small for the next larger text, which would then take
    // fresh room again (and a string grown in place doubles its room).
    std::string fresh;
    fresh.reserve(total + rest.size() + (total + rest.size()) / kRoomToGrow);
    text = std::move(fresh);
  }
  // Fresh room for a large text costs a page fault a page as it is filled: what the text will
  // fill of it mapped ahead (the rest stays unmapped until a later text fills it), a stretch
  // on each copying thread at once (the kernel supplies pages to several threads faster than to
  // one).
  if (text.capacity() != room) {
    const auto begin = reinterpret_cast<std::uintptr_t>(text.data());
    const size_t bytes = total + rest.size();
    const auto stretch_begin = [&](size_t g) {
      if (g == 0) return begin;
      if (g == groups) return begin + bytes;
      return (begin + g * (bytes / groups)) & ~std::uintptr_t{4095};  // whole pages on either side
    };
    const auto map = [&](size_t g) {
      common::map_ahead(reinterpret_cast<void*>(stretch_begin(g)), stretch_begin(g + 1) - stretch_begin(g),
                        common::HeapReserve::Pages::base);
    };
    run_on_threads(groups, map);
  }
  text.resize(total);
  for (size_t f = 0; f < kNodeFamilyCount; ++f) std::memcpy(text.data() + head_at[f], heads[f].data(), heads[f].size());
  const auto copy = [&](size_t g) {
    for (size_t f = 0; f < kNodeFamilyCount; ++f) {
      copy_runs(parts, group_begin(g), group_begin(g + 1), f, kept, starts[g][f],
                [&](size_t to, const char* from, size_t size) { std::memcpy(text.data() + to, from, size); });
    }
    for (size_t i = group_begin(g); i < group_begin(g + 1); ++i) parts[i].fresh = false;
  };
  run_on_threads(groups, copy);
  rest.append_to(text);
}

// A registry source rendered from the parts kept in `shared`: only nodes whose rows changed
// since are made afresh (a registry's rows read in parts at once when there are many), the fleet
// and history families are read meanwhile as always, and the text is render()'s. Called by the
// one rendering in progress; an error leaves no parts kept.
Rendering render_changed(const MetricsSource& source, const Json& config, SharedRendering& shared,
                         std::uint64_t history, std::string buffer = {}) {
  const auto kept_mark = std::exchange(shared.parts_mark, std::nullopt);
  std::optional<ConfigLabels> labels;
  try {
    labels = config_labels(config);
  } catch (const RenderError&) {
    shared.parts_valid = false;
    shared.parts_text.reset();
    return render(source, config);  // which reports the configuration's error in its turn
  }
  std::deque<NodePart> old;
  // The text the kept parts' samples are in, held until the new text holds them.
  std::shared_ptr<const std::string> kept = shared.parts_text.lock();
  shared.parts_text.reset();
  const bool have_old = shared.parts_valid && shared.parts_config == config && kept;
  if (have_old) old = std::move(shared.parts);
  shared.parts.clear();
  shared.parts_valid = false;

  shared.findings.history = history;
  // A source derived from the registry's hands its rows its own way, through visit_nodes.
  const auto* reader = typeid(source) == typeid(RegistrySource) ? static_cast<const RegistrySource*>(&source) : nullptr;
  Aggregates aggregates(source, shared.findings, [&source, &shared, reader, history] {
    if (reader != nullptr) {
      if (auto copied = copied_summary(*reader, shared, history)) return std::move(*copied);
    }
    return checked_summary(source);
  });
  std::deque<NodePart> parts;         // a deque: a part being made elsewhere stays where it is
  std::deque<PartScratch> scratches;  // where the parts made afresh keep their samples meanwhile
  std::optional<RenderError> check_error;
  // With a node change log, the parts are kept up to date by node id: after a rendering of the
  // same file, only the rows changed since are read (and made afresh); otherwise every row is
  // read, the log's mark taken first (a row changed while they are read is read again next time).
  std::optional<registry::Connection> connection;
  if (reader != nullptr) {
    try {
      connection = reader->connect();
    } catch (const std::exception&) {
      // The rows are read as they always were, which meets the trouble in its turn.
    }
  }
  // The log's mark as of which the new parts are up to date, when there is one (`marked`).
  bool marked = false;
  registry::ChangeMark mark;
  std::optional<registry::NodeChanges> changes;
  // A job shown as ended since (its supervisor gone) counts a job run in its node's row with
  // nothing logged: every row is read then.
  const auto kept_ended_jobs = std::exchange(shared.parts_ended_jobs, std::nullopt);
  const auto ended_jobs = connection ? registry::jobs_shown_ended(*connection) : std::nullopt;
  if (connection && have_old && kept_mark && ended_jobs && ended_jobs == kept_ended_jobs) {
    // A file opened anew since (other than after a checkpoint) goes on from the mark when its
    // log holds the mark's change (registry::ChangeMark): a writer that closed the registry last
    // and so removed its log, say.
    changes =
        registry::node_changes_since(*connection, kept_mark->second, old.size() / 8 + 16, kept_mark->first != history);
  }
  if (!changes && connection && registry::node_ids_all_text(*connection)) {
    if (const auto now = registry::node_change_mark(*connection)) {
      marked = true;
      mark = *now;
    }
  }
  if (changes) {
    update_changed(*reader, changes->node_ids, old, *labels, parts, scratches, shared.left_out_ids, check_error);
    marked = true;
    mark = changes->mark;
  } else if (reader != nullptr && visit_in_parts(*reader, old, *labels, parts, scratches, check_error)) {
    ++shared.split_readings;
  } else {
    PartMakers makers(*labels, scratches);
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
    if (!visited) {
      aggregates.wait();
      return render(source, config);
    }
    aggregates.summary();
    makers.rethrow();
  }
  old.clear();
  aggregates.summary();
  if (check_error) throw *check_error;
  if (marked && !changes) {
    // After a reading of every row: which of them were left out, by id.
    shared.left_out_ids.clear();
    try {
      if (reader->left_out() > 0) {
        for (registry::UnreadableNode& node : reader->unreadable_nodes()) {
          shared.left_out_ids.insert(std::move(node.node_id));
        }
      }
    } catch (const std::exception&) {
      marked = false;
    }
  }

  Rendering out;
  const Rest rest = aggregates.text(out.complete);
  out.text = std::move(buffer);  // the room of an earlier text, when there is one to spare
  write_node_families(out.text, parts, kept.get(), rest, scratches);
  size_t scratch_room = 0;
  for (const PartScratch& scratch : scratches) scratch_room += scratch.room();
  if (scratch_room >= kScratchToRelease) {
    try {
      shared.releasing = std::jthread([spent = std::move(scratches)]() mutable { spent.clear(); });
    } catch (const std::system_error&) {
      // No thread to be had: the scratch goes here, with the rest.
    }
  }
  shared.parts = std::move(parts);
  shared.parts_config = config;
  shared.parts_valid = true;
  if (marked) {
    shared.parts_mark = std::pair(history, mark);
    shared.parts_ended_jobs = ended_jobs;
  }
  return out;
}

}  // namespace

std::shared_ptr<const std::string> scrape_registry(const MetricsSource& source, const Json& config,
                                                   SharedRendering& shared, std::uint64_t generation,
                                                   std::uint64_t version, std::uint64_t history) {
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
  // The findings kept are brought up to another file (a restore, a checkpoint) as to the same
  // one: the count, highest id and digest of the rows counted before tell whether they still stand.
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
  Rendering rendering = render_changed(source, config, shared, history, std::move(buffer));
  auto text = std::shared_ptr<const std::string>(
      new std::string(std::move(rendering.text)),
      [spare = std::weak_ptr<SharedRendering::Spare>(shared.spare)](const std::string* done) {
        std::unique_ptr<std::string> owned(const_cast<std::string*>(done));
        if (const auto room = spare.lock()) {
          std::lock_guard spare_lock(room->mutex);
          if (room->room.capacity() < owned->capacity()) room->room = std::move(*owned);
        }
      });
  // The parts made by this rendering keep their samples in its text (none when it rendered whole).
  if (shared.parts_valid) shared.parts_text = text;
  lock.lock();
  if (rendering.complete) {
    shared.version = std::pair(generation, rendered_version);
    shared.config = config;
    shared.text = text;
  }
  return text;
}

}  // namespace corvane::exporter::detail
