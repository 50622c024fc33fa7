// DIMM inventory: memory slots and populated modules from the firmware tables.
#include <string>
#include <vector>

#include "common/text.hpp"
#include "qualification/host/host_checks.hpp"
#include "qualification/values.hpp"

namespace corvane::qualification::host {

namespace {

constexpr std::string_view kDimmName = "dimm_inventory";
constexpr FixedOutcome kDimmSampled{kDimmName, kStageSystem, kStatusPass, "DIMM inventory sampled"};
constexpr FixedOutcome kDimmUnavailable{kDimmName, kStageSystem, kStatusSkip, "DIMM inventory unavailable"};

}  // namespace

// The size pattern is anchored at the start of the line: SMBIOS 3.2 tables add "Volatile Size:",
// "Non-Volatile Size:", "Cache Size:" and "Logical Size:" lines to each memory device, and a
// populated module must count once, by its own "Size:" line.
const std::string_view kDimmInventoryScript =
    "if command -v dmidecode >/dev/null 2>&1; then\n"
    "  dmidecode -t memory 2>/dev/null | awk 'BEGIN { slots = 0; populated = 0 } "
    "/Memory Device$/ { slots++ } /^[[:space:]]*Size: [0-9]/ { populated++ } "
    "END { print slots \",\" populated }'\n"
    "elif command -v lshw >/dev/null 2>&1; then\n"
    "  lshw -class memory 2>/dev/null | awk 'BEGIN { slots = 0 } /bank:/ { slots++ } END { print slots \",0\" }'\n"
    "else\n"
    "  exit 2\n"
    "fi";

CheckResult dimm_inventory_result(const CommandResult& run) {
  const std::string output = common::strip(run.stdout_text);
  if (run.returncode != 0 || output.empty()) {
    std::string shown =
        !run.stderr_text.empty() ? run.stderr_text : (!run.stdout_text.empty() ? run.stdout_text : "unavailable");
    return kDimmUnavailable.result(std::move(shown));
  }
  const std::vector<std::string> pieces = common::split(output, ",");
  auto count = [&](std::size_t i) -> std::int64_t {
    if (i >= pieces.size()) return 0;
    return parse_reading_int(common::strip(pieces[i])).value_or(0);
  };
  const std::int64_t slots = count(0);
  const std::int64_t populated = count(1);
  std::string line = "slots=" + std::to_string(slots) + " populated=" + std::to_string(populated);
  return (slots > 0 ? kDimmSampled : kDimmUnavailable).result(std::move(line));
}

CheckResult check_dimm_inventory(const std::string& node_id, const ConfigView& config, std::int64_t timeout) {
  return dimm_inventory_result(run_node_shell_checked(node_id, config, std::string(kDimmInventoryScript), timeout));
}

}  // namespace corvane::qualification::host
