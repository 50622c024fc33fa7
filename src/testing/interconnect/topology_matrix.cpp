// The GPU connection matrix of "nvidia-smi topo -m": its parser and the snapshot check.
#include <string>
#include <vector>

#include "common/numbers.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "testing/interconnect/interconnect_checks.hpp"
#include "testing/node_exec.hpp"

namespace corvane::qualification::interconnect {

namespace {

constexpr FixedOutcome kMatrixUnavailable{"topology_snapshot", "interconnect", "SKIP", "Topology matrix unavailable"};
constexpr FixedOutcome kMixedLinks{"topology_snapshot", "interconnect", "WARN",
                                   "Topology contains SYS GPU links alongside NV links"};
constexpr FixedOutcome kPcieOnly{"topology_snapshot", "interconnect", "WARN",
                                 "Topology suggests PCIe-only GPU connectivity"};
constexpr FixedOutcome kCaptured{"topology_snapshot", "interconnect", "PASS", "Captured GPU topology matrix"};

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Counts occurrences that do not overlap. The needle must not be empty, because the search moves
// on by its length.
std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace

// Maps (row GPU, column GPU) to the link word between them. With the header "GPU0 GPU1 NIC0", the
// row "GPU0 X NV4 SYS" yields only (0, 1) -> "NV4": the diagonal is skipped and the NIC column
// lies past the two GPU columns.
TopologyPairs parse_topology_pairs(std::string_view topology_output) {
  std::vector<std::string> lines;
  for (std::string& line : common::splitlines(topology_output)) {
    if (!common::strip(line).empty()) lines.push_back(std::move(line));
  }
  TopologyPairs pairs;
  if (lines.empty()) return pairs;

  std::size_t gpu_columns = 0;
  for (const std::string& token : common::split_whitespace(lines.front())) {
    if (starts_with(token, "GPU")) ++gpu_columns;
  }
  // A single GPU has no partner, so the result stays empty, as it does for blank output.
  if (gpu_columns < 2) return pairs;

  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!starts_with(lines[i], "GPU")) continue;  // a line with leading blanks is no row
    const std::vector<std::string> cells = common::split_whitespace(lines[i]);
    if (cells.empty()) continue;
    // "GPU1" leaves "1"; a first cell that leaves no number drops the whole row.
    const std::optional<std::int64_t> row = common::parse_int(common::replace_all(cells.front(), "GPU", ""));
    if (!row) continue;
    // Cell 0 is the row label, hence k + 1. The second bound lets a row cut short yield the pairs
    // it has without reading past its end. The column number is the position in the row, not the
    // number in the header's label.
    for (std::size_t k = 0; k < gpu_columns && k + 1 < cells.size(); ++k) {
      const auto column = static_cast<std::int64_t>(k);
      if (column == *row) continue;
      pairs[{*row, column}] = cells[k + 1];
    }
  }
  return pairs;
}

// Judges the matrix by two counts, SYS links and NV links. Both present warns of mixed links, SYS
// alone on two or more GPU rows warns of PCIe-only, and the rest passes, including a matrix with
// only PIX or PHB paths.
CheckResult topology_snapshot_result(const CommandResult& run) {
  if (run.returncode != 0 || common::strip(run.stdout_text).empty()) return kMatrixUnavailable.result();

  std::vector<std::string> lines;
  for (const std::string& line : common::splitlines(run.stdout_text)) {
    // Only the right end is trimmed: the row test below looks for "GPU" at the very start, so
    // leading blanks must survive.
    if (!common::strip(line).empty()) lines.push_back(common::rstrip(line));
  }
  std::size_t gpu_rows = 0;
  std::size_t sys_links = 0;
  // The header line is no GPU row, although it begins with "GPU0" once the runner has stripped
  // the output's leading tab; counting it would make a single GPU with a SYS path to a NIC look
  // like a PCIe-only multi-GPU node.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (!starts_with(line, "GPU")) continue;
    ++gpu_rows;
    // Requiring a blank before the word counts whole cells, and as that blank is either a space or
    // a tab, no cell counts twice. NIC columns are included.
    sys_links += count_of(line, " SYS") + count_of(line, "\tSYS");
  }
  // The digits are required, so "NV4" counts while the "NV#" of the command's legend does not.
  // That matters because the search covers the whole output, not just the rows.
  static const common::Regex kNvWord(R"(\bNV\d+\b)");
  const std::size_t nv_links = kNvWord.find_all(run.stdout_text).size();

  // The blank-output return above guarantees a first line here.
  const std::string header = common::strip(lines.front());
  if (sys_links > 0 && nv_links > 0) return kMixedLinks.result(header);
  if (gpu_rows >= 2 && sys_links > 0 && nv_links == 0) return kPcieOnly.result(header);
  return kCaptured.result(header);
}

CheckResult check_topology_snapshot(const std::string& node_id, const ConfigView& config, std::int64_t timeout) {
  return topology_snapshot_result(
      run_node_shell_checked(node_id, config, std::string(kTopologyMatrixCommand), timeout));
}

}  // namespace corvane::qualification::interconnect
