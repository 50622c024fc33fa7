#pragma once
// The rendering that the scrapes of one registry share: the last text while nothing changed,
// otherwise one rendering at a time of what changed, made from the node parts kept from the
// rendering before.
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "common/json.hpp"
#include "exporter/collectors.hpp"
#include "exporter/node_parts.hpp"
#include "exporter/render_error.hpp"
#include "registry/node_changes.hpp"

namespace corvane::exporter::detail {

// The rendering that scrapes of one source share, whether one is in progress, and the node
// parts that the next rendering starts from.
struct SharedRendering {
  std::mutex mutex;
  std::condition_variable finished;
  // Of `text`: which file of a served registry (how many times it was opened anew), and the
  // registry's change counter.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> version;
  Json config;  // that `text` was rendered with
  std::shared_ptr<const std::string> text;
  // The room of the last text that no one holds any more, for the next rendering to write into
  // (sparing the mapping of fresh pages); filled by the texts' deleter, on whichever thread lets
  // go of a text last.
  struct Spare {
    std::mutex mutex;
    std::string room;
  };
  std::shared_ptr<Spare> spare = std::make_shared<Spare>();
  bool rendering = false;  // a rendering is in progress; it alone touches the parts below

  std::deque<NodePart> parts;  // in the order of the rows
  // The text that the parts' samples are kept in: that of the rendering that made them, held by
  // `text` (or, when it was not shared, by the scrapes it went to: gone with them, the parts are
  // made afresh).
  std::weak_ptr<const std::string> parts_text;
  Json parts_config;  // the configuration the parts were made with
  bool parts_valid = false;
  // Of the parts, when the registry keeps a node change log: the history of the file they were
  // read from (how many times it was opened anew other than after a checkpoint) and the log's mark
  // as of which every part is up to date. The next rendering of the same history, or of a file
  // whose log holds the mark's change (registry::ChangeMark), reads only the rows of the node ids
  // changed since.
  std::optional<std::pair<std::uint64_t, registry::ChangeMark>> parts_mark;
  std::set<std::string> left_out_ids;  // the rows left out as unreadable, as of parts_mark
  // The jobs the parts' rows were shown with as ended (registry::jobs_shown_ended): while they
  // are the same, the logged changes are all the rows' changes.
  std::optional<registry::ShownEndedJobs> parts_ended_jobs;
  // What the fleet summary reads of the node rows, copied, and the history and node change log
  // mark as of which the copy holds them (as parts_mark for the parts).
  std::unique_ptr<registry::NodeSummaryCopy> summary_copy;
  std::optional<std::pair<std::uint64_t, registry::ChangeMark>> summary_mark;
  KeptFindings findings;             // of the file rendered last
  std::uint64_t split_readings = 0;  // renderings whose rows were read in parts at once
  // Lets go of the scratch a rendering's new parts were made in, once its text holds them: off
  // the way of the scrape that waits for the text (a first rendering's is hundreds of megabytes,
  // whose unmapping takes a while). Joined by the next rendering that has scratch to let go of,
  // and when this goes.
  std::jthread releasing;
};

// One scrape of a registry source: the kept text while the source's version says nothing
// changed since it was rendered, otherwise a rendering of what changed. One rendering runs at a
// time; scrapes arriving meanwhile wait for it and take its text when its version is not older
// than theirs (it started after they arrived, or nothing was committed in between), so every
// scrape gets what a rendering started at its arrival would give. `history` tells which file
// the node change log's marks belong to (see SharedRendering::parts_mark).
std::shared_ptr<const std::string> scrape_registry(const MetricsSource& source, const common::Json& config,
                                                   SharedRendering& shared, std::uint64_t generation,
                                                   std::uint64_t version, std::uint64_t history);

}  // namespace corvane::exporter::detail
