// Copy bandwidth between the GPUs of a node, judged on the pairs that NVLink joins.
#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json.hpp"
#include "common/json_value.hpp"
#include "common/numbers.hpp"
#include "common/regex.hpp"
#include "common/text.hpp"
#include "embedded/corvane_qualification_interconnect.hpp"
#include "qualification/interconnect/interconnect_checks.hpp"
#include "qualification/node_exec.hpp"

namespace corvane::qualification::interconnect {

namespace {

using common::Json;

// The three SKIP outcomes cover a missing precondition or an unusable probe. The WARN one is for a
// probe that answered but listed no pair to judge.
constexpr FixedOutcome kNoNvlink{"nvlink_bandwidth", "interconnect", "SKIP",
                                 "NVLink is not present on this GPU profile"};
constexpr FixedOutcome kOneGpu{"nvlink_bandwidth", "interconnect", "SKIP", "Peer bandwidth requires at least 2 GPUs"};
constexpr FixedOutcome kProbeUnavailable{"nvlink_bandwidth", "interconnect", "SKIP",
                                         "Peer bandwidth probe unavailable"};
constexpr FixedOutcome kNoPairs{"nvlink_bandwidth", "interconnect", "WARN", "No peer-access GPU pairs reported"};

// One measured ordered pair; direct is true when the matrix cell for source and destination names
// an NVLink connection.
struct Pair {
  double bandwidth;
  bool direct;
};

}  // namespace

std::string_view nvlink_bandwidth_payload() { return embedded::nvlink_peer_copy_py; }

CheckResult nvlink_bandwidth_result(const JsonAnswer& run, const std::function<std::string()>& read_topology,
                                    const profiles::GPUProfile& profile) {
  // Without a JSON object to read, the last line the run printed becomes the value, which is
  // usually where an error message ends up.
  if (!run.answer || !run.answer->is_object()) {
    const std::string line = detail::last_line(run.text);
    return kProbeUnavailable.result(line.empty() ? std::string("unavailable") : line);
  }
  const Json& answer = *run.answer;
  // The payload can decline by itself. The result stays a SKIP, but the payload's own summary
  // replaces the fixed one, converted to text whatever its JSON type.
  if (const auto status = answer.find("status");
      status != answer.end() && status->is_string() && status->get<std::string>() == "skip") {
    const auto summary = answer.find("summary");
    CheckResult r = kProbeUnavailable.result();
    r.summary = summary == answer.end() ? std::string("peer bandwidth unavailable") : common::text_form(*summary);
    return r;
  }

  // A missing or null list counts as empty and ends in the WARN for no pairs, while any other type
  // makes the whole answer unreadable and gives a SKIP.
  const auto found = answer.find("pairs");
  if (found != answer.end() && !found->is_null() && !found->is_array())
    return detail::unavailable(kProbeUnavailable, "pairs is not a list");
  std::vector<const Json*> usable;
  if (found != answer.end() && found->is_array()) {
    for (const Json& entry : *found) {
      if (!entry.is_object())
        return detail::unavailable(kProbeUnavailable, "pair entry is not an object: " + common::dumps(entry));
      // A pair without the can_access key is taken as accessible; a false, zero or null value
      // leaves it out.
      const auto access = entry.find("can_access");
      if (access == entry.end() || common::is_truthy(*access)) usable.push_back(&entry);
    }
  }
  // Returning here keeps the topology query from running when there is nothing to classify, and
  // ensures that the minimum and average below have at least one value.
  if (usable.empty()) return kNoPairs.result("0 pairs");

  // An empty or unreadable matrix gives an empty map, so no pair counts as direct and the fallback
  // floor applies.
  const TopologyPairs topology = parse_topology_pairs(read_topology());
  // The whole cell must match: NV18 counts as NVLink, while SYS, PIX or a bare NV does not. The
  // pattern is compiled once and shared by later calls.
  static const common::Regex kNvlinkCell(R"(NV\d+)");

  std::vector<Pair> measured;
  for (const Json* entry : usable) {
    std::int64_t src = -1;
    std::int64_t dst = -1;
    // A missing index stays -1, which matches no GPU in the matrix, so the pair is still measured
    // but counts as not direct. An index that is present but unreadable discards the whole answer.
    for (auto [key, target] : {std::pair<const char*, std::int64_t*>{"src", &src}, {"dst", &dst}}) {
      if (const auto it = entry->find(key); it != entry->end()) {
        const std::optional<std::int64_t> index = detail::device_index(*it);
        if (!index)
          return detail::unavailable(kProbeUnavailable,
                                     std::string("pair ") + key + " is not a device index: " + common::dumps(*it));
        *target = *index;
      }
    }
    // A missing bandwidth is taken as 0, which pulls the minimum down to 0 if the pair is among
    // those judged.
    double bandwidth = 0.0;
    if (const auto it = entry->find("bandwidth_gbps"); it != entry->end()) {
      const std::optional<double> x = detail::reading(*it);
      if (!x)
        return detail::unavailable(kProbeUnavailable, "pair bandwidth_gbps is not a number: " + common::dumps(*it));
      bandwidth = *x;
    }
    // The lookup keeps the direction: the source is the matrix row and the destination the column,
    // so each direction of a pair is classified by its own cell.
    const auto link = topology.find({src, dst});
    const bool direct = link != topology.end() && kNvlinkCell.fullmatch(link->second).has_value();
    measured.push_back({bandwidth, direct});
  }

  std::vector<double> direct;
  std::vector<double> all;
  for (const Pair& p : measured) {
    all.push_back(p.bandwidth);
    if (p.direct) direct.push_back(p.bandwidth);
  }
  // One direct pair is enough to drop all the others from the judgement, so slower paths between
  // GPUs do not pull down the NVLink minimum.
  const std::vector<double>& target = direct.empty() ? all : direct;
  const double min_bw = *std::min_element(target.begin(), target.end());
  double sum = 0.0;
  for (double x : target) sum += x;
  const double avg_bw = sum / static_cast<double>(target.size());

  CheckResult r;
  r.name = "nvlink_bandwidth";
  r.stage = std::string(kStageInterconnect);
  r.status = std::string(kStatusPass);
  r.summary = "Measured peer GPU bandwidth across topology-aware pairs";
  // The fail figure is tested before the warn figure, and a figure the profile does not have is
  // passed over. With neither figure the result stays PASS.
  if (!direct.empty()) {
    if (profile.nvlink_fail_bw_gbps() && min_bw < *profile.nvlink_fail_bw_gbps()) {
      r.status = std::string(kStatusFail);
      r.summary = "At least one direct NVLink pair is severely below the " + profile.name() + " baseline";
    } else if (profile.nvlink_warn_bw_gbps() && min_bw < *profile.nvlink_warn_bw_gbps()) {
      r.status = std::string(kStatusWarn);
      r.summary = "At least one direct NVLink pair is below the " + profile.name() + " healthy range";
    }
  } else if (min_bw < kNvlinkFallbackFloorGbps) {
    r.status = std::string(kStatusWarn);
    r.summary = "Peer GPU bandwidth is low on at least one fallback pair";
  }
  const double expected = profile.nvlink_expected_bw_gbps().value_or(0.0);
  // The first count covers only the judged pairs. Of 12 measured pairs with 8 direct the text says
  // pairs=8 direct_pairs=8; with none direct it says pairs=12 direct_pairs=0. An expected figure
  // of 0 means that the profile gives none.
  r.value = "min=" + common::format_fixed(min_bw, 2) + "GB/s avg=" + common::format_fixed(avg_bw, 2) +
            "GB/s expected=" + common::format_fixed(expected, 0) + "GB/s pairs=" + std::to_string(target.size()) +
            " direct_pairs=" + std::to_string(direct.size());
  r.details = Json::object();
  r.details["metrics"] = Json{{"nvlink_pair_bw_gbps", min_bw}};
  return r;
}

CheckResult check_nvlink_bandwidth(const std::string& node_id, const ConfigView& config, std::int64_t timeout,
                                   const OptionalProfile& gpu_profile) {
  const profiles::GPUProfile profile = detail::resolve_profile(config, gpu_profile);
  // Tested before the GPU count, so a profile without NVLink is skipped even when the
  // configuration has no cluster section, which the count would require.
  if (profile.has_nvlink() == false) return kNoNvlink.result(profile.name());
  if (detail::expected_gpu_count(config) <= 1) return kOneGpu.result();

  const JsonAnswer run = run_python_json(node_id, config, nvlink_bandwidth_payload(), timeout);
  // The matrix query is passed as a function, so it runs on the node only after the copy payload
  // and only if the judgement asks for it. The captured references are used only during this call.
  return nvlink_bandwidth_result(
      run,
      [&] {
        // The query gets the shorter of the two limits: 30 seconds with the default 180, but 10 if
        // the caller allows only 10. The exit status is not looked at, as text without GPU rows
        // simply yields no direct pairs.
        const CommandResult matrix = run_node_shell_checked(node_id, config, std::string(kTopologyMatrixCommand),
                                                            std::min(timeout, kNvlinkTopologyTimeout));
        return matrix.stdout_text;
      },
      profile);
}

}  // namespace corvane::qualification::interconnect
