// The network family's bindings: the names under which catalogue rows call its checks. The
// rows themselves belong to the interconnect catalogue, so this family lists none.
#include <array>
#include <vector>

#include "qualification/network/network_checks.hpp"

namespace corvane::qualification::network {

namespace {

using checks::CheckArgs;
using checks::CheckOutcome;
namespace fn = function_names;

constexpr std::array kBindings = {
    checks::Binding{fn::kInterNodeNetwork,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_inter_node_network(a.node_id, a.config)}; }},
    checks::Binding{fn::kNicLink,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_nic_link(a.node_id, a.config)}; }},
    checks::Binding{
        fn::kInfinibandBandwidth,
        [](const CheckArgs& a) -> CheckOutcome { return {check_infiniband_bandwidth(a.node_id, a.config)}; }},
    checks::Binding{fn::kTopologyDiscovery,
                    [](const CheckArgs& a) -> CheckOutcome { return {check_topology_discovery(a.node_id, a.config)}; }},
};
static_assert(checks::binds_every(kBindings, fn::kAll), "a network check function name has no binding");

}  // namespace

std::span<const checks::FixedRow> fixed_catalogue() { return {}; }

std::vector<checks::CatalogueRow> build_catalogue() { return {}; }

const std::vector<checks::CatalogueRow>& catalogue() {
  static const std::vector<checks::CatalogueRow> rows;
  return rows;
}

void add_check_functions(checks::CheckFunctionTable& functions) { checks::add_bindings(functions, kBindings); }

}  // namespace corvane::qualification::network
