// The GPU connection matrix of "nvidia-smi topo -m": its parser and the snapshot check.
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/escape_sequences.hpp"

#include "common/numbers.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "qualification/interconnect/interconnect_checks.hpp"
#include "qualification/node_exec.hpp"

namespace corvane::qualification::interconnect {

namespace {

constexpr FixedOutcome kMatrixUnavailable{"topology_snapshot", "interconnect", "SKIP", "Topology matrix unavailable"};
constexpr FixedOutcome kMixedLinks{"topology_snapshot", "interconnect", "WARN",
                                   "Topology contains SYS GPU links alongside NV links"};
constexpr FixedOutcome kPcieOnly{"topology_snapshot", "interconnect", "WARN",
                                 "Topology suggests PCIe-only GPU connectivity"};
constexpr FixedOutcome kCaptured{"topology_snapshot", "interconnect", "PASS", "Captured GPU topology matrix"};

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The number of a matrix label "GPU<n>"; nullopt for any other text ("GPU", "GPUx", "NIC0").
std::optional<std::int64_t> gpu_label_index(std::string_view label) {
  if (!starts_with(label, "GPU") || label.size() == 3) return std::nullopt;
  for (char c : label.substr(3)) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return common::parse_int(label.substr(3));
}

}  // namespace

TopologyPairs parse_topology_pairs(std::string_view topology_output) {
  // Recent drivers underline the header with escape sequences even into a pipe.
  const std::string text = common::strip_escape_sequences(topology_output);
  std::vector<std::string> lines;
  for (std::string& line : common::splitlines(text)) {
    if (!common::strip(line).empty()) lines.push_back(std::move(line));
  }
  TopologyPairs pairs;
  if (lines.empty()) return pairs;

  // The GPU columns lead the header (GPU0 GPU1 ...); NIC columns (NIC0 or mlx5_0 ...) and the
  // affinity headings ("CPU Affinity", "GPU NUMA ID") follow and describe no GPU link.
  std::size_t gpu_columns = 0;
  for (const std::string& token : common::split_whitespace(lines.front())) {
    if (!gpu_label_index(token)) break;
    ++gpu_columns;
  }
  if (gpu_columns < 2) return pairs;

  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!starts_with(lines[i], "GPU")) continue;  // a line with leading blanks is no row
    const std::vector<std::string> cells = common::split_whitespace(lines[i]);
    if (cells.empty()) continue;
    const std::optional<std::int64_t> row = gpu_label_index(cells.front());
    if (!row) continue;
    for (std::size_t k = 0; k < gpu_columns && k + 1 < cells.size(); ++k) {
      const auto column = static_cast<std::int64_t>(k);
      if (column == *row) continue;
      pairs[{*row, column}] = cells[k + 1];
    }
  }
  return pairs;
}

CheckResult topology_snapshot_result(const CommandResult& run) {
  if (run.returncode != 0 || common::strip(run.stdout_text).empty()) return kMatrixUnavailable.result();

  const std::string text = common::strip_escape_sequences(run.stdout_text);
  std::string header;
  for (const std::string& line : common::splitlines(text)) {
    header = common::strip(line);
    if (!header.empty()) break;
  }
  // Only the GPU-to-GPU cells describe GPU links: a GPU's SYS path to a NIC on the other socket
  // is normal on every NVLink node.
  static const common::Regex kNvWord(R"(^NV\d+$)");
  std::set<std::int64_t> gpu_rows;
  std::size_t sys_links = 0;
  std::size_t nv_links = 0;
  for (const auto& [pair, cell] : parse_topology_pairs(text)) {
    gpu_rows.insert(pair.first);
    if (cell == "SYS") ++sys_links;
    if (kNvWord.contains_match(cell)) ++nv_links;
  }
  if (sys_links > 0 && nv_links > 0) return kMixedLinks.result(header);
  if (gpu_rows.size() >= 2 && sys_links > 0 && nv_links == 0) return kPcieOnly.result(header);
  return kCaptured.result(header);
}

CheckResult check_topology_snapshot(const std::string& node_id, const ConfigView& config, std::int64_t timeout) {
  return topology_snapshot_result(
      run_node_shell_checked(node_id, config, std::string(kTopologyMatrixCommand), timeout));
}

}  // namespace corvane::qualification::interconnect
