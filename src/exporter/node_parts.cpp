#include "exporter/node_parts.hpp"

#include <sys/mman.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <new>

#include "common/heap.hpp"
#include "common/json_value.hpp"
#include "exporter/fingerprint.hpp"
#include "registry/registry.hpp"

namespace corvane::exporter::detail {

bool made_from(const NodePart& part, const registry::NodeRow& row) {
  const registry::NodeRecord& node = row.node;
  // The score bit for bit: == tells neither -0.0 from 0.0 nor a NaN from itself.
  // NOLINTBEGIN(bugprone-suspicious-memory-comparison): the bytes are what is compared, on purpose.
  if (part.id != node.node_id || part.gpu_type != node.gpu_type || part.provider != node.provider ||
      part.status != node.status || std::memcmp(&part.trust_score, &node.trust_score, sizeof(double)) != 0 ||
      part.faults != node.total_faults || part.test_runs != node.total_test_runs ||
      part.job_runs != node.total_job_runs || part.metrics_size != row.latest_metrics_json.size()) {
    // NOLINTEND(bugprone-suspicious-memory-comparison)
    return false;
  }
  uint64_t seen[2];
  fingerprint(row.latest_metrics_json, seen);
  return seen[0] == part.metrics_fingerprint[0] && seen[1] == part.metrics_fingerprint[1];
}

namespace {

// A scratch's chunks of a family: the first small (a few nodes' samples), each next one twice the
// one before, up to a few thousand nodes' samples; larger only for samples that need it. A chunk is
// mapped ahead of its filling a stretch at a time: in a few requests rather than a page fault a
// page, and no more than a stretch of it mapped but not filled.
constexpr size_t kFirstScratchChunk = size_t{64} << 10;
constexpr size_t kLargestScratchChunk = size_t{4} << 20;
constexpr size_t kMappedStretch = size_t{64} << 10;

}  // namespace

PartScratch::~PartScratch() {
  // What is left of each chunk: the addresses of pages moved away may hold another mapping by now.
  for (const auto& chunks : chunks_) {
    for (const Chunk& chunk : chunks) {
      if (chunk.moved < chunk.capacity) ::munmap(chunk.base + chunk.moved, chunk.capacity - chunk.moved);
    }
  }
}

const char* PartScratch::keep(size_t family, std::string_view samples) {
  std::vector<Chunk>& chunks = chunks_[family];
  if (chunks.empty() || chunks.back().capacity - chunks.back().used < samples.size()) {
    const size_t next =
        chunks.empty() ? kFirstScratchChunk : std::min(2 * chunks.back().capacity, kLargestScratchChunk);
    const size_t page = common::page_size();
    const size_t capacity = (std::max(next, samples.size()) + page - 1) / page * page;
    chunks.reserve(chunks.size() + 1);  // nothing thrown once the mapping is made
    void* got = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (got == MAP_FAILED) throw std::bad_alloc();
    chunks.push_back({static_cast<char*>(got), capacity, 0});
    mapped_[family] = 0;
  }
  Chunk& chunk = chunks.back();
  const size_t at = chunk.used;
  if (at + samples.size() > mapped_[family]) {
    const size_t to = std::min(chunk.capacity, std::max(at + samples.size(), mapped_[family] + kMappedStretch));
    common::map_ahead(chunk.base + mapped_[family], to - mapped_[family], common::HeapReserve::Pages::base);
    mapped_[family] = to;
  }
  std::memcpy(chunk.base + at, samples.data(), samples.size());
  chunk.used += samples.size();
  return chunk.base + at;
}

size_t PartScratch::room() const {
  size_t bytes = 0;
  for (const auto& chunks : chunks_) {
    for (const Chunk& chunk : chunks) bytes += chunk.capacity;
  }
  return bytes;
}

void make_part(NodePart& part, PartScratch& scratch, const registry::NodeRecord& node,
               std::string_view latest_metrics_json, const ConfigLabels& labels) {
  part.id = node.node_id;
  part.gpu_type = node.gpu_type;
  part.provider = node.provider;
  part.status = node.status;
  part.trust_score = node.trust_score;
  part.faults = node.total_faults;
  part.test_runs = node.total_test_runs;
  part.job_runs = node.total_job_runs;
  part.metrics_size = latest_metrics_json.size();
  fingerprint(latest_metrics_json, part.metrics_fingerprint);
  // One set of family texts a thread, whose room the next part reuses.
  thread_local NodeFamilies families({}, {});
  families.clear();
  families.set_labels(labels.scheduler, labels.cluster_name);
  families.add({node.node_id, node.gpu_type, node.provider, node.status, node.trust_score,
                static_cast<double>(node.total_faults), static_cast<double>(node.total_test_runs),
                static_cast<double>(node.total_job_runs)});
  families.add_checks_text(node.node_id, latest_metrics_json);
  const auto samples = families.samples();
  part.fresh = true;
  for (size_t f = 0; f < kNodeFamilyCount; ++f) {
    part.size[f] = static_cast<uint32_t>(samples[f]->size());
    part.at[f] = samples[f]->empty() ? 0 : reinterpret_cast<std::uintptr_t>(scratch.keep(f, *samples[f]));
  }
}

}  // namespace corvane::exporter::detail
