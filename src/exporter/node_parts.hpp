#pragma once
// The node families' samples of one node, kept between renderings of a registry with what they
// were made from, so that a rendering makes afresh only the parts of nodes whose rows changed.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "exporter/families.hpp"
#include "exporter/node_families.hpp"

namespace corvane::registry {
struct NodeRecord;
struct NodeRow;
}  // namespace corvane::registry

namespace corvane::exporter::detail {

// One node's samples of the seven node families, kept between renderings with what they were
// made from: the row's values exactly, its stored latest metrics by size and fingerprint.
struct NodePart {
  std::string id, gpu_type, provider, status;
  double trust_score = 0.0;
  int64_t faults = 0, test_runs = 0, job_runs = 0;
  size_t metrics_size = 0;
  uint64_t metrics_fingerprint[2] = {0, 0};
  std::string text;                               // the seven families' samples, one after the other
  std::array<uint32_t, kNodeFamilyCount> ends{};  // where each family's samples end in `text`
};

// Whether a kept part was made from this row.
bool made_from(const NodePart& part, const registry::NodeRow& row);

// A node's part made afresh from its row's values and its stored latest metrics, as the
// streamed rendering writes them. RenderError for a check value of the wrong kind.
void make_part(NodePart& part, const registry::NodeRecord& node, std::string_view latest_metrics_json,
               const ConfigLabels& labels);

}  // namespace corvane::exporter::detail
