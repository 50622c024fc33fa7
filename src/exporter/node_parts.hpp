#pragma once
// The node families' samples of one node, kept between renderings of a registry with what they
// were made from, so that a rendering makes afresh only the parts of nodes whose rows changed.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exporter/families.hpp"
#include "exporter/node_families.hpp"

namespace corvane::registry {
struct NodeRecord;
struct NodeRow;
}  // namespace corvane::registry

namespace corvane::exporter::detail {

// Where the parts made in one rendering keep their samples until the rendering writes them into
// its text: a family's samples of one part after another in large chunks, so that the parts of a
// first rendering cost a few large allocations rather than one each, and a run of parts made one
// after the other is copied into the text at once. Written by one thread at a time.
class PartScratch {
 public:
  // A chunk: whole pages of a mapping of its own (so that a rendering may move its pages into
  // its text once their samples are copied there), `used` bytes of them holding samples.
  struct Chunk {
    char* base = nullptr;
    size_t capacity = 0, used = 0;
    // The bytes from `base` on whose pages went into a text: no longer this scratch's (the
    // addresses they leave may be mapped anew by anyone, so the scratch never unmaps them).
    size_t moved = 0;
  };

  PartScratch() = default;
  PartScratch(const PartScratch&) = delete;
  PartScratch& operator=(const PartScratch&) = delete;
  ~PartScratch();

  // A copy of `samples`, which stays where it is until this scratch goes (or its chunk's pages
  // are moved away).
  const char* keep(size_t family, std::string_view samples);
  // The room its chunks take.
  size_t room() const;
  // Each family's chunks, in the order they were filled.
  const std::array<std::vector<Chunk>, kNodeFamilyCount>& chunks() const { return chunks_; }
  std::array<std::vector<Chunk>, kNodeFamilyCount>& chunks() { return chunks_; }

 private:
  std::array<std::vector<Chunk>, kNodeFamilyCount> chunks_;
  std::array<size_t, kNodeFamilyCount> mapped_{};  // how much of each family's last chunk is mapped
};

// One node's samples of the seven node families, kept between renderings with what they were
// made from: the row's values exactly, its stored latest metrics by size and fingerprint. The
// samples themselves are kept in the text of the rendering that wrote them (see SharedRendering):
// `size[f]` bytes of family f at `at[f]` there; a part made afresh (`fresh`) has them in a scratch
// until its rendering writes its text, `at[f]` then their address (see made()).
struct NodePart {
  std::string id, gpu_type, provider, status;
  double trust_score = 0.0;
  int64_t faults = 0, test_runs = 0, job_runs = 0;
  size_t metrics_size = 0;
  uint64_t metrics_fingerprint[2] = {0, 0};
  std::array<uint64_t, kNodeFamilyCount> at{};
  std::array<uint32_t, kNodeFamilyCount> size{};
  bool fresh = false;

  // Where a fresh part's samples of family f are.
  const char* made(size_t f) const { return reinterpret_cast<const char*>(static_cast<std::uintptr_t>(at[f])); }
};

// Whether a kept part was made from this row.
bool made_from(const NodePart& part, const registry::NodeRow& row);

// A node's part made afresh from its row's values and its stored latest metrics, as the
// streamed rendering writes them, its samples kept in `scratch`. RenderError for a check value of
// the wrong kind.
void make_part(NodePart& part, PartScratch& scratch, const registry::NodeRecord& node,
               std::string_view latest_metrics_json, const ConfigLabels& labels);

}  // namespace corvane::exporter::detail
