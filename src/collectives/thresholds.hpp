#pragma once
// Verdicts of a collective benchmark report: pass and warn figures per GPU type token and scope
// for the headline all-reduce bus bandwidth, operator overrides from the environment, and the
// classification that sets a report's status.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "collectives/records.hpp"

namespace corvane::collectives {

// A JSON object; member "<gpu_type>:<scope>" with {"pass_min_gbps": x, "warn_min_gbps": y}
// replaces the built-in figures for that pair (or adds figures for a pair without any).
inline constexpr const char* kThresholdOverridesVariable = "CORVANE_NCCL_THRESHOLD_OVERRIDES";

// An override entry that holds both figures but one of them is no number.
struct ThresholdOverrideError : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

// The built-in figures by GPU type token ("H100_SXM", "A100_PCIE", ...), single host and several
// hosts. Tokens are compared exactly: they are neither profile names nor raw GPU names.
const std::map<std::string, Threshold>& intra_node_thresholds();
const std::map<std::string, Threshold>& multi_node_thresholds();

// The GPU type token of a GPU: from its raw name for the types the profile table folds into
// others ("GH200"), else from the name of its profile (`profiles::detect_gpu_profile`):
// "H100 SXM" gives "H100_SXM", "A100 PCIe 40GB" "A100_PCIE", ...; "" for a GPU without figures.
std::string threshold_token_for_gpu(std::string_view profile_name, std::string_view raw_gpu_name);

// Reads the override variable afresh. Empty, blank, malformed or non-object text gives no
// overrides; members whose value is not an object holding both figures are skipped. Figures are
// numbers, booleans (1/0) or text that reads as a number. Throws ThresholdOverrideError for an
// entry with both figures where one does not convert.
std::map<std::string, Threshold> load_threshold_overrides();

// The override for "<gpu_type>:<scope>", else the built-in entry of the scope's table ("intra"
// or "multi", exact), else nullopt. Reads the environment on every call (may throw as above).
std::optional<Threshold> threshold_for(std::string_view gpu_type, std::string_view scope);

// "unknown" without a bandwidth or a threshold; "pass" at or above the pass figure, "warn" at or
// above the warn figure, otherwise "fail".
std::string classify(std::optional<double> busbw_gbps, const std::optional<Threshold>& thr);

// Sets the report's verdict in place: "error" (threshold untouched) when it has an error text and
// no rows; otherwise the threshold is looked up and the status is "fail" when any row counted
// wrong results or the programs counted values out of bounds, else classify() of the headline
// figure.
void finalize_status(NcclReport& report);

}  // namespace corvane::collectives
