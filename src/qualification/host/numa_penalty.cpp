// How much host-to-GPU copy throughput depends on the NUMA node the copying process is bound to.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/numbers.hpp"
#include "common/regex.hpp"
#include "common/shell.hpp"
#include "common/text.hpp"
#include "embedded/corvane_qualification_host.hpp"
#include "qualification/host/host_checks.hpp"
#include "qualification/node_exec.hpp"

namespace corvane::qualification::host {

namespace {

// Runs one copy probe bound to a near NUMA node and one bound to a far node, and reports how much
// throughput the far binding loses. The inputs are gathered in order: the expected GPU count, the
// path of numactl, the node ids from its hardware listing, then GPU 0's node from the nvidia-smi
// table. A missing GPU count, numactl or second node ends in a SKIP, so the probes start only when
// near and far are known and differ. A small difference is a WARN, because the bindings then tell
// nothing apart.
constexpr std::string_view kNumaName = "numa_affinity_penalty";
constexpr FixedOutcome kNumaNoGpus{"numa_affinity_penalty", "interconnect", "SKIP", "No GPUs detected"};
constexpr FixedOutcome kNumaNoNumactl{"numa_affinity_penalty", "interconnect", "SKIP", "numactl not installed"};
constexpr FixedOutcome kNumaNoFar{"numa_affinity_penalty", "interconnect", "SKIP",
                                  "Unable to identify a far NUMA node"};
constexpr FixedOutcome kNumaNoResults{"numa_affinity_penalty", "interconnect", "SKIP",
                                      "NUMA-bound benchmark failed to produce results"};
constexpr FixedOutcome kNumaNoTorch{"numa_affinity_penalty", "interconnect", "SKIP",
                                    "torch.cuda unavailable for NUMA benchmark"};
constexpr FixedOutcome kNumaZero{"numa_affinity_penalty", "interconnect", "SKIP",
                                 "NUMA benchmark produced zero throughput"};
constexpr std::int64_t kDiscoverTimeout = 10;
constexpr std::int64_t kHardwareTimeout = 15;
constexpr std::int64_t kTopologyTimeout = 15;
// The trailing "|| true" hides a missing or failing nvidia-smi: the text is then empty, no GPU row
// is found, and near falls back to the lowest node id.
constexpr std::string_view kTopologyCommand = "nvidia-smi topo -m 2>/dev/null || true";

// Multiline mode lets ^ match at every line of the listing. Only the "cpus:" line of a node
// matches, not its "size:" or "free:" line, so a node is counted once.
const common::Regex& node_line_re() {
  static const common::Regex re(R"(^node\s+(\d+)\s+cpus:)", {.multiline = true});
  return re;
}
// Takes the GPU index and the last number of the row. The lazy middle part leaves that number
// whole: a row ending in 12 gives 12, not 2.
const common::Regex& topo_row_re() {
  static const common::Regex re(R"(GPU(\d+)\s+.*?(\d+)\s*$)");
  return re;
}

// The copy throughput of one answer: "h2d_gbps" as a number (0.0 when absent). Text that is no
// number, and NaN or infinities, count as 0.0 so that they end in the zero-throughput result.
double throughput(const common::Json& answer) {
  const auto it = answer.find("h2d_gbps");
  if (it == answer.end() || it->is_null()) return 0.0;
  std::optional<double> value;
  if (it->is_boolean()) {
    value = it->get<bool>() ? 1.0 : 0.0;
  } else if (it->is_number()) {
    value = it->get<double>();
  } else if (it->is_string()) {
    value = common::parse_real(it->get<std::string>());
  }
  // An array or object sets no value above, so it ends here as 0.0 too.
  if (!value || !std::isfinite(*value)) return 0.0;
  return *value;
}

bool answered_skip(const common::Json& answer) {
  const auto it = answer.find("status");
  return it != answer.end() && it->is_string() && it->get<std::string>() == "skip";
}

}  // namespace

CheckResult check_numa_affinity_penalty(const std::string& node_id, const ConfigView& config, std::int64_t timeout) {
  // A missing count reads as 0, and the check then ends before it runs anything on the node.
  const std::int64_t gpus =
      environment::get_int(environment::require_section(config, "cluster"), "expected_gpu_count", 0);
  if (gpus <= 0) return kNumaNoGpus.result();

  const auto numactl = discover_executable(node_id, config, {"numactl"}, kDiscoverTimeout);
  if (!numactl) return kNumaNoNumactl.result();

  const CommandResult hardware =
      run_node_shell_checked(node_id, config, common::shell_quote(*numactl) + " --hardware", kHardwareTimeout);
  const std::vector<common::RegexMatch> node_lines = node_line_re().find_all(hardware.stdout_text);
  if (node_lines.size() < 2) {
    return CheckResult{.name = std::string(kNumaName),
                       .stage = std::string(kStageInterconnect),
                       .status = std::string(kStatusSkip),
                       .summary = "Only " + std::to_string(node_lines.size()) +
                                  " NUMA node(s) visible; cross-NUMA comparison not meaningful"};
  }
  // The set drops repeated ids and sorts the rest, and the choice of near and far below relies on
  // that ascending order.
  std::set<std::int64_t> id_set;
  for (const common::RegexMatch& m : node_lines) {
    if (const auto id = common::parse_int(m.str(1))) id_set.insert(*id);
  }
  const std::vector<std::int64_t> ids(id_set.begin(), id_set.end());

  const CommandResult topology =
      run_node_shell_checked(node_id, config, std::string(kTopologyCommand), kTopologyTimeout);
  // Rows that do not match or do not parse are passed over. If a GPU appears twice, its last row
  // wins.
  std::map<std::int64_t, std::int64_t> gpu_numa;
  for (const std::string& line : common::splitlines(topology.stdout_text)) {
    const auto m = topo_row_re().match(line);
    if (!m) continue;
    const auto gpu = common::parse_int(m->str(1));
    const auto numa = common::parse_int(m->str(2));
    if (gpu && numa) gpu_numa[*gpu] = *numa;
  }

  if (ids.empty()) return kNumaNoFar.result();
  std::int64_t near = ids.front();
  // GPU 0's node is used only if numactl listed it too; otherwise the lowest id stays near, since
  // numactl could not bind to an unknown node.
  if (const auto it = gpu_numa.find(0); it != gpu_numa.end() && id_set.contains(it->second)) near = it->second;
  std::optional<std::int64_t> far;
  // The loop has no break, so far ends as the highest id other than near: with ids 0 to 3, near 0
  // gives far 3, and near 3 gives far 2.
  for (const std::int64_t id : ids) {
    if (id != near) far = id;
  }
  if (!far) return kNumaNoFar.result();

  // Holds everything the two runs share, so that they differ in the node id alone.
  const NumaProbeRunner run_with_numa{.node_id = node_id,
                                      .config = config.json(),
                                      .numactl = *numactl,
                                      .script = std::string(embedded::numa_copy_probe_py),
                                      .timeout = timeout};
  const std::optional<common::Json> near_answer = run_with_numa(near);
  const std::optional<common::Json> far_answer = run_with_numa(*far);
  if (!near_answer || near_answer->empty() || !far_answer || far_answer->empty()) return kNumaNoResults.result();
  // Tested before the throughput: a skipped probe may carry no figure, which would otherwise be
  // reported as zero throughput.
  if (answered_skip(*near_answer) || answered_skip(*far_answer)) return kNumaNoTorch.result();

  const double near_gbps = throughput(*near_answer);
  const double far_gbps = throughput(*far_answer);
  // Also keeps the division below from dividing by zero.
  if (near_gbps <= 0.0 || far_gbps <= 0.0) return kNumaZero.result();

  // The loss as a share of the near rate: near 20 and far 15 give 0.25, shown as "penalty=25.0%"
  // and stored as 25.0.
  const double penalty = (near_gbps - far_gbps) / near_gbps;
  CheckResult result{.name = std::string(kNumaName), .stage = std::string(kStageInterconnect)};
  if (std::fabs(penalty) < kNumaPenaltyThreshold) {
    result.status = kStatusWarn;
    result.summary =
        "Near and far NUMA bindings are indistinguishable; topology may be misreported or system is single-socket";
  } else {
    result.status = kStatusPass;
    result.summary =
        "NUMA binding has measurable impact (near=" + std::to_string(near) + " far=" + std::to_string(*far) + ")";
  }
  result.value = "near=" + common::format_fixed(near_gbps, 1) + "GB/s far=" + common::format_fixed(far_gbps, 1) +
                 "GB/s penalty=" + common::format_fixed(penalty * 100.0, 1) + "%";
  result.details = common::Json{{"metrics",
                                 {{"numa_penalty_pct", common::round_half_even(penalty * 100.0, 2)},
                                  {"numa_near_h2d_gbps", near_gbps},
                                  {"numa_far_h2d_gbps", far_gbps}}}};
  return result;
}

}  // namespace corvane::qualification::host
