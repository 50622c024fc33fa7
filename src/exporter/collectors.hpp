#pragma once
// The collectors of the fleet and history families (8 to 18), each in a file of its own: the
// fleet summary's gauges, the recovery events' counters and downtime, and the monitoring events
// counted per node (from what was added since the last rendering when their counts are kept).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "exporter/aggregates.hpp"
#include "exporter/render_error.hpp"

namespace corvane::exporter::detail {

// ---- The fleet summary (fleet_collector.cpp) ----

// The source's fleet summary, an empty map for an empty value; RenderError when it is no map.
common::Json checked_summary(const MetricsSource& source);
// The six fleet gauges (one sample each) and the adverse rate when there are nodes.
void collect_fleet(std::vector<std::string>& lines, const common::Json& summary);

// ---- The recovery events (recovery_collector.cpp) ----

// The live and simulated event counters, and the downtime sum and count when there were live ones.
void collect_recovery(std::vector<std::string>& lines, const MetricsSource& source, bool& complete);

// ---- The monitoring events (monitoring_events_collector.cpp) ----

// The findings counts of the last rendering, kept when every key was text: they are the rows of
// the findings statement in its order (which groups in ascending key order), kept per node with
// that node's samples' text, so that a rendering writes afresh only the samples of the nodes
// whose counts changed. The next rendering counts the rows above the highest id seen; the
// table's row count, the highest id at or below the kept one and the digest of those rows'
// counted columns tell when rows were removed, an id was taken again or a row was edited in
// place, and everything is counted again.
struct KeptFindings {
  struct Node {
    std::map<std::pair<std::string, std::string>, int64_t> counts;  // per event type and severity
    size_t at = 0, size = 0;                                        // where their samples lie in `text`
  };
  bool valid = false;
  int64_t rows = 0, last = 0, digest = 0;
  // The file's history (SharedRendering::parts_mark) and its event edit count as of the counts,
  // when it keeps one: while both are the same, the rows counted are as they were, and only the
  // rows above `last` are read. `history` is the file the next count reads, set by the caller.
  std::optional<std::pair<std::uint64_t, int64_t>> edits;
  // The number and token of the latest change to the events (registry/node_changes.hpp), read with
  // the counts: a file of another history that keeps that token for that number, with the same
  // edit count, goes on from them too.
  std::optional<std::pair<int64_t, int64_t>> change_mark;
  std::uint64_t history = 0;
  std::map<std::string, Node> nodes;  // in ascending node id order, as the samples go
  // The family's text as of the counts (its HELP and TYPE lines, then every node's samples in
  // order; empty when there are none): the samples of the nodes whose counts change are written
  // again in their place.
  std::string text;
};

// Brings `kept` up to the events table: true when its counts stand for the table, false when
// they cannot be kept (the caller counts with the findings statement). Throws RenderError for a
// row that does not read.
bool count_findings(const MetricsSource& source, KeptFindings& kept);

// The monitoring events family's text appended to `out`; its counts brought up from `kept` when
// given and they can be kept, otherwise counted whole. With `kept_text` given, counts that can be
// kept leave the family's text in kept->text and point *kept_text at it, rather than append it
// (nullptr otherwise).
void append_monitoring_events(std::string& out, const MetricsSource& source, bool& complete, KeptFindings* kept,
                              const std::string** kept_text = nullptr);

}  // namespace corvane::exporter::detail
