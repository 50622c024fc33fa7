// The interconnect family's catalogue: one row per check (registration data and the name of its
// check function) and the bindings of those names to their functions.
#include <array>
#include <set>
#include <string>
#include <vector>

#include "testing/interconnect/interconnect_checks.hpp"

namespace corvane::qualification::interconnect {

namespace {

using checks::CatalogueRow;
using checks::CheckArgs;
using checks::CheckOutcome;
namespace fn = function_names;

// The argument holds the profile at two levels, and both must be set before the double
// dereference. If either level is empty the check gets no profile, and nothing is thrown.
OptionalProfile profile_of(const CheckArgs& args) {
  if (args.gpu_profile && *args.gpu_profile) return **args.gpu_profile;
  return std::nullopt;
}

std::vector<CatalogueRow> build_rows() { return {}; }

// Each lambda captures nothing, which lets the table be a compile-time constant. It adapts one
// check's own parameter list to the common CheckArgs call, and the two topology checks and the AER
// check take neither a timeout nor a profile from here.
constexpr std::array kBindings = {
    checks::Binding{fn::kTopologySnapshot,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_topology_snapshot(a.node_id, a.config)}; }},
    checks::Binding{fn::kTopologyPlacement,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_topology_placement(a.node_id, a.config)}; }},
    checks::Binding{fn::kPcieLink,
                    [](const CheckArgs& a) -> CheckOutcome {
                      // The timeout has to be spelled out because the profile argument comes after
                      // it.
                      return {check_pcie_link(a.node_id, a.config, kPcieLinkTimeout, profile_of(a))};
                    }},
    checks::Binding{fn::kPcieBandwidthLoad,
                    [](const CheckArgs& a) -> CheckOutcome {
                      return {check_pcie_bandwidth_load(a.node_id, a.config, kPcieBandwidthLoadTimeout, profile_of(a))};
                    }},
    checks::Binding{fn::kNcclCollectives,
                    [](const CheckArgs& a) -> CheckOutcome {
                      // Returned without the braces used in the other bindings: this result
                      // converts to CheckOutcome as it stands, while the others are wrapped as its
                      // initializer.
                      return check_nccl_collectives(a.node_id, a.config, kNcclCollectivesTimeout, profile_of(a));
                    }},
    checks::Binding{fn::kNvlinkBandwidth,
                    [](const CheckArgs& a) -> CheckOutcome {
                      return {check_nvlink_bandwidth(a.node_id, a.config, kNvlinkBandwidthTimeout, profile_of(a))};
                    }},
    checks::Binding{fn::kPcieAerHistory,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_pcie_aer_history(a.node_id, a.config)}; }},
    checks::Binding{fn::kGpuP2pBandwidth,
                    [](const CheckArgs& a) -> CheckOutcome {
                      return {check_gpu_p2p_bandwidth(a.node_id, a.config, kGpuP2pTimeout, profile_of(a))};
                    }},
};
// Stops the build when a name in kAll has no row above, so a new check needs its name and its
// binding added together.
static_assert(checks::binds_every(kBindings, fn::kAll), "an interconnect check function name has no binding");

}  // namespace

// The rows are built once, on the first call, and live until the program ends, so callers may keep
// the reference. Initialization of a local static is thread-safe.
const std::vector<CatalogueRow>& catalogue() {
  static const std::vector<CatalogueRow> rows = build_rows();
  return rows;
}

void add_check_functions(checks::CheckFunctionTable& functions) { checks::add_bindings(functions, kBindings); }

}  // namespace corvane::qualification::interconnect
