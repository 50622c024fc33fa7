// The network family registers no rows of its own: it binds its check functions under the
// names the interconnect catalogue's rows use, and the built-in registration still works.
#include <gtest/gtest.h>

#include "checks/base/base.hpp"
#include "qualification/builtin_checks.hpp"
#include "qualification/network/network_checks.hpp"

namespace corvane::qualification::network::test::catalogue_test {
namespace {

TEST(NetworkCatalogue, BindsEveryCheckFunctionAndListsNoRows) {
  EXPECT_TRUE(catalogue().empty());
  checks::CheckFunctionTable table;
  add_check_functions(table);
  for (std::string_view name : function_names::kAll) EXPECT_TRUE(table.contains(name)) << name;
  // Spelled out as text, because a comparison with the constants alone would not notice a changed
  // name that the catalogue's rows no longer match.
  EXPECT_EQ(function_names::kInterNodeNetwork, "_check_inter_node_network");
  EXPECT_EQ(function_names::kNicLink, "_nic_link_check");
  EXPECT_EQ(function_names::kInfinibandBandwidth, "_check_infiniband_bandwidth");
  EXPECT_EQ(function_names::kTopologyDiscovery, "_check_topology_discovery");

  // A binding already in the table is kept.
  checks::CheckFunctionTable mine;
  mine.set(std::string(function_names::kNicLink), [](const checks::CheckArgs&) -> checks::CheckOutcome {
    return {CheckResult{.name = "mine", .stage = "system", .status = "PASS", .summary = "s"}};
  });
  add_check_functions(mine);
  const common::Json config = common::Json::object();
  // Called through the table, so the name in the result tells which function stayed bound under
  // kNicLink.
  const checks::CheckOutcome outcome = mine.get(function_names::kNicLink)({.node_id = "x", .config = config});
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_EQ(outcome[0].name, "mine");
}

// The same names as above, but filled in through the built-in registration, which has to include
// this family's functions.
TEST(NetworkCatalogue, BuiltinFunctionsIncludeTheNetworkChecks) {
  checks::CheckFunctionTable table;
  add_builtin_check_functions(table);
  for (std::string_view name : function_names::kAll) EXPECT_TRUE(table.contains(name)) << name;
}

TEST(NetworkCatalogue, BoundFunctionRunsTheCheck) {
  checks::CheckFunctionTable table;
  add_check_functions(table);
  // The node list holds the node itself and nobody else, so the check ends in its no-peers SKIP.
  // That is enough to show that the bound function reaches the check with node id and
  // configuration in place.
  const common::Json config = {{"cluster", {{"nodes", {"gpu-a"}}}}};
  const checks::CheckOutcome outcome =
      table.get(function_names::kInterNodeNetwork)({.node_id = "gpu-a", .config = config});
  ASSERT_EQ(outcome.size(), 1u);
  EXPECT_EQ(outcome[0].name, "inter_node_network");
  EXPECT_EQ(outcome[0].status, "SKIP");
  EXPECT_EQ(outcome[0].value, "peers=0");
}

}  // namespace
}  // namespace corvane::qualification::network::test::catalogue_test
